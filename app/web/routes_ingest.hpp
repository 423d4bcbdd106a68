// The routes through which the page starts and watches ingest runs, lists the job history and
// manages the watched folder: POST /api/ingest, GET /api/ingest/status, GET /api/jobs,
// GET /api/files/state, POST /api/files/scan and POST /api/files/dir.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runs/runner.hpp"
#include "app/web/api.hpp"
#include "app/store/plan.hpp"

namespace web {

class Api;

// Selections made only of these keys need no Amazon credentials.
inline constexpr std::array<std::string_view, 3> FILE_ONLY_KEYS{"files", "compute", "compute_quick"};
inline constexpr int DAYS_MIN = 1;
inline constexpr int DAYS_MAX = 730;
inline constexpr int JOBS_SHOWN = 25;

inline constexpr std::string_view DAYS_REFUSED = "さかのぼる日数は1〜730日で指定してください";
inline constexpr std::string_view UNKNOWN_STEP = "知らない段です: ";
inline constexpr std::string_view START_REFUSED = "すでに取り込みが動いています（別のプロセスで動いている場合も含みます）";
inline constexpr std::string_view DIR_NOT_TEXT = "フォルダを文字で送ってください";
inline constexpr std::string_view DIR_NOT_LOCAL = "このパソコンのドライブ（C: など）の上のフォルダを指定してください";

// The start of POST /api/ingest: the checks of the range, the steps and the credentials, then the
// run in the background; {started: true}, or the refusal (400, 409) as the route answers it.
web::Json _start_ingest(std::optional<long long> days, const std::optional<std::string>& only, bool is_auto);
// An ingest runs in this process, or another process holds the ingest lock.
bool _ingest_busy();
// The steps a full run would execute under `plan`, the file step first when a group comes from
// files; all of the main table without a plan.
std::vector<runs::Step> _runner_steps(const std::optional<store::Plan>& plan);

// Runs started by these routes walk `table` instead of the real one (nullptr: the real one again).
void set_ingest_table_for_tests(const runs::StepTable* table);

void register_ingest_routes(Api& api);

}  // namespace web
