// The watched folder on a real temporary folder and profile database, with modification times
// set against a virtual clock.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/store/plan.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/settlement.hpp"
#include "app/core/cp932.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/os_kind.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_files.hpp"

namespace {

using namespace std::chrono;
namespace intake = ingest::intake;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view ORDER_HEADER =
    "amazon-order-id\torder-item-id\tpurchase-date\torder-status\tfulfillment-channel\tsku\tasin\tquantity\tcurrency\t"
    "item-price\titem-tax\tshipping-price\titem-promotion-discount\n";

// Fills the 13 columns of the header above. The item id is the order id with a 1 directly after
// it, so "250-1" gets "250-11". The purchase time is the same for every line, 12:00 in Japan on
// June 10; id and price are what a test varies.
std::string order_line(std::string_view id, std::string_view price) {
  return std::string(id) + "\t" + std::string(id) + "1\t2026-06-10T03:00:00+00:00\tShipped\tAmazon\tPK-TEA-001\t" +
         "B0CTEA0001\t1\tJPY\t" + std::string(price) + "\t180\t0\t0\n";
}

// An inventory report of one SKU, `sellable` units.
std::string inventory_text(int sellable) {
  // Two reports with the same number of digits have the same size in bytes, which the test on
  // unchanged files relies on.
  return "出品者SKU\tFNSKU\tASIN\t商品名\tAmazon出荷在庫(出荷可)\tAmazon出荷在庫(販売不可)\tAmazon出荷在庫(引当済み)\t"
         "Amazon納品数(準備中)\tAmazon納品数(発送済み)\tAmazon納品数(受領中)\tafn-researching-qty\n"
         "PK-TEA-001\tX00FAKE001\tB0CTEA0001\t煎茶\t" +
         std::to_string(sellable) + "\t0\t1\t0\t0\t0\t0\n";
}

// Runs whole scans on a Downloads folder that sits next to the database, so the database's own
// files are not candidates. The clock stands at 2026-06-15 12:00 UTC until a test advances it. As
// in any fixture of this shape, con must come after tmp and scoped after clock, because each uses
// the one before it.
struct Folder : ::testing::Test {
  platform::FakeClock clock{platform::SysTime(sys_days(2026y / 6 / 15) + hours(12))};
  platform::ScopedClock scoped{&clock};
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  fs::path dir = tmp.path().parent_path() / "Downloads";
  std::vector<std::string> lines;
  core::LogFn log = [this](const std::string& l) { lines.push_back(l); };

  Folder() { fs::create_directories(dir); }
  // Tests lower these two globals to reach the size limits with small files. Putting them back
  // here covers tests that stop early, and keeps the next test in the process from refusing
  // ordinary files.
  ~Folder() override {
    intake::READ_CAP = intake::MAX_BYTES;
    intake::READ_PARTS_FROM = PARTS_FROM;
  }
  // Read while the fixture is being built, before a test body can change the global, so it holds
  // the value to return to.
  const std::size_t PARTS_FROM = intake::READ_PARTS_FROM;

