#include "app/web/routes_summary.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/notices/setup.hpp"
#include "app/profit/data_memo.hpp"
#include "app/profit/metrics.hpp"
#include "app/profit/summary.hpp"
#include "app/web/api.hpp"
#include "app/web/data_memo.hpp"
#include "app/web/json_number.hpp"

namespace web {

namespace {

namespace ps = profit::summary;
using ps::Figures;
using ps::KEYS;
using ps::NKEYS;
using profit::metrics::Value;

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The rows from which the summary writes its list in two halves at once.
constexpr std::size_t SPLIT_ROWS = 256;

// Each key as it goes out before its value: quoted, with its colon, in a block of fixed size, so
// that it is copied in one move of that size rather than by a call for its length.
struct KeyText {
  static constexpr std::size_t BLOCK = 32;
  std::array<char, BLOCK> text{};
  std::size_t size = 0;
};
static_assert(std::all_of(KEYS.begin(), KEYS.end(), [](std::string_view k) { return k.size() + 3 <= KeyText::BLOCK; }),
              "every key's text fits its block");

constexpr std::array<KeyText, NKEYS> KEY_TEXTS = [] {
  std::array<KeyText, NKEYS> t{};
  for (std::size_t i = 0; i < NKEYS; ++i) {
    std::size_t n = 0;
    t[i].text[n++] = '"';
    for (char c : KEYS[i]) t[i].text[n++] = c;
    t[i].text[n++] = '"';
    t[i].text[n++] = ':';
    t[i].size = n;
  }
  return t;
}();

// The longest text `Text::figures` writes: braces, and per key its quoted text with its colon, a
// comma and a number; and room for the last key's whole block.
constexpr std::size_t FIGURES_ROOM = [] {
  std::size_t n = 2 + KeyText::BLOCK;
  for (auto k : KEYS) n += k.size() + 3 + 1 + NUMBER_ROOM;
  return n;
}();

// The answer's text, written as `json_text` writes the same values.
class Text {
 public:
  // `continued`: the text goes on a list already begun, its first item after a comma.
  explicit Text(bool continued = false) : first_(!continued) {}

  std::string out;

  void raw(std::string_view s) { out.append(s); }
  void key(std::string_view k) {
    if (!first_) out += ',';
    first_ = false;
    str(k);
    out += ':';
  }
  void open(char c) {
    out += c;
    first_ = true;
  }
  void close(char c) {
    out += c;
    first_ = false;
  }
  void item() {
    if (!first_) out += ',';
    first_ = false;
  }
  void str(std::string_view s) { write_string(out, s); }
  void opt_str(const std::optional<std::string>& s) { s ? str(*s) : raw("null"); }
  void num(double x) { write_number(out, x); }
  void num(Value x) { write_number(out, x); }
  void whole(std::int64_t n) {
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), n);
    out.append(buf.data(), r.ptr);
  }
  void json(const Json& j) { out += j.dump(-1, ' ', false, Json::error_handler_t::replace); }
  // Written on the stack, in room for the longest text of the figures, then appended at once: the
  // summary writes some sixty thousand of them.
  void figures(const Figures& f) {
    std::array<char, FIGURES_ROOM> buf;
    char* at = buf.data();
    *at++ = '{';
    bool first = true;
    for (std::size_t s = 0; s < NKEYS; ++s) {
      if (!(f.has & Figures::bit(s))) continue;
      if (!first) *at++ = ',';
      first = false;
      std::memcpy(at, KEY_TEXTS[s].text.data(), KeyText::BLOCK);
      at += KEY_TEXTS[s].size;
      if (f.valued & Figures::bit(s)) {
        at = write_number(at, f.v[s]);
      } else {
        std::memcpy(at, "null", 4);
        at += 4;
      }
    }
    *at++ = '}';
    out.append(buf.data(), at);
    first_ = false;
  }

 private:
  bool first_;
};

