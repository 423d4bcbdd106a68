/*
 * Turns a POST from the page into a text file on disk: it takes the page's last error from the
 * body, has the report built around it and answers with what the file writer returns. A
 * user-facing error is passed on for the shell to answer, while any other exception becomes a 500
 * that names its kind.
 */
#include "app/web/routes_support.hpp"

#include <chrono>

#include <fmt/chrono.h>

#include "app/accounting/export_common.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/notices/support_report.hpp"
#include "app/web/api.hpp"
#include "app/web/server.hpp"

namespace web {
namespace {

namespace sr = notices::support_report;

constexpr std::size_t LAST_ERROR_MAX = 2000;

Json report(Call& c) {
  Fields body = c.body_or_empty();
  c.check();
  std::string last;
  // An absent or null member leaves the text empty; a value that is not a string goes in as its
  // JSON text, so a number 5 becomes "5".
  if (auto it = body.json().find("last_error"); it != body.json().end() && !it->is_null()) {
    last = core::first_chars(it->is_string() ? it->get<std::string>() : it->dump(), LAST_ERROR_MAX);
  }
  try {
    // Named in Japan time, as the report and the page write every time, whatever the computer's zone.
    const std::string stamp = fmt::format(
        "{:%Y%m%d_%H%M%S}", std::chrono::floor<std::chrono::seconds>(core::now_utc() + core::JST));
    sr::BuildOptions opt;
    opt.last_error = last;
    opt.extra = {{"起動の鍵", TOKEN()}};
    const std::string text = sr::build(opt);
    return Json(accounting::write_bytes("\xEF\xBB\xBF" + text, std::string("ぺるかろ_調査用_") + stamp,
                                        core::paths().export_dir(), ".txt"));
  } catch (const core::UserError&) {
    throw;  // a full disk: its sentence, answered as a refusal
  } catch (const std::exception& e) {
    c.status = 500;
    return Json{{"detail", std::string("書き出せませんでした: ") + platform::kind_of(e) + ": " + e.what()}};
  }
}

}  // namespace

void register_support_routes(Api& api) { api.post("/api/support/report", report); }

}  // namespace web