  // Says for each of the two groups, Amazon reports and advertising, whether data comes from files
  // or from the API. With no plan saved both count as API, so a test that expects files to be
  // taken must call this first.
  void plan(std::string_view sp, std::string_view ads) { store::save(con, json{{"sp", sp}, {"ads", ads}}); }
  fs::path put(const std::string& name, std::string_view bytes, minutes ago = minutes(5)) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    fakes::set_mtime(p, clock.now_utc() - ago);
    return p;
  }
  // Clears the collected log first, so logged() counts the lines of the latest scan alone.
  intake::Result run() {
    lines.clear();
    return intake::intake(con, log, dir);
  }
  // "status|message" of the record of the file last recorded under `name`.
  std::string record(const std::string& name) {
    // Takes the newest record because one name can have several, one for each content seen under
    // it. The message may be NULL, and without COALESCE the whole joined string would then be
    // NULL. "none" means that no record exists.
    SQLite::Statement st(con,
                         "SELECT status || '|' || COALESCE(message, '') FROM file_intake WHERE name = ? "
                         "ORDER BY rowid DESC LIMIT 1");
    st.bind(1, name);
    return st.executeStep() ? st.getColumn(0).getString() : "none";
  }
  // Adds one for each line that contains the text, however often it occurs in that line.
  int logged(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string q(const std::string& sql) { return store::testing::rows(con, sql); }
};

// ------------------------------------------------------------------------------------------------
// Recognition

TEST(IntakeSniff, HeaderTestsInTheirOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> kind;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"\"定義:\"\n1\n2\n3\n4\n5\n6\n\"日付/時間\",\"決済番号\"\n", "txn"},
      {"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\n日付/時間,決済番号\n", std::nullopt},  // 13th line: too far
      {bom + "amazon-order-id\tpurchase-date\t\"sku\"\r\nx\ty\tz\r\n", "orders"},
      {"amazon-order-id\tpurchase-date\tasin\n", std::nullopt},
      {" settlement-id \tsettlement-start-date\n", "settlement"},
      {"出品者SKU\tFNSKU\tASIN\t商品名\tコンディション\n", "inventory"},
      {"出品者SKU\tFNSKU\tASIN\tコンディション\t在庫数\t入荷予定数\n", "inventory_legacy"},
      {"\"出品者SKU\",\"FNSKU\",\"ASIN\",\"商品名\",\"コンディション\"\r\n", "inventory"},
      {bom + "sku\tfnsku\tasin\tproduct-name\tcondition\n", "inventory"},
      {"sku,fnsku,asin,product-name,condition\n", "inventory"},
      {"\"出品者SKU\",\"FNSKU\",\"ASIN\",\"コンディション\",\"在庫数\"\r\n", "inventory_legacy"},
      {"日付,ポートフォリオ名,キャンペーンの種類,キャンペーン名\n", "ads_campaign_legacy"},
      {bom + "日付,\"ACOS, 合計\",広告対象商品ID,合計費用\n", "ads_product_report"},
      {"日付,キャンペーンID,広告プロダクト,配信費用\n", "ads_campaign_report"},
      {"日付,キャンペーンID,広告プロダクト,広告対象商品ID\n", std::nullopt},  // no cost column
      {"期間,キャンペーン名,合計費用\n", "ads_summary"},
      // Quoted commas: read as one CSV record the header holds "日付" and the cost column.
      {"\"期間, 日付\",広告対象商品ID,合計費用\n", std::nullopt},
      {"\"日付\",\"広告対象商品ID\",\"合計費用, 円\"\n", std::nullopt},
      {"来週の仕入れ: 煎茶 40袋\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(intake::sniff_text(c.text), c.kind) << c.text;
}

TEST(IntakeSniff, FullHeadIsCutAtItsLastLineFeed) {
  // A head that ends inside a three-byte character decodes without a broken character.
  std::string raw = "出品者SKU\tFNSKU\tASIN\t商品名\n";
  while (raw.size() < intake::HEAD_BYTES - 2) raw += "行\n";
  // The loop can run past the mark, so the text is cut to leave exactly two bytes for the broken
  // character. The cut may itself split a character, which does no harm because it falls after the
  // last line feed too.
  raw.resize(intake::HEAD_BYTES - 2);
  raw += "\xE8\xA1";  // the first two bytes of "行"
  ASSERT_EQ(raw.size(), intake::HEAD_BYTES);
  const std::string text = intake::decode_head(raw);
  // EF BF BD is the replacement character a decoder puts in for broken bytes. Finding none shows
  // that the unfinished last line was dropped before decoding.
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(intake::sniff_text(text), "inventory");
  // CP932 heads decode too.
  EXPECT_EQ(intake::sniff_text(intake::decode_head(fakes::to_cp932("出品者SKU\tFNSKU\tASIN\t商品名\n"))), "inventory");
}

TEST_F(Folder, WorkbooksAreNeverOpened) {
  // The content is a valid order header and the extension is in capitals, so the refusal comes
  // from the name alone and ignores case. The same bytes under .tsv are recognised.
  const fs::path p = put("orders.XLSX", std::string(ORDER_HEADER));
  EXPECT_EQ(intake::sniff(p), std::nullopt);
  EXPECT_EQ(intake::sniff(put("orders.tsv", std::string(ORDER_HEADER))), "orders");
}

// A downloaded file's name can hold line breaks and escape sequences: the log shows them escaped,
// so a name never forges a line of its own.
TEST_F(Folder, FileNamesAreLoggedWithControlCharactersEscaped) {
  plan("file", "file");
  const std::string orders = std::string(ORDER_HEADER) + order_line("503-0000001-0000001", "1980");
  // Dated five minutes before its twin, so the scan meets it first and the twin is the one
  // reported as a copy. That puts the name with the line break into the log.
  put("orders.tsv", orders, minutes(10));
  const std::string twin = "copy\n===== 起動 偽の行 =====\x1b[2K.tsv";
  put(twin, orders);
  // Low enough that 1,001 bytes are too many, but still above the size of the small order file,
  // which has to be read.
  intake::READ_CAP = 1000;
  const std::string big = "big\r\n  ★偽の行.txt";
  put(big, std::string(1001, 'a'));
  run();
  EXPECT_EQ(logged(fmt::format("  {}: copy\\n===== 起動 偽の行 =====\\x1b[2K.tsv", intake::DUP_MSG)), 1);
  EXPECT_EQ(logged("  " + std::string(ingest::intake::TOO_BIG_MSG) + ": big\\r\\n  ★偽の行.txt"), 1);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find_first_of("\r\n\x1b"), std::string::npos) << l;
  }
}

// ------------------------------------------------------------------------------------------------
// Whole folders

