#include "app/runs/auto_run.hpp"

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

}  // namespace runs
