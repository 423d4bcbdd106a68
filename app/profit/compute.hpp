// The system product groups: where sales, advertising and costs land that belong to no group of
// the seller, with the note the summary shows beside each.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace profit {

inline constexpr std::int64_t UNREGISTERED = 9997;  // SKUs without a `sku` row
inline constexpr std::int64_t UNASSIGNED = 9998;    // SKUs taken out of their group
inline constexpr std::int64_t UNALLOCATED = 9999;   // advertising that cannot be split to SKUs
inline constexpr std::array<std::int64_t, 3> SYSTEM_PRODUCTS{UNREGISTERED, UNASSIGNED, UNALLOCATED};

constexpr bool is_system_product(std::int64_t product_id) {
  return product_id == UNREGISTERED || product_id == UNASSIGNED || product_id == UNALLOCATED;
}

struct BucketNote {
  std::int64_t product_id;
  std::string_view text;
};

inline constexpr std::array<BucketNote, 3> BUCKET_NOTE{{
    {UNREGISTERED,
     "まだ商品グループに入れていないSKUです。設定のグループ設定で割り当てると、各商品の数字に入ります。"},
    {UNASSIGNED, "グループから外したSKUです。設定のグループ設定で戻すと、各商品の数字に入ります。"},
    {UNALLOCATED,
     "商品に割り振れない広告費です（スポンサーブランド広告など）。Amazonが商品別の内訳を返さないため、"
     "これ以上は分けられません。"},
}};

// The note of a system group; empty for any other group.
constexpr std::string_view bucket_note(std::int64_t product_id) {
  for (const auto& n : BUCKET_NOTE)
    if (n.product_id == product_id) return n.text;
  return {};
}

}  // namespace profit
