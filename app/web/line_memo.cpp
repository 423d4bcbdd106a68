#include "app/web/line_memo.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <mutex>
#include <string>

#include "app/web/routes_summary.hpp"

namespace web {

namespace {

// The value made under the latest key; made under the lock, so that racing requests make it once.
template <class T>
class Kept {
 public:
  template <class Make>
  std::shared_ptr<const T> get(const std::string& key, Make&& make) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!value_ || key_ != key) {
      value_ = std::make_shared<const T>(make());
      key_ = key;
    }
    return value_;
  }

 private:
  std::mutex lock_;
  std::string key_;
  std::shared_ptr<const T> value_;
};

}  // namespace

std::shared_ptr<const profit::LineFacts> line_facts_now(SQLite::Database& con) {
  static Kept<profit::LineFacts> kept;
  return kept.get(tables_key(con, {"order_line"}), [&] { return profit::line_facts(con); });
}

std::shared_ptr<const std::vector<profit::costs::SoldDay>> sold_days_now(SQLite::Database& con) {
  static Kept<std::vector<profit::costs::SoldDay>> kept;
  return kept.get(tables_key(con, {"order_line", "sku"}) + "|" + profit::costs::sold_since(),
                  [&] { return profit::costs::sold_days(con); });
}

}  // namespace web
