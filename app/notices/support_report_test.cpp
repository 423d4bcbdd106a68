// The support report's masking as a golden table, the Mac rules, and the report built over a
// temporary profile: a missing database, a large log pair, a long sync_health and a secret setting.
#include "app/notices/support_report.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/notices/notice_fetch.hpp"
#include "app/store/db.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace sr = notices::support_report;

// The home folder is fixed here, so the expected texts do not depend on the machine or account
// that runs the tests.
const sr::ScrubEnv WIN{"C:\\Users\\me", false};
const sr::ScrubEnv MAC{"/Users/me", true};

TEST(SupportReport, ScrubMasksWhatIsPersonalAndKeepsWhatInvestigatesAProblem) {
  const sr::Known known{{"出品者ID", "A1B2C3D4E5F6G7"}, {"ストア名", "山田"}, {"起動の鍵", "tok123456"}};
  struct Case {
    std::string in, out;
  } cases[] = {
      // Other users' paths: the user name, the company and the folders in between go.
      {R"(C:\Users\user1\OneDrive - CompanyA\経理\2024\data.txt)", R"(C:\Users\[伏せ字:ユーザー名]\[伏せ字:フォルダ]\data.txt)"},
      {R"(C:\Users\user1\Documents\a\b\c.txt)", R"(C:\Users\[伏せ字:ユーザー名]\Documents\[伏せ字:フォルダ]\c.txt)"},
      {R"(C:\Users\user1\Documents\c.txt)", R"(C:\Users\[伏せ字:ユーザー名]\Documents\c.txt)"},
      // The own home folder, and the data root under it stays readable.
      {R"(C:\Users\me\pelkaro\main\app.sqlite)", R"(%USERPROFILE%\pelkaro\main\app.sqlite)"},
      {R"(c:\users\ME\Desktop\x.csv)", R"(%USERPROFILE%\Desktop\x.csv)"},
      {R"(\\server\share\経理\x.csv)", R"(\\[伏せ字:フォルダ]\x.csv)"},
      {R"(D:\仕入れ\2024\x.csv と D:\y.csv)", R"(D:\[伏せ字:フォルダ]\x.csv と D:\[伏せ字:フォルダ])"},
      // Telephone numbers, SKUs of the same shape, order numbers.
      {"SKU 03-12-3456", "SKU 03-12-3456"},
      {"電話 03-1234-5678 まで", "電話 [伏せ字:電話番号] まで"},
      {"090-1234-5678", "[伏せ字:電話番号]"},
      {"+81 90-1234-5678", "[伏せ字:電話番号]"},
      {"注文 249-1234567-1234567 を取り消し", "注文 [注文番号 末尾4567] を取り消し"},
      // Known values: the seller id, a two-character store name, the token in a logged address.
      {"seller A1B2C3D4E5F6G7 / 山田", "seller [伏せ字:出品者ID] / [伏せ字:ストア名]"},
      {"GET /?t=tok123456&x=1", "GET /?t=[伏せ字]&x=[伏せ字]"},
      // Token and secret shapes.
      {"Atzr|IwEBIA-abc_def+/=", "[伏せ字:トークン]"},
      {"Atza%7CIwEB123", "[伏せ字:トークン]"},
      {"amzn1.application-oa2-client.0123abcd", "[伏せ字:Amazonの識別子]"},
      {"Authorization: bearer abc.def-ghi", "Authorization: Bearer [伏せ字:トークン]"},
      {R"({"refresh_token": "xyz", "sku": "A-1"})", R"({"refresh_token": "[伏せ字]", "sku": "A-1"})"},
      {"LWA_CLIENT_SECRET=s3cr3t, next", "LWA_CLIENT_SECRET=[伏せ字], next"},
      {"OAUTH_BINDING: 'b1'", "OAUTH_BINDING: '[伏せ字]'"},
      {"my_token=keep", "my_token=keep"},  // not a key of its own
      {"merchant_id=A2SELLER000099 ok", "merchant_id=[伏せ字:出品者ID] ok"},
      {"連絡は taro.yamada+shop@example.co.jp へ", "連絡は [伏せ字:メールアドレス] へ"},
      // The marketplace of Japan is public; amounts and ASINs stay.
      {"A1VC38T7YXB528 B00ABCDEF1 1,234円", "A1VC38T7YXB528 B00ABCDEF1 1,234円"},
  };
  for (const auto& c : cases) EXPECT_EQ(sr::scrub(c.in, known, WIN), c.out) << c.in;
  // Masking twice changes nothing.
  for (const auto& c : cases) EXPECT_EQ(sr::scrub(c.out, known, WIN), c.out) << c.out;
}

