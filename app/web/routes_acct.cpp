/*
 * Turns requests under /api/acct/ into calls of the accounting and ingest code and their results
 * into JSON. A handler reads its query or body and calls c.check() first, then opens a connection
 * through _acct_call, so input refused up to there costs no connection. The date rule and an
 * applied CSV import call _no_ingest_now() between the two steps. Changes of source, manual value
 * or item row answer with the view computed again on the same connection, so the page needs no
 * second request.
 */
#include "app/web/routes_acct.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "app/accounting/account_map.hpp"
#include "app/accounting/accounting.hpp"
#include "app/accounting/acct_xlsx.hpp"
#include "app/accounting/month_pack.hpp"
#include "app/accounting/settlement.hpp"
#include "app/accounting/sku_month.hpp"
#include "app/core/base64.hpp"
#include "app/core/config.hpp"
#include "app/core/text.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/finances.hpp"
#include "app/ingest/txn_csv.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"

namespace web {

namespace {

// The `year` query: a whole number (else 422) within YEAR_MIN..YEAR_MAX (else 400), checked
// before any database is opened.
int year_of(Call& c) {
  // Read as long long and narrowed after the range check, so a huge number is refused instead of
  // wrapping into a valid year.
  const long long y = c.query<long long>("year");
  c.check();
  if (y < YEAR_MIN || y > YEAR_MAX) throw core::UserError(std::string(accounting::BAD_YEAR));
  return static_cast<int>(y);
}

// Requires the value to be there but does not judge its form; a malformed month or settlement
// number is refused later by the accounting call.
std::string text_query(Call& c, std::string_view name) {
  std::string v = c.query<std::string>(name);
  c.check();
  return v;
}

// A body member as text: a string as it stands, a number in its JSON form; absent or null reads as
// absent; any other type is refused.
std::optional<std::string> text_member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // The number 300 becomes "300", so numbers and typed text go through the same amount parser.
  if (it->is_number()) return it->dump();
  // Anything else is no value at all, not an order to delete the stored one.
  throw core::UserError(std::string(key) + " は数か文字で送ってください（消すときは空にします）");
}

// The import's log goes nowhere: the answer carries its summary and message.
void silent(const std::string&) {}

Json date_rule(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  auto it = j.find("rule");
  // Read from the raw JSON rather than with body.get, so a missing or wrongly typed rule gets the
  // same 400 message as an unknown one.
  std::string rule = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (std::find(ingest::DATE_RULES.begin(), ingest::DATE_RULES.end(), rule) == ingest::DATE_RULES.end())
    throw core::UserError(std::string(DATE_RULE_REFUSED));
  // Has to come before the setting is stored: a refusal then leaves both the rule and the rows as
  // they were.
  _no_ingest_now();
  return _acct_call([&](SQLite::Database& con) {
    store::set_setting(con, ingest::DATE_RULE_KEY, rule);
    // With all=true settlements that already have rows are rebuilt too, since the dates in those
    // rows follow the rule.
    const auto r = ingest::rollup_missing(con, {}, /*all=*/true);
    return Json{{"rule", rule}, {"settlements", r.settlements}, {"rows", r.rows}};
  });
}

Json source(Call& c) {
  Fields body = c.body();
  // A missing month becomes empty text and is left to set_source to refuse. A null source
  // withdraws the seller's choice for the month.
  const std::string ym = body.get<std::string>("ym", "");
  const std::optional<std::string> src = body.opt<std::string>("source");
  c.check();
  return _acct_call([&](SQLite::Database& con) {
    accounting::set_source(con, ym, src);
    return accounting::status(con);
  });
}

Json manual(Call& c) {
  Fields body = c.body();
  const std::string ym = body.get<std::string>("ym", "");
  const std::string key = body.get<std::string>("key", "");
  const std::optional<std::string> note = body.opt<std::string>("note");
  c.check();
  const std::optional<std::string> value = text_member(body.json(), "value");
  if (value)
    if (const auto amount = accounting::plain_number(*value); amount && !(std::fabs(*amount) <= MANUAL_MAX))
      throw core::UserError(std::string(MANUAL_TOO_LARGE));
  return _acct_call([&](SQLite::Database& con) {
    accounting::set_manual(con, ym, key, value, note);
    return accounting::status(con);
  });
}

Json backfill(Call& c) {
  // The route takes no parameters, so a request without a body is accepted.
  c.body_or_empty();
  c.check();
  return _acct_call([](SQLite::Database& con) {
    ingest::finances::set_backfill(con, true);
    const auto gaps = ingest::finances::gap_months(con, std::nullopt, /*from_edge=*/true);
    return Json{{"months", gaps.size()}, {"edge", ingest::finances::edge_month()}};
  });
}

Json import_csv(Call& c) {
  Fields body = c.body();
  const std::string b64 = body.get<std::string>("b64");
  const bool apply = body.get<bool>("apply", false);
  c.check();
  std::optional<std::string> raw = core::base64_decode_strict(b64);
  if (!raw) throw core::UserError(std::string(CSV_UNREADABLE));
  if (raw->empty()) throw core::UserError(std::string(CSV_EMPTY));
  // The limit applies to the decoded bytes; a file of exactly 8388608 bytes passes and arrives as
  // 11184812 base64 characters.
  if (raw->size() > CSV_MAX_BYTES) throw core::UserError(std::string(CSV_TOO_LARGE));
  // A preview stores nothing, so it is answered even while an ingest runs.
  if (apply) _no_ingest_now();
  return _acct_call([&](SQLite::Database& con) {
    return ingest::txn_csv::to_json(ingest::txn_csv::import_transaction_csv(con, std::move(*raw), apply, silent));
  });
}

// The shown table as an XLSX file in the export folder under the data root.
Json export_table(Call& c) {
  Fields body = c.body();
  c.check();
  // The body is handed on whole; export_sheet picks the table from it and refuses unknown sheets
  // or days.
  const Json payload = body.json();
  return _acct_call([&](SQLite::Database& con) {
    return accounting::acct_xlsx::export_sheet(con, payload, core::AppPaths().export_dir());
  });
}

// The seller's row for an unmapped item, then the month's list anew: the month's figures follow
// the map at once.
// The list the page shows: of the settlement `sid` when one is named, else of the month `ym`.
struct ItemsOf {
  // When set it takes precedence, and ym is not looked at.
  std::optional<std::string> sid;
  std::string ym;
  void check() const {
    if (sid) accounting::check_sid(*sid);
    else accounting::check_ym(ym);
  }
  Json view(SQLite::Database& con) const {
    return sid ? accounting::unmapped_settlement_view(con, *sid) : accounting::unmapped_view(con, ym);
  }
  std::string name() const { return sid ? "締め " + *sid : ym; }
};

ItemsOf items_of(Fields& body) { return {body.opt<std::string>("sid"), body.get<std::string>("ym", "")}; }

Json choose_row(Call& c) {
  Fields body = c.body();
  const ItemsOf of = items_of(body);
  const std::string key = body.get<std::string>("key", "");
  const std::string row_id = body.get<std::string>("row_id", "");
  c.check();
  return _acct_call([&](SQLite::Database& con) {
    // Comes first so that a malformed month or settlement number is reported as such before a list
    // is built from it.
    of.check();
    // Only an item the list offers (or one already chosen there) takes a row.
    const Json listed = of.view(con);
    // Looks for the exact key in one part of the list. "chosen" is searched as well as "items", so
    // an item that already has a row can be given another.
    auto offers = [&](const char* part) {
      const auto xs = listed.find(part);
      return xs != listed.end() &&
             std::any_of(xs->begin(), xs->end(), [&](const Json& x) { return x.value("key", "") == key; });
    };
    // A blank key skips this test and gets the more fitting message of accounting::choose_row. A
    // long key is cut for the message, so 300 digits show as 40 and "…".
    if (!core::trim_space(key).empty() && !offers("items") && !offers("chosen"))
      throw core::UserError(fmt::format(fmt::runtime(ITEM_NOT_LISTED), core::cut_chars(key, SHOWN_KEY_CHARS), of.name()));
    const std::string label = accounting::choose_row(con, key, row_id);
    // Built again after the choice, because listed still shows the state before it.
    Json out = of.view(con);
    out["message"] = "「" + key + "」を「" + label + "」に入れました。" + of.name() + " を計算し直しました";
    return out;
  });
}

Json forget_row(Call& c) {
  Fields body = c.body();
  const ItemsOf of = items_of(body);
  const std::string key = body.get<std::string>("key", "");
  c.check();
  return _acct_call([&](SQLite::Database& con) {
    of.check();
    // Unlike choose_row this does not consult the list: a key without a chosen row is no error,
    // and the message says that nothing was set.
    const int n = accounting::forget_row(con, key);
    Json out = of.view(con);
    out["message"] = n ? "「" + key + "」の行の指定を取り消しました。" + of.name() + " を計算し直しました"
                       : "「" + key + "」の行は指定されていませんでした";
    return out;
  });
}

}  // namespace

