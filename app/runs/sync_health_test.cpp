/*
 * Checks how stored settings become sync health: dates for renewing access, failure classes for
 * errors, and the running record kept after a sync. Settings are written as text into a temporary
 * SQLite database, and the functions under test read them back over the same connection. The date
 * and relink checks work from hand-written settings, while the recording checks call record and
 * then parse the JSON left under sync_health. Several tests build on state from their own earlier
 * steps, so the order of statements inside them matters.
 */
#include "app/runs/sync_health.hpp"
#include "app/core/error_class.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/store/settings.hpp"
#include "app/store/test_sqlite.hpp"

namespace {

using nlohmann::json;

// Gives a test its own database file and an app_setting table. con is declared after tmp because
// members are destroyed in reverse order: the connection closes before tmp goes away. It is
// optional since it can be opened only once tmp has a path, which SetUp does.
class HealthDates : public ::testing::Test {
 protected:
  void SetUp() override {
    con.emplace(store::connect(tmp.path()));
    con->exec("CREATE TABLE app_setting (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT)");
  }
  void put(const std::string& key, const std::string& value) { store::set_setting(*con, key, value); }
  store::testing::TempDb tmp;
  std::optional<SQLite::Database> con;
};

// The parse result is dereferenced without a check, so iso must be a valid time; use it for fixed
// literals, not for the malformed texts.
core::Instant health_at(const char* iso) { return core::parse_iso(iso)->utc; }

TEST(HealthUtc, ReadsDatesInstantsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* want;  // iso_utc of the instant, or "" for absent
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"2025-03-01", "2025-02-28T15:00:00+00:00"},  // midnight Japan time
      {"2025-02-30", ""},
      {"2025/03/01", ""},  // ten characters but not a date
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00+00:00"},
      {"2025-03-01T10:00:00", "2025-03-01T10:00:00+00:00"},  // no zone: UTC
      {"2025-03-01T10:00:00+09:00", "2025-03-01T01:00:00+00:00"},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    auto got = runs::_utc(c.text);
    // An absent result is mapped to "" so that one string comparison covers both accepted and
    // refused inputs.
    EXPECT_EQ(got ? core::iso_utc(*got) : "", c.want) << c.text;
  }
}

// Dates are counted from the Japanese calendar day, not the UTC one. Saved on 2025-01-11, the
// secret is due 180 days later, on 2025-07-10. From base 2025-01-10, reauthorization is due after
// 365 days, on 2026-01-10, with the warning at day 330, on 2025-12-06.
TEST_F(HealthDates, SecretAndReauthDatesAreJapanDates) {
  EXPECT_TRUE(runs::secret_dates(*con).is_null());
  EXPECT_TRUE(runs::reauth_dates(*con).is_null());
  put("sp_secret_saved_at", "2025-01-10T15:30:00+00:00");  // 00:30 on the 11th in Japan
  put("sp_reauth_base_at", "2025-01-10");
  EXPECT_EQ(runs::secret_dates(*con).dump(), R"({"saved_on":"2025-01-11","due_on":"2025-07-10"})");
  EXPECT_EQ(runs::reauth_dates(*con).dump(),
            R"({"base_on":"2025-01-10","due_on":"2026-01-10","warn_on":"2025-12-06"})");
  // A stored value that cannot be parsed gives the same null as a missing one, even though a good
  // value was there before.
  put("sp_secret_saved_at", "not a time");
  EXPECT_TRUE(runs::secret_dates(*con).is_null());
}

TEST_F(HealthDates, ReauthIsDueFromDay330InJapanTime) {
  EXPECT_EQ(runs::sp_relay_state(*con, health_at("2026-01-01T00:00:00Z")).dump(),
            R"({"reauth":null,"reauth_due":false,"relink":false})");
  // This is noon on the 10th in Japan. The 330 days run from that date, not from the hour, so the
  // flag turns at Japanese midnight and the two checks below sit one second apart.
  put("sp_reauth_base_at", "2025-01-10T03:00:00+00:00");
  // Day 330 is 2025-12-06 in Japan, which begins at 15:00 UTC on the 5th.
  EXPECT_FALSE(runs::sp_relay_state(*con, health_at("2025-12-05T14:59:59Z"))["reauth_due"]);
  EXPECT_TRUE(runs::sp_relay_state(*con, health_at("2025-12-05T15:00:00Z"))["reauth_due"]);
  // Without a readable base there is nothing to count from, so even a date far past the old
  // deadline reports not due.
  put("sp_reauth_base_at", "garbage");
  auto s = runs::sp_relay_state(*con, health_at("2027-01-01T00:00:00Z"));
  EXPECT_TRUE(s["reauth"].is_null());
  EXPECT_FALSE(s["reauth_due"]);
}

