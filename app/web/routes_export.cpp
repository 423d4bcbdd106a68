/*
 * Serves the accounting exports: the account map, monthly journals, settlement files and the
 * export log. Each handler takes the call and a package name; of_path reads that name from the URL
 * and of_freee fixes it to "freee", so one set of functions backs both route families. Handlers
 * check their input first and then work inside _acct_call with a connection. Those that write
 * export files or mark a settlement also call _no_ingest_now, while saving the map and forgetting
 * log entries do not.
 */
#include "app/web/routes_export.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "app/accounting/export_common.hpp"
#include "app/accounting/export_month.hpp"
#include "app/accounting/export_settle.hpp"
#include "app/core/config.hpp"
#include "app/web/routes_acct.hpp"

namespace web {

namespace {

namespace ac = accounting;

// True only for one or more ASCII digits, so an empty text, a sign or a space fails.
bool digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The package of the path, checked before any database is opened.
std::string software_of(Call& c) {
  std::string s = c.path_param("software");
  if (std::find(ac::SOFTWARES.begin(), ac::SOFTWARES.end(), s) == ac::SOFTWARES.end())
    throw core::UserError(std::string(BAD_SOFTWARE));
  return s;
}

// Treats a null value like a missing key. The pointer refers into j and is valid only as long as j
// is.
const Json* member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// A value of another type counts as missing, so callers give one refusal for both.
std::optional<std::string> text_of(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A fiscal year: an integer, or a text of one, from YEAR_MIN to YEAR_MAX.
int fiscal_year(const Json& j) {
  const Json* v = member(j, "year");
  long long y = 0;
  if (v && v->is_number_integer()) {
    y = v->get<long long>();
  } else if (v && v->is_string()) {
    const std::string s = v->get<std::string>();
    // Nine digits at most keep stoll from overflowing; the range check below still applies, so
    // "999999999" gets through here and is refused there.
    if (s.size() > 9 || !digits(s)) throw core::UserError(std::string(BAD_FISCAL_YEAR));
    y = std::stoll(s);
  } else {
    throw core::UserError(std::string(BAD_FISCAL_YEAR));
  }
  if (y < YEAR_MIN || y > YEAR_MAX) throw core::UserError(std::string(BAD_FISCAL_YEAR));
  return static_cast<int>(y);
}

// One bad entry refuses the whole list: ["701"] passes, [701] does not. An empty array is accepted
// here, and order and duplicates are kept.
std::vector<std::string> sid_list(const Json& j) {
  const Json* v = member(j, "sids");
  if (!v || !v->is_array()) throw core::UserError(std::string(BAD_SIDS));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string() || !digits(e.get<std::string>())) throw core::UserError(std::string(BAD_SIDS));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Only a missing or null unit falls back to "payout"; any other unknown value is refused.
std::string unit_of(const Json& j) {
  const Json* v = member(j, "unit");
  if (!v) return "payout";
  if (!v->is_string()) throw core::UserError(std::string(ac::BAD_UNIT));
  std::string u = v->get<std::string>();
  if (u != "month" && u != "payout") throw core::UserError(std::string(ac::BAD_UNIT));
  return u;
}

// The month as sent; a month of another form is refused by the journal with its own sentence.
std::string ym_of(const Json& j) { return text_of(j, "ym").value_or(""); }

std::filesystem::path export_dir() { return core::AppPaths().export_dir(); }

using Handler = std::function<Json(Call&, const std::string&)>;

Json map_get(Call& c, const std::string& sw) {
  c.check();
  return _acct_call([&](SQLite::Database& con) { return ac::map_view(con, sw); });
}

Json map_post(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const Json* rows = member(body.json(), "rows");
  if (!rows || !rows->is_object()) throw core::UserError(std::string(NO_MAP_ROWS));
  return _acct_call([&](SQLite::Database& con) {
    ac::save_map(con, sw, *rows);
    const auto at = ac::map_saved_at(con, sw);
    // saved is the number of rows sent, not of rows changed. The time is read after the save so
    // that it reflects it.
    return Json{{"saved", rows->size()}, {"saved_at", at ? Json(*at) : Json(nullptr)}};
  });
}

Json export_preview(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const std::string unit = unit_of(body.json()), ym = ym_of(body.json());
  return _acct_call([&](SQLite::Database& con) { return ac::month_build(con, sw, ym, unit); });
}

Json write(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const std::string unit = unit_of(body.json()), ym = ym_of(body.json());
  // The unit has been checked by now but the month has not, so during an ingest a malformed month
  // gets the ingest refusal.
  _no_ingest_now();
  return _acct_call([&](SQLite::Database& con) { return ac::month_write(con, sw, ym, unit, export_dir()); });
}

Json settle_list(Call& c, const std::string& sw) {
  const long long y = c.query<long long>("year");
  c.check();
  // The range is checked on the long long, before the cast to int could cut it.
  if (y < YEAR_MIN || y > YEAR_MAX) throw core::UserError(std::string(BAD_FISCAL_YEAR));
  return _acct_call([&](SQLite::Database& con) { return ac::settle::settlement_states(con, sw, static_cast<int>(y)); });
}

Json settle_preview(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const int year = fiscal_year(body.json());
  const auto sids = sid_list(body.json());
  return _acct_call([&](SQLite::Database& con) { return ac::settle::build(con, sw, year, sids); });
}

Json settle_write(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const int year = fiscal_year(body.json());
  const auto sids = sid_list(body.json());
  const auto dg = text_of(body.json(), "digest");
  // The preview works without a digest; the write refuses a missing or empty one before it looks
  // at the ingest or the database.
  if (!dg || dg->empty()) throw core::UserError(std::string(NO_DIGEST));
  _no_ingest_now();
  return _acct_call([&](SQLite::Database& con) {
    Json w = ac::settle::write(con, sw, year, sids, *dg, export_dir());
    const ac::Spec& s = ac::spec(sw);
    const long long n = w["deals"].get<long long>();
    w["software"] = s.software;
    w["trial"] = s.trial;
    // The number of deals fills both places: for freee, 3 deals give "締め期間 3件・取引 3件", and for
    // other packages the second word is 仕訳.
    w["message"] = fmt::format("{} に書き出しました（締め期間 {}件・{} {}件）{}", w["name"].get<std::string>(), n,
                               sw == "freee" ? "取引" : "仕訳", n,
                               w["renamed"].get<bool>() ? "\u3000※同じ名前のファイルが開いていたので別名にしました" : "");
    return w;
  });
}

Json settle_done(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const int year = fiscal_year(body.json());
  const auto sid = text_of(body.json(), "sid");
  if (!sid || !digits(*sid)) throw core::UserError(std::string(BAD_PRESSED_SID));
  // The full sids list is required too, although only the single sid is marked.
  const auto seen = sid_list(body.json());
  _no_ingest_now();
  return _acct_call([&](SQLite::Database& con) { return ac::settle::mark_manual(con, sw, year, *sid, seen); });
}

Json log(Call& c, const std::string& sw) {
  const std::optional<std::string> ym = c.query_opt<std::string>("ym");
  c.check();
  return _acct_call([&](SQLite::Database& con) {
    // The view points into ym, which outlives the call. Without the parameter no month is passed
    // on.
    return Json{{"rows", ac::export_log(con, sw, ym ? std::optional<std::string_view>(*ym) : std::nullopt)}};
  });
}

Json forget(Call& c, const std::string& sw) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  std::vector<std::string> refs;
  // A refs array takes precedence even when it is empty: {"refs": [], "ref": "x"} ends in NO_REFS.
  // Entries that are empty or not text are skipped, not refused.
  if (const Json* many = member(j, "refs"); many && many->is_array()) {
    for (const auto& r : *many)
      if (r.is_string() && !r.get<std::string>().empty()) refs.push_back(r.get<std::string>());
  } else if (auto one = text_of(j, "ref"); one && !one->empty()) {
    refs.push_back(*one);
  }
  if (refs.empty()) throw core::UserError(std::string(NO_REFS));
  return _acct_call([&](SQLite::Database& con) {
    int removed = 0;
    for (const auto& r : refs) removed += ac::forget(con, sw, r);
    return Json{{"removed", removed}};
  });
}

// The handler with the package of the path.
Api::Handler of_path(Handler h) {
  // software_of runs before the handler is entered, so an unknown package is refused before the
  // body is read.
  return [h = std::move(h)](Call& c) { return h(c, software_of(c)); };
}

Api::Handler of_freee(Handler h) {
  return [h = std::move(h)](Call& c) { return h(c, "freee"); };
}

}  // namespace

void register_export_routes(Api& api) {
  const std::string base = "/api/export/{software}/";
  api.get(base + "map", of_path(map_get));
  api.post(base + "map", of_path(map_post));
  api.post(base + "preview", of_path(export_preview));
  api.post(base + "write", of_path(write));
  api.get(base + "settle", of_path(settle_list));
  api.post(base + "settle/preview", of_path(settle_preview));
  api.post(base + "settle/write", of_path(settle_write));
  api.post(base + "settle/done", of_path(settle_done));
  api.get(base + "log", of_path(log));
  api.post(base + "forget", of_path(forget));
  // Same handlers under fixed paths, with write reached as "export". The settlement routes exist
  // only under the base path.
  api.get("/api/freee/map", of_freee(map_get));
  api.post("/api/freee/map", of_freee(map_post));
  api.post("/api/freee/preview", of_freee(export_preview));
  api.post("/api/freee/export", of_freee(write));
  api.get("/api/freee/log", of_freee(log));
  api.post("/api/freee/forget", of_freee(forget));
}

}  // namespace web
