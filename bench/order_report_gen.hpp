// Order reports for the intake benchmarks, written by a generator of their own (owing nothing to
// the test fakes): Amazon's all-orders layout with 43 columns, a catalogue of SKUs in four naming
// styles whose sales follow a steep popularity curve, random order and item ids (they carry no
// order of time), one order in eight with several items, purchase times spread over the day as a
// shop sells (quiet at night, busy in the evening) and listed in purchase order, long Japanese
// product names with half-width katakana and brackets, promotions (coupons, free shipping,
// Subscribe & Save, Vine), pending, shipping and cancelled lines, and every buyer column filled
// with Japanese names and addresses. Each Japan day's lines follow from the seed and the day alone.
#pragma once

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/timez.hpp"

namespace benchgen {

namespace chr = std::chrono;

// splitmix64.
struct Rng {
  // The state moves by a fixed odd step per draw, so it visits all 2^64 values before repeating
  // and any seed works, zero included.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must be positive: zero would divide by zero, and a negative n turns into a
  // huge unsigned modulus.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // can be 0 but never reaches 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  template <std::size_t N>
  const char* pick(const std::array<const char*, N>& a) { return a[static_cast<std::size_t>(below(int(N)))]; }
};

// The order here is the order in which day() writes its cells. A column added, dropped or moved
// here needs the same change there, or values land under the wrong heading.
inline const std::vector<std::string>& report_columns() {
  static const std::vector<std::string> cols = {
      "amazon-order-id", "merchant-order-id", "purchase-date", "last-updated-date", "order-status",
      "fulfillment-channel", "sales-channel", "order-channel", "url", "ship-service-level", "product-name", "sku",
      "asin", "item-status", "quantity", "currency", "item-price", "item-tax", "shipping-price", "shipping-tax",
      "gift-wrap-price", "gift-wrap-tax", "item-promotion-discount", "ship-promotion-discount", "ship-city",
      "ship-state", "ship-postal-code", "ship-country", "promotion-ids", "is-business-order",
      "purchase-order-number", "price-designation", "is-iba", "buyer-email", "buyer-name", "recipient-name",
      "ship-address-1", "ship-address-2", "ship-address-3", "ship-phone-number", "order-item-id",
      "signature-confirmation-recommended", "is-transparency"};
  return cols;
}

inline std::string report_header() {
  std::string h;
  // h is empty only before the first name, which keeps a tab from leading the header. No line end
  // is added, as with the lines of day().
  for (const auto& c : report_columns()) h += (h.empty() ? "" : "\t") + c;
  return h;
}

class OrderReportGen {
 public:
  // Builds the whole catalogue and its popularity table up front; day() only reads them. skus must
  // be at least 1, since sku_index() falls back on the last catalogue entry.
  OrderReportGen(std::uint64_t seed, int skus) : seed_(seed) {
    Rng r{seed * 7919 + 1};
    static constexpr std::array<const char*, 10> BRAND{"ナチュラルホーム", "サクラ工房", "アオバ", "ミドリ製作所",
                                                       "ﾋﾟｭｱﾗｲﾌ", "ひだまり", "北斗", "コモレビ", "TOKYO BASIC",
                                                       "やまと屋"};
    static constexpr std::array<const char*, 12> GOOD{
        "ステンレス製 真空断熱ボトル", "国産ひのき まな板", "今治タオル フェイスタオル", "有機栽培 緑茶 ティーバッグ",
        "シリコン 保存容器", "LED デスクライト 調光", "竹製 カトラリーセット", "防水 エコバッグ 折りたたみ",
        "天然 ハンドソープ 詰め替え用", "磁器 ご飯茶碗", "綿100% ガーゼケット", "スマホ 充電ケーブル Type-C"};
    static constexpr std::array<const char*, 8> SPEC{"500ml", "2個セット", "Lサイズ", "約30×40cm", "詰め替え 1.2L",
                                                     "ﾌﾞﾙｰ", "日本製", "お徳用 120枚入"};
    static constexpr std::array<const char*, 6> NOTE{"【送料無料】", "【正規品】", "〔ギフト対応〕", "＜限定カラー＞",
                                                     "★レビュー高評価★", ""};
    static constexpr std::array<const char*, 4> COLOR{"BK", "WH", "NV", "GR"};
    for (int i = 0; i < skus; ++i) {
      Sku s;
      // Shares of the four SKU styles: 8 in 20, 5 in 20, 4 in 20 and the remaining 3 in 20.
      switch (r.below(20)) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
          s.sku = fmt::format("{}-{:04}-{}", std::array{"KT", "HM", "AB", "ZX"}[r.below(4)], r.below(10000), r.pick(COLOR));
          break;
        case 8: case 9: case 10: case 11: case 12:
          s.sku = fmt::format("{:X}-{:04X}-{:04X}", r.below(256), r.below(65536), r.below(65536));
          break;
        case 13: case 14: case 15: case 16:
          // Padding to 11 digits keeps leading zeros, so this style is all digits and has a
          // constant length; a reader that took it for a number would alter it.
          s.sku = fmt::format("49{:011}", r.next() % 100'000'000'000ull);
          break;
        default:
          s.sku = fmt::format("fba_{}_{:03}_{}", std::array{"towel", "bottle", "cable", "tea"}[r.below(4)], r.below(1000),
                              std::array{"navy", "ivory", "s", "xl"}[r.below(4)]);
      }
      s.sku += fmt::format("{}", i % 10);  // unique in the catalogue
      s.asin = "B0";
      for (int k = 0; k < 8; ++k) s.asin += "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ"[r.below(34)];
      s.name = fmt::format("{}{} {} {} {}", r.pick(NOTE), r.pick(BRAND), r.pick(GOOD), r.pick(SPEC), r.pick(SPEC));
      if (r.below(3) == 0)
        s.name += " 毎日の暮らしに馴染むシンプルなデザインで、贈り物にも喜ばれる人気の定番アイテムです（お手入れ簡単・長く使える）";
      // The power pulls prices towards the low end, and the integer division drops the last digit.
      // A draw of 0.5 gives 3482, then 3480, then a price of 3780; the range is 300 to 19990.
      s.price = 300 + static_cast<int>(std::pow(r.unit(), 2.5) * 19700) / 10 * 10;
      s.food = r.below(6) == 0;
      s.fba = r.below(5) != 0;
      catalogue_.push_back(std::move(s));
    }
    // Popularity: rank k sells about 1 / (k + 1) of the best seller, ranks dealt to SKUs at random.
    std::vector<int> rank(static_cast<std::size_t>(skus));
    std::iota(rank.begin(), rank.end(), 0);
    // Fisher-Yates shuffle: the draw includes i itself, so a rank may stay in place. Without it
    // the first SKUs of the catalogue would be the best sellers.
    for (int i = skus - 1; i > 0; --i) std::swap(rank[static_cast<std::size_t>(i)], rank[static_cast<std::size_t>(r.below(i + 1))]);
    double sum = 0;
    // Running sums, parallel to catalogue_. Ranks 1, 0, 2 weigh 0.5, 1 and 0.333, so the sums are
    // 0.5, 1.5 and 1.833, and after the division below 0.273, 0.818 and 1.
    for (int i = 0; i < skus; ++i) {
      sum += 1.0 / (rank[static_cast<std::size_t>(i)] + 1.0);
      cumulative_.push_back(sum);
    }
    for (double& c : cumulative_) c /= sum;
  }

