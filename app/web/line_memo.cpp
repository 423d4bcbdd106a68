#include "app/web/line_memo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>
#include <string>

#include "app/web/routes_summary.hpp"

namespace web {

std::shared_ptr<const profit::LineFacts> line_facts_now(SQLite::Database& con) {
  static std::mutex lock;
  static std::string kept_key;
  static std::shared_ptr<const profit::LineFacts> kept;
  const std::string key = tables_key(con, {"order_line"});
  std::lock_guard<std::mutex> hold(lock);
  if (kept && kept_key == key) return kept;
  kept = std::make_shared<const profit::LineFacts>(profit::line_facts(con));
  kept_key = key;
  return kept;
}

}  // namespace web
