/*
 * Serves three POST routes that store notes on days: saving a day mark, deleting one, and naming a
 * sale period. Each handler takes the body, runs c.check(), turns the members into checked values
 * through the small helpers, and opens the database after the shared text and day checks. A
 * refused value leaves as core::UserError and a mark id that matches no row as core::NotFound, so
 * a handler that returns has done its write. Saving answers with the row read back through
 * _mark_row, while naming a sale replaces the row of the same span.
 */
#include "app/web/routes_marks.hpp"

#include <chrono>
#include <cstdint>
#include <regex>

#include <fmt/format.h>

#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/store/db.hpp"
#include "app/web/api.hpp"

namespace web {
namespace {

// Stands in front of core::parse_date so that one spelling of a day gets through: 20260816 and
// 2026-W33-1 are refused here whatever the parser makes of them. The fixed width also lets days be
// compared as text.
const std::regex _DAY_RE(R"(^\d{4}-\d{2}-\d{2}$)");

constexpr std::string_view EMPTY_SHOWN = "(空)";
constexpr std::string_view MARK_GONE = "その目印は見つかりませんでした";

// A member of the body as it stands; null when absent.
const Json& member(const Json& j, const char* key) {
  static const Json none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

std::string trimmed(const Json& v) {
  // A number, a list or null gives "", so callers that must tell a wrong type from an empty text
  // have to look at the value itself.
  return v.is_string() ? std::string(core::trim_space(v.get_ref<const std::string&>())) : std::string();
}

// The same two tests as _check_day, but as a yes or no on text the caller has already trimmed;
// name_sale uses it to give one refusal for both ends.
bool real_day(const std::string& s) { return std::regex_match(s, _DAY_RE) && core::parse_date(s).has_value(); }

// The day text of a value (trimmed; anything but text counts as empty), or the refusal.
std::string _check_day(const Json& value) {
  const std::string s = trimmed(value);
  if (!std::regex_match(s, _DAY_RE))
    throw core::UserError(fmt::format("日付は 2026-08-16 の形で送ってください: {}", s.empty() ? EMPTY_SHOWN : s));
  // The shape alone lets 2026-02-30 through; the parser finds that February has no such day.
  if (!core::parse_date(s)) throw core::UserError(fmt::format("その日はありません: {}", s));
  return s;
}

// A text member ("" when missing or null), or the refusal naming the field.
std::string _text(const Json& value, std::string_view field) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw core::UserError(fmt::format("{}は文字で送ってください", field));
  return value.get<std::string>();
}

// A mark's id: an integer, never a flag or a text.
long long _mark_id(const Json& value) {
  if (!value.is_number_integer()) throw core::UserError("目印の番号が正しくありません");
  // The JSON library holds non-negative integers as unsigned, so 9223372036854775808 still counts
  // as an integer here. Without this test the conversion below would turn it into a negative id.
  if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX))
    throw core::UserError("目印の番号が正しくありません");
  return value.get<long long>();
}

// The group a new mark goes on: an integer or integer text naming an existing group that is no
// system row.
long long mark_group(SQLite::Database& con, const Json& value) {
  if (value.is_null()) throw core::UserError("どの商品に付けるか指定されていません");
  long long id = 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX))
      throw core::UserError("商品の指定が正しくありません");
    id = value.get<long long>();
  } else if (value.is_string()) {
    const std::string s(core::trim_space(value.get_ref<const std::string&>()));
    std::size_t used = 0;
    // Keeps out what std::stoll would skip or stop at, such as inner spaces and letters. Signs may
    // still stand in odd places: "1-2" passes here, is read as 1 with used = 1, and is refused
    // below because its size is 3.
    bool ok = !s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos;
    if (ok) {
      try {
        // Throws on a lone sign and on a number beyond long long; both end in the same refusal as
        // any other bad text.
        id = std::stoll(s, &used);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok || used != s.size()) throw core::UserError("商品の指定が正しくありません");
  } else {
    throw core::UserError("商品の指定が正しくありません");
  }
  SQLite::Statement st(con, "SELECT status FROM product WHERE product_id = ?");
  st.bind(1, static_cast<int64_t>(id));
  if (!st.executeStep()) throw core::UserError("その商品はありません");
  // A group counts as a system row by its id or by its stored status; either is enough to refuse
  // the mark.
  if (profit::is_system_product(id) || st.getColumn(0).getString() == "system")
    throw core::UserError("この枠には目印を付けられません");
  return id;
}