TEST_F(HealthDates, RelinkCountsSpAuthFailuresAfterTheLastSave) {
  // A braced list of pairs that start with a string becomes a JSON object, so {{"orders", {...}}}
  // is stored as {"steps":{"orders":{...}}}. A call replaces the whole record, not one step.
  auto health = [&](const json& steps) { put("sync_health", json{{"steps", steps}}.dump()); };
  auto relink = [&] { return runs::sp_relay_state(*con)["relink"].get<bool>(); };

  health({{"orders", {{"st", "error"}, {"at", "2025-05-01T00:00:00+00:00"}, {"cls", "auth_sp"}}}});
  EXPECT_TRUE(relink()) << "nothing saved: every failure counts";
  put("credentials_saved_at", "2025-05-02T00:00:00+00:00");
  EXPECT_FALSE(relink()) << "the failure came before the save";
  // The failure of 3 May is later than the save of 2 May, so it counts, and a successful step
  // beside it does not cancel it.
  health({{"orders", {{"st", "error"}, {"at", "2025-05-03T00:00:00+00:00"}, {"cls", "auth_sp"}}},
          {"ads", {{"st", "ok"}, {"at", "2025-05-03T00:00:00+00:00"}, {"cls", nullptr}}}});
  EXPECT_TRUE(relink());
  health({{"ads", {{"st", "error"}, {"at", "2025-05-03T00:00:00+00:00"}, {"cls", "auth_ads"}}},
          {"fees", {{"st", "error"}, {"cls", "auth_sp"}}}});
  EXPECT_FALSE(relink()) << "another class, or a failure without a time once something was saved";
  // Valid JSON of the wrong shape is read as an empty record instead of raising an error.
  put("sync_health", "[1,2]");
  EXPECT_FALSE(relink());
  EXPECT_EQ(runs::load_health(*con).dump(), R"({"steps":{}})");
}

// For a TokenError the second argument decides when given: "net" gives net, "clock" gives other.
// Without it the status in the text decides: 429 and 503 give net, while 400 gives auth_ads for
// ads and 401 gives auth_sp for SP-API. A plain runtime_error saying "(403)" stays other, though
// the same status in a ReportError gives auth_sp.
TEST(HealthClassify, FailureClassesOfEveryErrorKind) {
  struct Case {
    std::function<void()> raise;
    const char* want;
  };
  const Case cases[] = {
      {[] { throw core::AdsAuthError("広告APIの認証に失敗 (401)"); }, "auth_ads"},
      {[] { throw core::TokenError("SP-API のトークン取得に失敗 (400): invalid_grant", "relink"); }, "auth_sp"},
      {[] { throw core::TokenError("x", "relay_config"); }, "relay"},
      {[] { throw core::TokenError("x", "net"); }, "net"},
      {[] { throw core::TokenError("x", "clock"); }, "other"},
      {[] { throw core::TokenError("SP-API のトークン取得に失敗 (429): slow down"); }, "net"},
      {[] { throw core::TokenError("ads のトークン取得に失敗 (503): down"); }, "net"},
      {[] { throw core::TokenError("ads のトークン取得に失敗 (400): invalid_client"); }, "auth_ads"},
      {[] { throw core::TokenError("SP-API のトークン取得に失敗 (600): odd"); }, "auth_sp"},  // 5xx only
      {[] { throw core::TokenError("SP-API のトークン取得に失敗 (401): no"); }, "auth_sp"},
      {[] { throw core::NetError("通信に失敗しました"); }, "net"},
      {[] { throw core::ReportError("レポート作成に失敗 (403): Unauthorized"); }, "auth_sp"},
      {[] { throw core::ReportError("レポート作成に失敗 (400): bad"); }, "other"},
      {[] { throw core::ReportError("レポート作成が混雑で受け付けられませんでした"); }, "other"},
      {[] { throw core::AppError("在庫APIが 403 を返しました: denied"); }, "auth_sp"},
      {[] { throw std::runtime_error("Finances API が 401 を返しました: x"); }, "auth_sp"},
      {[] { throw std::runtime_error("Finances API が 500 を返しました: x"); }, "other"},
      {[] { throw std::runtime_error("something (403) else"); }, "other"},
  };
  for (const auto& c : cases) {
    // The checks sit in the catch block, so a row must throw to be tested. Catching by reference
    // keeps the real error type, which classify needs.
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(core::classify(e, "mfn_stock"), c.want) << e.what();
      EXPECT_EQ(core::classify(e, "orders"), c.want) << "the step key changes nothing";
    }
  }
}

}  // namespace

