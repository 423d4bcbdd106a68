/*
 * Reads and saves the settings screen's values in the settings table. A save first reads its whole
 * query and checks it, then walks the keys in code order, where a helper or an inline test either
 * throws a refusal or writes the value. Stock settings re-judge the low-stock notices once
 * written, and the background switch comes last because it also changes the system's schedule.
 * Both routes end in settings_answer, which reads the database again, so the page gets what is
 * stored and not an echo of its request.
 */
#include "app/web/routes_settings.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/accounting/export_common.hpp"
#include "app/accounting/journal.hpp"
#include "app/accounting/settlement.hpp"
#include "app/core/config.hpp"
#include "app/core/text.hpp"
#include "app/profit/engine.hpp"
#include "app/profit/inventory.hpp"
#include "app/profit/period.hpp"
#include "app/runs/auto_run.hpp"
#include "app/runs/schedule.hpp"
#include "app/store/calendar.hpp"
#include "app/store/plan.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/routes_export.hpp"
#include "app/web/routes_notices.hpp"

namespace web {

namespace inv = profit::inventory;

namespace {

// Linear search with ==, so the value may differ in type from the elements. An int element is
// widened to meet a long long value: 4294967301 does not match 5, as it would if it were narrowed
// first.
template <class C, class V>
bool among(const C& set, const V& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A stored choice text; the first choice for anything else.
template <class C>
std::string choice(SQLite::Database& con, std::string_view key, const C& choices) {
  // The front of the list doubles as the default, so reordering a list passed here changes what a
  // profile without the key reads. A stored "excel" for the accounting software reads as "freee".
  const std::string v = store::setting(con, key, "");
  return among(choices, v) ? v : std::string(choices.front());
}

// The cast comes after the match, so it can only narrow one of the listed numbers. A stored 20
// reads as 15, while a stored 0 is a choice of its own and is kept.
int quick_min(SQLite::Database& con) {
  const auto v = store::setting_int(con, QUICK_MIN_KEY, QUICK_MIN_DEFAULT);
  return among(QUICK_MIN_CHOICES, v) ? static_cast<int>(v) : QUICK_MIN_DEFAULT;
}

// Falls back to a named default instead of the front of the list, which is where it differs from
// choice(). A stored "d90" reads as "yesterday".
std::string sum_range(SQLite::Database& con) {
  const std::string v = store::setting(con, SUM_RANGE_KEY, "");
  return among(profit::period::SUM_RANGES, v) ? v : std::string(profit::period::SUM_RANGE_DEFAULT);
}

// "a／b／c" of a list of labels or numbers with a unit.
template <class C>
std::string listed(const C& items) {
  return fmt::format("{}", fmt::join(items, "／"));
}

// Built from the array that the check uses, so the refusal text follows a change of the choices.
std::string window_list() {
  std::vector<std::string> out;
  for (int d : inv::WINDOW_CHOICES) out.push_back(fmt::format("{}日", d));
  return listed(out);
}

// Zero means no refresh, so it is worded as しない and not as 0分.
std::string quick_list() {
  std::vector<std::string> out;
  for (int m : QUICK_MIN_CHOICES) out.push_back(m == 0 ? std::string("しない") : fmt::format("{}分", m));
  return listed(out);
}

// Throws, so code after a call runs only for an accepted value. The text reaches the page as the
// detail of a 400 answer.
[[noreturn]] void refuse(std::string text) { throw core::UserError(std::move(text)); }

// Tests whether the parameter was given, not its value: an explicit false is written, an absent
// one leaves the stored flag alone.
void put_flag(SQLite::Database& con, std::string_view key, const std::optional<bool>& v) {
  if (v) store::set_setting(con, key, *v);
}

// A text that must be one of `choices`; refused with `text` otherwise.
template <class C>
void put_choice(SQLite::Database& con, std::string_view key, const std::optional<std::string>& v, const C& choices,
                std::string_view text) {
  if (!v) return;
  if (!among(choices, *v)) refuse(std::string(text));
  store::set_setting(con, key, *v);
}

// Both bounds are accepted values. The cast hands set_setting the fixed-width type, which on some
// platforms is not the same type as long long.
void put_whole(SQLite::Database& con, std::string_view key, const std::optional<long long>& v, long long lo,
               long long hi, std::string_view text) {
  if (!v) return;
  if (*v < lo || *v > hi) refuse(std::string(text));
  store::set_setting(con, key, static_cast<std::int64_t>(*v));
}

Json settings_get(Call& c) {
  c.check();
  auto con = db();
  return settings_answer(con);
}

// Every parameter is optional and an absent one leaves its key as it is, so a request without
// parameters just answers the current settings. To add a setting, read it above the check and
// write it below.
Json settings_post(Call& c) {
  const auto on_start = c.query_opt<bool>("auto_on_start");
  const auto auto_bg = c.query_opt<bool>("auto_bg");
  const auto group_ask = c.query_opt<bool>("group_ask_on_start");
  const auto list_open = c.query_opt<bool>("prod_list_open");
  const auto notice_on = c.query_opt<bool>("notice_on");
  const auto show_units = c.query_opt<bool>("show_units");
  const auto quick = c.query_opt<long long>("quick_auto_min");
  const auto close_month = c.query_opt<long long>("acct_close_month");
  const auto close_day = c.query_opt<long long>("acct_close_day");
  const auto window = c.query_opt<long long>("inv_window_days");
  const auto alert = c.query_opt<long long>("inv_alert_days");
  const auto journal_mode = c.query_opt<std::string>("acct_journal_mode");
  const auto period_unit = c.query_opt<std::string>("acct_period_unit");
  const auto settle_cols = c.query_opt<std::string>("acct_settle_cols");
  const auto range = c.query_opt<std::string>("sum_range");
  const auto scope = c.query_opt<std::string>("inv_scope");
  const auto show = c.query_opt<std::string>("inv_show");
  const auto partner = c.query_opt<std::string>("freee_partner");
  const auto issue_rule = c.query_opt<std::string>("freee_issue_rule");
  const auto software = c.query_opt<std::string>("acct_software");
  // Must follow the last read and precede the first write. With
  // acct_close_month=3&quick_auto_min=five the answer is 422 and the month is not saved either.
  c.check();

  // Each key is written as soon as it passes, so a refusal further down keeps the earlier ones.
  auto con = db();
  put_flag(con, runs::AUTO_ON_START_KEY, on_start);
  put_flag(con, GROUP_ASK_KEY, group_ask);
  put_flag(con, SHOW_UNITS_KEY, show_units);
  put_choice(con, accounting::JOURNAL_MODE_KEY, journal_mode, accounting::JOURNAL_MODES,
             "入れ方は month（月に1回）か payout（入金ごと）です");
  put_choice(con, accounting::PERIOD_UNIT_KEY, period_unit, accounting::PERIOD_UNITS,
             "会計の単位は month（月）か settlement（締め期間）です");
  put_whole(con, CLOSE_MONTH_KEY, close_month, 1, 12, "決算月は 1〜12 で指定してください");
  // Zero is accepted because it stands for the last day of the month (末日); 29 is already refused.
  put_whole(con, CLOSE_DAY_KEY, close_day, 0, store::CLOSE_DAY_MAX, "決算日は 末日 か 1〜28日 で指定してください");
  put_choice(con, accounting::SETTLE_COLS_KEY, settle_cols, accounting::SETTLE_COLS,
             "列は settlement（締め期間ごと）か month（月ごと）です");
  put_choice(con, SUM_RANGE_KEY, range, profit::period::SUM_RANGES,
             "アプリを開いたときの期間は " + listed(profit::period::SUM_RANGE_LABELS) + " から選んでください");
  put_flag(con, PROD_LIST_OPEN_KEY, list_open);
  put_flag(con, NOTICE_ON_KEY, notice_on);
  put_choice(con, inv::SCOPE_KEY, scope, inv::SCOPES, "在庫の範囲は " + listed(inv::SCOPE_LABELS) + " から選んでください");
  // The choices have gaps, so membership is tested before the range: 45 lies between 7 and 90 and
  // put_whole alone would let it through. Once it is a member its own range test cannot fail,
  // hence the empty text there.
  if (window && !among(inv::WINDOW_CHOICES, *window)) refuse("残り日数の期間は " + window_list() + " から選んでください");
  put_whole(con, inv::WINDOW_KEY, window, inv::WINDOW_CHOICES.front(), inv::WINDOW_CHOICES.back(), "");
  put_whole(con, inv::ALERT_KEY, alert, inv::ALERT_MIN, inv::ALERT_MAX,
            fmt::format("色とお知らせで知らせる残り日数は {}〜{}日で指定してください", inv::ALERT_MIN, inv::ALERT_MAX));
  if (show) {
    if (!among(inv::SHOWS, *show)) refuse("表示する在庫は " + listed(inv::SHOW_LABELS) + " から選んでください");
    // Stock other than the default view needs the API plan for sp. The default is accepted under
    // either plan, and the plan is not even loaded for it.
    if (*show != inv::SHOW_DEFAULT && !store::uses_api(store::load(con), "sp"))
      refuse("ファイルのプランでは自社在庫を取りません（FBA在庫だけを出します）");
    store::set_setting(con, inv::SHOW_KEY, *show);
  }
  // Runs once, after the four stock keys, so the alerts are judged on the new values. It stands
  // before the partner check because a refusal there would otherwise leave the alerts on the old
  // ones.
  if (scope || window || alert || show) _refresh_stock_notices(con);
  if (partner) {
    // Trimmed first, so a name of spaces counts as empty and the length limit applies to the text
    // that is stored.
    const std::string name(core::trim_space(*partner));
    if (name.empty()) refuse("取引先を入れてください（freeeに書く名前です）");
    // Counts code points, not bytes: 255 kanji take 765 bytes in UTF-8 and still pass.
    if (core::code_points(name).size() > PARTNER_MAX) refuse(fmt::format("取引先は{}文字までです", PARTNER_MAX));
    if (auto bad = accounting::bad_control(name))
      refuse(fmt::format("取引先に使えない文字があります: {}（freeeのファイルに書けません）", accounting::shown(*bad)));
    store::set_setting(con, PARTNER_KEY, name);
  }
  put_choice(con, ISSUE_RULE_KEY, issue_rule, accounting::ISSUE_RULES,
             "発生日は month_end（月末）か last_payout（最後の入金日）です");
  put_choice(con, SOFTWARE_KEY, software, accounting::SOFTWARES, BAD_SOFTWARE);
  // Same pair of tests as for the stock window: 10 lies within 0 to 30 but is not a choice.
  if (quick && !among(QUICK_MIN_CHOICES, *quick)) refuse("売上の自動更新の間隔は " + quick_list() + " から選んでください");
  put_whole(con, QUICK_MIN_KEY, quick, QUICK_MIN_CHOICES.front(), QUICK_MIN_CHOICES.back(), "");
  if (auto_bg) {
    // The system's schedule first: the switch changes only when the tasks followed it.
    auto [ok, message] = runs::schedule::apply(*auto_bg, core::paths().profile());
    // The throw skips both writes below, so the stored switch and version keep their old values;
    // keys saved earlier in this request stay saved.
    if (!ok) refuse(message);
    store::set_setting(con, runs::AUTO_BG_KEY, *auto_bg);
    // Written when switching off as well as on, so the version records the last change that the
    // system accepted.
    store::set_setting(con, runs::SCHEDULE_VER_KEY, runs::schedule::SCHEDULE_VER);
  }
  return settings_answer(con);
}

}  // namespace

Json settings_answer(SQLite::Database& con) {
  const auto stock = inv::read_settings(con);
  const auto cfg = accounting::cfg_of(con);
  const auto last = runs::last_success_date(con);
  // Flags differ in how they read odd text: prod_list_open is true for anything but "0", so "no"
  // reads as open, while auto_on_start reads "yes" as false. last_success is null until there is a
  // successful run. Some entries, such as ad_tax_pct and plan, are for display and have no
  // parameter in the save.
  return Json{
      {"auto_on_start", store::setting_flag(con, runs::AUTO_ON_START_KEY, true)},
      {"group_ask_on_start", store::setting_flag(con, GROUP_ASK_KEY, true)},
      {"auto_bg", store::setting_flag(con, runs::AUTO_BG_KEY, false)},
      {"show_units", store::setting_flag(con, SHOW_UNITS_KEY, true)},
      {"prod_list_open", store::setting(con, PROD_LIST_OPEN_KEY, "1") != "0"},
      {"quick_auto_min", quick_min(con)},
      {"acct_close_month", store::close_month(con)},
      {"acct_close_day", store::close_day(con)},
      {"inv_window_days", stock.window},
      {"inv_alert_days", stock.threshold},
      {"acct_journal_mode", accounting::journal_mode(con)},
      {"acct_period_unit", accounting::period_unit(con)},
      {"acct_settle_cols", accounting::settle_cols(con)},
      {"sum_range", sum_range(con)},
      {"inv_scope", std::string(stock.scope)},
      {"inv_show", std::string(inv::read_show(con))},
      {"acct_software", choice(con, SOFTWARE_KEY, accounting::SOFTWARES)},
      {"freee_issue_rule", cfg.issue_rule},
      {"freee_partner", cfg.partner},
      {"ad_tax_pct", profit::engine::AD_TAX_PCT},
      {"freee_map_saved", accounting::map_saved_at(con, "freee").has_value()},
      {"notice_on", _notice_on(con)},
      {"notice_available", _notice_available()},
      {"last_success", last ? Json(*last) : Json(nullptr)},
      {"plan", store::load(con).to_json()},
      {"auto_reason", runs::auto_reason(con).second},
  };
}

// The handlers have internal linkage, so this registration is how requests reach them.
void register_settings_routes(Api& api) {
  api.get("/api/settings", settings_get);
  api.post("/api/settings", settings_post);
}

}  // namespace web