Json save_mark(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  const std::string kind(core::trim_space(_text(member(j, "kind"), "目印の種類")));
  if (!is_mark_key(kind))
    throw core::UserError(fmt::format("目印の種類が不明です: {}", kind.empty() ? EMPTY_SHOWN : kind));
  // A long note is cut to MARK_NOTE_MAX characters, not refused: 600 characters are stored as 500.
  // A missing note becomes "", which on an edit overwrites the old one.
  const std::string note = core::first_chars(std::string(core::trim_space(_text(member(j, "note"), "内容"))), MARK_NOTE_MAX);
  const std::string now = core::iso_utc();
  auto con = db();
  const Json& id_value = member(j, "mark_id");
  long long mark_id = 0;
  // A mark_id that is present makes this an edit, and product_id and all_products are then not
  // read, so a mark stays on its group.
  if (!id_value.is_null()) {
    mark_id = _mark_id(id_value);
    const Json& day_value = member(j, "biz_date");
    std::optional<std::string> day;
    // Missing, null and blank text keep the stored day. A number such as 20260816 also trims to
    // "", so the is_string test is what sends it on to _check_day to be refused.
    if (!day_value.is_null() && !(day_value.is_string() && trimmed(day_value).empty())) day = _check_day(day_value);
    SQLite::Statement up(con,
                         "UPDATE day_mark SET kind = ?, note = ?, biz_date = COALESCE(?, biz_date), updated_at = ? "
                         "WHERE mark_id = ?");
    up.bind(1, kind);
    up.bind(2, note);
    // Binding no value leaves NULL, and COALESCE then falls back to the biz_date already in the
    // row.
    if (day) up.bind(3, *day); else up.bind(3);
    up.bind(4, now);
    up.bind(5, static_cast<int64_t>(mark_id));
    // SQLite counts matched rows even when the values stay the same, so 0 means that no mark has
    // this id.
    if (up.exec() == 0) throw core::NotFound(std::string(MARK_GONE));
  } else {
    const std::string day = _check_day(member(j, "biz_date"));
    const Json& all = member(j, "all_products");
    std::optional<long long> group;
    // Only a literal true marks all groups, and product_id is then ignored. With false, another
    // type or no member, a valid product_id is required.
    if (!(all.is_boolean() && all.get<bool>())) group = mark_group(con, member(j, "product_id"));
    SQLite::Statement ins(con,
                          "INSERT INTO day_mark (product_id, biz_date, kind, note, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
    if (group) ins.bind(1, static_cast<int64_t>(*group)); else ins.bind(1);
    ins.bind(2, day);
    ins.bind(3, kind);
    ins.bind(4, note);
    ins.bind(5, now);
    ins.bind(6, now);
    ins.exec();
    mark_id = con.getLastInsertRowid();
  }
  // Reads the row back so that the answer shows what is stored, including a day the edit left
  // alone.
  auto row = _mark_row(con, mark_id);
  if (!row) throw core::NotFound(std::string(MARK_GONE));
  return *row;
}

Json delete_mark(Call& c) {
  Fields body = c.body();
  c.check();
  const long long mark_id = _mark_id(member(body.json(), "mark_id"));
  auto con = db();
  SQLite::Statement del(con, "DELETE FROM day_mark WHERE mark_id = ?");
  del.bind(1, static_cast<int64_t>(mark_id));
  const int n = del.exec();
  if (n == 0) throw core::NotFound(std::string(MARK_GONE));
  return Json{{"deleted", n}};
}

Json name_sale(Call& c) {
  Fields body = c.body();
  c.check();
  const Json& j = body.json();
  std::string start = trimmed(member(j, "start"));
  std::string end = trimmed(member(j, "end"));
  const std::string name(core::trim_space(_text(member(j, "name"), "名前")));
  if (!real_day(start) || !real_day(end)) throw core::UserError("日付は 2026-08-27 の形で指定してください");
  // Both ends are valid YYYY-MM-DD texts by now, so text order is date order. The swap must come
  // before the span is counted and before the delete looks for the stored pair.
  if (start > end) std::swap(start, end);
  if (core::code_points(name).size() > SALE_NAME_MAX)
    throw core::UserError(fmt::format("名前は{}文字までです", SALE_NAME_MAX));
  // Clearing a name stays possible whatever its span.
  if (!name.empty()) {
    // Both ends count, hence the + 1 below: 2027-01-01 to 2028-01-01 is 365 days apart and 366
    // long, which is allowed; one day more is refused.
    const auto days = std::chrono::sys_days(*core::parse_date(end)) - std::chrono::sys_days(*core::parse_date(start));
    if (days.count() + 1 > SALE_DAYS_MAX)
      throw core::UserError(fmt::format("セールの期間は{}日までです（{}〜{}）", SALE_DAYS_MAX, start, end));
  }
  auto con = db();
  // Deleting first makes a new name replace the old one. Just the manual row over all groups with
  // exactly these two dates goes; rows of other sources, of single groups or of overlapping spans
  // stay.
  store::atomic(con, [&] {
    SQLite::Statement del(con,
                          "DELETE FROM sale_period WHERE source = 'manual' AND product_id IS NULL "
                          "AND start_date = ? AND end_date = ?");
    del.bind(1, start);
    del.bind(2, end);
    del.exec();
    // Leaves the lambda, not the handler: with an empty name the delete is the whole job, and the
    // message below still gets built.
    if (name.empty()) return;
    SQLite::Statement ins(con,
                          "INSERT INTO sale_period (product_id, start_date, end_date, sale_name, participating, "
                          "source, ext_id, note) VALUES (NULL, ?, ?, ?, 1, 'manual', NULL, NULL)");
    ins.bind(1, start);
    ins.bind(2, end);
    ins.bind(3, name);
    ins.exec();
  }, "sale_name");
  const std::string message = name.empty() ? fmt::format("{}〜{} の名前を消しました", start, end)
                                           : fmt::format("{}〜{} を「{}」にしました", start, end, name);
  return Json{{"start", start}, {"end", end}, {"name", name}, {"message", message}};
}

}  // namespace

