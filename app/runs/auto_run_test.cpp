/*
 * Drives the start decisions, the launch hook, the carry-over of the scheduled tasks and the
 * old-order repair against a temporary profile. Time comes from a fake clock, except in the test
 * that launches the command as a child process. Steps are replaced by scripted operations that
 * record their order, and the order reports by a local fake server. Runs work on threads of their
 * own, so tests wait until no run thread is active before they read the records or let captured
 * locals go. The repair's pause flag outlives a single test, because it belongs to the process.
 */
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
#include "app/core/bundle.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "app/runs/runner.hpp"
#include "app/runs/schedule.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/ingest/orders.hpp"
#include "tests/fakes/fake_reports.hpp"
#include "tests/support/ingest_lock.hpp"
#include "tests/support/test_env.hpp"

namespace {

// Meant for valid literals; the parse result is dereferenced without a check.
core::Instant at(const char* iso) { return core::parse_iso(iso)->utc; }

// Direct SP-API keys in the profile's credential store.
void store_sp_keys() {
  // Only the SP group gets keys. The tests that expect a due run after this call thereby show that
  // absent advertising keys do not block it.
  linking::SecretStore().update({{"LWA_CLIENT_ID", "cid"},
                                 {"LWA_CLIENT_SECRET", "secret"},
                                 {"SP_API_REFRESH_TOKEN", "refresh"},
                                 {"SP_API_ENDPOINT", "https://sellingpartnerapi-fe.amazon.com"},
                                 {"SP_API_MARKETPLACE_ID", "A1VC38T7YXB528"}});
}

platform::SysTime sys(const char* iso) {
  return platform::SysTime(std::chrono::duration_cast<platform::SysTime::duration>(at(iso).time_since_epoch()));
}

class AutoRun : public ::testing::Test {
 protected:
  // Opened here and not in an initialiser, when the profile and the clock are already in place.
  // The empty callback drops the store's log lines.
  void SetUp() override { con.emplace(store::open_db(std::nullopt, [](const std::string&) {})); }
  void job(const std::string& kind, const std::string& started, std::optional<std::string> status,
           std::optional<std::string> message = std::nullopt) {
    SQLite::Statement ins(*con, "INSERT INTO job_run (job_kind, started_at, finished_at, status, message) VALUES (?, ?, ?, ?, ?)");
    ins.bind(1, kind);
    ins.bind(2, started);
    // Without a status, finished_at and status stay unbound and are stored as NULL, which is how a
    // run left open looks. With one, the run counts as finished at the moment it started.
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

  // Members are built in this order and destroyed in reverse: the environment and the profile
  // exist before anything reads them, and the database connection closes before the profile goes
  // away.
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
    // Settings are written after the rows and removed before the next case.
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
    // The cases share one database, so the rows and the two settings of the case before must go
    // first.
    con->exec("DELETE FROM job_run");
    con->exec("DELETE FROM app_setting WHERE key IN ('ads_skipped_at', 'credentials_saved_at')");
    // The case is recognised by the first words of its name, which must stay as they are. It adds
    // a successful run of the partial kind, which the daily rule has to ignore.
    if (std::string_view(c.name).starts_with("a selection"))
      job(std::string(runs::JOB_PARTIAL), "2026-03-10T01:00:00+00:00", "ok");
    // Inserting in list order gives the last row the highest job id, which makes it the newest.
    for (const auto& r : c.rows) full(r.started, r.status, r.message);
    for (const auto& [k, v] : c.settings) store::set_setting(*con, k, std::string(v));
    auto [done, reason] = runs::full_done_today(*con, at("2026-03-10T06:00:00Z"));
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(AutoRun, OnlyTheNewestTwentyFullRunsCount) {
  // Today's success goes in first and gets the lowest job id. The following rows, dated from the
  // 1st to the 8th, push it out of the number of runs that are read, so today looks empty even
  // though its start time is the latest of all.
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
  // The failed full run and the later partial run are both passed over. The newest success started
  // at 16:00 UTC on the 8th, which is already the 9th in Japan.
  EXPECT_EQ(runs::last_success_date(*con), "2026-03-09");
}

// A gate a step waits at until the test opens it.
struct StartGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  // The operation captures the gate itself, so the gate must outlive the run that uses it.
  runs::StepOp op() {
    return [this](runs::StepCtx&) {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      // Waiting gives the mutex up, which lets release() take it. The predicate also covers a gate
      // opened before the step arrives.
      cv.wait(l, [&] { return open; });
      return runs::StepResult{"ok", "通過"};
    };
  }
  void wait_entered() {
    std::unique_lock l(mu);
    // Returns at once when the step is already inside, so no notification can be missed.
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Each stage removes the obstacle of the stage before and checks that the next one is reported, so
// the sequence of the blocks carries the meaning and cannot be rearranged freely.
TEST_F(AutoRun, DueAsksCredentialsThenOtherProcessesThenThisOneThenToday) {
  auto due = [&] { return runs::needs_full_today(*con); };
  const auto secrets = linking::SecretStore().path();

  // Missing keys come first, even while another process ingests.
  const auto lacking = linking::missing_keys(nullptr, std::vector<std::string>{"sp"}).size();
  // The number of keys is asked from the credential module, so the sentence stays right when the
  // list of required keys changes.
  EXPECT_EQ(due(), std::make_pair(false, fmt::format("Amazonの認証情報が未登録（あと{}項目）", lacking)));

  // An unreadable file.
  std::filesystem::create_directories(secrets.parent_path());
  std::ofstream(secrets) << "not a credential file";
  EXPECT_EQ(due(), std::make_pair(false, std::string(runs::UNREADABLE_REASON)));

  // A file that cannot be read for the moment answers the busy sentence instead of raising.
  std::filesystem::remove(secrets);
  // A directory in place of the file makes reading fail for a reason other than its content, which
  // leads to the busy sentence and not to the unreadable one.
  std::filesystem::create_directories(secrets);
  EXPECT_EQ(due(), std::make_pair(false, linking::secrets_busy().text()));
  std::filesystem::remove(secrets);

  store_sp_keys();
  EXPECT_EQ(due(), std::make_pair(true, std::string("前回の成功 なし（今日はまだ取り込んでいません）→ 取り込みます")));
  full("2026-03-09T03:00:00+00:00", "ok");
  EXPECT_EQ(due(), std::make_pair(true, std::string("前回の成功 2026-03-09（今日はまだ取り込んでいません）→ 取り込みます")));

  {
    bool held = false;
    auto child = sorimo_test::hold_ingest_lock(&held);
    ASSERT_TRUE(held);
    // The lock is held by a child process, since a holder counts only when it is another process.
    // The child leaves scope with this block, and the later checks no longer see it.
    EXPECT_EQ(due(), std::make_pair(false, fmt::format("別のプロセス（pid {}）が取り込み中", child.pid())));
  }

  // A run in this process.
  StartGate gate;
  runs::StepTable table;
  // The default table brings the real keys. All operations except that of "orders" are emptied, so
  // the run consists of the step that waits at the gate.
  for (auto* rows : {&table.steps, &table.extra})
    for (auto& s : *rows) s.op = s.key == "orders" ? gate.op() : runs::StepOp{};
  table.file.op = {};
  ASSERT_TRUE(runs::start(std::nullopt, std::nullopt, true, true, table));
  // Without this wait the check could come before the step has begun.
  gate.wait_entered();
  // The two functions word the same state differently, because auto_reason finds the run before it
  // reaches needs_full_today.
  EXPECT_EQ(due(), std::make_pair(false, std::string("取り込み中")));
  EXPECT_EQ(runs::auto_reason(*con), std::make_pair(false, std::string("すでに実行中")));
  // The gate and the table are locals of this test, so the run has to end before they go.
  gate.release();
  while (runs::_threads_active()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Today's run done.
  full("2026-03-10T01:00:00+00:00", "ok");
  // The success is inserted by hand: the run above was quiet and left no row.
  EXPECT_EQ(due(), std::make_pair(false, std::string("今日（2026-03-10）はすでに取り込み済み")));
}

TEST_F(AutoRun, PlanFromFilesAsksNoCredentialsAndTheSwitchOnlyGovernsTheLaunch) {
  // With both groups taken from files the missing keys do not matter; none have been stored in
  // this test.
  store::save(*con, nlohmann::json{{"sp", "file"}, {"ads", "file"}});
  EXPECT_TRUE(runs::needs_full_today(*con).first);
  EXPECT_TRUE(runs::auto_reason(*con).first);
  // Only "1" or an absent value switches the launch on, so odd text and the empty string are off
  // like "0".
  for (const char* off : {"0", "no", ""}) {
    store::set_setting(*con, runs::AUTO_ON_START_KEY, std::string(off));
    EXPECT_EQ(runs::auto_reason(*con), std::make_pair(false, std::string("起動時の自動取得はオフ")));
    EXPECT_TRUE(runs::needs_full_today(*con).first) << "the scheduled tasks have their own consent";
  }
}

}  // namespace

namespace {

// The real tables' keys with scripted operations that only note that they ran.
runs::StepTable noting(std::vector<std::string>& ran, std::mutex& mu) {
  runs::StepTable t;
  auto op = [&](std::string key) {
    // The list and the mutex are captured by reference and must outlive the run; the key is
    // copied, because the parameter ends with this call.
    return runs::StepOp([&ran, &mu, key](runs::StepCtx&) {
      // Steps run on the run's thread while the test may read the list.
      std::lock_guard l(mu);
      ran.push_back(key);
      return runs::StepResult{"ok", "済み"};
    });
  };
  // Steps other than orders, compute and the file step get no operation, so they never show in the
  // list.
  for (auto* rows : {&t.steps, &t.extra})
    for (auto& s : *rows) s.op = (s.key == "orders" || s.key == "compute") ? op(std::string(s.key)) : runs::StepOp{};
  t.file.op = op("files");
  return t;
}

class AutoStart : public AutoRun {
 protected:
  void SetUp() override {
    AutoRun::SetUp();
    platform::set_process_runner(&fake);
  }
  // The runner is a member of this fixture, so the global pointer to it must be reset before the
  // fixture is destroyed.
  void TearDown() override { platform::set_process_runner(nullptr); }
  bool launch() {
    // The table and the lists are used by the run's thread, and the hook does not wait for the
    // run; the loop below does, so the locals stay valid and the caller reads finished lists.
    auto table = noting(ran, mu);
    bool started = runs::maybe_auto_start([&](const std::string& l) { lines.push_back(l); }, &table);
    while (runs::_threads_active()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return started;
  }
  std::optional<std::string> setting(std::string_view key) { return store::setting(*con, key); }
  // Counts the rows of every kind, so a row written by a partial or quiet run would show up too.
  long long full_rows() { return con->execAndGet("SELECT COUNT(*) FROM job_run").getInt64(); }

  platform::FakeProcessRunner fake;
  std::vector<std::string> lines, ran;
  std::mutex mu;
  // Where the tasks' entry point is looked for on Windows: beside the running program.
  std::filesystem::path windows_entry = core::program_path().parent_path() / "run_ingest.exe";
};

TEST_F(AutoStart, StartsAFullRunWhenDueAndTheWatchedFolderWhenNot) {
  store_sp_keys();
  EXPECT_TRUE(launch());
  EXPECT_EQ(lines, (std::vector<std::string>{"  自動取得: 前回の成功 なし（今日はまだ取り込んでいません）→ 取り込みます"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"orders", "compute"}));
  // A full run is not quiet and writes its row, which the next line counts.
  EXPECT_FALSE(runs::state().quiet);
  EXPECT_EQ(full_rows(), 1);

  // Switched off: nothing starts.
  store::set_setting(*con, runs::AUTO_ON_START_KEY, std::string("0"));
  // Without today's row a full run would be due again, so only the switch can be what prevents it.
  con->exec("DELETE FROM job_run");
  lines.clear();
  ran.clear();
  EXPECT_FALSE(launch());
  EXPECT_EQ(lines, (std::vector<std::string>{"  自動取得: 起動時の自動取得はオフ"}));
  EXPECT_TRUE(ran.empty());

  // A plan with a group from files and today's run done: the quiet files and compute run.
  store::set_setting(*con, runs::AUTO_ON_START_KEY, std::string("1"));
  // Only advertising changes to files; SP keeps its stored keys. The row added next makes today's
  // full run done, which leaves the watched folder as the one reason to start.
  store::save(*con, nlohmann::json{{"ads", "file"}});
  full("2026-03-10T01:00:00+00:00", "ok");
  lines.clear();
  EXPECT_TRUE(launch());
  EXPECT_EQ(lines, (std::vector<std::string>{"  自動取得: 今日（2026-03-10）はすでに取り込み済み",
                                             "  Downloads に置いたレポートを見に行きます"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"files", "compute"}));
  EXPECT_TRUE(runs::state().quiet);
  // The one row is the one this test inserted.
  EXPECT_EQ(full_rows(), 1) << "a quiet run writes no row";

  // Both from API and nothing due: nothing starts.
  store::save(*con, nlohmann::json{{"ads", "api"}});
  lines.clear();
  ran.clear();
  EXPECT_FALSE(launch());
  EXPECT_TRUE(ran.empty());
  // Covers all launches of this test. The first of them found neither a wish nor a former daily
  // time and stored "0" with the present version, so no scheduler command was needed then or
  // later.
  EXPECT_TRUE(fake.calls().empty()) << "no carry-over without a wish";
  EXPECT_EQ(setting("auto_bg"), "0");
  EXPECT_EQ(setting("schedule_ver"), "2");
}

// Both stored values are checked in each case, because they decide what the next launch does.
// After a failed registration both are absent and the carry-over is tried again; a release build
// stores "0" with the version and makes no call. The case that starts at version "2" keeps auto_bg
// absent, which shows that the former daily time is not even looked at.
TEST_F(AutoStart, CarriesTheFormerDailyTaskOverOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    bool release;
    int exit_code;  // of every schtasks call
    // Absent here means that the setting must not be stored at all.
    std::optional<std::string> auto_bg, schedule_ver;
    size_t calls;
    std::string line;  // the carry-over's log line, or empty
  } cases[] = {
      {"legacy daily time on a development build", {{"daily_at", "06:30"}}, false, 0, "1", "2", 5,
       "  自動取得の登録を更新しました: アプリを開いていなくても取り込みます（サインイン時 と 4時間ごとに確認）"},
      {"registration failed: nothing stored", {{"daily_at", "06:30"}}, false, 1, std::nullopt, std::nullopt, 5,
       "  自動取得の登録を更新できませんでした: 登録できませんでした: サインイン時は登録できませんでした（） / "
       "4時間ごとは登録できませんでした（）"},
      {"release build", {{"daily_at", "06:30"}}, true, 0, "0", "2", 0,
       "  この版では、アプリを開いていないときの自動取り込みは使えません（設定をオフにしました）"},
      {"a stored wish wins over the legacy time", {{"daily_at", "06:30"}, {"auto_bg", "0"}}, false, 0, "0", "2", 0, ""},
      {"a damaged wish counts as absent", {{"auto_bg", "yes"}}, false, 0, "0", "2", 0, ""},
      {"already at the present layout", {{"daily_at", "06:30"}, {"schedule_ver", "2"}}, false, 0, std::nullopt, "2", 0,
       ""},
  };
  // Only this test makes the entry point, and only it removes it: tests of this binary run at
  // once in processes of their own beside the same file.
  struct Entry {
    std::filesystem::path path;
    // The content is arbitrary; the file only has to exist at the path where the tasks' program is
    // looked for.
    explicit Entry(std::filesystem::path p) : path(std::move(p)) { std::ofstream(path) << "program"; }
    ~Entry() {
      // The error code form keeps the destructor from throwing when the file cannot be removed.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } entry(windows_entry);
  // Makes the scheduling code take its Windows branch on whatever system the test runs.
  platform::ScopedOsKind win(platform::OsKind::windows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    con->exec("DELETE FROM app_setting WHERE key IN ('daily_at', 'auto_bg', 'schedule_ver')");
    for (const auto& [k, v] : c.settings) store::set_setting(*con, k, std::string(v));
    // A runner of its own for each case starts the call count at zero and gives every call the
    // exit code of the case.
    platform::FakeProcessRunner fk;
    fk.answer({c.exit_code, "", "", false});
    platform::set_process_runner(&fk);
    runs::schedule::ScopedRelease release(c.release);
    std::vector<std::string> got;
    // Called directly and not through the launch hook, so the log holds nothing but the
    // carry-over's own line.
    runs::_sync_schedule(*con, [&](const std::string& l) { got.push_back(l); });
    EXPECT_EQ(setting("auto_bg"), c.auto_bg);
    EXPECT_EQ(setting("schedule_ver"), c.schedule_ver);
    EXPECT_EQ(fk.calls().size(), c.calls);
    EXPECT_EQ(got, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // The last runner of the loop no longer exists, so the global pointer must leave it before
  // anything else starts a process.
  platform::set_process_runner(&fake);
}

}  // namespace

namespace {

// The scheduled tasks' command, as a child process over a data root this test prepares.
TEST(RunIngestIfNeeded, AsksTheDailyRuleAndRunsOnlyWhenDue) {
  sorimo_test::ScopedEnv direct("PELKARO_SP_AUTH", "direct");
  sorimo_test::TempProfile shop("shop");
  // The command is expected in the same directory as the main program.
  const std::string bin = (std::filesystem::path(sorimo_test::run_app_path()).parent_path() / "run_ingest").string();
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    // Static, so each call writes to an output file of its own and never reads the text of an
    // earlier one.
    static int n = 0;
    sorimo_test::Child child(argv, {"SORIMO_DATA_ROOT=" + shop.root().string(), "SORIMO_PROFILE=", "PELKARO_SP_AUTH=direct"},
                             shop.root() / ("out" + std::to_string(++n) + ".txt"));
    auto status = child.wait_exit(std::chrono::seconds(60));
    // A child that has not ended after 60 seconds yields -1, which matches none of the expected
    // exit codes.
    return std::make_pair(status.value_or(-1), child.output());
  };
  auto says = [](const std::pair<int, std::string>& got, int exit, const std::string& text) {
    EXPECT_EQ(got.first, exit) << got.second;
    EXPECT_NE(got.second.find(text), std::string::npos) << got.second;
  };
  const auto db = core::paths().db();

  // Three kinds of ending are told apart: 1 for an unusable profile name, 2 for options that
  // exclude each other, and 0 when there is simply nothing to do. A scheduled task therefore does
  // not report a failure on a day without work.
  says(call({"--profile", "a/b", "--if-needed"}), 1, "プロファイル「a/b」は使えません");
  says(call({"--if-needed", "--only", "orders"}), 2, "--if-needed は --days・--only と一緒に使えません");
  says(call({"--profile", "shop", "--if-needed"}), 0, "データがまだないので取り込みません（shop）");
  // Checked before this test opens the database itself, because opening creates it.
  EXPECT_FALSE(std::filesystem::exists(db)) << "nothing is created";

  auto con = store::open_db(std::nullopt, [](const std::string&) {});
  std::ofstream(linking::SecretStore().path()) << "not a credential file";
  says(call({"--profile", "shop", "--if-needed"}), 0, std::string(runs::UNREADABLE_REASON));
  std::filesystem::remove(linking::SecretStore().path());

  store_sp_keys();
  SQLite::Statement ins(con, "INSERT INTO job_run (job_kind, started_at, finished_at, status, message) VALUES (?, ?, ?, 'ok', '')");
  ins.bind(1, std::string(runs::JOB_FULL));
  // Taken from the running clock, since the child has its own process and cannot see a fake clock
  // set here.
  ins.bind(2, core::iso_utc());
  ins.bind(3, core::iso_utc());
  ins.exec();
  says(call({"--profile", "shop", "--if-needed"}), 0, "はすでに取り込み済み");
  EXPECT_EQ(con.execAndGet("SELECT COUNT(*) FROM job_run").getInt64(), 1) << "no run when nothing is due";
}

}  // namespace

namespace {

// The repair against the fake order reports over 127.0.0.1, on the virtual clock.
class OrderRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    store_sp_keys();
    con.emplace(store::open_db(std::nullopt, [](const std::string&) {}));
    secrets = std::make_unique<linking::SecretStore>();
    // The oldest stored order lies 4 chunks and 10 days below the repair's top: five chunks.
    const auto top = ingest::hist_top(*con, ingest::safe_end(core::now_utc()));
    // A chunk covers 28 days, so the distance of 4 * 28 + 10 = 122 days makes four full chunks and
    // a fifth of 10 days. The order's `sns` is NULL, the unknown state that the fill at the end
    // has to settle.
    oldest = core::to_biz_date(top - std::chrono::days(4 * 28 + 10));
    SQLite::Statement ins(*con,
                          "INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, biz_date, marketplace_id, sns) "
                          "VALUES ('old-1', '1', 'SKU-A', ?, 'A1VC38T7YXB528', NULL)");
    ins.bind(1, oldest);
    ins.exec();
    // A recognisable value that the repair must leave untouched.
    ingest::set_mark(*con, ingest::MARK_ORDER, std::string("2026-08-01T00:00:00+00:00"));
    reports.on_type("GET_FLAT_FILE_ALL_ORDERS_DATA_BY_ORDER_DATE_GENERAL", [this](const fakes::FakeCreate& c) {
      // The fake server answers on another thread than the test, so the shared list needs the
      // mutex.
      std::lock_guard l(mu);
      created.push_back({c.data_start.value_or(""), clock.monotonic()});
      fakes::FakeReportSpec s;
      // The request was added just above, so the size is its number counted from 1; with `fail_at`
      // 0 no request matches.
      if (static_cast<int>(created.size()) == fail_at) {
        s.status = "FATAL";
        return s;
      }
      // Each report holds one order dated at the start of its chunk and numbered by request. The
      // stored count in the result therefore equals the number of chunks fetched.
      s.document =
          "amazon-order-id\torder-item-id\tpurchase-date\tsku\tquantity\titem-price\tcurrency\tpromotion-ids\torder-status\n"
          "503-" + std::to_string(created.size()) + "\t1\t" + c.data_start.value_or("") + "\tSKU-A\t1\t1980\tJPY\t\tShipped\n";
      return s;
    });
  }
  runs::StepResult repair() {
    core::HeaderProvider headers = [] { return core::HttpHeaders{{"x-amz-access-token", "token"}}; };
    // The step gets the fake clock, so the pauses between chunks pass in virtual time and can be
    // measured from the recorded request times.
    runs::StepCtx ctx{*con, *secrets, std::nullopt, nullptr, true, [this](const std::string& l) { log.push_back(l); },
                      clock, headers, headers};
    return runs::_repair_orders(ctx, [this](SQLite::Database&, const std::string& from, const std::string& to,
                                             const core::LogFn&) {
      computed.emplace_back(from, to);
      // A fixed 10 rows per call makes the computed total ten times the number of recomputations.
      return 10LL;
    });
  }
  std::string hist() { return ingest::hist_state(*con).value_or(""); }

  sorimo_test::ScopedEnv tz_{"TZ", std::string("Asia/Tokyo")};
  sorimo_test::ScopedEnv auth_{"PELKARO_SP_AUTH", "direct"};
  sorimo_test::TempProfile profile_;
  platform::FakeClock clock{sys("2026-08-03T03:00:00Z")};
  platform::ScopedClock scoped_{&clock};
  fakes::FakeReports reports;
  // Needs the port of the running fake server, so it must stay below `reports`.
  core::ScopedHostOverride to_fake{"sellingpartnerapi-fe.amazon.com", reports.port()};
  std::optional<SQLite::Database> con;
  std::unique_ptr<linking::SecretStore> secrets;
  std::string oldest;
  std::mutex mu;
  std::vector<std::pair<std::string, platform::MonoTime>> created;  // (data start, when asked)
  int fail_at = 0;  // the report that fails (1-based), 0 for none
  std::vector<std::pair<std::string, std::string>> computed;
  std::vector<std::string> log;
};

TEST_F(OrderRepair, FiveChunksTakeTwoRunsThenTheFillAndDone) {
  // Three of the five chunks fit into one run: one order each gives 3, and three recomputations
  // give 30.
  EXPECT_EQ(repair(), (runs::StepResult{"ok", "3件・計算 30件（残り 2区間は続けて自動で取ります）"}));
  ASSERT_EQ(created.size(), 3u);
  for (size_t i = 1; i < created.size(); ++i) {
    // The start times share one text format, so comparing them as text follows time.
    EXPECT_LT(created[i].first, created[i - 1].first) << "newest first";
    EXPECT_GE(created[i].second - created[i - 1].second, std::chrono::seconds(12));
  }
  EXPECT_EQ(computed.size(), 3u);
  // Compared as instants, because the stored state and the request may write the same moment
  // differently.
  EXPECT_EQ(at(hist().c_str()), at(created.back().first.c_str())) << "the state is the last chunk's start";
  EXPECT_EQ(ingest::get_mark(*con, ingest::MARK_ORDER), "2026-08-01T00:00:00+00:00") << "the order record stays";

  computed.clear();
  // Two chunks are left, but the total is again 30: the days changed by the fill are recomputed as
  // a third call.
  EXPECT_EQ(repair(), (runs::StepResult{"ok", "2件・計算 30件（過去の注文の取り直しが済みました）"}));
  ASSERT_EQ(created.size(), 5u);
  EXPECT_EQ(computed.back(), std::make_pair(oldest, oldest)) << "the filled days are recomputed";
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "  レポートに出てこなかった注文 1件を定期おトク便ではないとしました（" + oldest + "〜" + oldest + "）"),
            1);
  // The old order appeared in none of the reports, so its unknown flag became 0.
  EXPECT_EQ(con->execAndGet("SELECT sns FROM order_line WHERE amazon_order_id = 'old-1'").getInt(), 0);
  EXPECT_EQ(hist(), "done");

  EXPECT_EQ(repair(), (runs::StepResult{"ok", "見送り（取り直す古い注文はありません）"}));
  EXPECT_EQ(created.size(), 5u) << "nothing asked once done";
}

TEST_F(OrderRepair, AFailingChunkPausesAndKeepsTheLastGoodState) {
  // The first chunk succeeds and moves the state; the second report ends as FATAL and must not
  // move it.
  fail_at = 2;
  EXPECT_EQ(repair(), (runs::StepResult{"warn", "1件 / 取れなかった区間 1（次に「全てを最新に更新」したあとに続きから）"}));
  EXPECT_TRUE(runs::repair_paused());
  const std::string kept = hist();
  EXPECT_NE(kept, "");
  // The failed chunk is not recomputed.
  EXPECT_EQ(computed.size(), 1u);
  EXPECT_FALSE(runs::_continue_old_repair()) << "paused until the next full run";

  // The next repair starts at the failed chunk again.
  fail_at = 0;
  created.clear();
  EXPECT_EQ(repair().status, "ok");
  // The state is the start of the last good chunk, and the next chunk ends there, so its start
  // lies 28 days earlier.
  EXPECT_EQ(at(created.front().first.c_str()), at(kept.c_str()) - std::chrono::days(28));
}

}  // namespace

namespace {

TEST_F(AutoStart, RepairRunsFollowSuccessfulRunsWhileSpComesByApi) {
  store_sp_keys();
  auto table = noting(ran, mu);
  for (auto& s : table.extra)
    if (s.key == "orders_old")
      s.op = [this](runs::StepCtx& ctx) {
        std::lock_guard l(mu);
        ran.push_back("orders_old");
        // Storing "done" ends the chain. With the repair still marked as begun, the end of this
        // run would start another one, and so on.
        ingest::set_hist(ctx.con, ingest::HIST_DONE);
        return runs::StepResult{"ok", "済み"};
      };
  auto repaired = [&] {
    for (int i = 0; i < 4000; ++i) {  // a bound only against a hang, never a timing
      {
        std::lock_guard l(mu);
        // The last entry is tested as well as the threads, because for a moment between the full
        // run and the repair no run may be active.
        if (!ran.empty() && ran.back() == "orders_old" && !runs::_threads_active()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  ASSERT_TRUE(runs::start(std::nullopt, std::nullopt, false, true, table));
  ASSERT_TRUE(repaired()) << "a full run that ended ok starts the repair";
  EXPECT_EQ(ran, (std::vector<std::string>{"orders", "compute", "orders_old"}));
  // The state now describes the repair, which replaced that of the full run.
  EXPECT_TRUE(runs::state().quiet);
  EXPECT_EQ(runs::state().steps.size(), 1u);

  // A started repair continues after a selection that ended ok, unless the plan takes SP from files.
  ingest::set_hist(*con, "2026-01-01T00:00:00+00:00");
  // An old "orders_old" entry at the end would let the wait below succeed before the new run has
  // done anything.
  ran.clear();
  // The pause flag cannot be left over from an earlier test here: the repair that followed the
  // full run cleared it.
  ASSERT_TRUE(runs::_continue_old_repair(&table));
  ASSERT_TRUE(repaired());
  // The step stored "done" again, so the state is set back to begun. The changed plan is then what
  // stops the continuation.
  ingest::set_hist(*con, "2026-01-01T00:00:00+00:00");
  store::save(*con, nlohmann::json{{"sp", "file"}});
  EXPECT_FALSE(runs::_continue_old_repair(&table));
  EXPECT_FALSE(runs::_start_old_repair(&table));
}

}  // namespace

namespace {

TEST_F(OrderRepair, TheStepRecomputesEachChunkWithTheDailyMetricDriver) {
  core::HeaderProvider headers = [] { return core::HttpHeaders{{"x-amz-access-token", "token"}}; };
  runs::StepCtx ctx{*con, *secrets, std::nullopt, nullptr, true, [this](const std::string& l) { log.push_back(l); },
                    clock, headers, headers};
  // Unlike the fixture's repair(), this runs the step with its real recomputation, so rows must
  // appear in the metric table.
  auto r = runs::step_orders_old(ctx);
  EXPECT_EQ(r.status, "ok");
  const long long rows = con->execAndGet("SELECT COUNT(*) FROM daily_metric").getInt64();
  EXPECT_GT(rows, 0);
  // Each chunk's upserts are counted, a day shared by two chunks twice.
  long long written = 0;
  // The result is the number of converted values, 1 when the text before the number matched. A
  // mismatch after the number would go unnoticed, which is why the ending is checked separately.
  ASSERT_EQ(std::sscanf(r.message.c_str(), "3件・計算 %lld件", &written), 1) << r.message;
  EXPECT_GE(written, rows);
  EXPECT_TRUE(r.message.ends_with("（残り 2区間は続けて自動で取ります）")) << r.message;
}

}  // namespace