namespace {

// The rows run in order on one database, each starting from the record the previous one left. A
// repeated failure moves at and raises n but keeps since at 1 May; success sets n to 0, clears cls
// and restarts since. An error given without a class is stored as other.
TEST_F(HealthDates, RecordCountsFailureStreaksAndForgetsThemOnSuccess) {
  using runs::StepOutcome;
  // The table holds pointers to these two errors, so they must outlive the loop. They differ in
  // effect: a missing secret leaves the record untouched, an unreadable one is recorded under run
  // as well as counting the step's failure.
  const core::MissingSecret missing("LWA_CLIENT_ID", "LWAクライアントIDが未登録です");
  const core::SecretsUnreadable unreadable("認証情報のファイルを読めません");
  struct Case {
    const char* at;
    std::vector<StepOutcome> steps;
    const std::exception* run_error;
    const char* want_orders;  // the orders entry afterwards
    const char* want_run;     // the run entry afterwards, "" for none
  } cases[] = {
      {"2026-05-01T00:00:00+00:00", {{"orders", "error", "レポート作成に失敗 (403)", "auth_sp"}}, nullptr,
       R"j({"st":"error","at":"2026-05-01T00:00:00+00:00","since":"2026-05-01T00:00:00+00:00","n":1,"cls":"auth_sp","msg":"レポート作成に失敗 (403)"})j",
       ""},
      {"2026-05-02T00:00:00+00:00", {{"orders", "error", "x", ""}, {"fees", "待機", "", ""}}, nullptr,
       R"j({"st":"error","at":"2026-05-02T00:00:00+00:00","since":"2026-05-01T00:00:00+00:00","n":2,"cls":"other","msg":"x"})j",
       ""},
      // Missing credentials: nothing changes.
      {"2026-05-03T00:00:00+00:00", {{"orders", "error", "y", "net"}}, &missing,
       R"j({"st":"error","at":"2026-05-02T00:00:00+00:00","since":"2026-05-01T00:00:00+00:00","n":2,"cls":"other","msg":"x"})j",
       ""},
      {"2026-05-04T00:00:00+00:00", {{"orders", "error", "z", "net"}}, &unreadable,
       R"j({"st":"error","at":"2026-05-04T00:00:00+00:00","since":"2026-05-01T00:00:00+00:00","n":3,"cls":"net","msg":"z"})j",
       R"j({"st":"error","at":"2026-05-04T00:00:00+00:00","since":"2026-05-04T00:00:00+00:00","n":1,"cls":"other","msg":"認証情報のファイルを読めません"})j"},
      {"2026-05-05T00:00:00+00:00", {{"orders", "ok", "12件", ""}, {"", "ok", "", ""}}, nullptr,
       R"j({"st":"ok","at":"2026-05-05T00:00:00+00:00","since":"2026-05-05T00:00:00+00:00","n":0,"cls":null,"msg":"12件"})j",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    runs::record(*con, c.steps, c.run_error, c.at);
    const json steps = json::parse(*store::setting(*con, "sync_health"))["steps"];
    // ordered_json keeps the stored key order, whereas plain json sorts keys, so this comparison
    // also fixes the order of the fields.
    EXPECT_EQ(nlohmann::ordered_json::parse(*store::setting(*con, "sync_health"))["steps"]["orders"].dump(),
              c.want_orders);
    EXPECT_FALSE(steps.contains("fees")) << "a waiting step leaves no entry";
    EXPECT_FALSE(steps.contains(""));
    if (*c.want_run) {
      EXPECT_EQ(nlohmann::ordered_json::parse(*store::setting(*con, "sync_health"))["steps"]["run"].dump(),
                c.want_run);
    } else {
      // On the last row this shows that a run without an error removes the run entry left by the
      // row before.
      EXPECT_FALSE(steps.contains("run"));
    }
  }
}

TEST_F(HealthDates, DamagedRecordIsReplacedAndMessagesAreCut) {
  // 失 takes three bytes in UTF-8, so the text has 250 bytes but 248 characters. A cut at 200
  // characters keeps 150 a's, 失 and 49 x's, which is 202 bytes.
  const std::string long_msg = std::string(150, 'a') + std::string(100, 'x').replace(0, 3, "失");
  // Three kinds of damage: not JSON, not an object, and steps that is not an object. Afterwards
  // the new step must be the sole entry.
  for (const char* stored : {"not json", "[1]", R"({"steps":[1]})"}) {
    put("sync_health", stored);
    runs::record(*con, {{"fees", "warn", long_msg, ""}}, nullptr, std::string("2026-05-01"));
    auto rec = json::parse(*store::setting(*con, "sync_health"));
    EXPECT_EQ(rec["steps"].size(), 1u) << stored;
    EXPECT_EQ(rec["steps"]["fees"]["msg"], runs::_cut(long_msg, 200));
  }
  EXPECT_EQ(runs::_cut("あいう", 2), "あい");
  // An error text quoting bytes that are not UTF-8 is still recorded.
  runs::record(*con, {{"orders", "error", "bad \xff\xfe body", "other"}}, nullptr, std::string("2026-05-02"));
  EXPECT_EQ(json::parse(*store::setting(*con, "sync_health"))["steps"]["orders"]["msg"], "bad \uFFFD\uFFFD body");
  // The orders message has no 失, so the match comes from the fees entry, which must survive
  // recording another step.
  EXPECT_NE(store::setting(*con, "sync_health")->find("失"), std::string::npos) << "non-ASCII is stored as it is";
}

}  // namespace