// Compares exactly, so case and spaces matter; save_mark trims the kind before asking.
bool is_mark_key(std::string_view kind) {
  for (auto key : MARK_KEYS)
    if (key == kind) return true;
  return false;
}

Json mark_kinds_json() {
  Json out = Json::array();
  for (const auto& k : MARK_KINDS) out.push_back(Json{{"key", k.key}, {"label", k.label}, {"color", k.colour}});
  return out;
}

std::optional<Json> _mark_row(SQLite::Database& con, long long mark_id) {
  SQLite::Statement st(con, "SELECT mark_id, product_id, biz_date, kind, note FROM day_mark WHERE mark_id = ?");
  st.bind(1, static_cast<int64_t>(mark_id));
  if (!st.executeStep()) return std::nullopt;
  // A NULL product_id means all groups and must stay null, since reading it as an integer would
  // give 0.
  Json product = st.getColumn(1).isNull() ? Json(nullptr) : Json(st.getColumn(1).getInt64());
  return Json{{"mark_id", st.getColumn(0).getInt64()},
              {"product_id", std::move(product)},
              {"biz_date", st.getColumn(2).getString()},
              {"kind", st.getColumn(3).getString()},
              {"note", st.getColumn(4).getString()}};
}

void register_mark_routes(Api& api) {
  api.post("/api/marks/save", save_mark);
  api.post("/api/marks/delete", delete_mark);
  api.post("/api/sale/name", name_sale);
}

}  // namespace web