void register_acct_routes(Api& api) {
  api.get("/api/acct/status", [](Call& c) {
    c.check();
    return _acct_call(accounting::status);
  });
  api.get("/api/acct/ledger", [](Call& c) {
    const int year = year_of(c);
    return _acct_call([&](SQLite::Database& con) { return accounting::ledger_view(con, year, false); });
  });
  api.get("/api/acct/journal", [](Call& c) {
    const std::string ym = text_query(c, "ym");
    // The view points into the local ym, which outlives the call because _acct_call finishes
    // before the lambda returns.
    return _acct_call(accounting::journal_view, std::string_view(ym));
  });
  api.get("/api/acct/sku", [](Call& c) {
    const std::string ym = text_query(c, "ym");
    return _acct_call([&](SQLite::Database& con) { return accounting::to_json(accounting::sku_view(con, ym)); });
  });
  api.get("/api/acct/settlements", [](Call& c) {
    const int year = year_of(c);
    return _acct_call([&](SQLite::Database& con) { return accounting::to_json(accounting::settlement_list(con, year)); });
  });
  api.get("/api/acct/settlement", [](Call& c) {
    const std::string sid = text_query(c, "sid");
    return _acct_call(accounting::settlement_view, std::string_view(sid));
  });
  api.get("/api/acct/year_end", [](Call& c) {
    const int year = year_of(c);
    return _acct_call([&](SQLite::Database& con) { return accounting::year_end_carry(con, year); });
  });
  api.get("/api/acct/settlement_ledger", [](Call& c) {
    const int year = year_of(c);
    return _acct_call([&](SQLite::Database& con) { return accounting::settlement_ledger_view(con, year); });
  });
  api.get("/api/acct/unmapped", [](Call& c) {
    // The settlement is tried first because text_query insists on a value: reading ym before this
    // branch would refuse requests that name just a sid.
    const std::optional<std::string> sid = c.query_opt<std::string>("sid");
    if (sid) {
      c.check();
      return _acct_call(accounting::unmapped_settlement_view, std::string_view(*sid));
    }
    const std::string ym = text_query(c, "ym");
    return _acct_call(accounting::unmapped_view, std::string_view(ym));
  });
  api.post("/api/acct/account_map", choose_row);
  api.post("/api/acct/account_map/undo", forget_row);
  api.post("/api/acct/source", source);
  api.post("/api/acct/manual", manual);
  api.post("/api/acct/date_rule", date_rule);
  api.post("/api/acct/backfill", backfill);
  api.post("/api/acct/import_csv", import_csv);
  api.post("/api/acct/export", export_table);
}

}  // namespace web