TEST(SupportReport, KnownValuesNeedTheirLengthAndATailCutEarlierIsMasked) {
  sorimo_test::TempProfile profile;
  // Of the six extras two survive: abcdef has the six characters ASCII needs, and 山田 the two that
  // other text needs. abcde and 山 are too short, the marketplace id is excluded, and the blanks
  // trim to nothing.
  const auto known = sr::known_values(core::AppPaths(),
                                      {{"五字", "abcde"}, {"六字", "abcdef"}, {"店", "山田"}, {"一字", "山"},
                                       {"市場", "A1VC38T7YXB528"}, {"空", "   "}});
  std::vector<std::string> names;
  for (const auto& [n, v] : known) names.push_back(n);
  // Comparing the whole list also requires that the fresh profile adds no value of its own, so
  // TempProfile has to be set up before known_values() runs.
  EXPECT_EQ(names, (std::vector<std::string>{"六字", "店"}));
  // abcde was dropped for its length and stays readable; abcdef is masked even inside a longer
  // word, which leaves the g.
  EXPECT_EQ(sr::scrub("x abcde abcdefg", known, WIN), "x abcde [伏せ字:六字]g");

  const sr::Known seller{{"出品者ID", "A2SELLER0001"}};
  struct Case {
    std::string in, out;
  } tails[] = {
      {"取り込み失敗: 出品者 A2SELLER…", "取り込み失敗: 出品者 [伏せ字:出品者ID]…"},
      {"出品者 A2SELL", "出品者 [伏せ字:出品者ID]"},
      {"出品者 A2SEL", "出品者 A2SEL"},  // five characters: too short to tell
      {"ここで終わり", "ここで終わり"},
  };
  // The value has 12 characters: its beginnings of 8 and 6 are masked, one of 5 is not. A final
  // "…" must come back after the mark.
  for (const auto& c : tails) EXPECT_EQ(sr::mask_tail(c.in, seller), c.out) << c.in;
  // Masking comes before cutting: with the line break as a blank, the tenth code point falls
  // inside the mark. Cutting first would leave "A2", too short for the tail rule to catch.
  EXPECT_EQ(sr::cut("一行目\n二行目 A2SELLER0001", seller, 10, WIN), "一行目 二行目 [伏…");
}

