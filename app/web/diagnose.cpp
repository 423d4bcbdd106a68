#include "app/web/diagnose.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/shown.hpp"
#include "app/store/db.hpp"
#include "app/store/row_count.hpp"
#include "app/web/api.hpp"

namespace web {

namespace fs = std::filesystem;

namespace {

// The metric count and the latest order day of step 5 in one query; the metric count, from the
// day totals the driver keeps (not by reading millions of rows), only when that table exists.
// The order lines are counted from the count kept beside them.
constexpr const char* COUNTS_SQL =
    "SELECT (SELECT COALESCE(SUM(n), 0) FROM metric_day_total), (SELECT MAX(biz_date) FROM order_line)";
constexpr const char* COUNTS_SQL_NO_METRICS = "SELECT 0, (SELECT MAX(biz_date) FROM order_line)";

bool has_table(SQLite::Database& con, const char* name) {
  SQLite::Statement q(con, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  return q.executeStep();
}


std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, long long>> profiles_with_orders(const fs::path& root, const fs::path& except) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(root / "profiles", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || !fs::is_regular_file(it->path() / "app.sqlite", e2)) continue;
    if (!except.empty() && fs::equivalent(it->path() / "app.sqlite", except, e2)) continue;
    dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const fs::path& a, const fs::path& b) { return core::path_text(a.filename()) < core::path_text(b.filename()); });
  std::vector<std::pair<std::string, long long>> out;
  for (const fs::path& d : dirs) {
    try {
      // Read-only, never immutable: an immutable open would skip the write-ahead log of a profile
      // that is open elsewhere and miss its latest orders.
      SQLite::Database con(core::read_only_uri(d / "app.sqlite"), SQLite::OPEN_READONLY | SQLite::OPEN_URI,
                           OTHER_BUSY_MS);
      long long n = store::order_line_count(con);
      if (n > 0) out.emplace_back(core::path_text(d.filename()), n);
    } catch (const std::exception&) {
      // unreadable: left out
    }
  }
  return out;
}

std::string diagnose() {
  const core::AppPaths& p = core::paths();
  std::vector<std::string> lines;
  auto env = core::env("SORIMO_PROFILE");
  lines.push_back("  プロファイル : " + p.profile() + "   (SORIMO_PROFILE=" + (env ? "'" + *env + "'" : "未設定") + ")");
  lines.push_back("  データベース : " + core::shown_path(p.db()));
  std::error_code ec;
  if (!fs::exists(p.db(), ec)) {
    lines.push_back("  ★DBファイルがありません（新規に作られます）");
    return join_lines(lines);
  }
  auto size = fs::file_size(p.db(), ec);
  lines.push_back("  ファイル     : " + with_commas(ec ? 0 : static_cast<long long>(size)) + " バイト");

  auto con = db();  // a failure to open or migrate reaches the caller
  try {
    SQLite::Statement q(con, has_table(con, "metric_day_total") ? COUNTS_SQL : COUNTS_SQL_NO_METRICS);
    q.executeStep();
    long long orders = store::order_line_count(con);
    long long metrics = q.getColumn(0).getInt64();
    std::string latest = q.getColumn(1).isNull() ? "-" : q.getColumn(1).getString();
    lines.push_back("  注文明細     : " + with_commas(orders) + "件");
    lines.push_back("  計算済み指標 : " + with_commas(metrics) + "件");
    lines.push_back("  最新の注文日 : " + latest);
    if (orders == 0) {
      lines.push_back("  ★このDBは空です。中身のある保存先は次のとおり:");
      auto others = profiles_with_orders(p.root());
      for (const auto& [name, n] : others) {
        lines.push_back("      run_app --profile " + name + "    （注文 " + with_commas(n) + "件）");
      }
      if (others.empty()) lines.push_back("      （どのプロファイルにもデータがありません）");
    }
  } catch (const std::exception& e) {
    lines.push_back(std::string("  ★DBを読めません: ") + e.what());
  }
  return join_lines(lines);
}

}  // namespace web