// The answer's text of `s`, written as `json_text` writes the same values.
std::shared_ptr<const std::string> summary_text(const ps::Summary& s) {
  if (s.empty)
    return json_text(Json{{"dfrom", nullptr}, {"dto", nullptr}, {"rows", Json::array()}, {"totals", Json::object()}});
  Text t;
  // About 1 700 bytes a row with its previous figures.
  t.out = text_room(4096 + 2048 * s.rows.size());
  t.open('{');
  t.key("cost_ready");
  t.whole(s.cost_ready);
  t.key("product_n");
  t.whole(s.product_n);
  t.key("ungrouped_n");
  t.whole(s.ungrouped_n);
  t.key("dfrom");
  t.str(s.dfrom);
  t.key("dto");
  t.str(s.dto);
  t.key("days");
  t.whole(s.days);
  t.key("prev_from");
  t.str(s.prev.dfrom);
  t.key("prev_to");
  t.str(s.prev.dto);
  t.key("prev_label");
  t.str(s.prev.label);
  t.key("prev_kind");
  t.str(s.prev.kind);
  t.key("retired_n");
  t.whole(s.retired_n);
  t.key("include_retired");
  t.raw(s.include_retired ? "true" : "false");

  t.key("rows");
  t.open('[');
  const auto& rows = s.rows;
  auto write_rows = [&](Text& to, std::size_t from, std::size_t end) {
    for (std::size_t i = from; i < end; ++i) {
      const ps::Summary::Row& r = rows[i];
      to.item();
      to.open('{');
      to.key("product_id");
      to.whole(r.id);
      to.key("name");
      r.name ? to.str(*r.name) : to.str(std::to_string(r.id));
      to.key("status");
      to.str(r.status);
      to.key("note");
      !r.note.empty() ? to.str(r.note) : to.raw("null");
      to.key("image");
      r.image ? to.str(*r.image) : to.raw("null");
      to.key("asin");
      r.asin ? to.str(*r.asin) : to.raw("null");
      to.key("metrics");
      to.figures(*r.metrics);
      to.key("prev");
      if (r.prev) {
        to.figures(*r.prev);
      } else {
        to.raw("{}");
      }
      to.close('}');
    }
  };
  // Most of the answer's time goes into writing the numbers of the rows: a long list is written
  // in two halves at once, the second on the second thread, and joined.
  const std::size_t half = rows.size() >= SPLIT_ROWS ? rows.size() / 2 : rows.size();
  std::optional<ps::Beside<std::shared_ptr<const std::string>>> second;
  if (half < rows.size()) {
    second.emplace([&] {
      Text part(true);
      part.out = text_room(2048 * (rows.size() - half));
      write_rows(part, half, rows.size());
      return kept_text(std::move(part.out));
    });
  }
  write_rows(t, 0, half);
  if (second && second->taken()) {
    t.raw(*second->get());
  } else {
    write_rows(t, half, rows.size());
  }
  t.close(']');
  t.key("totals");
  t.figures(s.totals);
  t.key("totals_short");
  t.json(profit::metrics::counts_json(s.totals_short));
  t.key("totals_short_sys");
  t.json(profit::metrics::counts_json(s.totals_short_sys));
  t.key("prev_totals");
  t.figures(s.prev_totals);
  t.key("prev_pair");
  t.open('{');
  for (std::size_t k = 0; k < ps::PAIR_KEYS.size(); ++k) {
    t.key(ps::PAIR_KEYS[k]);
    const auto& p = s.prev_pair[k];
    if (!p) {
      t.raw("null");
      continue;
    }
    t.open('[');
    t.item();
    t.num(p->cur);
    t.item();
    t.num(p->old);
    t.item();
    t.whole(p->left_out);
    t.close(']');
  }
  t.close('}');
  t.key("prev_cut");
  t.opt_str(s.prev_cut);
  t.key("labels");
  t.json(profit::metrics::labels_json());
  t.key("short_labels");
  t.json(profit::metrics::short_labels_json());
  t.key("missing");
  t.json(Json(s.missing));
  t.key("profit_from");
  t.opt_str(s.profit_from);
  t.key("profit_partial");
  t.raw(s.profit_partial ? "true" : "false");
  t.key("ad_note");
  t.json(s.ad_note);
  t.key("ad_missing");
  t.json(s.ad_missing);
  t.key("ad_tax_pct");
  t.whole(s.ad_tax_pct);
  t.key("last_order");
  t.opt_str(s.last_order);
  t.key("last_ads");
  t.opt_str(s.last_ads);
  if (s.window) {
    t.key("window");
    t.open('{');
    t.key("offset");
    t.whole(s.window->offset);
    t.key("limit");
    t.whole(s.window->limit);
    t.key("total");
    t.whole(s.window->total);
    t.close('}');
  }
  t.close('}');
  return kept_text(std::move(t.out));
}

// The second thread's connection, kept on it between asks as a server worker keeps its own.
std::shared_ptr<SQLite::Database> second_db() {
  if (!keeps_connections_here()) keep_connections_here();
  return std::make_shared<Db>(db());
}

// A summary of a large shop takes tens of milliseconds to compute and is about a megabyte of
// text, and the page asks for the same one again at every return to the dashboard. Written
// answers are remembered under the database's stamp (any commit, of this process or another,
// changes it), today's date and the question; the few newest are kept.
profit::Recent<std::string, 6>& summary_memo() {
  static profit::Recent<std::string, 6> m;
  return m;
}

