#include "app/profit/sku_lines.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/profit/channel.hpp"

namespace profit {

namespace {

std::string_view text_of(const SQLite::Column& c) {
  return {c.getText(), static_cast<std::size_t>(c.getBytes())};
}

// `kept` becomes `c` when `c` is larger (a missing value never is), as MAX over text compares.
void keep_larger(std::optional<std::string>& kept, const SQLite::Column& c) {
  if (c.isNull()) return;
  const std::string_view v = text_of(c);
  if (!kept || v > *kept) kept = std::string(v);
}

}  // namespace

LineFacts line_facts(SQLite::Database& con) {
  LineFacts facts;
  // The sums that depend on their order: a GROUP BY that walks the covering SKU index, as the
  // per-SKU statements did.
  {
    SQLite::Statement q(con, "SELECT seller_sku, TOTAL(CASE WHEN COALESCE(order_status, '') <> 'Cancelled' "
                             "THEN item_price ELSE 0 END), MAX(CASE WHEN COALESCE(order_status, '') <> 'Cancelled' "
                             "THEN biz_date END), SUM(COALESCE(order_status, '') <> 'Cancelled') "
                             "FROM order_line GROUP BY seller_sku");
    while (q.executeStep()) {
      SkuLines& s = facts[q.getColumn(0).getString()];
      s.revenue = q.getColumn(1).getDouble();
      if (!q.getColumn(2).isNull()) s.last = q.getColumn(2).getString();
      s.counted = q.getColumn(3).getInt64();
    }
  }
  // The rest in the table's own order: largest texts, whole-number sums and the channel.
  SQLite::Statement q(con, "SELECT seller_sku, asin, product_name, quantity, "
                           "COALESCE(order_status, '') <> 'Cancelled', fulfillment_channel FROM order_line");
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> by_amazon;
  SkuLines* s = nullptr;
  std::string_view at;
  while (q.executeStep()) {
    const std::string_view sku = text_of(q.getColumn(0));
    if (!s || sku != at) {
      auto it = facts.find(sku);
      if (it == facts.end()) it = facts.try_emplace(std::string(sku)).first;  // a line after the first pass
      s = &it->second;
      at = it->first;
    }
    keep_larger(s->asin, q.getColumn(1));
    keep_larger(s->name, q.getColumn(2));
    if (q.getColumn(4).getInt() == 0) continue;
    keep_larger(s->counted_asin, q.getColumn(1));
    keep_larger(s->counted_name, q.getColumn(2));
    s->units += q.getColumn(3).getInt64();
    if (s->self) continue;
    const SQLite::Column ch = q.getColumn(5);
    if (ch.isNull()) {
      s->self = true;
      continue;
    }
    const std::string_view v = text_of(ch);
    auto known = by_amazon.find(v);
    if (known == by_amazon.end()) known = by_amazon.emplace(std::string(v), channel_of(v) == FBA).first;
    s->self = !known->second;
  }
  return facts;
}

}  // namespace profit