  // The lines (without line end) of one Japan day, about `lines` of them, in purchase order, each
  // with its purchase instant.
  void day(chr::sys_days jst_day, int lines, const std::function<void(core::Instant, const std::string&)>& out) const {
    const auto day_no = static_cast<std::uint64_t>(jst_day.time_since_epoch().count());
    // The multiplier is odd, so different days start from different states under one seed. No
    // state passes from one call to the next, so days can be generated in any order or singly.
    Rng r{seed_ ^ (day_no * 0xD6E8FEB86659FD93ull)};
    struct Order {
      int second;
      int items;
      // Seeds the order's own generator, so its details do not depend on where the sort puts it or
      // on what other orders draw.
      std::uint64_t key;
    };
    std::vector<Order> orders;
    for (int n = 0; n < lines;) {
      // Seven orders in eight have one item; the others have two, or in a quarter of cases two to
      // four. The cap on the remaining count trims the last order, so the items add up to exactly
      // `lines`; zero or less yields nothing.
      const int items = std::min(lines - n, r.below(8) ? 1 : 2 + (r.below(4) == 0 ? r.below(3) : 0));
      // Braced initialisation evaluates left to right, so the time is drawn before the key.
      orders.push_back({time_of_day(r), items, r.next()});
      n += items;
    }
    // Orders are drawn at random times, so they are sorted before any line is written. Equal
    // seconds may come in either order, and the times still never step back.
    std::sort(orders.begin(), orders.end(), [](const Order& a, const Order& b) { return a.second < b.second; });
    // Japan is nine hours ahead of UTC all year: the day 2026-05-01 starts at 2026-04-30 15:00
    // UTC.
    const core::Instant midnight = core::Instant(jst_day) - chr::hours(9);
    std::string line;
    for (const Order& o : orders) {
      // What is drawn from here to the item loop is shared by all lines of the order. An added or
      // removed draw shifts the later values of the same order but leaves other orders alone.
      Rng q{o.key};
      const core::Instant at = midnight + chr::seconds(o.second);
      const std::string order_id = fmt::format("{}-{:07}-{:07}", std::array{"249", "250", "503"}[q.below(3)],
                                               q.below(10'000'000), q.below(10'000'000));
      // Per thousand orders: 40 cancelled, 30 pending, 30 shipping, 900 shipped. The flags below
      // must use the same limits as the status text.
      const int kind = q.below(1000);
      const char* status = kind < 40 ? "Cancelled" : kind < 70 ? "Pending" : kind < 100 ? "Shipping" : "Shipped";
      const bool pending = kind >= 40 && kind < 70;
      const bool business = q.below(25) == 0;
      const std::string email = fmt::format("{:016x}@marketplace.amazon.co.jp", q.next());
      const std::string buyer = fmt::format("{} {}", pick(q, FAMILY), pick(q, GIVEN));
      const int place = q.below(static_cast<int>(PREFS.size()));
      const std::string addr1 = fmt::format("{}{}丁目{}-{}", TOWN[static_cast<std::size_t>(q.below(int(TOWN.size())))],
                                            1 + q.below(9), 1 + q.below(30), 1 + q.below(20));
      const std::string addr2 = q.below(3) == 0 ? fmt::format("ﾒｿﾞﾝ{}{}号室", pick(q, FAMILY), 101 + q.below(800)) : "";
      const std::string postal = fmt::format("{:03}-{:04}", 100 + q.below(900), q.below(10000));
      const std::string phone = fmt::format("0{}0-{:04}-{:04}", 7 + q.below(3), q.below(10000), q.below(10000));
      // The update comes 30 to 4029 minutes after the purchase, so it can fall up to three days
      // past the day being generated.
      const std::string bought = jst_text(at), updated = jst_text(at + chr::minutes(30 + q.below(4000)));
      for (int k = 0; k < o.items; ++k) {
        const Sku& s = catalogue_[sku_index(q)];
        const bool cancelled = kind < 40;
        const bool fba = s.fba;
        const int qty = cancelled ? 0 : q.below(6) ? 1 : 2 + q.below(4);
        // The price covers the whole quantity. A cancelled line has quantity 0 but is priced as
        // one unit; its money cells stay blank anyway.
        const long price = static_cast<long>(s.price) * std::max(qty, 1);
        // Prices include tax, so the tax is taken out of them: 1080 of food holds 80 at 8 percent,
        // 1100 of other goods holds 100 at 10 percent.
        const long tax = std::lround(price * (s.food ? 8.0 / 108 : 10.0 / 110));
        std::string promo;
        long discount = 0;
        // Per thousand lines: 8 Vine, 82 Subscribe & Save, 70 coupons, 340 free shipping alone,
        // 500 without promotion. Discounts are negative; free shipping alone leaves the item
        // discount at zero.
        const int p = q.below(1000);
        if (p < 8) {
          promo = fmt::format("vine.enrollment.{:08x}-{:04x}-{:04x}-{:04x}-{:012x}-JP", q.next() & 0xFFFFFFFF,
                              q.below(65536), q.below(65536), q.below(65536), q.next() & 0xFFFFFFFFFFFF);
          discount = -price;
        } else if (p < 90) {
          // Two promotions in one cell, separated by a comma.
          promo = "Subscribe & Save Discount 10%,JP Core Free Shipping 2025/01/01 0:00:00 JST-2099/12/31 23:59:59 JST";
          discount = -std::lround(price * 0.1);
        } else if (p < 160) {
          promo = fmt::format("PLM-{:08X}-{:04X}", q.next() & 0xFFFFFFFF, q.below(65536));
          discount = -std::lround(price * 0.05);
        } else if (p < 500) {
          promo = "JP Core Free Shipping 2025/01/01 0:00:00 JST-2099/12/31 23:59:59 JST";
        }
        // Empty for cancelled and pending lines; the tax, shipping and discount cells below test
        // this string to stay blank with it.
        const std::string money = cancelled || pending ? "" : fmt::format("{}", price);
        // Puts the tab before the value, so the line must already hold its first column, and an
        // empty value still takes up its column.
        auto cell = [&](std::string_view v) {
          line += '\t';
          line += v;
        };
        line = order_id;
        cell("");                                                           // merchant-order-id
        cell(bought);
        cell(updated);
        cell(status);
        cell(pending ? "" : fba ? "Amazon" : "Merchant");
        cell("Amazon.co.jp");
        cell("");                                                           // order-channel
        cell("");                                                           // url
        cell(fba ? "Expedited" : q.below(2) ? "Standard" : "NextDay");
        cell(s.name);
        cell(s.sku);
        cell(pending && q.below(2) ? "" : s.asin);
        cell(cancelled ? "Cancelled" : pending ? "Unshipped" : "Shipped");  // item-status
        cell(fmt::format("{}", qty));
        cell("JPY");
        cell(money);
        cell(money.empty() ? "" : fmt::format("{}", tax));
        cell(money.empty() || fba ? "" : fmt::format("{}", q.below(3) ? 0 : 500));  // shipping-price
        cell(money.empty() || fba ? "" : "0");                             // shipping-tax
        cell("");
        cell("");
        // A promotion id can stand without an amount: free shipping has no item discount, and
        // unpriced lines leave it blank.
        cell(discount && !money.empty() ? fmt::format("{}", discount) : "");
        cell(!money.empty() && !fba ? "0" : "");                           // ship-promotion-discount
        cell(CITY[static_cast<std::size_t>(place)]);
        cell(PREFS[static_cast<std::size_t>(place)]);
        cell(postal);
        cell("JP");
        cell(promo);
        cell(business ? "true" : "false");
        cell(business && q.below(2) ? fmt::format("PO-{:06}", q.below(1'000'000)) : "");
        cell(business ? "BusinessPrice" : "");
        cell("false");
        cell(email);
        cell(buyer);
        cell(q.below(5) ? buyer : fmt::format("{} {}", pick(q, FAMILY), pick(q, GIVEN)));
        cell(addr1);
        cell(addr2);
        cell("");
        cell(phone);
        cell(fmt::format("{:014}", q.next() % 100'000'000'000'000ull));  // order-item-id
        cell(q.below(9) ? "false" : "true");
        cell("false");
        // The same buffer is refilled for the next line, so a callback that keeps the text must
        // copy it.
        out(at, line);
      }
    }
  }

