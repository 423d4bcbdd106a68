/*
 * Generates order report lines a Japan day at a time and passes them to a callback, so a long
 * report need not be held in memory. order_lines() sends the header, then has day_lines() build
 * whole days and lets through the lines inside the period. orders_text(), and through it
 * orders_cp932(), collects the lines into one string, while write_orders_cp932() converts and
 * writes them in batches. The cells of day_lines() must stay in step with the names in
 * orders_columns(), since nothing but position links them.
 */
#include "tests/fakes/fake_orders.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>

namespace fakes {

namespace {

namespace chr = std::chrono;

// The lengths of these tables are repeated as moduli in day_lines(): 8 for names and items, 6 for
// places. Change both together.
const char* const FAMILY[] = {"山田", "佐藤", "鈴木", "高橋", "田中", "伊藤", "渡辺", "中村"};
const char* const GIVEN[] = {"太郎", "花子", "一郎", "美咲", "健太", "陽菜", "翔", "結衣"};
const char* const PREF[] = {"東京都", "大阪府", "北海道", "福岡県", "愛知県", "神奈川県"};
// Paired by index with PREF, so one `place` gives a city that lies in its prefecture.
const char* const CITY[] = {"千代田区", "北区", "札幌市中央区", "福岡市博多区", "名古屋市中区", "横浜市西区"};
const char* const ITEM[] = {"詰め替え用洗剤", "保存容器セット", "ステンレス水筒", "綿のタオル", "木のまな板",
                            "収納ボックス",   "電気ケトル",     "ハンドクリーム"};

// Shifts the time by Japan's offset before formatting, then swaps the six-character UTC offset for
// "+09:00". 15:00 UTC on 1 January thus reads as 00:00 on 2 January with the Japan offset.
std::string jst_text(core::Instant t) {
  std::string text = core::iso_utc(t + core::JST);
  return text.substr(0, text.size() - 6) + "+09:00";
}

// Keeps the low 32 bits and pads to eight digits: 0x1000000AB gives "000000ab".
std::string hex8(std::uint64_t v) { return fmt::format("{:08x}", static_cast<std::uint32_t>(v)); }

// One day's lines: only the seed and the day decide them.
void day_lines(const OrderReportOptions& o, chr::sys_days day, const std::function<void(core::Instant, const std::string&)>& out) {
  const auto day_no = static_cast<std::uint64_t>(day.time_since_epoch().count());
  // Both multipliers are odd, so for one seed no two days start the generator alike, and for one
  // day no two seeds do. Adding 1 keeps day 0 from dropping out of the mix.
  std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ULL ^ (day_no + 1) * 0xC2B2AE3D27D4EB4FULL);
  const core::Instant day_start = core::Instant(day) - core::JST;  // 00:00 Japan time
  const int n = o.lines_per_day;
  int order_no = 0;
  std::string order_id;
  std::string line;
  for (int k = 0; k < n; ++k) {
    // The order of the draws is part of the result: an added or removed rng() call changes the
    // rest of the day. The Vine branch below draws extra numbers, so changing `vine_permille` also
    // alters the lines after an affected one.
    const std::uint64_t r = rng();
    // The first line of a day has no order to join, hence k > 0. A joining line keeps the previous
    // order id and does not advance `order_no`.
    const bool second_item = k > 0 && r % 10 == 0;  // one order in ten has a second item
    if (!second_item) {
      ++order_no;
      // Day 19723 (1 January 2024) gives "503-0019723-0000001" for its first order. The modulo
      // keeps the day part at seven digits.
      order_id = fmt::format("503-{:07}-{:07}", day_no % 10'000'000, order_no);
    }
    // Spreads the lines evenly and in time order over the day. With 20 lines they are 72 minutes
    // apart, so k = 1 falls at 01:12 Japan time; k stays below n, so the last line is still within
    // the day.
    const core::Instant t = day_start + chr::microseconds(86'400'000'000LL * k / n);
    // `skus` must be above zero, since it is the divisor here.
    const int sku = static_cast<int>(rng() % static_cast<std::uint64_t>(o.skus));
    const int kind = static_cast<int>(rng() % 1000);
    // One draw from 0 to 999 decides the state, so a line can't be both. With the defaults 0 to 49
    // is cancelled, 50 to 79 pending and the rest shipped.
    const bool cancelled = kind < o.cancelled_permille;
    const bool pending = !cancelled && kind < o.cancelled_permille + o.pending_permille;
    const int promo = static_cast<int>(rng() % 1000);
    const int qty = 1 + static_cast<int>(rng() % 3);
    // The price hangs on the SKU alone, so an item costs the same on all its lines: 500 to 6400
    // yen in steps of 100. SKU 7 gives 259 % 60 = 19, so 2400 yen.
    const int unit = 500 + (sku * 37 % 60) * 100;
    const double price = unit * qty;
    // The price includes 10% tax, so the tax part is 10/110 of it, rounded down: 4800 yen holds
    // 436.
    const long long tax = static_cast<long long>(price * 10 / 110);
    // Different bits of this one draw choose the name, address, phone and email of the buyer.
    const std::uint64_t who = rng();
    const char* family = FAMILY[who % 8];
    const char* given = GIVEN[(who >> 8) % 8];
    const int place = static_cast<int>((who >> 16) % 6);

    std::string promotion;
    // With the defaults 0 to 19 is Vine and 20 to 119 Subscribe & Save; of the remaining draws,
    // multiples of 3 get the free shipping text. The discount cell below repeats the first two
    // bounds, so keep them alike.
    if (promo < o.vine_permille) {
      promotion = fmt::format("vine.enrollment.{}-{:04x}-{:04x}-{:04x}-{:012x}-JP", hex8(rng()), rng() % 65536,
                              rng() % 65536, rng() % 65536, rng() % 0xFFFFFFFFFFFFULL);
    } else if (promo < o.vine_permille + o.sns_permille) {
      promotion = "Subscribe & Save Discount 5%,JP Core Free Shipping";
    } else if (promo % 3 == 0) {
      promotion = "JP Core Free Shipping 2024/01/01 0:00:00 JST-2099/12/31 23:59:59 JST";
    }
    const std::string status = cancelled ? "Cancelled" : pending ? "Pending" : "Shipped";
    // A pending line has no channel yet. Otherwise the SKU decides it, so an item does not switch
    // between Merchant and Amazon.
    const std::string channel = pending ? "" : (sku % 5 == 0 ? "Merchant" : "Amazon");
    const std::string money = cancelled ? "" : fmt::format("{}", price);
    const std::string tax_text = cancelled ? "" : fmt::format("{}", tax);

    auto cell = [&](std::string_view v) {
      line += '\t';
      line += v;
    };
    // Assigning restarts the reused buffer, and cell() puts a tab before each further value. The
    // text handed to `out` is overwritten by the next line, so a callback that keeps it must copy
    // it.
    line = order_id;                                                     // amazon-order-id
    cell(order_id);                                                      // merchant-order-id
    cell(jst_text(t));                                                   // purchase-date
    cell(jst_text(t + chr::hours(2)));                                   // last-updated-date
    cell(status);                                                        // order-status
    cell(channel);                                                       // fulfillment-channel
    cell("Amazon.co.jp");                                                // sales-channel
    cell("");                                                            // order-channel
    cell(channel == "Merchant" ? "Standard" : "Expedited");              // ship-service-level
    cell(fmt::format("{} {}号 見本の品", ITEM[sku % 8], sku + 1));       // product-name
    cell(fmt::format("SKU-{:05}", sku));                                 // sku
    // SKU 7 gives "B010000007", ten characters in all.
    cell(fmt::format("B0{:08X}", 0x10000000u + static_cast<unsigned>(sku)));  // asin
    cell(cancelled ? "0" : fmt::format("{}", qty));                      // quantity
    cell("JPY");                                                         // currency
    cell(money);                                                         // item-price
    cell(tax_text);                                                      // item-tax
    cell(cancelled || channel == "Amazon" ? "" : "0");                   // shipping-price
    cell("");                                                            // shipping-tax
    cell("");                                                            // gift-wrap-price
    cell("");                                                            // gift-wrap-tax
    // A twentieth of the unit price times the quantity: 2400 yen twice gives "-240". Units are
    // multiples of 100, so the integer division loses nothing.
    cell(promo < o.vine_permille + o.sns_permille && !cancelled ? fmt::format("-{}", unit / 20 * qty) : "");  // item-promotion-discount
    cell("");                                                            // ship-promotion-discount
    cell(fmt::format("{} {}", family, given));                           // buyer-name
    cell(fmt::format("{}{}@marketplace.amazon.co.jp", hex8(who), k));    // buyer-email
    cell(fmt::format("{} {}", family, given));                           // recipient-name
    cell(fmt::format("{}{}-{}-{}", CITY[place], 1 + who % 9, 1 + (who >> 4) % 20, 1 + (who >> 9) % 30));  // ship-address-1
    cell(who % 4 == 0 ? "見本マンション101号室" : "");                   // ship-address-2
    cell("");                                                            // ship-address-3
    cell(CITY[place]);                                                   // ship-city
    cell(PREF[place]);                                                   // ship-state
    cell(fmt::format("{:03}-{:04}", 100 + who % 900, (who >> 12) % 10000));  // ship-postal-code
    cell("JP");                                                          // ship-country
    cell(fmt::format("0{}-{:04}-{:04}", 3 + who % 6, (who >> 20) % 10000, (who >> 34) % 10000));  // ship-phone-number
    // Left out together with its header column, otherwise the cells after it would shift by one
    // name.
    if (o.promotion_ids) cell(promotion);                                // promotion-ids
    cell(who % 17 == 0 ? "true" : "false");                              // is-business-order
    cell("");                                                            // purchase-order-number
    // Day 19723 with k = 3 gives "00019723000003". Ids stay distinct across days as long as a day
    // has at most a million lines.
    cell(fmt::format("{:014}", day_no * 1'000'000 + static_cast<std::uint64_t>(k)));  // order-item-id
    out(t, line);
  }
}

}  // namespace

const std::vector<std::string>& orders_columns(bool promotion_ids) {
  static const std::vector<std::string> with = {
      "amazon-order-id", "merchant-order-id", "purchase-date", "last-updated-date", "order-status",
      "fulfillment-channel", "sales-channel", "order-channel", "ship-service-level", "product-name", "sku", "asin",
      "quantity", "currency", "item-price", "item-tax", "shipping-price", "shipping-tax", "gift-wrap-price",
      "gift-wrap-tax", "item-promotion-discount", "ship-promotion-discount", "buyer-name", "buyer-email",
      "recipient-name", "ship-address-1", "ship-address-2", "ship-address-3", "ship-city", "ship-state",
      "ship-postal-code", "ship-country", "ship-phone-number", "promotion-ids", "is-business-order",
      "purchase-order-number", "order-item-id"};
  // Derived from `with`, which must therefore be declared first. Both lists are built once and
  // live on, so the returned reference stays valid.
  static const std::vector<std::string> without = [] {
    std::vector<std::string> v = with;
    std::erase(v, "promotion-ids");
    return v;
  }();
  return promotion_ids ? with : without;
}

void order_lines(const OrderReportOptions& o, const std::function<void(std::string_view)>& line) {
  std::string header;
  for (const auto& c : orders_columns(o.promotion_ids)) {
    if (!header.empty()) header += '\t';
    header += c;
  }
  line(header);
  // An empty or reversed period still yields the header sent above.
  if (o.end <= o.start || o.lines_per_day <= 0) return;
  // The days are Japan days: a start at 20:00 UTC on 1 January is 05:00 on 2 January there, so
  // generation begins with 2 January.
  auto first = chr::floor<chr::days>(o.start + core::JST);
  auto last = chr::floor<chr::days>(o.end + core::JST);
  for (auto day = first; day <= last; day += chr::days(1)) {
    day_lines(o, day, [&](core::Instant t, const std::string& text) {
      // Whole days are generated and then filtered, because starting the draws mid-day would give
      // other lines. It also drops all lines of the last day when `end` is exactly a Japan
      // midnight.
      if (t >= o.start && t < o.end) line(text);
    });
  }
}

std::string orders_text(const OrderReportOptions& o) {
  std::string out;
  order_lines(o, [&](std::string_view l) {
    out += l;
    out += '\n';
  });
  return out;
}

std::string orders_cp932(const OrderReportOptions& o) { return to_cp932(orders_text(o)); }

std::size_t write_orders_cp932(const OrderReportOptions& o, std::ostream& out) {
  std::string batch;
  std::size_t written = 0;
  auto flush = [&] {
    const std::string bytes = to_cp932(batch);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    written += bytes.size();
    batch.clear();
  };
  order_lines(o, [&](std::string_view l) {
    batch += l;
    batch += '\n';
    // The check comes after a whole line, so a batch never ends inside a multi-byte character and
    // can be converted by itself. The size is measured in UTF-8, before conversion.
    if (batch.size() >= (1u << 20)) flush();
  });
  // Writes what is left below the batch size; a short report is written entirely here.
  flush();
  return written;
}

}  // namespace fakes