TEST_F(Folder, SampleFolderEveryOutcomeThenNothingNew) {
  plan("file", "file");
  fakes::write_sample_files(dir, clock.now_utc());
  const intake::Result r = run();
  // The ten files split into 6 taken, 3 skipped and 1 kept for later. The copy is in none of
  // these: it gets a log line but no record of its own.
  EXPECT_EQ(r.found, 10);  // eleven files, one a copy of another
  EXPECT_EQ(r.taken, 6);
  EXPECT_EQ(r.skipped, 3);
  EXPECT_EQ(r.later, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.retried, 0);
  EXPECT_EQ(r.too_big, 0);
  // Compared as a list, so the order of the kinds counts as well. The legacy stock file was kept
  // for later and does not appear.
  EXPECT_EQ(json(r.kinds_ok), json({"settlement", "txn", "orders", "inventory", "ads_product_report", "ads_campaign_report"}));
  EXPECT_EQ(record("27645410919019754.txt"), "ok|84件");
  EXPECT_EQ(record("27645410919019799.txt"), "ok|決済 1202606100 27行");
  EXPECT_EQ(record("27645410919019801.txt"), "ok|5SKU（2026-06-15T11:54Z）");
  EXPECT_EQ(record("27645410919019802.txt"), "later|読み込みはこれから");
  EXPECT_EQ(record("2026May1-2026May31CustomTransaction.csv"), "ok|2026-05 の取引 18行を入れました");
  EXPECT_EQ(record("キャンペーン_レポート_期間.csv"), std::string("skip|") + std::string(intake::SUMMARY_MSG));
  EXPECT_EQ(record("スポンサープロダクト_検索用語_レポート.xlsx"), "skip|このアプリのファイルではありません");
  EXPECT_EQ(record("メモ.txt"), "skip|このアプリのファイルではありません");
  EXPECT_EQ(record("27645410919019754 (1).txt"), "none");
  EXPECT_EQ(logged("同じ内容のファイルをすでに見ています: 27645410919019754 (1).txt"), 1);
  EXPECT_EQ(logged("FBA在庫（旧6列）: 27645410919019802.txt（読み込みはこれから）"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line"), "84");
  // The settlement has 28 rows here but 27 in its message, because the raw record counts the
  // summary row as well.
  EXPECT_EQ(q("SELECT source, report_type, row_count FROM raw_report WHERE source = 'file' ORDER BY report_type"),
            "file|orders|84;file|settlement|28");
  EXPECT_EQ(q("SELECT value FROM app_setting WHERE key = 'file_watch_at'"), "2026-06-15T12:00:00+00:00");

  // The next scan finds nothing new and says nothing about the copy.
  clock.advance(minutes(90));
  // The newest time and the number of records are kept for comparison, so a record that was
  // rewritten without need would show as well as a new one.
  const std::string before = q("SELECT MAX(taken_at), COUNT(*) FROM file_intake");
  const intake::Result again = run();
  EXPECT_EQ(again.found + again.taken + again.retried + again.skipped, 0);
  EXPECT_EQ(logged("同じ内容"), 0);
  EXPECT_EQ(q("SELECT MAX(taken_at), COUNT(*) FROM file_intake"), before);

  // The state still lists all ten files after a scan that found nothing, and last_at has moved on
  // by 90 minutes to 13:30. It is the time of the last scan, not of the last file taken.
  const json st = intake::state(con);
  EXPECT_EQ(st["default"], true);
  EXPECT_EQ(st["last_at"], "2026-06-15T13:30:00+00:00");
  EXPECT_EQ(st["files"].size(), 10u);
  EXPECT_EQ(st["latest"]["inventory"]["ok"]["rows"], 5);  // the legacy layout shows under its successor
  EXPECT_EQ(st["latest"]["orders"]["ok"]["rows"], 84);
  EXPECT_TRUE(st["latest"]["orders"]["error"].is_null());
  EXPECT_EQ(st["handlers"], json(intake::handler_kinds()));
}

TEST_F(Folder, UnchangedFileIsNotHashedAgainAChangedOneIsTaken) {
  plan("file", "file");
  const fs::path p = put("stock.txt", inventory_text(57), minutes(30));
  ASSERT_EQ(run().taken, 1);
  EXPECT_EQ(q("SELECT fulfillable FROM inventory_snapshot"), "57");

  // Same size and time: the path's hash is trusted, so the new bytes go unseen.
  put("stock.txt", inventory_text(58), minutes(30));
  // 57 and 58 give files of equal size, and the clock has not moved, so size and time both match
  // what was seen before. This is the price of not reading every file on every scan.
  const intake::Result same = run();
  EXPECT_EQ(same.found + same.taken, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM file_seen"), "1");

  // A new time makes it a new content, taken again.
  fakes::set_mtime(p, clock.now_utc() - minutes(1));
  // The bytes on disk have been those of 58 since the previous step; the new time is what makes
  // the scan read them. At 11:59 the file is also newer than the stock held from 11:30, so the
  // reader does not turn it away as old.
  const intake::Result changed = run();
  EXPECT_EQ(changed.found, 1);
  EXPECT_EQ(changed.taken, 1);
  EXPECT_EQ(q("SELECT fulfillable FROM inventory_snapshot"), "58");
  EXPECT_EQ(q("SELECT COUNT(*) FROM file_intake WHERE status = 'ok'"), "2");
}

TEST_F(Folder, ApiPlanSkipsItsGroupAndAPlanChangeReopensThem) {
  // No plan is saved before this scan, so both groups are treated as linked by API and nothing is
  // taken.
  fakes::write_sample_files(dir, clock.now_utc());
  const intake::Result api = run();
  EXPECT_EQ(api.taken, 0);
  EXPECT_EQ(api.rechecked, 0);
  EXPECT_EQ(record("27645410919019754.txt"), "skip|Amazon とは API で連携しているので、このファイルは読みません");
  EXPECT_EQ(record("キャンペーン_レポート.csv"), "skip|広告とは API で連携しているので、このファイルは読みません");
  EXPECT_EQ(logged("キャンペーンレポート（SP＋SB＋SD）: キャンペーン_レポート.csv（広告とは API で連携"), 1);
  const int skips = std::stoi(q("SELECT COUNT(*) FROM file_intake WHERE status = 'skip'"));

  plan("api", "file");
  const intake::Result ads = run();
  // A change of plan reopens every skipped file, including foreign ones and those of the Amazon
  // group, which are then judged afresh and skipped again. Only the two advertising reports change
  // their outcome.
  EXPECT_EQ(ads.rechecked, skips);
  EXPECT_EQ(logged(fmt::format("前に見送ったファイル {}件を見直します", skips)), 1);
  EXPECT_EQ(ads.found, skips);
  EXPECT_EQ(json(ads.kinds_ok), json({"ads_product_report", "ads_campaign_report"}));
  EXPECT_EQ(record("27645410919019754.txt"), "skip|Amazon とは API で連携しているので、このファイルは読みません");
  // The stored mark joins the version of the recognition rules with the two plan values. A scan
  // that finds the same mark leaves the skips alone, as the next run shows.
  EXPECT_EQ(q("SELECT value FROM app_setting WHERE key = 'file_sniff_ver'"), "3:api:file");

  // The same plan again reopens nothing.
  EXPECT_EQ(run().rechecked, 0);
}

// Skips judged by older recognition rules are judged again: a stock file written as CSV, skipped
// as foreign before the rules knew that form, is taken at the next scan.
TEST_F(Folder, SkipsOfOlderRecognitionRulesAreJudgedAgain) {
  plan("file", "file");
  const fs::path p = put("Inventory.csv", fakes::to_cp932("\"出品者SKU\",\"FNSKU\",\"ASIN\",\"商品名\",\"Amazon出荷在庫(出荷可)\","
                                                          "\"Amazon出荷在庫(販売不可)\",\"Amazon出荷在庫(引当済み)\",\"Amazon納品数(準備中)\","
                                                          "\"Amazon納品数(発送済み)\",\"Amazon納品数(受領中)\",\"afn-researching-qty\"\r\n"
                                                          "\"PK-TEA-001\",\"X00FAKE001\",\"B0CTEA0001\",\"煎茶, 100g\",\"12\","
                                                          "\"0\",\"1\",\"0\",\"0\",\"0\",\"0\"\r\n"));
  // Stands in for the record an earlier scan would have left. The hash is the real one of the file
  // on disk, which ties the record to its content; the size and time in it are not those of the
  // file.
  SQLite::Statement ins(con,
                        "INSERT INTO file_intake (sha256, name, path, kind, size, mtime, taken_at, status, message, rows) "
                        "VALUES (?, 'Inventory.csv', ?, NULL, 1, '', '2026-06-01T00:00:00+00:00', 'skip', "
                        "'このアプリのファイルではありません', NULL)");
  ins.bind(1, intake::sha256_of(p));
  ins.bind(2, p.string());
  ins.exec();
  // The plan part equals the current plan and the version part is lower, so the older rules alone
  // are the reason to look again.
  store::set_setting(con, "file_sniff_ver", std::string("2:file:file"));
  const intake::Result r = run();
  EXPECT_EQ(r.rechecked, 1);
  EXPECT_EQ(record("Inventory.csv"), "ok|1SKU（2026-06-15T11:55Z）");
  EXPECT_EQ(q("SELECT fulfillable FROM inventory_snapshot"), "12");
}

TEST_F(Folder, TwoTransactionFilesOfOneMonthTheNewerRemains) {
  plan("file", "api");
  std::string full;
  for (const auto& f : fakes::sample_files(2026y / 6 / 15))
    if (f.kind == "txn") full = f.bytes;
  // The newer download lacks the payout line: its content, not the older one's, must remain.
  std::string shorter = full.substr(0, full.rfind("\"2026/5/31 3:12:09 JST\""));
  // The names sort against the times on purpose: "a-newer.csv" comes first by name but was
  // downloaded later. Files must be taken from oldest to newest, or the older content would be
  // left in place at the end.
  put("b-older.csv", full, minutes(20));
  put("a-newer.csv", shorter, minutes(10));
  const intake::Result r = run();
  EXPECT_EQ(r.taken, 2);
  EXPECT_EQ(record("b-older.csv"), "ok|2026-05 の取引 18行を入れました");
  // The second file replaces the whole month: 18 rows go and 17 come in. Merging the two would
  // have kept the payout line, which the zero in the next check rules out.
  EXPECT_EQ(record("a-newer.csv"), "ok|2026-05 の取引 17行を入れました（前の 18行と置き換え）");
  EXPECT_EQ(q("SELECT COUNT(*), SUM(txn_type = '振込み') FROM acct_txn WHERE source = 'csv'"), "17|0");
}

TEST_F(Folder, AFailedFileIsTriedAgainAfterAnHour) {
  plan("file", "api");
  // The good order comes before the bad one, so the zero counts below show that a failure undoes
  // the whole file and not just the line at fault.
  put("bad.txt", std::string(ORDER_HEADER) + order_line("250-1", "1980") + order_line("250-2", "inf"));
  const intake::Result r = run();
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(record("bad.txt"), "error|数字として読めません: 'inf'");
  EXPECT_EQ(logged("  ★注文レポート: bad.txt を入れられませんでした: 数字として読めません: 'inf'"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_report"), "0");

  // At 59 minutes the file is left alone and at 60 it is tried again, so the hour itself counts as
  // due.
  clock.advance(minutes(59));
  const intake::Result early = run();
  EXPECT_EQ(early.retried + early.errors + early.found, 0);

  clock.advance(minutes(1));
  const intake::Result due = run();
  EXPECT_EQ(due.retried, 1);
  // A retry is not a new find. The failed attempt updates the existing record and moves its time
  // to 13:00 instead of adding a second one.
  EXPECT_EQ(due.found, 0);
  EXPECT_EQ(due.errors, 1);
  EXPECT_EQ(q("SELECT taken_at FROM file_intake"), "2026-06-15T13:00:00+00:00");
}

// Files in the shapes Amazon writes them: the V2 settlement flat file (24 names, a row without
// promotion-id one cell short) and the all-orders file (no order-item-id, a line ending at its
// last non-empty cell). What a file lost shows with the file taken; the order check reads the
// lines the writer stores.
TEST_F(Folder, FilesThatLostLinesAreTakenWithWhatTheyLost) {
  plan("file", "api");
  // Joins the cells with tabs and adds no trailing ones, which is how a row comes out shorter than
  // its header. The first cell must not be empty, or the separator after it would be lost.
  auto tsv = [](std::initializer_list<std::string_view> cells) {
    std::string out;
    for (std::string_view c : cells) out += (out.empty() ? "" : "\t") + std::string(c);
    return out + "\r\n";
  };
  const std::string settlement =
      "settlement-id\tsettlement-start-date\tsettlement-end-date\tdeposit-date\ttotal-amount\tcurrency\t"
      "transaction-type\torder-id\tmerchant-order-id\tadjustment-id\tshipment-id\tmarketplace-name\tamount-type\t"
      "amount-description\tamount\tfulfillment-id\tposted-date\tposted-date-time\torder-item-code\t"
      "merchant-order-item-id\tmerchant-adjustment-item-id\tsku\tquantity-purchased\tpromotion-id\r\n" +
      tsv({"5001", "2026-06-01 10:00:00 UTC", "2026-06-11 10:00:00 UTC", "2026-06-13 10:00:00 UTC", "1607", "JPY", "",
           "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}) +
      tsv({"5001", "", "", "", "", "", "Order", "249-1", "", "", "", "Amazon.co.jp", "ItemPrice", "Principal", "1000",
           "AFN", "2026-06-02", "2026-06-02 01:00:00 UTC", "11111", "", "", "PK-TEA-001", "1"}) +
      tsv({"5001", "", "", "", "", "", "Order", "249-1", "", "", "", "Amazon.co.jp", "ItemFees", "Commission", "-150",
           "AFN", "2026-06-02", "2026-06-02 01:00:00 UTC", "11111", "", "", "PK-TEA-001", "1"}) +
      tsv({"5001", "", "", "", "", "", "Liquidations", "249-2", "", "", "", "Amazon.co.jp", "Liquidations",
           "LiquidationsRevenue"});
  const std::string orders_head =
      "amazon-order-id\tmerchant-order-id\tpurchase-date\tlast-updated-date\torder-status\tfulfillment-channel\t"
      "sales-channel\torder-channel\turl\tship-service-level\tproduct-name\tsku\tasin\titem-status\tquantity\t"
      "currency\titem-price\titem-tax\tshipping-price\tshipping-tax\tgift-wrap-price\tgift-wrap-tax\t"
      "item-promotion-discount\tship-promotion-discount\tship-city\tship-state\tship-postal-code\tship-country\t"
      "promotion-ids\tis-business-order\tpurchase-order-number\tprice-designation\n";
  // The times carry +09:00, so the date passed in is the business day. Each line ends two cells
  // before the header does, after the last cell that holds anything, and must still be taken.
  auto order = [](std::string_view id, std::string_view day, std::string_view price) {
    return fmt::format("{}\t\t{}T10:00:00+09:00\t{}T11:00:00+09:00\tShipped\tAmazon\tAmazon.co.jp\t\t\tStandard\t煎茶\t"
                       "PK-TEA-001\tB0CTEA0001\tShipped\t1\tJPY\t{}\t180\t0\t0\t0\t0\t0\t0\t千代田区\t東京都\t"
                       "100-0001\tJP\t\tfalse\n",
                       id, day, day, price);
  };
  // Ends at the SKU, before the quantity and price, so unlike the lines above it cannot be stored.
  const std::string cut = "503-9\t\t2026-06-09T10:00:00+09:00\t\tShipped\tAmazon\tAmazon.co.jp\t\t\tStandard\t品\tPK-TEA-002\n";
  put("settlement.txt", fakes::to_cp932(settlement), minutes(9));
  put("orders.txt", fakes::to_cp932(orders_head + order("503-1", "2026-06-08", "1980") + cut +
                                    order("503-2", "2026-06-10", "990")),
      minutes(8));
  put("refused.txt", fakes::to_cp932(orders_head + order("503-3", "2026-06-11", "1980") + order("503-4", "2026-06-11", "inf")),
      minutes(7));
  const intake::Result r = run();
  EXPECT_EQ(r.taken, 2);
  EXPECT_EQ(r.warned, 2);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.to_json()["warned"], 2);
  // Two warnings are joined in one record: the unreadable row, and the sum 1,000 - 150 = 850 that
  // does not meet the payout of 1,607. Neither keeps the file from being taken.
  EXPECT_EQ(record("settlement.txt"),
            "ok|決済 5001 2行 / 注意: 決済 5001 の 1行は列が足りないので読めませんでした（5行目ほか）／"
            "決済 5001 の明細 2行の合計 850円 が振込額 1,607円 と合いません");
  EXPECT_EQ(record("orders.txt"), "ok|2件 / 注意: 注文 1行は列が足りないので読めませんでした");
  EXPECT_EQ(logged("  [警告] 注文 1行は列が足りないので読めませんでした"), 1);
  // The check counts and dates the lines the writer stored, and refuses a bad number in any of them
  // before anything of its file is written.
  EXPECT_EQ(record("refused.txt"), "error|数字として読めません: 'inf'");
  // The order count is 2 without the cut line, and the settlement's 3 rows are its summary and two
  // readable lines. The refused file has left no raw record.
  EXPECT_EQ(q("SELECT report_type, period_start, period_end, row_count FROM raw_report ORDER BY report_type"),
            "orders|2026-06-08|2026-06-10|2;settlement|2026-06-01|2026-06-11|3");
  EXPECT_EQ(q("SELECT amazon_order_id FROM order_line ORDER BY 1"), "503-1;503-2");
}

// A scan of many bytes widens the page cache and checkpoints the log less often while it runs, and
// gives the connection its own settings back afterwards, also when a file failed.
TEST_F(Folder, AScanOfManyBytesGivesTheConnectionItsSettingsBack) {
  plan("file", "api");
  const std::string cache = q("PRAGMA cache_size"), checkpoint = q("PRAGMA wal_autocheckpoint");
  // 9 MiB of text that belongs to no known report brings the scan up to many bytes without any
  // work for the readers. It is the oldest file, then comes the failing one, then the good one, so
  // the good order also shows that a failure does not stop the files after it.
  put("notes.txt", std::string(9 << 20, 'x'), minutes(9));
  put("bad.txt", std::string(ORDER_HEADER) + order_line("250-1", "1980") + order_line("250-2", "inf"), minutes(8));
  put("good.txt", std::string(ORDER_HEADER) + order_line("250-3", "1980"), minutes(7));
  const intake::Result r = run();
  EXPECT_EQ(r.taken, 1);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line"), "1");
  EXPECT_EQ(q("PRAGMA cache_size"), cache);
  EXPECT_EQ(q("PRAGMA wal_autocheckpoint"), checkpoint);
}

// Settlement files one after another share a write transaction: what they store is what each
// file stored on its own gives, a file refused midway undoes only its own writes, an order report
// between them still finds the connection outside a transaction, and the scan leaves everything
// committed, the lines' indexes (which a batch into a table of few lines builds at its end) too.
TEST_F(Folder, SettlementFilesTakenTogetherStoreWhatEachFileStoresAlone) {
  plan("file", "api");
  const std::vector<fakes::FakeSettlement> files = fakes::fake_settlements();
  std::string refused = files[1].text;
  // Looks for the amount with its tabs so that no longer number is hit; the 6 below is the length
  // of that text. The check that it was found guards the replace, which would throw at an invalid
  // position.
  const std::size_t at = refused.find("\t-350\t");
  ASSERT_NE(at, std::string::npos);
  refused.replace(at, 6, "\t1e11\t");
  // The ages set the order: a good settlement, the refused one, a good one, the order report, then
  // the last settlement. So the refused file falls between two good ones, and the order report
  // comes while a shared transaction may be open.
  put("s1.txt", files[0].bytes, minutes(9));
  put("s2-bad.txt", fakes::to_cp932(refused), minutes(8));
  put("s3.txt", files[2].bytes, minutes(7));
  put("orders.txt", std::string(ORDER_HEADER) + order_line("250-1", "1980"), minutes(6));
  put("s2.txt", files[1].bytes, minutes(5));
  const intake::Result r = run();
  EXPECT_EQ(r.taken, 4);
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(record("s2-bad.txt"), "error|数字として読めません: '1e11'");
  // SQLite reports autocommit as on when no transaction is open, so the scan has ended the last
  // shared one.
  EXPECT_TRUE(sqlite3_get_autocommit(con.getHandle()));

  // The same files stored one by one, each in its own transactions, into a second profile.
  store::testing::TempDb alone_db;
  SQLite::Database alone = store::open_db(alone_db.path(), [](const std::string&) {});
  // The same order as in the scan, s1, s3, s2, so that anything depending on the order of arrival
  // comes out alike in both databases.
  for (const fakes::FakeSettlement* f : {&files[0], &files[2], &files[1]}) {
    ingest::SettlementReport report(core::decode_report(f->bytes));
    ingest::ingest_file(alone, "file:" + f->settlement_id, report, {});
  }
  // Read through a connection of its own: only committed rows count.
  SQLite::Database other(tmp.path(), SQLite::OPEN_READONLY);
  // Besides the lines and headers this covers what is derived from them and the index definitions.
  // A batch that did not build its indexes again would differ in the last query though its rows
  // were equal.
  for (const char* sql : {"SELECT * FROM settlement_line ORDER BY settlement_id, seq",
                          "SELECT settlement_id, report_id, start_date, end_date, deposit_date, total_amount, row_count "
                          "FROM settlement_header ORDER BY 1",
                          "SELECT * FROM acct_txn ORDER BY txn_id",
                          // the deal fee rows hang on the first order day, which the order report moves
                          "SELECT * FROM promo_cost_daily WHERE target_kind = 'sku' ORDER BY 1, 2, 3, 4",
                          "SELECT amazon_order_id, order_item_id, reason, detail, amount FROM excluded_order ORDER BY 1, 2",
                          "SELECT settlement_report_id, persisted FROM settlement_processed ORDER BY 1",
                          "SELECT name, sql FROM sqlite_master WHERE tbl_name = 'settlement_line' ORDER BY 1"}) {
    EXPECT_EQ(store::testing::rows(other, sql), store::testing::rows(alone, sql)) << sql;
  }
  EXPECT_EQ(store::testing::rows(other, "SELECT COUNT(*) FROM order_line"), "1");
  EXPECT_EQ(store::testing::rows(other, "SELECT COUNT(*) FROM file_intake WHERE status = 'ok'"), "4");
}

// A file an older version set aside for want of a reader is taken once its reader exists; one
// whose kind still has none stays aside.
TEST_F(Folder, AFileSetAsideForLaterIsTakenOnceItsReaderExists) {
  plan("file", "api");
  struct Case {
    const char* name;
    const char* kind;
    const char* want;
  };
  const Case cases[] = {
      {"orders.txt", "orders", "ok|1件"},
      {"nobody.txt", "no_reader_yet", "later|読み込みはこれから"},
  };
  for (const auto& c : cases) {
    // The order id contains the file name, so the two contents differ. With equal content the
    // second file would count as a copy of the first.
    const fs::path p = put(c.name, std::string(ORDER_HEADER) + order_line(std::string("250-") + c.name, "1980"));
    // Each file gets a record with its real hash and the status "later", as if an earlier scan had
    // known its kind but had no reader for it. The made-up kind in the second record has no reader
    // now either.
    SQLite::Statement st(con,
                         "INSERT INTO file_intake (sha256, name, path, kind, taken_at, status, message) "
                         "VALUES (?, ?, ?, ?, '2026-06-01T00:00:00+00:00', 'later', '読み込みはこれから')");
    st.bind(1, intake::sha256_of(p));
    st.bind(2, c.name);
    st.bind(3, p.string());
    st.bind(4, c.kind);
    st.exec();
  }
  const intake::Result r = run();
  EXPECT_EQ(r.retried, 1);
  EXPECT_EQ(r.taken, 1);
  for (const auto& c : cases) EXPECT_EQ(record(c.name), c.want) << c.name;
  EXPECT_EQ(q("SELECT COUNT(*) FROM order_line"), "1");
}

TEST_F(Folder, SizeCapAgeAndCountOfCandidates) {
  intake::READ_CAP = 1000;
  put("exact.txt", std::string(1000, 'a'));
  put("over.txt", std::string(1001, 'a'));
  // One file is a day past the 60-day limit and one a minute inside it. The PDF is new enough but
  // has an extension that is not looked at.
  put("old.csv", "x", hours(24 * 61));
  put("recent.csv", "x", hours(24 * 60) - minutes(1));
  put("note.pdf", "x");
  std::vector<fs::path> big;
  // Files over the cap go to the separate list and not among the candidates. A file of exactly
  // 1,000 bytes is still within it.
  const auto files = intake::scan(dir, intake::DAYS, intake::MAX_FILES, &big);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "exact.txt");  // newest first
  EXPECT_EQ(files[1].filename(), "recent.csv");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].filename(), "over.txt");
  const auto newest = intake::scan(dir, intake::DAYS, 1);  // the cut leaves the oldest out
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].filename(), "exact.txt");

  const intake::Result r = run();
  EXPECT_EQ(r.too_big, 1);
  EXPECT_EQ(r.found, 2);
  // The limit in the message is fixed text and does not follow the cap the test has lowered. The
  // oversized file gets a log line but no record.
  EXPECT_EQ(logged("  大きすぎるので読みませんでした（200MBまで）。期間を分けてダウンロードしてください: over.txt"), 1);
  EXPECT_EQ(record("over.txt"), "none");
  EXPECT_EQ(record("exact.txt"), "skip|このアプリのファイルではありません");

  try {
    intake::read_capped(dir / "over.txt");
    FAIL() << "read a file over the cap";
  } catch (const core::UserError& e) {
    EXPECT_STREQ(e.what(), "大きすぎるので読みませんでした（200MBまで）。期間を分けてダウンロードしてください");
  }
  EXPECT_EQ(intake::read_capped(dir / "exact.txt").size(), 1000u);
  EXPECT_EQ(intake::sha256_of(dir / "exact.txt"), ingest::sha256_hex(std::string(1000, 'a')));
  EXPECT_THROW(intake::sha256_of(dir / "over.txt"), core::UserError);

  // A file holding more than its reported size (one still being written; a /proc file reports 0):
  // too big for the read and for the hash, never cut short or hashed to its end.
  const fs::path grown = "/proc/self/maps";
  // This Linux file reports a size of 0 and yet has content, so a check of the reported size alone
  // would let it through. Both functions must count the bytes they actually read.
  ASSERT_EQ(fs::file_size(grown), 0u);
  for (const auto& read : {std::function<void()>([&] { intake::read_capped(grown); }),
                           std::function<void()>([&] { intake::sha256_of(grown); })}) {
    try {
      read();
      FAIL() << "read past the cap";
    } catch (const core::UserError& e) {
      EXPECT_EQ(std::string(e.what()), ingest::intake::TOO_BIG_MSG);
    }
  }
}

// A large file is read in parts at once: every size comes back whole and in order, and a file
// holding more than its reported size is still refused past the cap.
TEST_F(Folder, ReadInPartsGivesTheFileWhole) {
  // At 0 every size goes through the reading in parts, even an empty file.
  intake::READ_PARTS_FROM = 0;
  intake::READ_CAP = 70'000;
  // These cover an empty file, files of a few bytes, where the parts are tiny or empty, sizes just
  // past 4,096 and 65,536, and the cap itself, which must still be accepted.
  for (const std::size_t size : {0, 1, 3, 4, 5, 4'099, 65'537, 70'000}) {
    std::string bytes(size, '\0');
    // i * 7 alone would repeat every 26 bytes; i / 251 shifts the pattern as it goes on. Byte 0 is
    // 'a', byte 1 is 'h' and byte 251 is 'q'. Parts put back in the wrong order would therefore
    // hardly go unnoticed, as they would in a file of equal bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    put("part.txt", bytes);
    EXPECT_EQ(intake::read_capped(dir / "part.txt"), bytes) << size;
  }
  put("over.txt", std::string(70'001, 'a'));
  EXPECT_THROW(intake::read_capped(dir / "over.txt"), core::UserError);
  intake::READ_CAP = 1000;
  EXPECT_THROW(intake::read_capped("/proc/self/maps"), core::UserError);
}

TEST_F(Folder, LinksInsideTheFolderAreNeverFollowed) {
  plan("file", "file");
  const fs::path outside = tmp.path().parent_path() / "share";
  fs::create_directories(outside);
  std::ofstream(outside / "orders.txt") << ORDER_HEADER << order_line("250-1", "1980");
  fs::create_symlink(outside / "orders.txt", dir / "orders.txt");
  // The link to the folder carries a .txt name, so its extension does not rule it out; it must be
  // left out for being a link.
  fs::create_directory_symlink(outside, dir / "folder.txt");
  EXPECT_TRUE(intake::scan(dir).empty());
  const intake::Result r = run();
  EXPECT_EQ(r.found, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM file_seen") + q("SELECT COUNT(*) FROM file_intake"), "00");
  // The functions that open a file refuse a link by themselves and do not rely on the scan having
  // left it out. This matters if a file is replaced by a link after the scan.
  EXPECT_THROW(intake::sniff(dir / "orders.txt"), core::OsError);
  EXPECT_THROW(intake::read_capped(dir / "orders.txt"), core::OsError);
}

// ------------------------------------------------------------------------------------------------
// The folder setting

TEST(IntakeDir, LocalPathsJudgedOnTheTextAlone) {
  using platform::OsKind;
  struct Case {
    OsKind os;
    std::string v;
    bool local;
  };
  // Windows needs a drive letter, a colon and then a slash of either kind; "C:x" is relative to
  // the drive's current folder and "\\\\" or "//" leads to a server. Elsewhere one leading slash
  // is needed and two are refused. The length passed for "/tmp\0x" keeps the zero byte in the
  // string, which would otherwise end there and look valid.
  const Case cases[] = {
      {OsKind::windows, "C:\\Users\\a\\Downloads", true}, {OsKind::windows, "d:/data", true},
      {OsKind::windows, "\\\\server\\share", false},      {OsKind::windows, "//server/share", false},
      {OsKind::windows, "\\\\?\\C:\\x", false},          {OsKind::windows, "C:", false},
      {OsKind::windows, "C:x", false},                    {OsKind::windows, "Downloads", false},
      {OsKind::windows, "1:\\x", false},                  {OsKind::windows, "", false},
      {OsKind::mac, "/Users/a/Downloads", true},          {OsKind::mac, "//server/share", false},
      {OsKind::mac, "~/Downloads", false},                {OsKind::mac, "Downloads", false},
      {OsKind::mac, std::string("/tmp\0x", 6), false},    {OsKind::mac, "C:\\x", false},
      {OsKind::other, "/home/a/Downloads", true},         {OsKind::other, "//host/x", false},
  };
  for (const auto& c : cases) {
    // Sets the system the rules are judged for, so the Windows cases run on any machine. It also
    // means the check cannot look at the disk.
    platform::ScopedOsKind os(c.os);
    EXPECT_EQ(intake::is_local_path(c.v), c.local) << c.v;
  }
}

TEST_F(Folder, SetDirResolvesLinksAndBlankReturnsToDownloads) {
  const auto error_of = [&](const std::string& v) {
    try {
      intake::set_dir(con, v);
    } catch (const core::UserError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of("Downloads"), "このパソコンのドライブ（C: など）の上のフォルダを指定してください: Downloads");
  EXPECT_EQ(error_of(" ~/Downloads "), "このパソコンのドライブ（C: など）の上のフォルダを指定してください: ~/Downloads");
  EXPECT_EQ(error_of((dir / "none").string()), "フォルダがありません: " + (dir / "none").string());
  // None of the refused values was stored: the checks come before the write.
  EXPECT_EQ(q("SELECT COUNT(*) FROM app_setting WHERE key = 'file_watch_dir'"), "0");

  const fs::path link = tmp.path().parent_path() / "dl-link";
  fs::create_directory_symlink(dir, link);
  // Spaces around the path are dropped and the link is resolved before storing, so the setting
  // holds the real folder. Comparing with the canonical form also works where the temporary folder
  // itself lies behind a link.
  const fs::path set = intake::set_dir(con, "  " + link.string() + "  ");
  EXPECT_EQ(set, fs::canonical(dir));
  json st = intake::state(con);
  EXPECT_EQ(st["dir"], fs::canonical(dir).string());
  EXPECT_EQ(st["exists"], true);
  EXPECT_EQ(st["default"], false);

  // A blank value is no error; it brings back the default folder, and the state then reports it as
  // the default.
  EXPECT_EQ(intake::set_dir(con, " "), intake::default_dir());
  st = intake::state(con);
  EXPECT_EQ(st["default"], true);
  EXPECT_EQ(st["dir"], intake::default_dir().string());
}

TEST_F(Folder, MissingFolderLogsAndStillRecordsTheScan) {
  fs::remove_all(dir);
  // A missing folder is logged and gives an empty result instead of an exception. The scan time is
  // still written, so the last look is known even when there was nothing to look at.
  const intake::Result r = run();
  EXPECT_EQ(r.found, 0);
  EXPECT_EQ(logged("  見張るフォルダがありません: " + dir.string()), 1);
  EXPECT_EQ(q("SELECT value FROM app_setting WHERE key = 'file_watch_at'"), "2026-06-15T12:00:00+00:00");
  EXPECT_FALSE(intake::Result{}.to_json().contains("denied"));
}

// Sets an environment variable (absent: unset) for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // getenv returns a pointer into the environment that the following setenv or unsetenv may
  // invalidate, so the old value is copied into a string first. An unset variable leaves old
  // empty, which is how the destructor knows to unset it again.
  ScopedEnv(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    v ? ::setenv(name.c_str(), v->c_str(), 1) : ::unsetenv(name.c_str());
  }
  ~ScopedEnv() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};

TEST(IntakeDir, DefaultDirFollowsTheDownloadSetting) {
  store::testing::TempDb tmp;
  const fs::path conf = tmp.path().parent_path() / "conf";
  fs::create_directories(conf);
  // The file has a comment line and a value with $HOME in it, so the reader has to skip the first
  // and expand the second.
  std::ofstream(conf / "user-dirs.dirs") << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/ダウンロード\"\n";
  const ScopedEnv home("HOME", "/home/seller"), config("XDG_CONFIG_HOME", conf.string());
  {
    platform::ScopedOsKind os(platform::OsKind::other);
    // The environment variable wins over the file while it is set. The scope below it then unsets
    // the variable, and the folder comes from user-dirs.dirs with $HOME replaced by /home/seller.
    // The objects are destroyed in reverse order, so each puts back what the one before it had
    // set.
    const ScopedEnv dl("XDG_DOWNLOAD_DIR", "/srv/dl");
    EXPECT_EQ(intake::default_dir(), fs::path("/srv/dl"));
    const ScopedEnv none("XDG_DOWNLOAD_DIR", std::nullopt);
    EXPECT_EQ(intake::default_dir(), core::u8path("/home/seller/ダウンロード"));
  }
  // On a Mac neither the variable nor the file counts, though both are still in place: the result
  // is Downloads under HOME.
  platform::ScopedOsKind mac(platform::OsKind::mac);
  const ScopedEnv dl("XDG_DOWNLOAD_DIR", "/srv/dl");
  EXPECT_EQ(intake::default_dir(), fs::path("/home/seller/Downloads"));
}

}  // namespace