 private:
  struct Sku {
    std::string sku, asin, name;
    int price = 0;
    bool food = false, fba = true;
  };
  static constexpr std::array<const char*, 12> FAMILY{"佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺",
                                                      "山本", "中村", "小林", "加藤", "吉田", "山口"};
  static constexpr std::array<const char*, 10> GIVEN{"蓮", "陽翔", "湊", "結菜", "陽葵", "凛",
                                                     "大和", "さくら", "ひなた", "悠真"};
  static constexpr std::array<const char*, 8> PREFS{"東京都", "大阪府", "北海道", "福岡県",
                                                    "愛知県", "神奈川県", "宮城県", "沖縄県"};
  // Parallel to PREFS: one index picks both, so each city must stay at the position of its
  // prefecture.
  static constexpr std::array<const char*, 8> CITY{"世田谷区", "大阪市北区", "札幌市中央区", "福岡市中央区",
                                                   "名古屋市千種区", "横浜市港北区", "仙台市青葉区", "那覇市"};
  static constexpr std::array<const char*, 8> TOWN{"桜新町", "梅田", "大通西", "天神", "今池", "日吉", "一番町", "おもろまち"};

  template <std::size_t N>
  static const char* pick(Rng& r, const std::array<const char*, N>& a) { return a[static_cast<std::size_t>(r.below(int(N)))]; }

