#include "app/runs/auto_run.hpp"

#include <iostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/errors.hpp"
#include "app/core/timez.hpp"
#include "app/link/secrets.hpp"
#include "app/runs/runner.hpp"
#include "app/runs/schedule.hpp"
#include "app/store/db.hpp"
#include "app/shell/runlock.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"

namespace runs {

namespace {

// The holder's published process id, "?" when it published none.
std::string holder_pid(const nlohmann::ordered_json& h) {
  if (h.contains("pid") && h["pid"].is_number_integer()) return std::to_string(h["pid"].get<long long>());
  return "?";
}

// The reason a full run cannot start for the credentials, or absent when they are in place.
std::optional<std::string> credential_block(SQLite::Database& con) {
  const auto groups = _blocking_groups(store::load(con));
  if (groups.empty()) return std::nullopt;
  std::vector<std::string> missing;
  try {
    missing = linking::missing_keys(nullptr, groups);
  } catch (const core::SecretsUnreadable&) {
    return std::string(UNREADABLE_REASON);
  } catch (const core::SecretsBusy& e) {
    return e.text();
  } catch (const core::OsError&) {
    return linking::secrets_busy().text();
  } catch (const std::system_error&) {  // a file held open or unreadable for the moment
    return linking::secrets_busy().text();
  }
  if (missing.size() == 1 && missing[0] == linking::UNREADABLE_MARK) return std::string(UNREADABLE_REASON);
  if (!missing.empty()) return fmt::format("Amazonの認証情報が未登録（あと{}項目）", missing.size());
  return std::nullopt;
}

// A stored flag of "1" or "0"; anything else counts as absent.
std::optional<std::string> flag_setting(SQLite::Database& con, std::string_view key) {
  auto v = store::setting(con, key);
  if (v && (*v == "1" || *v == "0")) return v;
  return std::nullopt;
}

}  // namespace

bool auto_on_start(SQLite::Database& con) { return store::setting(con, AUTO_ON_START_KEY, "1") == "1"; }

std::optional<std::string> last_success_date(SQLite::Database& con) {
  SQLite::Statement q(con,
                      "SELECT started_at FROM job_run WHERE job_kind = ? AND status IN ('ok', 'warn') "
                      "ORDER BY job_id DESC");
  q.bind(1, std::string(JOB_FULL));
  while (q.executeStep()) {
    if (auto t = _utc(q.getColumn(0).getString())) return core::to_biz_date(*t);
  }
  return std::nullopt;
}

std::pair<bool, std::string> needs_full_today(SQLite::Database& con) {
  if (auto why = credential_block(con)) return {false, *why};
  if (auto h = shell::other_holder()) return {false, "別のプロセス（pid " + holder_pid(*h) + "）が取り込み中"};
  if (state().running) return {false, "取り込み中"};
  auto [done, reason] = full_done_today(con, core::now_utc());
  if (done) return {false, reason};
  return {true, "前回の成功 " + last_success_date(con).value_or("なし") + "（" + reason + "）→ 取り込みます"};
}

std::pair<bool, std::string> auto_reason(SQLite::Database& con) {
  if (!auto_on_start(con)) return {false, "起動時の自動取得はオフ"};
  if (state().running) return {false, "すでに実行中"};
  return needs_full_today(con);
}

bool _startup_files_due(SQLite::Database& con) {
  return auto_on_start(con) && !state().running && store::any_file(store::load(con));
}

void _sync_schedule(SQLite::Database& con, const core::LogFn& log) {
  if (store::setting(con, SCHEDULE_VER_KEY) == schedule::SCHEDULE_VER) return;
  std::string wish = flag_setting(con, AUTO_BG_KEY).value_or("");
  if (wish.empty()) wish = store::setting(con, DAILY_AT_KEY, "").empty() ? "0" : "1";
  if (schedule::release_build()) {
    if (wish == "1") log("  この版では、アプリを開いていないときの自動取り込みは使えません（設定をオフにしました）");
    wish = "0";
  } else if (wish == "1") {
    auto [ok, message] = schedule::apply(true, core::paths().profile());
    if (!ok) {
      log("  自動取得の登録を更新できませんでした: " + message);
      return;
    }
    log("  自動取得の登録を更新しました: " + message);
  }
  store::atomic(con, [&] {
    store::set_setting(con, AUTO_BG_KEY, wish);
    store::set_setting(con, SCHEDULE_VER_KEY, std::string(schedule::SCHEDULE_VER));
  });
}

bool maybe_auto_start(const core::LogFn& log_in, const StepTable* table) {
  const core::LogFn log = log_in ? log_in : core::LogFn([](const std::string& line) { std::cout << line << std::endl; });
  bool due = false, files_only = false;
  std::string reason;
  {
    auto con = store::open_db(std::nullopt, [](const std::string&) {});
    try {
      _sync_schedule(con, log);
    } catch (const std::exception& e) {
      log(std::string("  自動取得の登録を更新できませんでした: ") + e.what());
    }
    std::tie(due, reason) = auto_reason(con);
    files_only = !due && _startup_files_due(con);
  }
  log("  自動取得: " + reason);
  std::optional<StepTable> steps;
  if (table) steps = *table;
  if (due) return start(std::nullopt, std::nullopt, false, true, steps);
  if (!files_only) return false;
  log("  Downloads に置いたレポートを見に行きます");
  return start(std::nullopt, std::vector<std::string>{"files", "compute"}, true, true, steps);
}

}  // namespace runs
