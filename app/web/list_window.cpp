/*
 * Reads a window from the request parameters and cuts a JSON list down to it. Reading validates
 * every value and throws on the first bad one, so applying can rely on the ranges. Applying
 * filters by the search words, sorts what is left, then takes the slice, so the reported total
 * counts matches and not the rows sent.
 */
#include "app/web/list_window.hpp"

#include <httplib.h>

#include <algorithm>
#include <numeric>

#include "app/core/errors.hpp"
#include "app/core/text.hpp"

namespace web {

namespace {

using ojson = nlohmann::ordered_json;

std::optional<std::int64_t> whole_text(const std::string& s) {
  // Twelve digits at most keep stoll from overflowing; a sign, a point or a blank is refused too,
  // so "-1" and "1.5" give nothing.
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

// Orders two values of the sort key: numbers by value, texts by their bytes, a missing or null
// value after every other whichever the direction.
int compare(const ojson* a, const ojson* b) {
  const bool na = !a || a->is_null(), nb = !b || b->is_null();
  // A missing value answers 2 or -2 instead of 1 or -1, so that the sort can tell this case apart
  // and leave it unreversed when descending.
  if (na || nb) return na == nb ? 0 : na ? 2 : -2;
  if (a->is_number() && b->is_number()) {
    const double x = a->get<double>(), y = b->get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a->is_boolean() && b->is_boolean()) return int(a->get<bool>()) - int(b->get<bool>());
  const std::string x = a->is_string() ? a->get<std::string>() : a->dump();
  const std::string y = b->is_string() ? b->get<std::string>() : b->dump();
  return x.compare(y) < 0 ? -1 : x == y ? 0 : 1;
}

}  // namespace

std::optional<ListWindow> read_window(const httplib::Request& req, const std::vector<std::string_view>& sort_keys) {
  bool any = false;
  // One named parameter is enough for a window; the others then keep their defaults.
  for (const char* k : {"offset", "limit", "sort", "desc", "q"}) any = any || req.has_param(k);
  if (!any) return std::nullopt;
  ListWindow w;
  if (req.has_param("offset")) {
    const auto v = whole_text(req.get_param_value("offset"));
    if (!v) throw core::UserError("表示の開始位置（offset）は0以上の整数で指定してください");
    w.offset = *v;
  }
  if (req.has_param("limit")) {
    const auto v = whole_text(req.get_param_value("limit"));
    if (!v || *v < 1 || *v > WINDOW_MAX_ROWS)
      throw core::UserError("表示する行数（limit）は1〜" + std::to_string(WINDOW_MAX_ROWS) + "の整数で指定してください");
    w.limit = *v;
  }
  if (req.has_param("sort")) {
    w.sort = req.get_param_value("sort");
    if (std::find(sort_keys.begin(), sort_keys.end(), w.sort) == sort_keys.end())
      throw core::UserError("この項目では並べ替えられません（sort）");
  }
  if (req.has_param("desc")) {
    const std::string d = req.get_param_value("desc");
    if (d != "0" && d != "1") throw core::UserError("並び順（desc）は 1（大きい順）か 0（小さい順）で指定してください");
    w.desc = d == "1";
  }
  if (req.has_param("q")) {
    w.q = req.get_param_value("q");
    if (w.q.size() > WINDOW_MAX_Q) throw core::UserError("検索する文字が長すぎます（" + std::to_string(WINDOW_MAX_Q) + "バイトまで）");
  }
  return w;
}

void apply_window(ojson& out, std::string_view list, const ListWindow& w,
                  const std::function<std::string(const ojson&)>& text_of) {
  ojson& rows = out[std::string(list)];
  // Row indexes are filtered and sorted in place of the rows, so each JSON row is moved once at
  // most, and just when it falls in the window.
  std::vector<std::size_t> keep;
  keep.reserve(rows.size());
  const core::SearchWords words(w.q);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (words.empty() || words.matches(text_of(rows[i]))) keep.push_back(i);
  if (!w.sort.empty()) {
    auto key = [&](std::size_t i) -> const ojson* {
      auto it = rows[i].find(w.sort);
      return it == rows[i].end() ? nullptr : &*it;
    };
    // Ties answer false in both directions, so the stable sort leaves equal rows in the list's own
    // order, descending included.
    std::stable_sort(keep.begin(), keep.end(), [&](std::size_t a, std::size_t b) {
      const int c = compare(key(a), key(b));
      if (c == 2 || c == -2) return c < 0;  // missing values last either way
      return w.desc ? c > 0 : c < 0;
    });
  }
  const auto total = static_cast<std::int64_t>(keep.size());
  // An offset past the end gives an empty window, not an error: with 30 matches, offset 25 and
  // limit 10 take rows 25 to 29, offset 100 takes none.
  const std::int64_t from = std::min(w.offset, total);
  const std::int64_t to = w.limit ? std::min(total, from + *w.limit) : total;
  ojson picked = ojson::array();
  for (std::int64_t i = from; i < to; ++i) picked.push_back(std::move(rows[keep[static_cast<std::size_t>(i)]]));
  rows = std::move(picked);
  // Without a limit the number of rows from the offset on is reported, 5 for offset 25 of 30.
  // Adding a key to an ordered object can move its values, so `rows` must not be used from here
  // on.
  out["window"] = ojson{{"offset", w.offset}, {"limit", w.limit ? *w.limit : total - from}, {"total", total}};
}

}  // namespace web
