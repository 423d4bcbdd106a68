/*
 * Checks how a month's figures become a journal file for three accounting packages, from single
 * rules up to bytes on disk. Helpers make a closed month as JSON; a build turns it, with an
 * account map, into deals, file rows, blocks and warnings, and an encoder and a writer make the
 * file, which a separate reader takes apart again. Blocks are compared by their codes, usually the
 * whole list in order, so an extra block fails a test too. The map and ledger tests use a
 * temporary database, where the order of saves, records and forgets matters.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/accounting/export_common.hpp"
#include "app/accounting/export_mf.hpp"
#include "app/accounting/export_yayoi.hpp"
#include "app/accounting/freee_csv.hpp"
#include "app/accounting/journal_export.hpp"
#include "app/core/csv.hpp"
#include "app/core/errors.hpp"
#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/test_sqlite.hpp"
#include "tests/support/read_journal.hpp"

namespace {

namespace ac = accounting;
using ac::json;
namespace fs = std::filesystem;

// The file as the independent reader sees it: {bom, crlf, rows}.
nlohmann::json read_back(const std::string& kind, const fs::path& path) { return sorimo_test::read_journal_file(kind, path); }

// Values stay unrounded, as rounding to whole yen is part of what the tests check. The label comes
// from the key, as the messages about an item use it.
json rows_json(std::initializer_list<std::pair<const char*, double>> items) {
  json rows = json::array();
  for (const auto& [k, v] : items) rows.push_back({{"key", k}, {"label", std::string(ac::row_label(k))}, {"value", v}});
  return rows;
}

// A closed month with one payout of the given items.
json one_payout(const char* sid, double amount, json rows) {
  // The payout's rows serve as the month's rows too, so the same data can be built by month or by
  // payout. The remaining fields describe a month with no obstacle, and a test changes the one it
  // is about. An empty sid leads to a reference by number, such as PL2608-P1.
  return {{"ym", "2026-08"},      {"source", "fin"}, {"monthly", {{"rows", rows}, {"payout_total", amount}}},
          {"payouts", json::array({{{"n", 1}, {"date", "2026-08-10"}, {"settlement_id", sid}, {"amount", amount},
                                    {"rows", rows}}})},
          {"identity_gap", 0}, {"complete", true}, {"unmapped", 0}, {"tax5", 0}, {"unsnapped_n", 0}};
}

// Knows nothing of quotes, so it suits expected lines whose cells hold no comma. Empty cells
// between commas must be kept, as the columns are compared by position.
std::vector<std::string> split(std::string_view line) {
  std::vector<std::string> out;
  for (auto piece : core::split_on(line, ',')) out.emplace_back(piece);
  return out;
}

// The process number and the object's own address make the name, so tests running side by side and
// two folders in one test do not meet.
struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("pelkaro_export_" + std::to_string(::getpid()) + "_" +
                                              std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
};

TEST(ExportRules, WholeYenReferencesAndIssueDates) {
  const std::pair<json, long long> yens[] = {{2.5, 3}, {-2.5, -3}, {12.4999, 12}, {0.49999, 0}, {"", 0},
                                             {nullptr, 0}, {"1000.5", 1001}};
  // Halves round away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3. An empty text and
  // null count as 0, and a number held as text is read before rounding.
  for (const auto& [v, want] : yens) EXPECT_EQ(ac::yen(v), want) << v.dump();
  struct Ref {
    const char* unit;
    const char* sid;
    int n;
    const char* want;
  };
  // A reference has at most 20 characters. "PL2608-" takes 7, so 13 digits still fit. With 14 the
  // month is dropped, and of 25 digits the last 18 remain after PL.
  const Ref refs[] = {{"month", "", 0, "PL2608-M"},
                      {"payout", "12345678901", 1, "PL2608-12345678901"},
                      {"payout", "", 2, "PL2608-P2"},
                      {"payout", "1234567890123", 1, "PL2608-1234567890123"},  // 20 characters: kept
                      {"payout", "12345678901234", 1, "PL12345678901234"},
                      {"payout", "1234567890123456789012345", 1, "PL890123456789012345"}};
  for (const auto& r : refs) EXPECT_EQ(ac::ref_number("2026-08", r.unit, r.sid, r.n), r.want) << r.sid;
  // For a month the rule chooses between the last day of the month and the date of the last
  // payout. A single payout is dated by itself whatever the rule says.
  EXPECT_EQ(ac::issue_date("month", "2026-02", "", "month_end", "2026-02-10"), "2026/02/28");
  EXPECT_EQ(ac::issue_date("month", "2026-02", "", "last_payout", "2026-02-10"), "2026/02/10");
  EXPECT_EQ(ac::issue_date("payout", "2026-02", "2026-02-03", "month_end", ""), "2026/02/03");
}

TEST(ExportRules, JournalLinesCarryTheRoundingOnTheLargestItem) {
  struct Case {
    const char* what;
    json rows;
    long long amount;
    std::vector<long long> want;
    std::string adjust_key;
    long long delta;
  };
  // Each item is rounded by itself, and what is then missing to the payout goes onto the item
  // largest in size. In the first case 1000 + 999 = 1999 against 2000, so tax8 takes the 1. In the
  // tie, 500 and -500 are equal in size and tax10 wins by the fixed order of items, although promo
  // was passed first. With no lines there is nothing to adjust, even with 700 to pay.
  const Case cases[] = {
      {"largest takes +1", rows_json({{"tax8", 1000.4}, {"tax10", 999.4}}), 2000, {1001, 999}, "tax8", 1},
      {"tie goes to the earlier key", rows_json({{"promo", -500.4}, {"tax10", 500.4}}), 1, {501, -500}, "tax10", 1},
      {"zero items omitted, no lines", rows_json({{"tax10", 0.2}, {"promo", -0.3}}), 700, {}, "", 0},
      {"exact sums need nothing", rows_json({{"tax10", 5000}, {"promo", -300}}), 4700, {5000, -300}, "", 0},
  };
  for (const auto& c : cases) {
    json deal = {{"amount", c.amount}, {"rows", c.rows}};
    json got = ac::lines_of(deal, ac::freee::default_map());
    std::vector<long long> amounts;
    for (const auto& l : got["lines"]) amounts.push_back(l["amount"].get<long long>());
    EXPECT_EQ(amounts, c.want) << c.what;
    if (c.adjust_key.empty()) {
      EXPECT_TRUE(got["adjust"].is_null()) << c.what;
    } else {
      EXPECT_EQ(got["adjust"]["key"], c.adjust_key) << c.what;
      EXPECT_EQ(got["adjust"]["delta"], c.delta) << c.what;
    }
  }
}

TEST(ExportRules, OnlyCharactersThatSurviveTheRoundTripAreWritable) {
  // Several of these look like a refused character below, for example ～ (U+FF5E) and 〜 (U+301C).
  // The code page cp932 gives back the first of such a pair, so the second would not return as it
  // was written.
  for (const char* ok : {"～", "－", "∥", "￢", "―", "①", "髙", "㈱", "売上高", "Amazon売掛金"})
    EXPECT_FALSE(ac::bad_text(ok)) << ok;
  // The comma, the quote and the line break are refused here because they would break up a cell.
  for (const char* bad : {"〜", "−", "‖", "¬", "—", "¥", "\u00a0", "€", ",", "\"", "\n"})
    EXPECT_TRUE(ac::bad_text(std::string("売上") + bad)) << bad;
  // The result is the first offending character itself, and shown puts a word in place of one that
  // cannot be seen.
  EXPECT_EQ(*ac::bad_text("a,b"), ",");
  EXPECT_EQ(ac::shown("\r"), "改行");
}

// The items add up to the payout, 5000 - 300 - 200 = 4500, so no rounding line disturbs the
// comparison.
TEST(ExportFiles, FreeePayoutFileReadsBackColumnByColumn) {
  ac::ExportMap map = ac::freee::default_map();
  json built = ac::freee::build(one_payout("12345678901", 4500, rows_json({{"tax10", 5000}, {"promo", -300}, {"shipping", -200}})),
                                "payout", {"Amazon, Japan", "month_end"}, map, {});
  EXPECT_TRUE(built["blocks"].empty()) << built["blocks"].dump();
  const std::string bytes = ac::freee::to_bytes(built["rows"].get<ac::Rows>());
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  // Lines after the first leave type, reference and partner blank and repeat the date; that is how
  // they are read as part of the same deal.
  EXPECT_NE(bytes.find("\r\n,,2026/08/10,,,,販売促進費,課対仕入10%,-300,内税,,,,,,,,,,,\r\n"), std::string::npos);
  // The comma in the partner's name forces quotes around the cell.
  EXPECT_NE(bytes.find(",\"Amazon, Japan\","), std::string::npos);
  TempDir t;
  json w = ac::freee::write_file(built, t.dir);
  auto got = read_back("freee", w["path"].get<std::string>());
  EXPECT_TRUE(got["bom"]);
  EXPECT_TRUE(got["crlf"]);
  ASSERT_EQ(got["rows"].size(), 4u);
  EXPECT_EQ(got["rows"][0][14], "メモタグ（複数指定可、カンマ区切り）");
  const std::vector<std::vector<std::string>> want = {
      {"収入", "PL2608-12345678901", "2026/08/10", "2026/08/10", "", "Amazon, Japan", "売上高", "課税売上10%", "5000",
       "内税", "", "ぺるかろ 入金1\u30002026-08-10", "", "", "", "", "", "", "", "", ""},
      {"", "", "2026/08/10", "", "", "", "販売促進費", "課対仕入10%", "-300", "内税", "", "", "", "", "", "", "", "", "", "", ""},
      {"", "", "2026/08/10", "", "", "", "荷造運賃", "課対仕入10%", "-200", "内税", "", "", "", "", "", "", "", "", "", "", ""}};
  // Row 0 of the file holds the headings, so the deal's lines start at 1.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got["rows"][i + 1].get<std::vector<std::string>>(), want[i]);
}

TEST(ExportChecks, FreeeBlocksWhatWouldBookWrongly) {
  ac::ExportMap map = ac::freee::default_map();
  auto codes = [](const json& built) {
    std::vector<std::string> v;
    for (const auto& b : built["blocks"]) v.push_back(b["code"]);
    return v;
  };
  // A positive deal without lines would be logged while the file holds nothing for it.
  json j = one_payout("", 700, rows_json({{"tax10", 0.3}}));
  // 0.3 rounds to 0 and leaves no line, while the deal is still 700.
  EXPECT_EQ(codes(ac::freee::build(j, "payout", {}, map, {})), std::vector<std::string>{"unbalanced"});
  // The 1 % item in use has no freee name yet; the receivable needs an account.
  j = one_payout("", 1000, rows_json({{"tax1", 800}, {"receivable", 200}}));
  // Three obstacles at once come back together in a fixed order. The reference passed as already
  // written is the one a payout without a settlement number gets.
  EXPECT_EQ(codes(ac::freee::build(j, "payout", {}, map, {"PL2608-P1"})),
            (std::vector<std::string>{"tax_pending", "account_unset", "already"}));
  // A deal of exactly 0 yen cannot be made in freee.
  j = one_payout("", 0, rows_json({{"tax10", 100}, {"promo", -100}}));
  // The lines balance, 100 - 100 = 0, so the total is the one thing that stops it.
  EXPECT_EQ(codes(ac::freee::build(j, "payout", {}, map, {})), std::vector<std::string>{"total_le_0"});
  // last_payout rule in a month without payouts: no date.
  j = one_payout("", 1000, rows_json({{"tax10", 1000}}));
  j["payouts"] = json::array();
  // The month still has its items; what is missing is a payout to take the date from.
  EXPECT_EQ(codes(ac::freee::build(j, "month", {"Amazon", "last_payout"}, map, {})), std::vector<std::string>{"no_date"});
  j["source"] = "excel";
  EXPECT_EQ(codes(ac::freee::build(j, "month", {}, map, {})), std::vector<std::string>{"frozen"});
  // An unknown unit is a wrong call rather than a state of the books, so it throws instead of
  // adding a block.
  EXPECT_THROW(ac::freee::build(j, "week", {}, map, {}), core::UserError);
  // A name with a double quote is quoted with the quote doubled; a receivable line mapped to
  // 対象外 has no tax-calculation kind.
  map["tax10"].account = "売上\"A\"";
  map["receivable"].account = "Amazon売掛金";
  j = one_payout("", 1000, rows_json({{"tax10", 900}, {"receivable", 100}}));
  const std::string bytes = ac::freee::to_bytes(ac::freee::build(j, "payout", {}, map, {})["rows"].get<ac::Rows>());
  EXPECT_NE(bytes.find(",\"売上\"\"A\"\"\",課税売上10%,900,内税,"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find(",Amazon売掛金,対象外,100,,"), std::string::npos) << bytes;
}

// Sets all obstacles of a month at once to show their order, then takes them away or lets stronger
// ones cover them.
TEST(ExportChecks, MonthChecksInTheirOrder) {
  auto codes = [](const json& blocks) {
    std::string v;
    for (const auto& b : blocks) v += (v.empty() ? "" : ",") + b["code"].get<std::string>();
    return v;
  };
  json all = one_payout("", 1000, rows_json({{"tax10", 1000}}));
  // Half a yen is tolerated, as the 0.5 further down shows. -0.6 lies beyond it and is shown
  // rounded, as -1円.
  all["identity_gap"] = -0.6;
  all["unsnapped_n"] = 2;
  all["unsnapped_amount"] = 1234;
  all["tax5"] = 300;
  all["complete"] = false;
  all["unmapped"] = 1;
  const json blocks = ac::month_checks(all);
  EXPECT_EQ(codes(blocks), "identity_gap,unsnapped,tax5,month_open,unmapped");
  EXPECT_EQ(blocks[0]["text"], "7項目の合計と入金額が -1円 合いません。合わない帳簿を作ってしまうので書き出しません");
  EXPECT_EQ(blocks[1]["text"].get<std::string>().rfind("税率を決められない売上が 2件（+1,234円）", 0), 0u);
  json gap_ok = one_payout("", 1000, rows_json({{"tax10", 1000}}));
  gap_ok["identity_gap"] = 0.5;
  // A month without this field counts as closed, so its absence raises no block.
  gap_ok.erase("complete");
  EXPECT_EQ(codes(ac::month_checks(gap_ok)), "");
  json none = all;
  // Without monthly figures the other checks have nothing to say, and no_rows stands alone. A
  // month from the excel source is stopped even before that.
  none["monthly"] = nullptr;
  EXPECT_EQ(codes(ac::month_checks(none)), "no_rows");
  none["source"] = "excel";
  EXPECT_EQ(codes(ac::month_checks(none)), "frozen");
  // Two payouts in one month deal: one deal dated by the rule, and the warning.
  json two = one_payout("", 1000, rows_json({{"tax10", 1000}}));
  two["monthly"]["payout_total"] = 2000;
  // The second payout has no settlement number, so by payout it gets the reference PL2608-P2 from
  // its place in the month.
  two["payouts"].push_back({{"n", 2}, {"date", "2026-08-24"}, {"amount", 1000}, {"rows", two["payouts"][0]["rows"]}});
  json b = ac::freee::build(two, "month", {"Amazon", "last_payout"}, ac::freee::default_map(), {});
  ASSERT_EQ(b["deals"].size(), 1u);
  // Of the two payouts, on the 10th and the 24th, the later one gives the date.
  EXPECT_EQ(b["deals"][0]["issue"], "2026/08/24");
  EXPECT_EQ(b["deals"][0]["label"], "2026-08 の1か月ぶん");
  EXPECT_EQ(b["deals"][0]["n_payouts"], 2);
  EXPECT_EQ(b["warnings"].back().get<std::string>().rfind("この月は入金が 2回あります。", 0), 0u);
  json p = ac::deals_of(two, "payout", {});
  EXPECT_EQ(p[1]["ref"], "PL2608-P2");
  EXPECT_EQ(p[1]["label"], "入金2\u30002026-08-24");
  EXPECT_EQ(p[1]["due"], "2026/08/24");
}

// The compound example: payout 10,000; sales 12,000, promotion -1,500, shipping -700, receivable +200.
json example_built(const char* software) {
  // The three packages are reached through the same table of functions, so one example serves them
  // all. The receivable gets an account here because the default map leaves it unset, which would
  // block the build.
  ac::ExportMap map = ac::spec(software).default_map();
  map["receivable"].account = "Amazon売掛金";
  json j = one_payout("12345678901", 10000,
                      rows_json({{"tax10", 12000}, {"promo", -1500}, {"shipping", -700}, {"receivable", 200}}));
  return ac::spec(software).build(j, "payout", {}, map, {});
}

TEST(ExportFiles, YayoiAndMoneyForwardFilesReadBack) {
  TempDir t;
  json y = example_built("yayoi");
  EXPECT_TRUE(y["blocks"].empty()) << y["blocks"].dump();
  EXPECT_TRUE(y["trial"]);
  // Debits are the payout 10,000 plus 1,500 and 700, credits are the sales 12,000 plus 200, so
  // both sides come to 12,200.
  EXPECT_EQ(y["deals"][0]["entry"]["total"], 12200);
  json w = ac::write_bytes(ac::yayoi::to_bytes(y["rows"].get<ac::Rows>()), "y", t.dir);
  auto got = read_back("cp932", w["path"].get<std::string>());
  EXPECT_FALSE(got["bom"]);
  EXPECT_TRUE(got["crlf"]);
  // Debits and credits are paired line by line. The third debit has no partner, so its credit side
  // has no account, 対象外 and an amount of 0. The first cell tells where a row stands in its entry:
  // first, middle or last.
  const std::vector<std::string> yrows[] = {
      split("2110,,,2026/08/10,売掛金,,,対象外,10000,,売上高,,,課税売上込10%,12000,,PL2608-12345678901 Amazon入金,,,0,,,0,0,no"),
      split("2100,,,2026/08/10,販売促進費,,,課対仕入込10%,1500,,Amazon売掛金,,,対象外,200,,PL2608-12345678901 Amazon入金,,,0,,,0,0,no"),
      split("2101,,,2026/08/10,荷造運賃,,,課対仕入込10%,700,,,,,対象外,0,,PL2608-12345678901 Amazon入金,,,0,,,0,0,no")};
  ASSERT_EQ(got["rows"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got["rows"][i].get<std::vector<std::string>>(), yrows[i]);

  json m = example_built("mf");
  EXPECT_TRUE(m["blocks"].empty()) << m["blocks"].dump();
  w = ac::write_bytes(ac::mf::to_bytes(m["rows"].get<ac::Rows>()), "m", t.dir);
  got = read_back("cp932", w["path"].get<std::string>());
  EXPECT_FALSE(got["bom"]);
  EXPECT_TRUE(got["crlf"]);
  // This format has a heading row, so the entry's three rows follow it.
  ASSERT_EQ(got["rows"].size(), 4u);
  EXPECT_EQ(got["rows"][0].get<std::vector<std::string>>(),
            std::vector<std::string>(ac::mf::HEADER.begin(), ac::mf::HEADER.end()));
  // A side without a line is left blank throughout, where the other format writes 対象外 and 0. The
  // leading 1 is the entry's number.
  EXPECT_EQ(got["rows"][3].get<std::vector<std::string>>(),
            split("1,2026/08/10,荷造運賃,,,,課税仕入 10%,,700,,,,,,,,,,PL2608-12345678901 Amazon入金,,,,,,,,"));
}

TEST(ExportLimits, YayoiAndMoneyForwardAtTheirEdges) {
  // Makes one line of an entry with just the fields the limits look at. The defaults pass, so a
  // test sets the field it is about.
  auto line = [](const char* key, long long a, std::string account = "売上高", std::string sub = "") {
    return json{{"key", key}, {"label", "L"}, {"amount", a}, {"account", account}, {"sub", sub}, {"tax", "対象外"}};
  };
  auto codes = [](const json& blocks) {
    std::vector<std::string> v;
    for (const auto& b : blocks) v.push_back(b["code"]);
    return v;
  };
  // limits returns blocks first and warnings second. Its arguments are the deals' entries, the
  // file's rows and the file's size, and the two limits on rows and size are checked apart.
  const ac::Rows rows1001(1001, std::vector<std::string>(25));
  EXPECT_EQ(codes(ac::yayoi::limits(json::array(), rows1001, 1000001).first),
            (std::vector<std::string>{"too_many_rows", "too_big"}));
  // The limits themselves are still allowed: 1000 rows and a size of 1,000,000.
  EXPECT_TRUE(ac::yayoi::limits(json::array(), ac::Rows(1000), 1000000).first.empty());
  EXPECT_TRUE(ac::mf::limits(json::array(), ac::Rows(10000), std::nullopt).first.empty());
  EXPECT_EQ(codes(ac::mf::limits(json::array(), ac::Rows(10001), std::nullopt).first),
            std::vector<std::string>{"too_many_rows"});
  // One entry with 21 debit lines is too long even though the file as a whole is small.
  json big = {{"label", "入金1"}, {"debits", json::array()}, {"credits", json::array({line("tax10", 1)})}};
  for (int i = 0; i < 21; ++i) big["debits"].push_back(line("promo", 1));
  EXPECT_EQ(codes(ac::yayoi::limits(json::array({big}), {}, {}).first), std::vector<std::string>{"too_many_lines"});
  // The first row of an entry needs an account on both sides, and with no credits there is none to
  // put there.
  json no_credit = {{"label", "入金1"}, {"debits", json::array({line("counter", 1)})}, {"credits", json::array()}};
  EXPECT_EQ(codes(ac::yayoi::limits(json::array({no_credit}), {}, {}).first),
            std::vector<std::string>{"first_row_sides"});
  // A 16-character sub-account warns for Yayoi only, once for two entries.
  json named = {{"label", "入金1"},
                {"debits", json::array({line("counter", 1, "売掛金", "あいうえおかきくけこさしすせそた")})},
                {"credits", json::array({line("tax10", 1)})}};
  // The same name in two entries gives one warning, so a file with many deals does not repeat it
  // for each.
  EXPECT_EQ(ac::yayoi::limits(json::array({named, named}), {}, {}).second.size(), 1u);
  EXPECT_TRUE(ac::mf::limits(json::array({named}), {}, {}).second.empty());
  // An 11-character account warns for Yayoi only; MoneyForward numbers its entries from 1.
  json longacct = {{"label", "入金2"},
                   {"debits", json::array({line("counter", 1, "あいうえおかきくけこさ")})},
                   {"credits", json::array({line("tax10", 1), line("misc", 1)})}};
  EXPECT_EQ(ac::yayoi::limits(json::array({longacct}), {}, {}).second.size(), 1u);
  EXPECT_TRUE(ac::mf::limits(json::array({longacct}), {}, {}).second.empty());
  const ac::Rows mrows = ac::mf::rows_of(json::array({named, longacct}));
  ASSERT_EQ(mrows.size(), 3u);
  // The first entry has one row and the second has two, so the numbers read 1, 2, 2: rows with the
  // same number form one entry.
  EXPECT_EQ(mrows[0][0] + mrows[1][0] + mrows[2][0], "122");
  EXPECT_EQ(mrows[2][2] + mrows[2][8], "");  // a debit side without a line is all empty
  const ac::Rows yrows = ac::yayoi::rows_of(json::array({longacct}));
  EXPECT_EQ(yrows[1][4] + "|" + yrows[1][7] + "|" + yrows[1][8], "|対象外|0");
  // The arguments are the row's index and the number of rows in the entry. One row alone is 2000;
  // otherwise the first is 2110, the last 2101 and those between 2100.
  const std::tuple<std::size_t, std::size_t, const char*> flags[] = {{0, 1, "2000"}, {0, 3, "2110"}, {1, 3, "2100"}, {2, 3, "2101"}};
  for (const auto& [i, n, want] : flags) EXPECT_EQ(ac::yayoi::flag(i, n), want);
}

// freee's file is quoted UTF-8: commas and any script pass, control characters and bytes that are
// no text are refused as for the other packages.
TEST(ExportMap, FreeeNamesCarryNoControlCharactersNorBrokenText) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  // Gives the refusal's sentence or "saved", so that both outcomes are compared as text.
  auto save = [&](const std::string& account) {
    try {
      ac::save_map(con, "freee", {{"receivable", {{"account", account}, {"tax", "対象外"}}}});
    } catch (const core::UserError& e) {
      return std::string(e.what());
    }
    return std::string("saved");
  };
  EXPECT_EQ(save("売掛金,Amazon〜"), "saved");
  // The first text needs its length, 6 bytes, the zero and 3 bytes, because a plain literal would
  // end at the zero byte. C2 85 is valid UTF-8 for a control character, while FF cannot occur in
  // UTF-8 at all, hence the two kinds of message.
  const std::pair<std::string, const char*> refused[] = {
      {std::string("売掛\0金", 10), "制御文字（U+0000）"}, {"売掛\x1B金", "制御文字（U+001B）"},
      {"売掛\x7F金", "制御文字（U+007F）"},               {"売掛\t金", "制御文字（U+0009）"},
      {"売掛\xC2\x85金", "制御文字（U+0085）"},          {"売掛\xFF金", "文字として読めないバイト（0xFF）"},
  };
  for (const auto& [account, shown] : refused) {
    const std::string got = save(account);
    EXPECT_NE(got.find(std::string("の勘定科目に使えない文字があります: ") + shown + "（freeeのファイルに書けません）"),
              std::string::npos)
        << got;
  }
  // The refused saves have left the last accepted name in place.
  EXPECT_EQ(ac::load_map(con, "freee")["receivable"].account, "売掛金,Amazon〜");
}

// Goes through the life of a map and then of the ledger on one database, so each step relies on
// what the steps before it left.
TEST(ExportMap, SavesRowByRowAndConfirmsOnlyWhenAllPass) {
  store::testing::TempDb tmp;
  SQLite::Database con = store::open_db(tmp.path(), [](const std::string&) {});
  EXPECT_FALSE(ac::map_unsaved_block(con, "yayoi").is_null());
  json rows = {{"promo", {{"account", " 広告宣伝費 "}, {"tax", "課対仕入込10%"}}},
               {"shipping", {{"account", "荷造,運賃"}, {"tax", "課対仕入込10%"}}}};
  // The comma in the second account throws, but promo has been stored by then, with the blanks
  // around it cut off. shipping keeps its default, and the map as a whole stays unconfirmed.
  EXPECT_THROW(ac::save_map(con, "yayoi", rows), core::UserError);
  EXPECT_EQ(ac::load_map(con, "yayoi")["promo"].account, "広告宣伝費");
  EXPECT_EQ(ac::load_map(con, "yayoi")["shipping"].account, "荷造運賃");
  EXPECT_FALSE(ac::map_saved_at(con, "yayoi"));
  ac::save_map(con, "freee", {{"receivable", {{"account", "Amazon売掛金"}, {"sub", "x"}, {"tax", "対象外"}}}});
  // This package has no sub-accounts, so the "x" is dropped on saving.
  EXPECT_EQ(ac::load_map(con, "freee")["receivable"], (ac::MapEntry{"Amazon売掛金", "", "対象外"}));
  EXPECT_TRUE(ac::map_unsaved_block(con, "freee").is_null());
  ac::save_map(con, "yayoi", json::object());
  EXPECT_TRUE(ac::map_unsaved_block(con, "yayoi").is_null());
  // An unknown item, a tax kind outside the list, a character that cannot be written in a
  // sub-account and one in an account. Each sentence names the item by its label, so the user can
  // find the row.
  const std::pair<json, const char*> refused[] = {
      {{{"nope", json::object()}}, "知らない項目です: nope"},
      {{{"tax10", {{"account", "売上高"}, {"tax", "課税売上10"}}}}, "「売上（税10%）」の税区分が選べない値です: 課税売上10"},
      {{{"counter", {{"account", "売掛金"}, {"sub", "Amazon〜"}, {"tax", "対象外"}}}},
       "「入金の相手科目」の補助科目に使えない文字があります: 「〜」（マネーフォワードのファイルに書けません）"},
      {{{"misc", {{"account", "雑\n収入"}, {"tax", ""}}}},
       "「雑収入・雑損失」の勘定科目に使えない文字があります: 改行（マネーフォワードのファイルに書けません）"},
  };
  for (const auto& [rows_in, want] : refused) {
    try {
      ac::save_map(con, "mf", rows_in);
      // Reached when the save was accepted; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << want;
    } catch (const core::UserError& e) {
      EXPECT_STREQ(e.what(), want);
    }
  }
  // Refused saves alone do not confirm the map.
  EXPECT_FALSE(ac::map_saved_at(con, "mf"));
  const std::string fix = ac::map_unsaved_block(con, "mf", true)["fix"];
  EXPECT_EQ(fix.rfind("会計＞会計ソフト入力の「会計ソフトへの書き出し」で会計ソフトを マネーフォワード にして、表を", 0), 0u);
  EXPECT_TRUE(fix.ends_with("を押します）。［売掛金の増減］の勘定科目も入れてください。入金の相手科目も確かめてください")) << fix;
  EXPECT_THROW(ac::spec("sage"), core::UserError);
  // The ledger: a written deal blocks its reference until forgotten.
  json built = example_built("yayoi");
  // The result is the number of deals entered.
  EXPECT_EQ(ac::record(con, "yayoi", built, "/x/y.csv"), 1);
  EXPECT_EQ(ac::posted_refs(con, "yayoi", "2026-08"), ac::Refs{"PL2608-12345678901"});
  // A reference in another package's ledger does not block this one, but the caller can learn
  // which package has it.
  EXPECT_EQ(ac::posted_elsewhere(con, "mf", "2026-08").at("PL2608-12345678901"), std::vector<std::string>{"yayoi"});
  // Counts the deal's four items; the counter line of the entry is not among them.
  EXPECT_EQ(ac::export_log(con)[0]["n_lines"], 4);
  // Package and reference together may occur once, so a second record throws.
  EXPECT_ANY_THROW(ac::record(con, "yayoi", built, "/x/y.csv"));
  // A new deal before one already written: the ledger keeps neither.
  json pair = built;
  pair["deals"] = json::array({built["deals"][0], built["deals"][0]});
  // Gives the first deal a new reference while the second keeps the one already written. The
  // failure on the second has to undo the first, or the ledger would name a deal whose file was
  // given up.
  pair["deals"][0]["ref"] = "PL2608-P9";
  EXPECT_ANY_THROW(ac::record(con, "yayoi", pair, "/x/z.csv"));
  EXPECT_EQ(ac::posted_refs(con, "yayoi", "2026-08"), ac::Refs{"PL2608-12345678901"});
  // Forgetting it for one package leaves the same reference written for another.
  EXPECT_EQ(ac::record(con, "mf", built, "/x/m.csv"), 1);
  EXPECT_EQ(ac::forget(con, "yayoi", "PL2608-12345678901"), 1);
  // Forgetting something that is not there is no error and returns 0.
  EXPECT_EQ(ac::forget(con, "yayoi", "PL2608-12345678901"), 0);
  EXPECT_EQ(ac::posted_refs(con, "mf", "2026-08"), ac::Refs{"PL2608-12345678901"});
  EXPECT_EQ(ac::forget(con, "mf", "PL2608-12345678901"), 1);
  // The ledger lists the newest write first, then by reference; manual marks carry no fingerprint.
  json two = json::array({{{"ref", "PLS-2"}, {"issue", "2026/08/31"}, {"amount", 5}},
                          {{"ref", "PLS-1"}, {"issue", "2026/08/31"}, {"amount", 7}}});
  // Both rows come from one write, and PLS-2 goes in first, so PLS-1 at the top shows the order by
  // reference.
  store::atomic(con, [&] { return ac::insert_log(con, "mf", two, std::nullopt, "2026-08", "settlement", "manual"); });
  const json log = ac::export_log(con, "mf");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["ref"], "PLS-1");
  EXPECT_EQ(log[0]["how"], "manual");
  EXPECT_TRUE(log[0]["file"].is_null());
  EXPECT_EQ(con.execAndGet("SELECT journal_sha256 FROM acct_export_log WHERE ref_number = 'PLS-1'").getString(), "");
  // An unreadable map table leaves the defaults.
  con.exec("DROP TABLE acct_export_map");
  EXPECT_EQ(ac::load_map(con, "mf"), ac::mf::default_map());
}

TEST(ExportWrite, MovesOnPastFoldersAndLeavesNoPartialFile) {
  platform::FakeClock fake;
  // With the clock standing still, every time suffix in this test is the same, which lets the
  // names in the way be made beforehand.
  platform::ScopedClock scoped(&fake);
  TempDir t;
  // A folder under the wanted name cannot be replaced by a file, so the writer has to move on to a
  // name with the time.
  fs::create_directories(t.dir / "a.csv");
  json w = ac::write_bytes("abc", "a", t.dir);
  EXPECT_TRUE(w["renamed"]);
  EXPECT_EQ(w["bytes"], 3);
  std::ifstream in(w["path"].get<std::string>());
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "abc");
  // A free first name is used as it stands; a held second name moves on to _2.
  const std::string hms = w["name"].get<std::string>().substr(2, 6);
  EXPECT_EQ(w["name"], "a_" + hms + ".csv");
  EXPECT_FALSE(ac::write_bytes("x", "d", t.dir)["renamed"]);
  fs::create_directories(t.dir / "e.csv");
  fs::create_directories(t.dir / ("e_" + hms + ".csv"));
  EXPECT_EQ(ac::write_bytes("abc", "e", t.dir)["name"], "e_" + hms + "_2.csv");
  // The last free name is still taken; then every name is in the way: the refusal sentence, and
  // nothing written.
  fs::create_directories(t.dir / "b.csv");
  fs::create_directories(t.dir / ("b_" + hms + ".csv"));
  // With the plain name, the one with the time and _2 to _10 taken, _11 is the last one tried.
  for (int n = 2; n <= 10; ++n) fs::create_directories(t.dir / ("b_" + hms + "_" + std::to_string(n) + ".csv"));
  EXPECT_EQ(ac::write_bytes("abc", "b", t.dir)["name"], "b_" + hms + "_11.csv");
  // The file just written has to go first, because a folder cannot be made where a file has the
  // name.
  fs::remove(t.dir / ("b_" + hms + "_11.csv"));
  fs::create_directories(t.dir / ("b_" + hms + "_11.csv"));
  try {
    ac::write_bytes("abc", "b", t.dir);
    ADD_FAILURE() << "written although every name was in the way";
  } catch (const core::UserError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("書き出せませんでした。開いているファイルを閉じてから、もう一度お試しください（", 0), 0u)
        << e.what();
  }
  // A write that fails on the way to the disk: the error passes on (a full disk as its own
  // sentence) and nothing stays, neither under the name nor under a temporary one.
  core::set_sync_for_tests([](int) {
    errno = EIO;
    return -1;
  });
  EXPECT_THROW(ac::write_bytes("abc", "c", t.dir), std::system_error);
  core::set_sync_for_tests([](int) {
    errno = ENOSPC;
    return -1;
  });
  EXPECT_THROW(ac::write_bytes("abc", "c", t.dir), core::DiskFull);
  // The replacement is global to the process; left in place, it would fail the writes below and in
  // later tests.
  core::set_sync_for_tests(nullptr);
  // symlink_status looks at the name itself and does not follow a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.dir / "c.csv")));
  for (const auto& e : fs::directory_iterator(t.dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // A link placed at the name is replaced by the file, never written through; the folder and
  // the file are the owner's only.
  { std::ofstream(t.dir / "elsewhere.txt") << "keep"; }
  fs::create_symlink(t.dir / "elsewhere.txt", t.dir / "f.csv");
  w = ac::write_bytes("abc", "f", t.dir);
  // Unlike a folder, a link does not push the writer to another name.
  EXPECT_EQ(w["name"], "f.csv");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.dir / "f.csv")));
  std::ifstream kept(t.dir / "elsewhere.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
  // The folder was there before the first write, so its mode is set on an existing folder and not
  // just when one is made.
  EXPECT_EQ(fs::status(t.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(t.dir / "f.csv").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The stem of a month export carries the unit's label and the local date.
  const json built = {{"ym", "2026-08"}, {"unit", "payout"}};
  const std::string stem = ac::file_stem("freee取引", built), head = "freee取引_2026-08_入金ごと_";
  EXPECT_EQ(stem.substr(0, head.size()), head);
  // Comparing the length keeps the test free of the day itself.
  EXPECT_EQ(stem.size(), head.size() + 8);  // YYYYMMDD
}

TEST(ExportChecks, CompoundEntriesAndTheirBlocks) {
  auto codes = [](const json& blocks) {
    std::vector<std::string> v;
    for (const auto& b : blocks) v.push_back(b["code"]);
    return v;
  };
  json y = example_built("yayoi");
  // The counter, which stands for the money received, leads the debits. Items with a minus follow
  // it there, and those with a plus go to the credits.
  const json& e = y["deals"][0]["entry"];
  EXPECT_EQ(e["debits"][0]["key"], "counter");
  EXPECT_EQ(e["debits"].size(), 3u);
  EXPECT_EQ(e["credits"].size(), 2u);
  EXPECT_EQ(e["memo"], "PL2608-12345678901 Amazon入金");
  EXPECT_EQ(ac::compound::memo_of({{"ref", "PL890123456789012345"}}), "PL890123456789012345 Amazon入金");
  // The 20-character reference gives a memo of 29 characters, which fits. With 22 it would be 31,
  // and the last character is cut to leave 30.
  EXPECT_EQ(ac::compound::memo_of({{"ref", "PL890123456789012345XY"}}), "PL890123456789012345XY Amazon入");

  ac::ExportMap map = ac::yayoi::default_map();
  // Account and sub-account are the same for both, so the payout and the change in receivables
  // could not be told apart in the books.
  map["receivable"] = {"売掛金", "Amazon", "対象外"};
  map["counter"] = {"売掛金", "Amazon", "対象外"};
  json j = one_payout("", 1000, rows_json({{"tax10", 800}, {"receivable", 200}}));
  EXPECT_EQ(codes(ac::compound::build(j, "payout", "yayoi", {}, map, {})["blocks"]),
            std::vector<std::string>{"counter_clash"});
  // A receivable of 0 makes no line, so the shared account does no harm.
  j = one_payout("", 1000, rows_json({{"tax10", 1000}, {"receivable", 0}}));
  EXPECT_TRUE(ac::compound::build(j, "payout", "yayoi", {}, map, {})["blocks"].empty());
  // The same account under another sub-account tells the two apart.
  map["counter"].sub = "Amazon入金";
  j = one_payout("", 1000, rows_json({{"tax10", 800}, {"receivable", 200}}));
  EXPECT_TRUE(ac::compound::build(j, "payout", "yayoi", {}, map, {})["blocks"].empty());
  // All items zero with a positive payout: no entry, unbalanced with a credit total of 0.
  j = one_payout("", 500, rows_json({{"tax10", 0.2}}));
  json b = ac::compound::build(j, "payout", "mf", {}, ac::mf::default_map(), {});
  EXPECT_EQ(codes(b["blocks"]), std::vector<std::string>{"unbalanced"});
  // The counter alone would stand at 500 with nothing against it, and the file gets no rows.
  EXPECT_EQ(b["blocks"][0]["text"], "入金1\u30002026-08-10 の借方計 500 と貸方計 0 が合いません");
  EXPECT_TRUE(b["rows"].empty());
  // A zero payout: no entry, total_le_0.
  j = one_payout("", 0, rows_json({{"tax10", 100}, {"promo", -100}}));
  // The items cancel each other out to 0, so there is no amount for an entry.
  EXPECT_EQ(codes(ac::compound::build(j, "payout", "mf", {}, ac::mf::default_map(), {})["blocks"]),
            std::vector<std::string>{"total_le_0"});
  // A bank counter warns in a month export and blocks a settlement export.
  map = ac::yayoi::default_map();
  map["counter"].account = "普通預金";
  j = one_payout("", 1000, rows_json({{"tax10", 1000}}));
  b = ac::compound::build(j, "payout", "yayoi", {}, map, {});
  EXPECT_TRUE(b["blocks"].empty());
  ASSERT_EQ(b["warnings"].size(), 1u);
  EXPECT_EQ(b["warnings"][0].get<std::string>().rfind("入金の相手科目が「普通預金」です", 0), 0u);
  // This build takes finished deals instead of a month. The same bank account that was a warning
  // above is now a block, and the warning goes away.
  b = ac::compound::build_settlement(ac::deals_of(j, "payout", {}), "yayoi", {}, map);
  EXPECT_EQ(codes(b["blocks"]), std::vector<std::string>{"counter_bank"});
  EXPECT_TRUE(b["warnings"].empty());
  // A name the file cannot carry: bad_char, and the encoding is not tried.
  map = ac::yayoi::default_map();
  map["tax10"].account = "売上〜";
  b = ac::compound::build(j, "payout", "yayoi", {}, map, {});
  EXPECT_EQ(codes(b["blocks"]), std::vector<std::string>{"bad_char"});
  // A cell the checks of the names do not see still never reaches the file.
  map = ac::yayoi::default_map();
  // The map is changed directly, past the checks of save_map, and the checks of names do not look
  // at the tax kind. The last check, on the finished cells, is what catches it.
  map["tax10"].tax = "課税売上込10%〜";
  b = ac::compound::build(j, "payout", "yayoi", {}, map, {});
  EXPECT_EQ(codes(b["blocks"]), std::vector<std::string>{"not_writable"});
  EXPECT_EQ(b["blocks"][0]["text"], "「課税売上込10%〜」に弥生のファイルに書けない文字（「〜」）があります");
  // The fingerprint notices a changed sub-account.
  map = ac::yayoi::default_map();
  const auto before = ac::compound::build(j, "payout", "yayoi", {}, map, {})["deals"][0];
  map["counter"].sub = "Amazon";
  const auto after = ac::compound::build(j, "payout", "yayoi", {}, map, {})["deals"][0];
  EXPECT_EQ(ac::compound::fingerprint(before).size(), 64u);
  EXPECT_NE(ac::compound::fingerprint(before), ac::compound::fingerprint(after));
}

TEST(ExportRules, FingerprintTextSeparatesWithCommaBlankAndKeepsJapaneseRaw) {
  // This text is what gets hashed, so blanks after commas and unescaped Japanese are part of the
  // format: another spacing would give another fingerprint for the same deal.
  EXPECT_EQ(ac::json_text(json::array({"PL2608-M", "2026/08/31", 4500, json::array({json::array({"tax10", "売上高", "課税売上10%", 5000})})})),
            "[\"PL2608-M\", \"2026/08/31\", 4500, [[\"tax10\", \"売上高\", \"課税売上10%\", 5000]]]");
  // Quotes and backslashes are still escaped, so two different texts cannot read the same.
  EXPECT_EQ(ac::json_text(json::array({"a\"b\\"})), "[\"a\\\"b\\\\\"]");
}

}  // namespace
