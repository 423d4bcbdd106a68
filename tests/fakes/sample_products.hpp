// The fake seller's eight products, the one list its order reports, FBA stock, stock ledger,
// transactions, settlements and report files are made from, so that a SKU, its ASIN and its FNSKU
// always name the same product whichever fake sends it. Tea and rice are food: sold at 8 %.
#pragma once

#include <array>
#include <cstddef>

namespace fakes {

struct SampleProduct {
  const char* sku;
  const char* asin;
  const char* fnsku;
  const char* name;  // with the characters CP932 maps its own way
  int price;         // tax included, yen
  int tax_pct;       // consumption tax of its sales, whole percent
};

inline constexpr std::array<SampleProduct, 8> SAMPLE_PRODUCTS{{
    {"PK-TEA-001", "B0CTEA0001", "X00FAKE001", "静岡県産 深蒸し煎茶 100g～200g 詰め合わせ", 1980, 8},
    {"PK-MUG-002", "B0CMUG0002", "X00FAKE002", "美濃焼 マグカップ ①番 ペア 髙島屋限定色", 3300, 10},
    {"PK-TWL-003", "B0CTWL0003", "X00FAKE003", "今治タオル フェイスタオル 3枚組 ﾈｲﾋﾞｰ", 2480, 10},
    {"PK-SOAP-04", "B0CSOAP004", "X00FAKE004", "無添加 石鹸 ＼お徳用／ 10個セット 纊", 1280, 10},
    {"PK-BAG-005", "B0CBAG0005", "X00FAKE005", "帆布 トートバッグ Ⅲ型 ﾅﾁｭﾗﾙ", 4980, 10},
    {"PK-PEN-006", "B0CPEN0006", "X00FAKE006", "万年筆 細字 ブルーブラック ｲﾝｸ付き ⅰ", 8800, 10},
    {"PK-RICE-07", "B0CRICE007", "X00FAKE007", "新潟県産 コシヒカリ 5kg 令和6年産 №1", 3980, 8},
    {"PK-SOX-008", "B0CSOX0008", "X00FAKE008", "靴下 5足組 25～27cm メンズ 表示サイズ", 1650, 10},
}};

// The fee estimate of product `k` of `SAMPLE_PRODUCTS`, per unit: its referral fee and its FBA
// fulfilment fee. The fake's fee estimates and the fees its transactions charge are these.
struct SampleFees {
  double referral, fba;
};
constexpr SampleFees sample_fees(std::size_t k) {
  return {150.0 + 20.0 * static_cast<double>(k + 1), 318.0 + static_cast<double>((k + 1) % 4) * 90};
}

}  // namespace fakes