TEST(SupportReport, MacRulesApplyOnAMacOnly) {
  struct Case {
    std::string in, mac, win;
  } cases[] = {
      {"/Users/hanako/Documents/a/b.txt", "/Users/[伏せ字:ユーザー名]/Documents/[伏せ字:フォルダ]/b.txt",
       "/Users/hanako/Documents/a/b.txt"},
      {"/Users/Shared/x.txt", "/Users/Shared/x.txt", "/Users/Shared/x.txt"},
      {"/Volumes/USB-A/経理/x.csv", "/Volumes/[伏せ字:ボリューム名]/[伏せ字:フォルダ]/x.csv", "/Volumes/USB-A/経理/x.csv"},
      {"/Users/me/pelkaro/main/app.sqlite", "%USERPROFILE%/pelkaro/main/app.sqlite", "/Users/me/pelkaro/main/app.sqlite"},
      {"/Applications/ぺるかろ.app/Contents/x", "/Applications/ぺるかろ.app/Contents/x", "/Applications/ぺるかろ.app/Contents/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sr::scrub(c.in, {}, MAC), c.mac) << c.in;
    // The empty home must match nothing, so even the `/Users/me` row comes back unchanged here.
    EXPECT_EQ(sr::scrub(c.in, {}, sr::ScrubEnv{"", false}), c.win) << c.in;
  }
}

// Answers the text from a heading up to the next one, or to the end for the last section. A
// missing heading gives an empty string, which makes the searches for expected text fail; a check
// that something is absent would pass on it, so it needs a positive check beside it.
std::string section(const std::string& text, const std::string& title) {
  const auto at = text.find("■ " + title);
  if (at == std::string::npos) return "";
  const auto end = text.find("\n■ ", at + 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(SupportReport, AMissingDatabaseLeavesTheOtherSectionsStanding) {
  sorimo_test::TempProfile profile;
  const std::string text = sr::build({});
  // These sections need the database, and each must show the error text itself instead of ending
  // the whole report.
  for (const char* t : {"取り込みの状態（お知らせの行）", "これまでの実行（直近30回）", "データの量", "設定"})
    EXPECT_NE(section(text, t).find("  データベースがありません"), std::string::npos) << t;
  EXPECT_NE(section(text, "版と環境").find("版: v"), std::string::npos);
  EXPECT_NE(section(text, "Amazonとの連携").find("Amazonとの連携: なし"), std::string::npos);
  EXPECT_NE(section(text, "画面の直前のエラー").find("ありません"), std::string::npos);
  EXPECT_NE(section(text, "動作の記録（app.log の末尾）").find("まだありません"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(SupportReport, TheNoticeErrorReadsInWordsWithItsCode) {
  if (core::IS_RELEASE) GTEST_SKIP() << "a release build reads no development file";
  sorimo_test::TempProfile profile;
  sorimo_test::TempDir dir;
  sorimo_test::ScopedEnv env(notices::ENV_FILE, core::path_text(dir / "missing.json"));
  (void)notices::current();  // records the missing file as the last check's error
  // The report shows the error that current() recorded, so the order of the two calls matters.
  const std::string lines = section(sr::build({}), "開発者からのお知らせ");
  EXPECT_NE(lines.find("・エラー: 手元のファイルがありません（no_file）"), std::string::npos) << lines;
}

TEST(SupportReport, BuildCutsTheLogAndLongValuesAndShowsSecretSettingsAsTheirLength) {
  sorimo_test::TempProfile profile;
  // build() gets no paths below and resolves the current ones, so this must name the same
  // temporary profile.
  const core::AppPaths paths;
  {
    // The connection and the statement end with this block, before build() opens the database.
    auto con = store::open_db(paths.db(), [](const std::string&) {});
    SQLite::Statement q(con, "INSERT OR REPLACE INTO app_setting (key, value, updated_at) VALUES (?, ?, 'x')");
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"freee_partner", "株式会社だれか"}, {"sync_health", std::string(2000, 'h')}, {"auto_bg", "1"}}) {
      q.bind(1, k);
      q.bind(2, v);
      q.exec();
      // SQLite refuses new bindings on a statement that has run until it is reset.
      q.reset();
    }
    con.exec("INSERT INTO job_run (job_kind, started_at, status, message) VALUES ('ingest', '2026-12-01T00:00:00', 'ok', "
             "'連絡先 03-1234-5678')");
  }
  std::filesystem::create_directories(paths.logs());
  {
    // Each line takes up to 77 bytes, about 1.5 MB in all, so this file alone exceeds LOG_TAIL and
    // its beginning must drop out. Both streams are flushed when the block ends, before the report
    // reads them.
    std::ofstream old(paths.logs() / "app.log.1");
    for (int i = 0; i < 20000; ++i) old << "古い行 " << i << " " << std::string(60, 'o') << "\n";
    std::ofstream cur(paths.logs() / "app.log");
    cur << std::string(5000, 'L') << "\n最後の行 user@example.com\n";
  }
  sr::BuildOptions opt;
  opt.last_error = "画面のエラー";
  const std::string text = sr::build(opt);
  const std::string settings = section(text, "設定");
  // The key is not in SAFE_SETTINGS, so only the length appears: 7 characters, not the 21 bytes
  // they take in UTF-8.
  EXPECT_NE(settings.find("freee_partner = （値あり・7字）"), std::string::npos) << settings;
  // sync_health has a larger limit than TEXT_MAX: 1500 of its 2000 characters remain.
  EXPECT_NE(settings.find("sync_health = " + std::string(1500, 'h') + "…"), std::string::npos);
  // The bracketed part is the row's updated_at, stored as 'x' above.
  EXPECT_NE(settings.find("auto_bg = 1  [x]"), std::string::npos);
  EXPECT_NE(section(text, "これまでの実行（直近30回）").find("ingest  ok  連絡先 [伏せ字:電話番号]"), std::string::npos);
  EXPECT_NE(section(text, "画面の直前のエラー").find("画面のエラー"), std::string::npos);
  const std::string log = section(text, "動作の記録（app.log の末尾）");
  // The line of 5000 is cut to LOG_LINE_MAX and closed with the ellipsis.
  EXPECT_NE(log.find("  " + std::string(4000, 'L') + "…\n"), std::string::npos);
  EXPECT_NE(log.find("最後の行 [伏せ字:メールアドレス]"), std::string::npos);
  EXPECT_EQ(log.find("古い行 0 "), std::string::npos);  // beyond the tail
  // The slack covers what the report adds to the raw tail: two blanks of indent on roughly 13,600
  // lines already come to about 27 KB.
  EXPECT_LE(log.size(), sr::LOG_TAIL + 200000);
  // The tail starts at a whole line.
  const auto first = log.find("\n  ") + 3;
  // Nine bytes are three characters of three UTF-8 bytes each. A tail that began in the middle of
  // a line would show other bytes here.
  EXPECT_EQ(log.substr(first, 9), "古い行");
  const std::string volume = section(text, "データの量");
  // An empty table with a date column shows "-" as its newest date.
  EXPECT_NE(volume.find("order_line: 0件（最新 -）"), std::string::npos) << volume;
  EXPECT_NE(volume.find("移行の番号: "), std::string::npos);
}

}  // namespace