// A whole number of at least 0 of a window's field; a refusal in words otherwise.
std::int64_t window_count(const std::string& text, std::string_view field) {
  std::int64_t n = -1;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0)
    throw core::UserError(fmt::format("{} は 0 以上の整数で指定してください。", field));
  return n;
}

std::optional<ps::RowWindow> row_window(Call& c) {
  const auto offset = c.query_opt<std::string>("offset");
  const auto limit = c.query_opt<std::string>("limit");
  const auto sort = c.query_opt<std::string>("sort");
  const auto desc = c.query_opt<std::string>("desc");
  const auto q = c.query_opt<std::string>("q");
  if (!offset && !limit && !sort && !desc && !q) return std::nullopt;
  ps::RowWindow w;
  if (offset) w.offset = window_count(*offset, "offset");
  if (limit) w.limit = window_count(*limit, "limit");
  if (sort) {
    if (*sort != "name" && ps::slot(*sort) == ps::NKEYS)
      throw core::UserError("sort には指標の名前か name を指定してください。");
    w.sort = *sort;
  }
  if (desc) {
    if (*desc != "0" && *desc != "1") throw core::UserError("desc は 1（降順）か 0（昇順）で指定してください。");
    w.desc = *desc == "1";
  }
  if (q) w.q = std::string(core::trim_space(*q));
  return w;
}

// The window's part of a memory key: its free text last and led by its length.
std::string window_key(const std::optional<ps::RowWindow>& w) {
  if (!w) return "-";
  return fmt::format("{}|{}|{}|{}|{}:{}", w->offset, w->limit ? std::to_string(*w->limit) : "-",
                     w->sort.value_or("-"), w->desc ? 1 : 0, w->q.size(), w->q);
}

void summary(const httplib::Request& req, httplib::Response& res) {
  Call c(req, {});
  ps::Ask ask;
  ask.dfrom = c.query_opt<std::string>("dfrom");
  ask.dto = c.query_opt<std::string>("dto");
  ask.include_retired = c.query<bool>("include_retired", true);
  ask.cmp = c.query<std::string>("cmp", "auto");
  ask.ungrouped_days = notices::setup::UNGROUPED_DAYS;
  c.check();
  const std::optional<ps::RowWindow> window = row_window(c);
  if (ask.dfrom && !ask.dfrom->empty()) profit::period::check_day(*ask.dfrom);
  if (ask.dto && !ask.dto->empty()) profit::period::check_day(*ask.dto);
  if (ask.dfrom && ask.dfrom->empty()) ask.dfrom.reset();
  if (ask.dto && ask.dto->empty()) ask.dto.reset();

  const std::string today = core::to_biz_date(core::now_utc());
  // The stamp is taken before anything is read, the connection's migrations included.
  const std::string data = data_key();
  // The free text `cmp` goes last, so that no value can pass for another field.
  std::string key = data + "|" + today + "|" + ask.dfrom.value_or("-") + "|" + ask.dto.value_or("-") +
                    (ask.include_retired ? "|1|" : "|0|") + window_key(window) + "|" + ask.cmp;
  std::shared_ptr<const std::string> body = summary_memo().find(key);
  if (!body) {
    auto con = db();
    // One snapshot for the whole answer: a commit that lands while it reads never mixes into its
    // days, nor into the day rows it remembers under the stamp taken before it.
    SQLite::Transaction snapshot(con);
    body = summary_text(ps::summarize(con, ask, window, today, data, second_db));
    snapshot.commit();
    summary_memo().keep(std::move(key), body);
  }
  answer_text(res, std::move(body));
}

Json trend(Call& c) {
  const std::string unit = c.query<std::string>("unit", "day");
  const long long n = c.query<long long>("n", 30);
  c.check();
  auto con = db();
  const ps::Trend tr = ps::trend(con, unit, n);
  Json points = Json::array();
  for (const auto& p : tr.points)
    points.push_back(Json{{"key", p.key}, {"label", p.label}, {"value", p.value}, {"dfrom", p.dfrom}, {"dto", p.dto},
                          {"partial", p.partial}});
  return Json{{"unit", tr.unit}, {"n", tr.n}, {"points", std::move(points)}, {"data_from", opt_json(tr.data_from)},
              {"data_to", opt_json(tr.data_to)}};
}

}  // namespace

void register_summary_routes(Api& api) {
  api.get_raw("/api/summary", summary);
  api.get("/api/trend", trend);
}

}  // namespace web
