#include "app/web/routes_support.hpp"

#include <ctime>

#include "app/accounting/export_common.hpp"
#include "app/core/text.hpp"
#include "app/notices/support_report.hpp"
#include "app/platform/clock.hpp"
#include "app/web/api.hpp"
#include "app/web/server.hpp"

namespace web {
namespace {

namespace sr = notices::support_report;

constexpr std::size_t LAST_ERROR_MAX = 2000;

// The computer's local date and time as YYYYmmdd_HHMMSS.
std::string local_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

Json report(Call& c) {
  Fields body = c.body_or_empty();
  c.check();
  std::string last;
  if (auto it = body.json().find("last_error"); it != body.json().end() && !it->is_null()) {
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    std::size_t n = 0;
    for (const auto& cp : core::code_points(text)) {
      if (n++ == LAST_ERROR_MAX) break;
      last += cp.bytes;
    }
  }
  try {
    sr::BuildOptions opt;
    opt.last_error = last;
    opt.extra = {{"起動の鍵", TOKEN()}};
    const std::string text = sr::build(opt);
    return Json(accounting::write_bytes("\xEF\xBB\xBF" + text, "ぺるかろ_調査用_" + local_stamp(),
                                        core::paths().export_dir(), ".txt"));
  } catch (const std::exception& e) {
    c.status = 500;
    return Json{{"detail", std::string("書き出せませんでした: ") + platform::kind_of(e) + ": " + e.what()}};
  }
}

}  // namespace

void register_support_routes(Api& api) { api.post("/api/support/report", report); }

}  // namespace web
