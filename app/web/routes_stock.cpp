/*
 * Turns stock-take requests into calls on the accounting layer and its results into JSON. A
 * handler reads its query or body and calls `c.check()` before using any value, then runs the
 * operation inside `_acct_call`, which hands it the database connection. Body members go on as raw
 * JSON or as text, so the rules for quantities, SKUs and reasons stay with the accounting
 * operations. No state is kept here between requests.
 */
#include "app/web/routes_stock.hpp"

#include <fmt/format.h>

#include "app/accounting/accounting.hpp"
#include "app/accounting/stocktake.hpp"
#include "app/store/plan.hpp"
#include "app/web/api.hpp"
#include "app/web/routes_acct.hpp"

namespace web {
namespace {

namespace ac = accounting;

// A member of the body as it stands; null when absent.
Json stock_member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? Json(nullptr) : *it;
}

// A text member; anything that is no text reads as empty (and is then refused by the operation).
std::string text(const Json& j, const char* key) {
  auto v = stock_member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int checked_year(Call& c);

Json days(Call& c) {
  const int year = checked_year(c);
  return _acct_call([&](SQLite::Database& con) { return ac::year_days(con, year); });
}

// 2000 and 2100 pass, 1999 and 2101 are refused. The range also keeps the narrowing to `int`
// lossless.
int checked_year(Call& c) {
  const long long year = c.query<long long>("year");
  c.check();
  if (year < 2000 || year > 2100) throw core::UserError(std::string(BAD_YEAR));
  return static_cast<int>(year);
}

Json stock_sheet(Call& c) {
  const std::string day = c.query<std::string>("day");
  c.check();
  return _acct_call([&](SQLite::Database& con) { return ac::view(con, day); });
}

Json ledger_stock(Call& c) {
  const int year = checked_year(c);
  return _acct_call([&](SQLite::Database& con) {
    const Json all = ac::ledger_stock(con, ac::fiscal_months(year, ac::close_month(con)));
    // Begun as an object because a default `Json` is null: a year whose entries are all null then
    // answers `{}`.
    Json stock = Json::object();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (!it->is_null()) stock[it.key()] = *it;
    return Json{{"year", year}, {"stock", std::move(stock)}};
  });
}

Json own(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  return _acct_call([&](SQLite::Database& con) {
    // `was` is the count the window showed: a save with `was` 0 over a stored 5 is a conflict. The
    // answer is built from the result, so a day sent with a time comes back as the bare day.
    auto r = ac::set_own(con, ac::valid_day_value(stock_member(j, "day")), text(j, "sku"), stock_member(j, "qty"), stock_member(j, "was"));
    return Json{{"day", r.day}, {"sku", r.sku}, {"qty", r.qty}};
  });
}

Json fix(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  return _acct_call([&](SQLite::Database& con) {
    auto r = ac::set_fix(con, ac::valid_day_value(stock_member(j, "day")), text(j, "sku"), stock_member(j, "fba_qty"),
                         text(j, "reason"));
    return Json{{"sku", r.sku}, {"fba_qty", r.fba_qty}, {"ledger_was", r.ledger_was}, {"from_day", r.from_day}};
  });
}

Json fix_clear(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  std::optional<std::string> day;
  // An absent day and an explicit null both mean no day; any other value must pass the day check.
  if (!stock_member(j, "day").is_null()) day = ac::valid_day_value(stock_member(j, "day"));
  return _acct_call([&](SQLite::Database& con) {
    return Json{{"removed", ac::clear_fix(con, text(j, "sku"), day ? std::optional<std::string_view>(*day)
                                                                 : std::nullopt)}};
  });
}

Json spot(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  // Only a JSON `true` removes; the text "true" or the number 1 falls through to adding.
  const bool remove = stock_member(j, "remove").is_boolean() && stock_member(j, "remove").get<bool>();
  const std::string day = ac::valid_day_value(stock_member(j, "day"));
  return _acct_call([&](SQLite::Database& con) {
    if (remove) return Json{{"removed", ac::remove_spot(con, day)}};
    auto r = ac::add_spot(con, day);
    return Json{{"day", r.day}, {"added", r.added}};
  });
}

// Marks a take day for a new ledger fetch; the page then starts a run of the step "stocktake".
Json refetch(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  // Comes before the plan and day checks, so a running ingest is reported even when the day is
  // bad.
  _no_ingest_now();
  return _acct_call([&](SQLite::Database& con) {
    if (!store::uses_api(store::load(con), "sp")) throw core::UserError("ファイルのプランではFBA在庫を取りません");
    const std::string day = ac::valid_day_value(stock_member(j, "day"));
    const std::string today = ac::jst_today();
    // Days compare as text, since year-month-day order is date order. With a lag of 2 and today
    // 2026-08-02, 07-31 passes and 08-01 is refused.
    if (day > ac::shift_day(today, -ac::LAG_DAYS))
      throw core::UserError(fmt::format("FBA在庫は棚卸日の{}日後から取れます", ac::LAG_DAYS));
    if (day < ac::shift_day(today, -ac::REACH_DAYS)) throw core::UserError("FBA在庫は18か月より前を取れません");
    // Can still refuse a day that is no take day.
    ingest::ledger::refetch(con, day);
    return Json{{"day", day}};
  });
}

}  // namespace

void register_stock_routes(Api& api) {
  api.get("/api/acct/stock/days", days);
  api.get("/api/acct/stock", stock_sheet);
  api.get("/api/acct/ledger_stock", ledger_stock);
  api.post("/api/acct/stock/own", own);
  api.post("/api/acct/stock/fix", fix);
  api.post("/api/acct/stock/fix/clear", fix_clear);
  api.post("/api/acct/stock/spot", spot);
  api.post("/api/acct/stock/refetch", refetch);
}

}  // namespace web
