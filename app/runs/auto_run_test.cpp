#include "app/runs/auto_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>

#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"
#include "app/runs/runner.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"
#include "tests/support/test_env.hpp"

namespace {

core::Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

platform::SysTime sys(const char* iso) {
  return platform::SysTime(std::chrono::duration_cast<platform::SysTime::duration>(at(iso).time_since_epoch()));
}

class AutoRun : public ::testing::Test {
 protected:
  void SetUp() override { con.emplace(store::open_db(std::nullopt, [](const std::string&) {})); }
  void add_sp_keys() {
    linking::SecretStore().update({{"LWA_CLIENT_ID", "cid"},
                                   {"LWA_CLIENT_SECRET", "secret"},
                                   {"SP_API_REFRESH_TOKEN", "refresh"},
                                   {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                   {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});
  }
  void job(const std::string& kind, const std::string& started, std::optional<std::string> status,
           std::optional<std::string> message = std::nullopt) {
    SQLite::Statement ins(*con, "INSERT INTO job_run (job_kind, started_at, finished_at, status, message) VALUES (?, ?, ?, ?, ?)");
    ins.bind(1, kind);
    ins.bind(2, started);
    if (status) {
      ins.bind(3, started);
      ins.bind(4, *status);
    }
    if (message) ins.bind(5, *message);
    ins.exec();
  }
  void full(const std::string& started, std::optional<std::string> status, std::optional<std::string> message = std::nullopt) {
    job(std::string(runs::JOB_FULL), started, std::move(status), std::move(message));
  }

  sorimo_test::ScopedEnv direct_{"PELKARO_SP_AUTH", "direct"};
  sorimo_test::TempProfile profile_;
  platform::FakeClock clock_{sys("2026-03-10T06:00:00Z")};  // 15:00 in Japan
  platform::ScopedClock scoped_{&clock_};
  std::optional<SQLite::Database> con;
};

// One timeline per case on a fixed now (2026-03-10 15:00 in Japan).
TEST_F(AutoRun, TodaysFullRunFollowsTheDailyRule) {
  struct Row {
    const char* started;
    std::optional<std::string> status;
    std::optional<std::string> message = std::nullopt;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // oldest first
    std::vector<std::pair<const char*, const char*>> settings;
    bool done;
    const char* reason;
  } cases[] = {
      {"nothing yet", {}, {}, false, "今日はまだ取り込んでいません"},
      {"yesterday's success only (23:00 in Japan)", {{"2026-03-09T14:00:00+00:00", "ok"}}, {}, false,
       "今日はまだ取り込んでいません"},
      {"00:30 in Japan is today although its UTC text says the 9th", {{"2026-03-09T15:30:00+00:00", "ok"}}, {}, true,
       "今日（2026-03-10）はすでに取り込み済み"},
      {"a selection's success is no full run", {}, {}, false, "今日はまだ取り込んでいません"},
      {"two failures, the newest 3 hours old",
       {{"2026-03-10T00:00:00+00:00", "error"}, {"2026-03-10T03:00:00+00:00", "warn"}}, {}, true,
       "今日は取り込み済み（失敗あり。16:00 以降にやり直します）"},
      {"two failures, the newest 4 hours old",
       {{"2026-03-10T00:00:00+00:00", "error"}, {"2026-03-10T02:00:00+00:00", "error"}}, {}, false,
       "前回の取り込みに失敗があったため、やり直します"},
      {"a third failure waits for tomorrow",
       {{"2026-03-09T20:00:00+00:00", "error"}, {"2026-03-09T22:00:00+00:00", "error"},
        {"2026-03-10T00:00:00+00:00", "error"}},
       {}, true, "今日は取り込み済み（失敗あり。明日やり直します）"},
      {"a failure then a success", {{"2026-03-10T00:00:00+00:00", "error"}, {"2026-03-10T01:00:00+00:00", "warn"},
                                     {"2026-03-10T02:00:00+00:00", "ok"}}, {}, true,
       "今日（2026-03-10）はすでに取り込み済み"},
      {"ok after an advertising skip, then the keys saved", {{"2026-03-10T01:00:00+00:00", "ok"}},
       {{"ads_skipped_at", "2026-03-10T01:00:00+00:00"}, {"credentials_saved_at", "2026-03-10T04:00:00Z"}}, false,
       "広告APIの情報を保存したので、広告も取り込みます"},
      {"keys saved before the skip", {{"2026-03-10T01:00:00+00:00", "ok"}},
       {{"ads_skipped_at", "2026-03-10T01:00:00+00:00"}, {"credentials_saved_at", "2026-03-10T00:30:00Z"}}, true,
       "今日（2026-03-10）はすでに取り込み済み"},
      {"a row left open", {{"2026-03-10T05:00:00+00:00", std::nullopt}}, {}, false,
       "前回の取り込みが途中で終わったため、やり直します"},
      {"a row closed later as interrupted", {{"2026-03-10T05:00:00+00:00", "error", "（中断）"}}, {}, false,
       "前回の取り込みが途中で終わったため、やり直します"},
      {"credentials saved after a failure started", {{"2026-03-10T05:00:00+00:00", "error"}},
       {{"credentials_saved_at", "2026-03-10T05:30:00Z"}}, false, "連携の設定を保存したので、やり直します"},
      {"credentials saved before it started", {{"2026-03-10T05:00:00+00:00", "error"}},
       {{"credentials_saved_at", "2026-03-10T04:30:00Z"}}, true,
       "今日は取り込み済み（失敗あり。18:00 以降にやり直します）"},
      {"a save given as a bare date counts from midnight in Japan", {{"2026-03-09T15:10:00+00:00", "error"}},
       {{"credentials_saved_at", "2026-03-10"}}, false, "前回の取り込みに失敗があったため、やり直します"},
      {"an interrupted row after three runs now waits",
       {{"2026-03-10T00:00:00+00:00", "error"}, {"2026-03-10T01:00:00+00:00", "error"},
        {"2026-03-10T05:00:00+00:00", std::nullopt}},
       {}, true, "今日は取り込み済み（失敗あり。明日やり直します）"},
      {"credentials saved still retry after three runs",
       {{"2026-03-10T00:00:00+00:00", "error"}, {"2026-03-10T01:00:00+00:00", "error"},
        {"2026-03-10T02:00:00+00:00", "error"}},
       {{"credentials_saved_at", "2026-03-10T05:00:00Z"}}, false, "連携の設定を保存したので、やり直します"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con->exec("DELETE FROM job_run");
    con->exec("DELETE FROM app_setting WHERE key IN ('ads_skipped_at', 'credentials_saved_at')");
    if (std::string_view(c.name).starts_with("a selection"))
      job(std::string(runs::JOB_PARTIAL), "2026-03-10T01:00:00+00:00", "ok");
    for (const auto& r : c.rows) full(r.started, r.status, r.message);
    for (const auto& [k, v] : c.settings) store::set_setting(*con, k, std::string(v));
    auto [done, reason] = runs::full_done_today(*con, at("2026-03-10T06:00:00Z"));
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(AutoRun, OnlyTheNewestTwentyFullRunsCount) {
  full("2026-03-10T00:00:00+00:00", "ok");
  for (int i = 0; i < runs::FULL_RUNS_READ; ++i) full("2026-03-0" + std::to_string(1 + i % 8) + "T01:00:00+00:00", "ok");
  EXPECT_EQ(runs::full_done_today(*con, at("2026-03-10T06:00:00Z")).second, "今日はまだ取り込んでいません");
}

TEST_F(AutoRun, LastSuccessIsTheNewestOkOrWarnFullRunsJapanDay) {
  EXPECT_EQ(runs::last_success_date(*con), std::nullopt);
  full("2026-03-07T03:00:00+00:00", "warn");
  full("2026-03-08T16:00:00+00:00", "ok");  // 01:00 on the 9th in Japan
  full("2026-03-09T03:00:00+00:00", "error");
  job(std::string(runs::JOB_PARTIAL), "2026-03-10T01:00:00+00:00", "ok");
  EXPECT_EQ(runs::last_success_date(*con), "2026-03-09");
}

// A gate a step waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  runs::StepOp op() {
    return [this](runs::StepCtx&) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return open; });
      return runs::StepResult{"ok", "通過"};
    };
  }
  void wait_entered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(AutoRun, DueAsksCredentialsThenOtherProcessesThenThisOneThenToday) {
  auto due = [&] { return runs::needs_full_today(*con); };
  const auto secrets = linking::SecretStore().path();

  // Missing keys come first, even while another process ingests.
  const auto lacking = linking::missing_keys(nullptr, std::vector<std::string>{"sp"}).size();
  EXPECT_EQ(due(), std::make_pair(false, fmt::format("Amazonの認証情報が未登録（あと{}項目）", lacking)));

  // An unreadable file.
  std::filesystem::create_directories(secrets.parent_path());
  std::ofstream(secrets) << "not a credential file";
  EXPECT_EQ(due(), std::make_pair(false, std::string(runs::UNREADABLE_REASON)));

  // A file that cannot be read for the moment answers the busy sentence instead of raising.
  std::filesystem::remove(secrets);
  std::filesystem::create_directories(secrets);
  EXPECT_EQ(due(), std::make_pair(false, linking::secrets_busy().text()));
  std::filesystem::remove(secrets);

  add_sp_keys();
  EXPECT_EQ(due(), std::make_pair(true, std::string("前回の成功 なし（今日はまだ取り込んでいません）→ 取り込みます")));
  full("2026-03-09T03:00:00+00:00", "ok");
  EXPECT_EQ(due(), std::make_pair(true, std::string("前回の成功 2026-03-09（今日はまだ取り込んでいません）→ 取り込みます")));

  {
    // A child process holds the ingest lock.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    sorimo_test::ForkGuard child(::fork());
    if (child.pid() == 0) {
      auto lock = shell::acquire(1, 0);
      char c = lock && !lock->lockless() ? 'y' : 'n';
      (void)!::write(fds[1], &c, 1);
      ::pause();
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(due(), std::make_pair(false, fmt::format("別のプロセス（pid {}）が取り込み中", child.pid())));
  }

  // A run in this process.
  Gate gate;
  runs::StepTable table;
  for (auto* rows : {&table.steps, &table.extra})
    for (auto& s : *rows) s.op = s.key == "orders" ? gate.op() : runs::StepOp{};
  table.file.op = {};
  ASSERT_TRUE(runs::start(std::nullopt, std::nullopt, true, true, table));
  gate.wait_entered();
  EXPECT_EQ(due(), std::make_pair(false, std::string("取り込み中")));
  EXPECT_EQ(runs::auto_reason(*con), std::make_pair(false, std::string("すでに実行中")));
  gate.release();
  while (runs::state().running) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Today's run done.
  full("2026-03-10T01:00:00+00:00", "ok");
  EXPECT_EQ(due(), std::make_pair(false, std::string("今日（2026-03-10）はすでに取り込み済み")));
}

TEST_F(AutoRun, PlanFromFilesAsksNoCredentialsAndTheSwitchOnlyGovernsTheLaunch) {
  store::save(*con, nlohmann::json{{"sp", "file"}, {"ads", "file"}});
  EXPECT_TRUE(runs::needs_full_today(*con).first);
  EXPECT_TRUE(runs::auto_reason(*con).first);
  for (const char* off : {"0", "no", ""}) {
    store::set_setting(*con, runs::AUTO_ON_START_KEY, std::string(off));
    EXPECT_EQ(runs::auto_reason(*con), std::make_pair(false, std::string("起動時の自動取得はオフ")));
    EXPECT_TRUE(runs::needs_full_today(*con).first) << "the scheduled tasks have their own consent";
  }
}

}  // namespace
