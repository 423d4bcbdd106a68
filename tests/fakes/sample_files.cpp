/*
 * Builds, in memory, the bytes of a seller's download folder for one Japan day, then writes them
 * to disk. Helpers in the anonymous namespace each compose one report from the same five products,
 * with figures derived from loop counters, so the same day gives the same text. sample_files pairs
 * those texts with names and kinds and converts the order and stock texts to CP932.
 * write_sample_files derives the day from a clock time, writes the list and turns list order into
 * file ages, so the order of the push_back calls matters.
 */
#include "tests/fakes/sample_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "app/core/config.hpp"
#include "app/core/money.hpp"
#include "app/core/timez.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_orders.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

namespace {

namespace chr = std::chrono;
using chr::sys_days;
using core::with_commas;

// The products the folder's reports are about: five of the fake seller's eight.
using Item = SampleProduct;
// Positions matter here: ITEMS[0] carries the refund and the split advertising day, ITEMS[0] to
// ITEMS[2] the Sponsored Products campaigns, and ITEMS[3] the Display rows. Reordering changes
// several reports at once.
constexpr std::array<Item, 5> ITEMS{SAMPLE_PRODUCTS[0], SAMPLE_PRODUCTS[1], SAMPLE_PRODUCTS[2], SAMPLE_PRODUCTS[4],
                                    SAMPLE_PRODUCTS[6]};

// Month and day are padded, as in 2026/06/03; transaction_csv writes its dates unpadded, 2026/6/3,
// and so does not use this.
std::string slash_day(chr::year_month_day d) {
  return fmt::format("{}/{:02}/{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// sys_days gives midnight UTC, and Japan is nine hours ahead, so Japan's midnight of 2 June is
// 15:00 UTC on 1 June.
core::Instant jst_midnight(chr::year_month_day d) { return core::Instant(sys_days(d)) - core::JST; }

std::string inventory_report() {
  std::string out =
      "出品者SKU\tFNSKU\tASIN\t商品名\tコンディション\t商品価格(税込)\tMFN出荷在庫\tMFN出荷可能在庫\t"
      "Amazon出荷在庫\tAmazon出荷在庫(出荷可)\tAmazon出荷在庫(販売不可)\tAmazon出荷在庫(引当済み)\t"
      "Amazon出荷在庫(合計)\tAmazon出荷在庫(予定)\tAmazon納品数(準備中)\tAmazon納品数(発送済み)\t"
      "Amazon納品数(受領中)\tafn-researching-qty\tafn-reserved-future-supply\tafn-future-supply-buyable\r\n";
  int i = 0;
  for (const Item& it : ITEMS) {
    ++i;
    // The position picks the special cases, so each inbound state occurs on one product and
    // unsellable stock on the third. That product gets 40 + 51 = 91 sellable, 2 unsellable and 3
    // reserved, a total of 96; inbound units stay out of the total.
    const int sell = 40 + 17 * i, bad = i % 3 == 0 ? 2 : 0, held = i, work = i == 2 ? 24 : 0, ship = i == 4 ? 60 : 0,
              recv = i == 1 ? 12 : 0;
    out += fmt::format("{}\t{}\t{}\t{}\t新品\t{}\t\t\tYes\t{}\t{}\t{}\t{}\t0\t{}\t{}\t{}\t{}\t0\t0\r\n", it.sku, it.fnsku,
                       it.asin, it.name, it.price, sell, bad, held, sell + bad + held, work, ship, recv, i == 5 ? 1 : 0);
  }
  return out;
}

std::string legacy_inventory_report() {
  std::string out = "出品者SKU\tFNSKU\tASIN\tコンディション\t在庫数\t入荷予定数\r\n";
  for (const Item& it : ITEMS) out += fmt::format("{}\t{}\t{}\t新品\t30\t0\r\n", it.sku, it.fnsku, it.asin);
  return out;
}

// The consumption tax in a product's price at its rate, rounded half up as Amazon does.
long long tax_in(const Item& it) {
  // Integer form of price * pct / (100 + pct) plus one half, with both sides doubled to avoid
  // fractions. A price of 1000 at 10% gives 20110 / 220 = 91. It rounds correctly only for prices
  // that are not negative, so the refund negates the result instead of the input.
  return (2LL * it.price * it.tax_pct + 100 + it.tax_pct) / (2LL * (100 + it.tax_pct));
}

// The monthly transaction report of the month before `today`, UTF-8 with a byte-order mark.
std::string transaction_csv(chr::year_month_day today) {
  // Calendar arithmetic on year and month carries over the year: any day in January yields
  // December of the year before.
  const chr::year_month ym = chr::year_month(today.year(), today.month()) - chr::months(1);
  const unsigned last = unsigned(chr::year_month_day_last(ym.year(), chr::month_day_last(ym.month())).day());
  std::string out = "\xEF\xBB\xBF";
  out +=
      "\"定義:\"\r\n"
      "\"売上税には、Amazonが徴収した消費税が含まれます。\"\r\n"
      "\"トランザクションの種類: 注文、返金、調整、振込み、FBA在庫関連の手数料などのカテゴリ\"\r\n"
      "\"フルフィルメント: Amazonから出荷するか、出品者が出荷するか\"\r\n"
      "\"その他: 上記以外の取引の合計\"\r\n"
      "\"このレポートの金額はすべて日本円です。\"\r\n"
      "\"\"\r\n";
  out +=
      "\"日付/時間\",\"決済番号\",\"トランザクションの種類\",\"注文番号\",\"SKU\",\"説明\",\"数量\",\"Amazon 出品サービス\","
      "\"フルフィルメント\",\"市町村\",\"都道府県\",\"郵便番号\",\"税金徴収型\",\"商品売上\",\"商品の売上税\",\"配送料\","
      "\"配送料の税金\",\"ギフト包装手数料\",\"ギフト包装クレジットの税金\",\"Amazonポイントの費用\",\"プロモーション割引額\","
      "\"プロモーション割引の税金\",\"源泉徴収税を伴うマーケットプレイス\",\"手数料\",\"FBA 手数料\","
      "\"トランザクションに関するその他の手数料\",\"その他\",\"合計\"\r\n";
  const std::string sid = "12841" + fmt::format("{:04}{:02}", int(ym.year()), unsigned(ym.month()));
  // Sums the total column of the order and refund rows. The transfer row books the negated sum, so
  // the whole report adds up to zero; a new row must be added here too.
  long long payout = 0;
  // One order on every odd day; d % 5 runs through positions 1, 3, 0, 2, 4, so all five products
  // sell within ten days.
  for (unsigned d = 1; d <= last; d += 2) {
    const Item& it = ITEMS[d % ITEMS.size()];
    const long long tax = tax_in(it), principal = it.price - tax;
    // Points are 1% and the fee 10% of the tax-included price, truncated to whole yen. A price of
    // 1980 gives -19 and -198, and with the flat -318 the row totals 1445.
    const long long points = -(it.price / 100), fee = -(it.price * 10 / 100), fba = -318;
    const long long total = principal + tax + points + fee + fba;
    payout += total;
    out += fmt::format(
        "\"{}/{}/{} {}:{:02}:{:02} JST\",\"{}\",\"注文\",\"250-{:07}-{:07}\",\"{}\",\"{}\",\"1\",\"Amazon.co.jp\",\"Amazon\","
        "\"渋谷区\",\"東京都\",\"150-0002\",\"\",\"{}\",\"{}\",\"0\",\"0\",\"0\",\"0\",\"{}\",\"0\",\"0\",\"0\",\"{}\",\"{}\","
        "\"0\",\"0\",\"{}\"\r\n",
        int(ym.year()), unsigned(ym.month()), d, 8 + d % 12, (d * 7) % 60, (d * 13) % 60, sid, 1000000 + d * 37,
        2000000 + d * 53, it.sku, it.name, with_commas(principal), with_commas(tax), with_commas(points),
        with_commas(fee), with_commas(fba), with_commas(total));
  }
  const Item& back = ITEMS[0];
  // Tax is negated first and the principal takes the rest, so both parts add up to exactly minus
  // the price: 1980 at 10% splits into -1800 and -180.
  const long long refund_tax = -tax_in(back), refund = -back.price - refund_tax;
  payout += refund + refund_tax + 198;
  out += fmt::format(
      "\"{}/{}/{} 19:05:41 JST\",\"{}\",\"返金\",\"250-7654321-7654321\",\"{}\",\"{}\",\"1\",\"Amazon.co.jp\",\"Amazon\","
      "\"大阪市北区\",\"大阪府\",\"530-0001\",\"\",\"{}\",\"{}\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"198\",\"0\","
      "\"0\",\"0\",\"{}\"\r\n",
      int(ym.year()), unsigned(ym.month()), 20, sid, back.sku, back.name, with_commas(refund), with_commas(refund_tax),
      with_commas(refund + refund_tax + 198));
  // The amount stands in both the その他 and the 合計 column, since a row's total must equal the sum of
  // its parts.
  out += fmt::format(
      "\"{}/{}/{} 3:12:09 JST\",\"{}\",\"振込み\",\"\",\"\",\"口座への振込み\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"0\",\"0\","
      "\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"{}\",\"{}\"\r\n",
      int(ym.year()), unsigned(ym.month()), last, sid, with_commas(-payout), with_commas(-payout));
  return out;
}

// A report made from the console's template: the ad product column, only 合計費用, one SKU's day
// split over two ad groups, and Display rows that the campaign report carries too.
std::string ads_product_csv(chr::year_month_day today) {
  std::string out =
      "日付,ポートフォリオ名,通貨,キャンペーン名,キャンペーンID,広告グループ名,広告プロダクト,"
      "広告対象商品SKU-Advertised product SKU,広告対象商品ID,インプレッション,クリック数,"
      "クリックスルー率（CTR）,クリック単価（CPC）,合計費用,\"広告費売上高比率（ACOS）, 合計\","
      "\"ROAS（広告費用対効果）, 合計\",売上,商品購入数\r\n";
  // Seven full days, oldest first, ending yesterday.
  for (int back = 7; back >= 1; --back) {
    const auto d = chr::year_month_day(sys_days(today) - chr::days(back));
    for (int i = 0; i < 3; ++i) {
      const Item& it = ITEMS[static_cast<size_t>(i)];
      const int imp = 800 + 97 * i + 13 * back, clicks = 9 + i + back % 3, buys = (back + i) % 3;
      const double cost = clicks * (42.0 + i * 6), sales = buys * it.price;
      // The ="..." wrapping makes a spreadsheet keep the id as text. A reader has to strip it to
      // match ids; ads_campaign_csv uses the same three.
      const std::string campaign = fmt::format("=\"{}\"", 314159260 + i);
      // share is the number of ad groups the day is split over. Counts divide as integers: 891
      // impressions become 445 in each of two rows, while a cost of 420 becomes 210.
      const auto row = [&](const char* group, int share) {
        out += fmt::format("{},お茶まわり,JPY,SP {} 自動,{},{},Sponsored Products,{},{},{},{},1.2%,45,{:.0f},20%,5.00,{:.0f},{}\r\n",
                           slash_day(d), it.sku, campaign, group, it.sku, it.asin, imp / share, clicks / share,
                           cost / share, sales / share, buys / share);
      };
      if (i == 0) {
        row("自動", 2);
        row("手動 キーワード", 2);
      } else {
        row("自動", 1);
      }
    }
    // Same campaign id, impressions, clicks and cost as the Display row of ads_campaign_csv, so
    // adding both reports together would count this spend twice.
    out += fmt::format("{},,JPY,SD 閲覧リターゲティング,{},リターゲ,Sponsored Display,{},{},410,3,0.7%,31,93,40%,2.50,0,0\r\n",
                       slash_day(d), "=\"271828180\"", ITEMS[3].sku, ITEMS[3].asin);
  }
  return out;
}

// Campaign level, all three products, costs in 配信費用.
std::string ads_campaign_csv(chr::year_month_day today) {
  std::string out =
      "日付,ポートフォリオID,ポートフォリオ名,広告プロダクト,キャンペーン名,キャンペーンID,ステータス,"
      "インプレッション,クリック数,\"クリックスルー率（CTR）, 合計\",配信費用,売上,商品購入数\r\n";
  for (int back = 7; back >= 1; --back) {
    const auto d = chr::year_month_day(sys_days(today) - chr::days(back));
    // The third campaign belongs to no portfolio: id -1 and an empty name. Campaign ids agree with
    // ads_product_csv but the figures have their own formulas: seven days back, the first campaign
    // has 9 clicks for 378 here and 10 for 420 there.
    for (int i = 0; i < 3; ++i)
      out += fmt::format("{},{},{},Sponsored Products,SP {} 自動,=\"{}\",有効,{},{},1.1%,{},{},{}\r\n", slash_day(d),
                         i == 2 ? "-1" : "77001", i == 2 ? "" : "お茶まわり", ITEMS[static_cast<size_t>(i)].sku,
                         314159260 + i, 800 + 97 * i, 9 + i, (9 + i) * 42, (back % 3) * ITEMS[static_cast<size_t>(i)].price,
                         back % 3);
    out += fmt::format("{},,,Sponsored Brands,SB ブランド 見出し,=\"161803390\",有効,2200,14,0.6%,980,4980,1\r\n",
                       slash_day(d));
    out += fmt::format("{},,,Sponsored Display,SD 閲覧リターゲティング,=\"271828180\",有効,410,3,0.7%,93,0,0\r\n",
                       slash_day(d));
  }
  return out;
}

// An export whose time column is the whole period: no daily figures.
std::string ads_summary_csv(chr::year_month_day today) {
  const auto from = chr::year_month_day(sys_days(today) - chr::days(30));
  const auto to = chr::year_month_day(sys_days(today) - chr::days(1));
  std::string out = "期間,キャンペーン名,インプレッション,クリック数,合計費用,売上,商品購入数\r\n";
  out += fmt::format("{} - {},SP 煎茶 自動,24100,288,12096,59400,30\r\n", slash_day(from), slash_day(to));
  return out;
}

std::string fake_xlsx() {
  // The explicit length keeps the zero bytes; without it the string would end after five
  // characters. Only the start looks like a ZIP container, which is what a workbook is; the rest
  // is filler and cannot be opened.
  std::string out("PK\x03\x04\x14\x00\x06\x00", 8);
  out += "[Content_Types].xml";
  out.append(200, '\x5a');
  return out;
}

}  // namespace

std::vector<SampleFile> sample_files(chr::year_month_day today) {
  const auto start = jst_midnight(chr::year_month_day(sys_days(today) - chr::days(14)));
  // Six lines a day over 14 days give 84 orders. The seed equals SELLER_ORDER_SEED, and the
  // four-hour grid hits every fifth point of the seller's 48-minute grid, so these orders also
  // occur in the seller's own reports. Changing either number loses that match.
  const std::string orders = to_cp932(order_report(start, jst_midnight(today), 6, 7));
  const chr::year_month prev = chr::year_month(today.year(), today.month()) - chr::months(1);
  static constexpr const char* MON[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const unsigned last = unsigned(chr::year_month_day_last(prev.year(), chr::month_day_last(prev.month())).day());
  const std::string mon = MON[unsigned(prev.month()) - 1];
  std::vector<SampleFile> out;
  out.push_back({"settlement", "27645410919019799.txt", sample_folder_settlement(jst_midnight(today)).bytes});
  // For a day in March 2026 the name is 2026Feb1-2026Feb28CustomTransaction.csv.
  out.push_back({"txn", fmt::format("{0}{1}1-{0}{1}{2}CustomTransaction.csv", int(prev.year()), mon, last),
                 transaction_csv(today)});
  out.push_back({"orders", "27645410919019754.txt", orders});
  out.push_back({"inventory_legacy", "27645410919019802.txt", to_cp932(legacy_inventory_report())});
  out.push_back({"inventory", "27645410919019801.txt", to_cp932(inventory_report())});
  out.push_back({"ads_product_report", "スポンサープロダクト_広告対象商品_レポート.csv", ads_product_csv(today)});
  out.push_back({"ads_campaign_report", "キャンペーン_レポート.csv", ads_campaign_csv(today)});
  out.push_back({"ads_summary", "キャンペーン_レポート_期間.csv", ads_summary_csv(today)});
  out.push_back({"", "スポンサープロダクト_検索用語_レポート.xlsx", fake_xlsx()});
  out.push_back({"", "メモ.txt", "来週の仕入れ: 煎茶 40袋、タオル 20組\n"});
  // Byte for byte the earlier orders file under another name, and last in the list, hence the
  // newest.
  out.push_back({"orders", "27645410919019754 (1).txt", orders});
  return out;
}

void set_mtime(const std::filesystem::path& path, chr::system_clock::time_point t) {
  const auto ns = chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()).count();
  // utimensat takes the access time first and the modification time second; both get t, split into
  // whole seconds and remaining nanoseconds.
  const timespec ts[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                          {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error(std::string("utimensat: ") + std::strerror(errno));
}

std::vector<std::filesystem::path> write_sample_files(const std::filesystem::path& dir,
                                                      chr::system_clock::time_point now) {
  std::filesystem::create_directories(dir);
  // The offset is added before flooring to days, so 20:00 UTC on 1 June already counts as 2 June.
  const auto today = chr::year_month_day(chr::floor<chr::days>(now + core::JST));
  const std::vector<SampleFile> files = sample_files(today);
  std::vector<std::filesystem::path> out;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto p = dir / core::u8path(files[i].name);
    // The temporary stream closes at the end of this statement. The time must be set after that,
    // because a later flush would move it to the present.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << files[i].bytes;
    // With eleven files the first is ten minutes old and the last is exactly at now.
    set_mtime(p, now - chr::minutes(static_cast<long>(files.size() - 1 - i)));
    out.push_back(p);
  }
  return out;
}

}  // namespace fakes
