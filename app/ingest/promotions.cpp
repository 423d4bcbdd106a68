/*
 * Turns the promotion and coupon reports, or a local registry of deals, into rows of the local
 * database. Each report is parsed into two views: sale periods, limited to ASINs that belong to a
 * product group, and windows, kept whether or not the ASIN has a group. Pure builders produce both
 * lists first, and the save functions then write them, so a report that fails to build leaves
 * nothing behind. Start and end instants become inclusive Japanese calendar days on the way. Once
 * windows have been handed over for saving, the deal fee request is made, so it must stay after
 * the saves.
 */
#include "app/ingest/promotions.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <tuple>

#include "app/core/json_text.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/store/settings.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/deal_fees.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/recalc.hpp"
#include "app/core/cp932.hpp"

namespace ingest::promotions {
namespace {

using json = nlohmann::json;
namespace chr = std::chrono;

// Pairs an API deal type with its label. The views point at string literals, so the tables need no
// allocation.
struct TypeName {
  std::string_view type, name;
};
constexpr TypeName TYPE_NAME[] = {
    {"BEST_DEAL", "タイムセール"},
    {"LIGHTNING_DEAL", "数量限定タイムセール"},
    {"OUTLET_DEAL", "アウトレットセール"},
    {"EVENT_DEAL", "イベントセール"},
};
// Types listed here get an extra first line in the note of their sale periods; a type that is
// absent gets no such line.
constexpr TypeName TYPE_OFFICIAL[] = {
    {"BEST_DEAL", "特選タイムセール（自分で作る最長14日のタイムセール）"},
};
constexpr std::string_view DEFAULT_NAME = "タイムセール";
constexpr std::string_view COUPON_NAME = "クーポン";
// Stored in sale_period.source, which is part of the upsert's conflict key. Changing either text
// would make the next run insert new rows beside the old ones instead of updating them.
constexpr std::string_view SRC_PROMO = "promotion_api";
constexpr std::string_view SRC_COUPON = "coupon_api";
constexpr double SAME = 1e-9;  // revenue differences up to this are no change

// An empty log function is allowed and simply drops the line.
void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
}

// Strips ASCII whitespace only, so a full-width space stays. Once a first kept character is found,
// the search from the end must find one too, which is why its result is used without a check.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: toupper is undefined for negative values, which the bytes
  // of Japanese text can be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a reference into obj, or to one shared null value when obj is no object or lacks the
// key. Callers can therefore chain lookups without checks, but obj must outlive the result.
const json& member(const json& obj, std::string_view key) {
  static const json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// A text member; identifiers that arrive as numbers keep their digits.
std::string text(const json& obj, std::string_view key) {
  const json& v = member(obj, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  // Fractions, booleans, nulls and nested values give an empty text, which callers treat as
  // absent.
  return {};
}

// A figure of the report: 0 when absent or not a number; every number passes the check.
double figure(const json& obj, std::string_view key) {
  const json& v = member(obj, key);
  if (v.is_number()) return check(v.get<double>(), v.dump());
  if (v.is_string()) return read_number(v.get<std::string>(), 0.0);
  return 0.0;
}

// A missing or wrongly typed member yields a shared empty array, so the loops over it run zero
// times. The reference is into report, as with member.
const json& list(const json& report, std::string_view key) {
  static const json empty = json::array();
  const json& v = member(report, key);
  return v.is_array() ? v : empty;
}

// Whole numbers as plain digits (never "1e+05"), others in their shortest fixed form.
std::string count_text(double v) {
  // The 1e15 limit keeps the cast within long long and inside the range where a double holds whole
  // numbers exactly. 100000 gives "100000" and 2.5 goes on to the shortest form below.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // A very large value can need more than the 64 characters of the buffer; to_chars then reports
  // an error and the other formatter takes over.
  return ec == std::errc() ? std::string(buf, end) : store::number_text(v);
}
// Yen rounded to whole yen (halves to even) with thousands separators.
std::string yen_text(double v) { return core::with_commas(static_cast<long long>(std::nearbyint(v))); }

bool is_day(const std::string& d) { return core::parse_date(d).has_value(); }

// Gives the inclusive day span of a deal or coupon, or nothing when either end is not a real date.
// The check is needed because the day conversion passes on the first ten characters of a text it
// cannot read.
std::optional<std::pair<std::string, std::string>> span_of(const json& item) {
  auto [s, e] = _jst_span(text(item, "startDateTime"), text(item, "endDateTime"));
  if (!is_day(s) || !is_day(e)) return std::nullopt;
  return std::make_pair(s, e);
}

// Converts an instant with a zone to its calendar day in Japan. With last set, the instant is
// taken as an exclusive end and one second is removed first: "2024-05-31T15:00:00Z" is midnight of
// June 1 in Japan, so it gives 2024-06-01 as a start but 2024-05-31 as a last day.
std::string jst_day(std::string_view t, bool last) {
  static const std::regex re(
      R"(^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?(Z|z|[+-]\d{2}(?::?\d{2})?)$)");
  const std::string s = trim(t);
  std::smatch m;
  if (std::regex_match(s, m, re)) {
    if (auto ymd = core::parse_date(m[1].str())) {
      const std::string zone = m[5].str();
      chr::minutes off{0};
      if (zone != "Z" && zone != "z") {
        const int sign = zone[0] == '-' ? -1 : 1;
        std::string digits;
        // Dropping the colon lets "+09:00", "+0900" and "+09" share one path; the minutes are zero
        // when only two digits remain.
        for (char c : zone.substr(1)) {
          if (c != ':') digits += c;
        }
        const int hh = std::stoi(digits.substr(0, 2));
        const int mm = digits.size() > 2 ? std::stoi(digits.substr(2, 2)) : 0;
        off = chr::minutes(sign * (hh * 60 + mm));
      }
      // The offset is subtracted to reach UTC. For "-07:00" it is -420 minutes, so seven hours are
      // added to the written time.
      auto at = chr::sys_seconds(chr::sys_days(*ymd)) + chr::hours(std::stoi(m[2].str())) +
                chr::minutes(std::stoi(m[3].str())) + chr::seconds(m[4].matched ? std::stoi(m[4].str()) : 0) - off;
      if (last) at -= chr::seconds(1);
      return core::format_date(chr::year_month_day(chr::floor<chr::days>(at + core::JST)));
    }
  }
  // Reached by a text without a time or zone, such as "2024-05-31". The day is kept as written,
  // and no second is taken off even for a last day.
  return std::string(t.substr(0, std::min<size_t>(10, t.size())));
}

// UTF-8 with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string utf8_replaced(std::string bytes) {
  if (core::is_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Sequence length announced by the lead byte, with 0 for a byte that cannot start one. This is
    // only a first guess: is_utf8 still judges the whole sequence, including its continuation
    // bytes.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n > 1 && i + n <= bytes.size() && core::is_utf8(std::string_view(bytes).substr(i, n))) {
      out.append(bytes, i, n);
      i += n;
    } else if (n == 1) {
      out += bytes[i++];
    } else {
      // Only one byte is skipped, so a valid character right after a broken sequence survives. The
      // bytes E3 81 41 become two replacement characters followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

// An unknown type is shown as its raw text, so a new kind of deal stays recognisable; only an
// empty type gets the general name.
std::string type_name(std::string_view type) {
  for (const auto& t : TYPE_NAME) {
    if (t.type == type) return std::string(t.name);
  }
  return type.empty() ? std::string(DEFAULT_NAME) : std::string(type);
}

std::string _jst_day(std::string_view t) { return jst_day(t, false); }
std::string _jst_last_day(std::string_view t) { return jst_day(t, true); }

// Taking a second off the end can put it before the start when both are the same midnight in
// Japan. The end is then raised to the start, giving a one-day span. Comparing the texts works
// because year-month-day order is also alphabetical order.
std::pair<std::string, std::string> _jst_span(std::string_view start, std::string_view end) {
  std::string s = _jst_day(start), e = _jst_last_day(end);
  if (!s.empty() && !e.empty() && e < s) e = s;
  return {s, e};
}

// Maps each trimmed ASIN to one product group. If several SKUs share an ASIN across groups, the
// lowest product_id wins, which keeps the choice stable between runs. IS NOT also lets through
// products whose status is NULL, which <> would drop.
std::map<std::string, std::int64_t> _asin2product(SQLite::Database& con) {
  std::map<std::string, std::int64_t> out;
  SQLite::Statement q(con,
                      "SELECT trim(s.asin), MIN(s.product_id) FROM sku s JOIN product p ON p.product_id = s.product_id "
                      "WHERE s.asin IS NOT NULL AND trim(s.asin) <> '' AND p.status IS NOT 'system' "
                      "GROUP BY trim(s.asin)");
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  return out;
}

// Builds one sale period per approved deal and grouped ASIN. The external id is the deal key plus
// the ASIN, for example "123:B0X", and it must stay the same between runs because _save finds
// existing rows by it.
std::vector<SalePeriod> _rows_from_promotions(const json& report, const std::map<std::string, std::int64_t>& groups) {
  std::vector<SalePeriod> out;
  for (const json& deal : list(report, "promotions")) {
    if (upper(trim(text(deal, "status"))) != "APPROVED") continue;
    auto span = span_of(deal);
    if (!span) continue;
    // The sale periods of a deal are keyed by its promotion id; a deal that came without one is
    // keyed by its UUID instead (the same deal as the window "plm:{uuid}"), and one with neither
    // gets no sale periods rather than rows that other deals would overwrite.
    std::string key = trim(text(deal, "promotionId"));
    if (key.empty()) {
      const std::string uuid = lower(trim(text(deal, "plmPromotionId")));
      if (uuid.empty()) continue;
      key = "plm:" + uuid;
    }
    const std::string type = trim(text(deal, "type"));
    std::string head;
    for (const auto& t : TYPE_OFFICIAL) {
      if (t.type == type) head = fmt::format("Amazonの種類: {}\n", t.name);
    }
    const std::string name = type_name(type);
    for (const json& p : list(deal, "includedProducts")) {
      const std::string asin = trim(text(p, "asin"));
      // The figures are read before the group lookup on purpose: a refused number must reject the
      // report even when it belongs to an ASIN that no group holds.
      const double views = figure(p, "productGlanceViews");
      const double units = figure(p, "productUnitsSold");
      const double revenue = figure(p, "productRevenue");
      auto g = groups.find(asin);
      if (asin.empty() || g == groups.end()) continue;
      // The outer trim removes the leading line break left when there is neither a type line nor a
      // product name.
      const std::string note = trim(fmt::format("{}{}\n閲覧 {} / 販売 {}個 / 売上 {}円", head, text(p, "productName"),
                                                count_text(views), count_text(units), yen_text(revenue)));
      out.push_back({g->second, span->first, span->second, name, std::string(SRC_PROMO), key + ":" + asin, note});
    }
  }
  return out;
}

namespace {

// The ASIN texts of a coupon: plain texts or objects with `asin`, trimmed, empty ones left out.
std::vector<std::string> coupon_asins(const json& coupon) {
  std::vector<std::string> out;
  for (const json& a : list(coupon, "asins")) {
    std::string s = a.is_string() ? trim(a.get<std::string>()) : trim(text(a, "asin"));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Builds one sale period per coupon and grouped ASIN, with external id "couponId:ASIN". The
// figures describe the whole coupon, so each of its rows carries the same note.
std::vector<SalePeriod> _rows_from_coupons(const json& report, const std::map<std::string, std::int64_t>& groups) {
  std::vector<SalePeriod> out;
  for (const json& c : list(report, "coupons")) {
    // Read ahead of the span and id test, so that a bad number is caught in a coupon that would be
    // skipped as well.
    const double clips = figure(c, "clips"), redemptions = figure(c, "redemptions"), sales = figure(c, "sales");
    auto span = span_of(c);
    const std::string id = trim(text(c, "couponId"));
    if (!span || id.empty()) continue;
    const std::string note = trim(fmt::format("{}\n取得 {} / 使用 {} / 売上 {}円", text(c, "name"), count_text(clips),
                                              count_text(redemptions), yen_text(sales)));
    for (const auto& asin : coupon_asins(c)) {
      auto g = groups.find(asin);
      if (g == groups.end()) continue;
      out.push_back({g->second, span->first, span->second, std::string(COUPON_NAME), std::string(SRC_COUPON),
                     id + ":" + asin, note});
    }
  }
  return out;
}

// Builds one window per approved deal without consulting the product groups. A deal needs a valid
// span and at least one of its two ids; the promotion id is preferred for the key, while the
// lowercased UUID is kept alongside it when present.
std::vector<PromoWindow> _windows_from_promotions(const json& report) {
  std::vector<PromoWindow> out;
  for (const json& deal : list(report, "promotions")) {
    if (upper(trim(text(deal, "status"))) != "APPROVED") continue;
    PromoWindow w;
    const std::string id = trim(text(deal, "promotionId"));
    const std::string uuid = lower(trim(text(deal, "plmPromotionId")));
    for (const json& p : list(deal, "includedProducts")) {
      const double revenue = figure(p, "productRevenue");
      const std::string asin = trim(text(p, "asin"));
      // Adds rather than assigns, so an ASIN listed twice with 100 and 50 counts as 150. The
      // window's revenue is later summed from this map, which leaves out products without an ASIN.
      if (!asin.empty()) w.asins[asin] += revenue;
    }
    auto span = span_of(deal);
    if (!span || (id.empty() && uuid.empty())) continue;
    w.id = id.empty() ? "plm:" + uuid : "deal:" + id;
    w.kind = "deal";
    if (!uuid.empty()) w.plm = uuid;
    w.name = type_name(trim(text(deal, "type")));
    std::tie(w.start, w.end) = *span;
    for (const auto& [a, r] : w.asins) w.revenue += r;
    out.push_back(std::move(w));
  }
  return out;
}

// Unlike deals, coupons are filtered by the statuses that exclude them, so a coupon with a missing
// or unfamiliar status is kept.
std::vector<PromoWindow> _windows_from_coupons(const json& report) {
  std::vector<PromoWindow> out;
  for (const json& c : list(report, "coupons")) {
    const double sales = figure(c, "sales");
    const std::string status = upper(trim(text(c, "status")));
    if (status == "CANCELED" || status == "CANCELLED" || status == "REJECTED") continue;
    const std::string id = trim(text(c, "couponId"));
    auto span = span_of(c);
    if (id.empty() || !span) continue;
    PromoWindow w;
    w.id = "coupon:" + id;
    w.kind = "coupon";
    const std::string name = text(c, "name");
    w.name = name.empty() ? std::string(COUPON_NAME) : name;
    std::tie(w.start, w.end) = *span;
    w.revenue = sales;
    // The sales figure belongs to the coupon as a whole and has no split by ASIN, so each product
    // entry carries zero and the total stays on the window.
    for (const auto& a : coupon_asins(c)) w.asins[a] = 0.0;
    out.push_back(std::move(w));
  }
  return out;
}

// Upserts windows and their products, and raises the revision setting only if a row was really
// inserted or changed. Products stored earlier but absent from the new window are left in place.
// The return value counts the windows passed in, not the rows changed.
size_t _save_windows(SQLite::Database& con, const std::vector<PromoWindow>& windows) {
  store::atomic(con, [&] {
    // Change counter of the connection at the start; comparing it at the end tells whether the
    // upserts did anything.
    const int before = con.getTotalChanges();
    const std::string now = core::iso_utc();
    // The WHERE clause makes an identical window a no-op. Without it updated_at would be rewritten
    // each time and the revision would rise on every run. COALESCE keeps a stored plm_id when the
    // new record has none, and IS NOT compares NULLs correctly.
    SQLite::Statement win(con,
                          "INSERT INTO promo_window (window_id, kind, plm_id, name, start_date, end_date, revenue, "
                          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT (window_id) DO UPDATE SET plm_id = COALESCE(excluded.plm_id, plm_id), "
                          "name = excluded.name, start_date = excluded.start_date, end_date = excluded.end_date, "
                          "revenue = excluded.revenue, updated_at = excluded.updated_at "
                          "WHERE COALESCE(excluded.plm_id, plm_id) IS NOT plm_id OR excluded.name IS NOT name "
                          "OR excluded.start_date IS NOT start_date OR excluded.end_date IS NOT end_date "
                          "OR abs(excluded.revenue - revenue) > ?");
    SQLite::Statement prod(con,
                           "INSERT INTO promo_window_product (window_id, asin, revenue) VALUES (?, ?, ?) "
                           "ON CONFLICT (window_id, asin) DO UPDATE SET revenue = excluded.revenue "
                           "WHERE abs(excluded.revenue - revenue) > ?");
    for (const auto& w : windows) {
      win.bind(1, w.id);
      win.bind(2, w.kind);
      // reset keeps earlier bindings, so NULL has to be bound explicitly or the previous window's
      // UUID would be reused.
      if (w.plm) win.bind(3, *w.plm); else win.bind(3);
      win.bind(4, w.name);
      win.bind(5, w.start);
      win.bind(6, w.end);
      win.bind(7, w.revenue);
      win.bind(8, now);
      win.bind(9, SAME);
      win.exec();
      win.reset();
      for (const auto& [asin, revenue] : w.asins) {
        prod.bind(1, w.id);
        prod.bind(2, asin);
        prod.bind(3, revenue);
        prod.bind(4, SAME);
        prod.exec();
        prod.reset();
      }
    }
    if (con.getTotalChanges() != before) {
      // The revision is a number stored as text: a missing row starts at "1" and "7" becomes "8".
      // It is raised within the same atomic block as the rows it describes.
      SQLite::Statement rev(con,
                            "INSERT INTO app_setting (key, value, updated_at) VALUES (?, '1', ?) "
                            "ON CONFLICT (key) DO UPDATE SET "
                            "value = CAST(COALESCE(CAST(value AS INTEGER), 0) + 1 AS TEXT), updated_at = excluded.updated_at");
      rev.bind(1, std::string(REV_KEY));
      rev.bind(2, now);
      rev.exec();
    }
  }, "promo_windows");
  return windows.size();
}

// Upserts sale periods and carries along rows that depend on their dates. The order matters: the
// old spans must be read before the upsert overwrites them, and manual names can only be moved
// once the other rows stand on their new dates. Returns the number of records passed in.
size_t _save(SQLite::Database& con, const std::vector<SalePeriod>& rows) {
  if (rows.empty()) return 0;
  using Span = std::pair<std::string, std::string>;
  store::atomic(con, [&] {
    // 1-2. Stored spans of the sources present, and the new span per (source, external id).
    std::map<std::pair<std::string, std::string>, Span> fresh;
    std::set<std::string> sources;
    for (const auto& r : rows) {
      if (r.ext_id.empty()) continue;
      // If an external id occurs twice in the input, the later span wins, and step 5 brings all
      // its rows to that span.
      fresh[{r.source, r.ext_id}] = {r.start, r.end};
      sources.insert(r.source);
    }
    // 3. Moves: old span -> new span of every stored row whose external id got another span.
    std::set<std::pair<Span, Span>> moves;
    SQLite::Statement stored(con,
                             "SELECT ext_id, start_date, end_date FROM sale_period "
                             "WHERE source = ? AND ext_id IS NOT NULL");
    for (const auto& src : sources) {
      stored.bind(1, src);
      while (stored.executeStep()) {
        auto it = fresh.find({src, stored.getColumn(0).getString()});
        if (it == fresh.end()) continue;
        Span old{stored.getColumn(1).getString(), stored.getColumn(2).getString()};
        // A set, because many ASINs of one deal report the same change of dates and it needs
        // handling once.
        if (old != it->second) moves.insert({old, it->second});
      }
      stored.reset();
    }
    // 4. Upsert every record (the conflict target repeats the unique index's condition).
    SQLite::Statement up(con,
                         "INSERT INTO sale_period (product_id, start_date, end_date, sale_name, participating, "
                         "source, note, ext_id) VALUES (?, ?, ?, ?, 1, ?, ?, ?) "
                         "ON CONFLICT (source, ext_id, product_id) WHERE ext_id IS NOT NULL DO UPDATE SET "
                         "start_date = excluded.start_date, end_date = excluded.end_date, "
                         "sale_name = excluded.sale_name, note = excluded.note");
    for (const auto& r : rows) {
      up.bind(1, r.product_id);
      up.bind(2, r.start);
      up.bind(3, r.end);
      up.bind(4, r.name);
      up.bind(5, r.source);
      up.bind(6, r.note);
      // A NULL external id falls outside the partial unique index, so such a record never
      // conflicts and is inserted as a new row.
      if (r.ext_id.empty()) up.bind(7); else up.bind(7, r.ext_id);
      up.exec();
      up.reset();
    }
    // 5. Every row of an external id follows its span, whatever its group.
    SQLite::Statement follow(con,
                             "UPDATE sale_period SET start_date = ?, end_date = ? "
                             "WHERE source = ? AND ext_id = ? AND (start_date IS NOT ? OR end_date IS NOT ?)");
    for (const auto& [key, span] : fresh) {
      follow.bind(1, span.first);
      follow.bind(2, span.second);
      follow.bind(3, key.first);
      follow.bind(4, key.second);
      follow.bind(5, span.first);
      follow.bind(6, span.second);
      follow.exec();
      follow.reset();
    }
    // 6. Manual all-group names on exactly the old span follow, unless another period still has
    // that span or a manual name already stands on the new one.
    SQLite::Statement others(con,
                             "SELECT 1 FROM sale_period WHERE source IS NOT 'manual' "
                             "AND start_date = ? AND end_date = ? LIMIT 1");
    SQLite::Statement move(con,
                           "UPDATE sale_period SET start_date = ?, end_date = ? "
                           "WHERE source = 'manual' AND product_id IS NULL AND start_date = ? AND end_date = ? "
                           "AND NOT EXISTS (SELECT 1 FROM sale_period d WHERE d.source = 'manual' "
                           "AND d.product_id IS NULL AND d.start_date = ? AND d.end_date = ?)");
    // Example: a deal goes from June 1-7 to June 1-8, and a manual name on June 1-7 follows it. If
    // another period still occupies June 1-7, the name stays. The same test stops chained moves: a
    // name just moved from A to B is not carried on from B to C, because the period that came from
    // A now occupies B.
    for (const auto& [from, to] : moves) {
      others.bind(1, from.first);
      others.bind(2, from.second);
      const bool kept = others.executeStep();
      // Must happen before the next pass, since SQLite refuses new bindings on a statement that is
      // still mid-result.
      others.reset();
      if (kept) continue;
      move.bind(1, to.first);
      move.bind(2, to.second);
      move.bind(3, from.first);
      move.bind(4, from.second);
      move.bind(5, to.first);
      move.bind(6, to.second);
      move.exec();
      move.reset();
    }
  }, "sale_periods");
  return rows.size();
}

namespace {

// A report that has been requested but not yet fetched. type is only a view, so the text behind it
// has to outlive this record.
struct Pending {
  std::string_view type;
  std::string report_id;
};

void warn_line(const core::LogFn& log, std::string_view type, const std::exception& e) {
  say(log, fmt::format("  [警告] {}: {}: {}", type, core::kind_of(e), e.what()));
}

// Invalid bytes are replaced before parsing, so one damaged character in a name does not cost the
// whole document. Unreadable JSON becomes an exception, which both callers log.
json parse_body(std::string bytes) {
  json j = core::parse_answer(utf8_replaced(std::move(bytes)));
  if (j.is_discarded()) throw std::invalid_argument("JSONとして読めません");
  return j;
}

}  // namespace

// Requests both reports, then fetches, builds and saves them one after another. A failure while
// creating, waiting for or parsing one report is logged and leaves its counts untouched, and the
// other report still goes ahead. Database errors during saving are outside the try block and reach
// the caller.
Result ingest(SQLite::Database& con, ingest::ReportClient& rc, const core::LogFn& log) {
  Result res;
  const auto groups = _asin2product(con);
  if (groups.empty()) say(log, "  商品グループに入ったSKUがまだありません（セールの台帳だけ残します）");
  const auto now = core::now_utc();
  const std::string from = core::api_ts(now - chr::days(LOOKBACK));
  const std::string to = core::api_ts(now + chr::days(AHEAD));

  std::vector<Pending> created;
  const std::pair<std::string_view, ingest::ReportOptions> asks[] = {
      {PROMO, {{"promotionStartDateFrom", from}, {"promotionStartDateTo", to}}},
      {COUPON, {{"couponStartDateFrom", from}, {"couponStartDateTo", to}}},
  };
  // Both requests are made before any waiting, so the second report can be prepared while the
  // first is awaited.
  for (const auto& [type, options] : asks) {
    try {
      created.push_back({type, rc.create(type, std::nullopt, std::nullopt, options)});
    } catch (const std::exception& e) {
      say(log, fmt::format("  [警告] {}: 作成できませんでした {}: {}", type, core::kind_of(e), e.what()));
    }
  }

  size_t windows = 0;
  for (const auto& p : created) {
    std::vector<SalePeriod> rows;
    std::vector<PromoWindow> wins;
    try {
      const auto info = rc.wait(p.report_id, WAIT_SEC, WAIT_EVERY_SEC);
      if (info.processing_status != "DONE") {
        say(log, fmt::format("  [警告] {}: {}", p.type, info.processing_status));
        continue;
      }
      std::optional<std::string> body;
      if (info.document_id) body = rc.document(*info.document_id);
      if (!body || body->empty()) {
        say(log, fmt::format("  [警告] {}: 本文を取得できませんでした", p.type));
        continue;
      }
      // Every record of the report is built before anything is written, so a figure the number
      // check refuses drops the whole report.
      const json report = parse_body(std::move(*body));
      const bool deals = p.type == PROMO;
      rows = deals ? _rows_from_promotions(report, groups) : _rows_from_coupons(report, groups);
      wins = deals ? _windows_from_promotions(report) : _windows_from_coupons(report);
    } catch (const std::exception& e) {
      warn_line(log, p.type, e);
      continue;
    }
    // Sale periods and windows are saved in two separate atomic steps; if the second throws, the
    // first is already complete.
    const size_t n = _save(con, rows);
    const size_t w = _save_windows(con, wins);
    windows += w;
    (p.type == PROMO ? res.deal_windows : res.coupon_windows) = w;
    if (p.type == PROMO) {
      res.deals = n;
      say(log, fmt::format("  セール: {}件", n));
    } else {
      res.coupons = n;
      say(log, fmt::format("  クーポン: {}件", n));
    }
  }
  // Depends on windows handed over, not on rows changed, so it also runs when the reports matched
  // what was stored.
  if (windows > 0) res.warn = deal_fees::request(con, log);
  return res;
}

// Loads deal windows from a JSON file whose "promotions" member is an object keyed by UUID. The
// entries are reshaped into the report's array form so that the same builder serves both. Only
// windows are written, no sale periods. A missing or unreadable file is logged and gives 0 rather
// than an exception.
size_t seed_registry(SQLite::Database& con, const std::filesystem::path& path, const core::LogFn& log) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    say(log, fmt::format("  台帳が見つかりません: {}", core::path_text(path)));
    return 0;
  }
  std::vector<PromoWindow> wins;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "開けません");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json doc = parse_body(std::move(bytes));
    json deals = json::array();
    const json& entries = member(doc, "promotions");
    if (!entries.is_object()) throw std::invalid_argument("promotions がありません");
    for (const auto& [uuid, deal] : entries.items()) {
      if (trim(uuid).empty() || !deal.is_object()) continue;
      json d = deal;
      // The UUID exists only as the key, so it is copied into the member the builder reads. The
      // status is set because the builder skips anything not approved.
      d["plmPromotionId"] = uuid;
      d["status"] = "APPROVED";
      deals.push_back(std::move(d));
    }
    wins = _windows_from_promotions(json{{"promotions", std::move(deals)}});
  } catch (const std::exception& e) {
    say(log, fmt::format("  台帳を読めません: {}: {}", core::kind_of(e), e.what()));
    return 0;
  }
  const size_t n = _save_windows(con, wins);
  size_t asins = 0;
  for (const auto& w : wins) asins += w.asins.size();
  say(log, fmt::format("  セールのID対応を {}件 取り込みました（対象ASIN {}件）", n, asins));
  deal_fees::request(con, log);
  return n;
}

// Parses the arguments and runs one mode. When both are given, seeding takes precedence and no
// fetch happens. Returns 2 for wrong usage, including an option whose value is missing, and 1 when
// the fetch ends with a warning from the deal fee request.
int main(const std::vector<std::string>& args) {
  std::optional<std::string> profile, registry;
  bool fetch = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seed-registry" && i + 1 < args.size()) {
      registry = args[++i];
    } else if (args[i] == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (args[i] == "--fetch") {
      fetch = true;
    } else {
      std::cerr << "使い方: fetch promotions --seed-registry PATH | --fetch [--profile NAME]\n";
      return 2;
    }
  }
  if (!registry && !fetch) {
    std::cout << "--seed-registry を指定してください" << std::endl;
    return 2;
  }
  CliContext ctx(profile);
  std::cout << "  データ: " << ctx.db_path() << std::endl;
  if (registry) {
    seed_registry(ctx.con(), core::u8path(*registry), stdout_log());
    return 0;
  }
  ingest::ReportClient client(ctx.sp_endpoint(), ctx.marketplace(), ctx.sp_headers(), stdout_log());
  const auto r = ingest(ctx.con(), client, stdout_log());
  std::cout << fmt::format("  セール {}件・クーポン {}件を保存（商品グループのセールの期間 {}件・クーポンの期間 {}件）",
                           r.deal_windows, r.coupon_windows, r.deals, r.coupons)
            << std::endl;
  return r.warn ? 1 : 0;
}

}  // namespace ingest::promotions