  // Seconds after midnight: few orders at night, most in the evening.
  static int time_of_day(Rng& r) {
    static constexpr std::array<int, 24> WEIGHT{4, 2, 1, 1, 1, 2, 4, 6, 7, 7, 8, 9, 11, 9, 8, 8, 8, 9, 10, 12, 14, 15, 13, 8};
    static const int total = std::accumulate(WEIGHT.begin(), WEIGHT.end(), 0);
    // Walks the hours, taking off each weight until the rest fits. Of the total 177, w = 50 loses
    // 43 over hours 0 to 10, and the remaining 7 is below 9, so the hour is 11. As w is below the
    // total, the walk ends inside the table.
    int w = r.below(total), h = 0;
    while (w >= WEIGHT[static_cast<std::size_t>(h)]) w -= WEIGHT[static_cast<std::size_t>(h++)];
    return h * 3600 + r.below(3600);
  }

  std::size_t sku_index(Rng& r) const {
    const double u = r.unit();
    // Finds the first running sum not below u: with sums 0.273, 0.818 and 1, a u of 0.5 gives
    // index 1. Wide steps belong to popular SKUs and are hit more often.
    return std::min(static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin()),
                    catalogue_.size() - 1);
  }

  static std::string jst_text(core::Instant t) {
    // Shifts the instant to Japan's clock and adds the offset as fixed text. Flooring to whole
    // seconds keeps fractions out of the output.
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}+09:00", chr::floor<chr::seconds>(t + chr::hours(9)));
  }

  std::uint64_t seed_;
  std::vector<Sku> catalogue_;
  std::vector<double> cumulative_;
};

}  // namespace benchgen
