/*
 * Turns HTTP calls about product costs into calls on the profit and accounting modules and returns
 * the JSON they produce. A handler reads the query or body, passes c.check(), refuses a malformed
 * request with a UserError, and only then opens its own database connection and delegates. The
 * handlers share no mutable state, so what links one call to the next is the database. Work that
 * may recompute history is given cost_log. A tax re-entry and an applied bulk fill must also pass
 * _no_ingest_now() before they open the database.
 */
#include "app/web/routes_costs.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <iostream>

#include "app/accounting/cost_fill.hpp"
#include "app/core/base64.hpp"
#include "app/core/config.hpp"
#include "app/core/json_text.hpp"
#include "app/core/build_info.hpp"
#include "app/profit/cost_switch.hpp"
#include "app/profit/costs.hpp"
#include "app/notices/setup.hpp"
#include "app/profit/tax_reentry.hpp"
#include "app/profit/taxrate.hpp"
#include "app/web/api.hpp"
#include "app/web/line_memo.hpp"
#include "app/web/list_window.hpp"

namespace web {

namespace {

// A cost change's recompute (a save, an import, a switch of a waiting cost, the bulk fill) says
// what it recomputes, month by month, in the application log; the answers carry what the page shows.
void cost_log(const std::string& line) { std::cout << line << std::endl; }

// Goes through text to get from the web layer's Json to nlohmann's default type. The result is an
// independent copy, and its object keys are sorted rather than in the order sent.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// The grid's columns a window may sort by.
const std::vector<std::string_view> COST_SORTS = {"seller_sku", "group_name", "item_name", "cost_from", "pack_qty",
                                                  "cogs_incl_tax", "shipping", "shipping_mfn", "inbound_shipping",
                                                  "storage", "outsourcing"};

Json costs_get(Call& c) {
  const auto win = read_window(c.http(), COST_SORTS);
  c.check();
  auto con = db();
  // One snapshot for the whole answer and the remembered line sums it reads.
  SQLite::Transaction snapshot(con);
  // The two .get() pointers belong to temporaries that live until the end of this statement. That
  // covers the overview call, but neither pointer may be kept beyond it.
  Json out = profit::costs::overview(con, line_facts_now(con).get(), sold_days_now(con).get());
  out["ungrouped_n"] = profit::costs::ungrouped_sold(con, notices::setup::UNGROUPED_DAYS);
  snapshot.commit();
  // Runs after ungrouped_n is set, so the window ends up as the answer's last member and the
  // figures beside the list still describe the whole grid.
  if (win)
    apply_window(out, "skus", *win, [](const Json& s) {
      // The newline between the fields keeps a search word from matching across the end of one
      // field and the start of the next.
      return s["seller_sku"].get<std::string>() + "\n" + s["item_name"].get<std::string>() + "\n" +
             s["group_name"].get<std::string>() + "\n" + s["asin"].get<std::string>();
    });
  return out;
}

Json costs_save(Call& c) {
  Fields body = c.body();
  c.check();
  auto con = db();
  return profit::costs::save(con, plain(body.json()), cost_log);
}

Json costs_rows(Call& c) {
  Fields body = c.body();
  c.check();
  const nlohmann::json j = plain(body.json());
  const nlohmann::json* tax = nullptr;
  if (auto t = j.find("tax"); t != j.end() && !t->is_null()) {
    // Asked before the shape is looked at, so during an ingest even a malformed tax gets the busy
    // answer. Saves without tax never come here.
    _no_ingest_now();
    if (!t->is_object() || !t->contains("old") || !t->contains("new") || !(*t)["old"].is_number() ||
        !(*t)["new"].is_number())
      throw core::UserError("tax（旧率と新率）の形がおかしい");
    // A done mark's rates become a cost basis: only the rates a sale can carry.
    for (const char* k : {"old", "new"})
      if (!profit::taxrate::whole_pct((*t)[k].get<double>()))
        throw core::UserError("tax の旧率・新率は 0%・1%・5%・8%・10% のどれかで送ってください");
    // Points into j, as sw does below, so j has to stay alive and unchanged until save_rows
    // returns.
    tax = &*t;
  }
  const nlohmann::json* sw = nullptr;
  // Unlike tax, a switch that is not an object is passed over without a refusal, and the save goes
  // on as if none had been sent.
  if (auto s = j.find("switch"); s != j.end() && s->is_object()) sw = &*s;
  // j is const, and operator[] on a const object must not be used for a missing key. A body
  // without rows is therefore handed on as null.
  const nlohmann::json rows = j.contains("rows") ? j["rows"] : nlohmann::json();
  auto con = db();
  return profit::costs::save_rows(con, rows, cost_log, sw, tax);
}

// A whole number in a JSON value (an integral number or its text); absent for anything else.
std::optional<std::int64_t> whole(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number()) return core::json_whole(*it);
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    // Digits only, so a sign, a space or a decimal point makes the value absent. The limit of 15
    // digits keeps stoll below the 64-bit maximum, which has 19 digits, so it cannot throw for
    // range.
    if (s.empty() || s.size() > 15 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

Json costs_pack_qty(Call& c) {
  Fields body = c.body();
  c.check();
  const auto id = whole(body.json(), "sku_id");
  if (!id) throw core::UserError("SKUが見つかりません");
  // Only a missing or non-whole quantity is refused here. The range 1 to 1000 is not tested in
  // this handler, so 1001 goes on to set_pack_qty.
  const auto qty = whole(body.json(), "pack_qty");
  if (!qty) throw core::UserError("入数は1〜1000の整数で入れてください");
  auto con = db();
  return profit::costs::set_pack_qty(con, *id, *qty, cost_log);
}

Json costs_export(Call& c) {
  // Nothing in the body is used, and a post without one is accepted.
  c.body_or_empty();
  c.check();
  auto con = db();
  return profit::costs::export_xlsx(con, core::AppPaths().export_dir());
}

// Used by both size checks of the import. The 8MB in the sentence is plain text, so it has to be
// changed together with SHEET_MAX_BYTES.
constexpr std::string_view TOO_BIG = "ファイルが大きすぎます（8MBまで）";

Json costs_import(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  auto b = j.find("b64");
  if (b == j.end() || !b->is_string()) throw core::UserError("ファイルを読めませんでした");
  // A reference into the body, which avoids a second copy of a text that can run to millions of
  // characters. It is valid as long as body is.
  const std::string& text = b->get_ref<const std::string&>();
  // Refused before decoding when even the shortest reading would be too big.
  if (text.size() / 4 * 3 > profit::costs::SHEET_MAX_BYTES + 3) throw core::UserError(std::string(TOO_BIG));
  auto bytes = core::base64_decode_strict(text);
  if (!bytes) throw core::UserError("ファイルを読めませんでした");
  if (bytes->empty()) throw core::UserError("中身が空です");
  // The exact limit. Files of 8388608 and 8388609 bytes both encode to 11184812 characters, which
  // the estimate above takes for 8388609 bytes. Its slack of 3 lets both through, and only the
  // decoded size tells them apart.
  if (bytes->size() > profit::costs::SHEET_MAX_BYTES) throw core::UserError(std::string(TOO_BIG));
  std::optional<std::string> day;
  if (auto d = j.find("valid_from"); d != j.end() && d->is_string()) day = d->get<std::string>();
  // Only a JSON true applies the file. The text "true", the number 1 or a missing member leaves
  // apply false.
  const bool apply = j.contains("apply") && j["apply"].is_boolean() && j["apply"].get<bool>();
  auto con = db();
  return profit::costs::import_csv(con, std::move(*bytes), day, apply, cost_log);
}

// A rate member: absent (or null) is nothing, a number is the rate, anything else is refused.
std::optional<double> rate_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw core::UserError(fmt::format("{}（率）は数で送ってください", key));
  return it->get<double>();
}

Json costs_tax_preview(Call& c) {
  Fields body = c.body_or_empty();
  c.check();
  const nlohmann::json j = plain(body.json());
  const auto old_rate = rate_member(j, "old");
  const auto new_rate = rate_member(j, "new");
  std::optional<std::string> from;
  // A day that is present must pass check_day. Absent or null leaves it, like the two rates, for
  // preview to settle.
  if (auto f = j.find("from"); f != j.end() && !f->is_null()) from = profit::costs::check_day(*f);
  auto con = db();
  return profit::tax_reentry::preview(con, old_rate, new_rate, from);
}

Json costs_tax_skip(Call& c) {
  Fields body = c.body();
  c.check();
  const nlohmann::json j = plain(body.json());
  constexpr std::string_view REFUSED = "sku_ids（数の並び）・old・new を送ってください";
  auto ids = j.find("sku_ids");
  auto o = j.find("old");
  auto n = j.find("new");
  if (ids == j.end() || !ids->is_array() || o == j.end() || !o->is_number() || n == j.end() || !n->is_number())
    throw core::UserError(std::string(REFUSED));
  std::vector<std::int64_t> sku_ids;
  for (const auto& v : *ids) {
    // Stricter than whole(): text such as "12" and numbers written with a fraction part are
    // refused. The list is read to its end before the database is opened, so one bad id means that
    // nothing is skipped.
    const auto id = v.is_number_integer() ? core::json_whole(v) : std::nullopt;
    if (!id) throw core::UserError(std::string(REFUSED));
    sku_ids.push_back(*id);
  }
  auto con = db();
  Json out;
  out["skipped"] = profit::tax_reentry::skip(con, sku_ids, o->get<double>(), n->get<double>());
  return out;
}

Json costs_switch_preview(Call& c) {
  Fields body = c.body();
  const auto ids = body.get<std::vector<long long>>("sku_ids");
  c.check();
  auto con = db();
  // Copied element by element because long long and std::int64_t can be different types, and then
  // their vectors do not convert.
  return Json{{"items", profit::cost_switch::preview(con, std::vector<std::int64_t>(ids.begin(), ids.end()))}};
}

// An old-price count of the actions: empty or null is no count; anything but a whole number is
// a malformed request.
std::optional<long long> count_of(const Fields& body, const char* key) {
  const Json& j = body.json();
  if (auto it = j.find(key); it != j.end() && it->is_string() && core::strip(it->get<std::string>()).empty())
    return std::nullopt;
  return body.opt<long long>(key);
}

Json costs_switch(Call& c) {
  Fields body = c.body();
  const long long sku_id = body.get<long long>("sku_id");
  const std::string action = body.get<std::string>("action");
  std::optional<long long> fba, own;
  // The counts are read for an edit only, so a stray fba or own sent with another action is not
  // looked at.
  if (action == "edit") {
    fba = count_of(body, "fba");
    own = count_of(body, "own");
  }
  c.check();
  if (action != "edit" && action != "now" && action != "cancel")
    throw core::UserError("action は edit・now・cancel のどれかです");
  auto con = db();
  namespace cs = profit::cost_switch;
  // A blank own count becomes 0, while a blank fba is passed on as absent for edit to judge.
  if (action == "edit") return cs::edit(con, sku_id, fba, own.value_or(0), cost_log);
  if (action == "now") return cs::switch_now(con, sku_id, cost_log);
  // Only cancel can reach this line, because unknown actions were refused before the database was
  // opened.
  return cs::cancel_wait(con, sku_id);
}

// The bulk fill of the operating costs: the preview at any time, the write (which holds the write
// lock through a whole-history recomputation) never while an ingest runs.
Json costs_fill(Call& c) {
  Fields body = c.body_or_empty();
  c.check();
  // A body that is not an object counts as an empty one and so leads to the preview.
  const Json j = body.json().is_object() ? body.json() : Json::object();
  const bool apply = j.contains("apply") && j["apply"].is_boolean() && j["apply"].get<bool>();
  if (apply) {
    _no_ingest_now();
    auto con = db();
    return accounting::cost_fill::apply(con, j, cost_log);
  }
  // Missing months are passed as null, so _months alone decides what that means and which periods
  // are allowed.
  const int months = accounting::cost_fill::_months(j.contains("months") ? j["months"] : Json());
  auto con = db();
  return accounting::cost_fill::preview(con, months);
}

}  // namespace

// The overview is the only GET. It shares the path /api/costs with the single save, and the method
// tells them apart.
void register_costs_routes(Api& api) {
  api.get("/api/costs", costs_get);
  api.post("/api/costs", costs_save);
  api.post("/api/costs/rows", costs_rows);
  api.post("/api/costs/pack_qty", costs_pack_qty);
  api.post("/api/costs/export", costs_export);
  api.post("/api/costs/import", costs_import);
  api.post("/api/costs/tax/preview", costs_tax_preview);
  api.post("/api/costs/tax/skip", costs_tax_skip);
  api.post("/api/costs/switch/preview", costs_switch_preview);
  api.post("/api/costs/switch", costs_switch);
  api.post("/api/costs/fill", costs_fill);
}

}  // namespace web
