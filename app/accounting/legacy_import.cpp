/*
 * Takes monthly ledger values and product costs out of uploaded Excel workbooks and stores them
 * beside the app's own figures. Uploads are decoded by _excel_files, read and merged by
 * load_books, and compared with the database by build, which writes nothing. preview returns that
 * comparison, while apply builds it afresh, writes the chosen parts in one atomic step and
 * afterwards recomputes profit for products that received a cost. undo takes back the month
 * values, the noted card_ads values and the waiting costs, but not costs already entered for a
 * SKU. state reports what is currently held.
 */
#include "app/accounting/legacy_import.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/accounting/accounting.hpp"
#include "app/accounting/stocktake.hpp"
#include "app/core/base64.hpp"
#include "app/core/errors.hpp"
#include "app/core/text.hpp"
#include "app/core/timez.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/store/db.hpp"

namespace accounting::legacy_import {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view RAW_NOTE = "Excel版ぺるかろ（読んだのは経費内訳・原価マスタの2枚だけ。本文は保存しない）";
// Largest difference at which two amounts still count as equal: 1200 and 1200.5 are the same, 1200
// and 1201 are not. It serves the month values, card_ads and the costs alike.
constexpr double TOLERANCE = 0.5;

// The log function may be empty, in which case the line is dropped.
void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
}

// Makes an absent row and a stored 0 look alike. Where the difference matters, as for STOCK_ROWS
// in apply, the map has to be searched directly.
double value_or_zero(const LedgerValues& v, std::string_view id) {
  auto it = v.find(id);
  return it == v.end() ? 0.0 : it->second;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// "?, ?, ..." for `n` bound values.
std::string marks(std::size_t n) {
  // Needs n of at least 1 to give a usable IN list; the chunk loop in classify_costs guarantees
  // that.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

bool app_source(const std::optional<std::string>& s) { return s && (*s == "fin" || *s == "csv" || *s == "api"); }

// The extra fields depend on the class: the app's current cost for "same" and "keep", the SKU id
// for "insert", and for "hold" whether the SKU is already waiting in legacy_cost. The app cost can
// be null even for "keep", when the open cost row has no amount.
Json cost_item(const CostItem& c, std::string_view cls) {
  Json j{{"sku", c.cost.sku}, {"name", c.cost.name ? Json(*c.cost.name) : Json(nullptr)}, {"cost", c.cost.cost},
         {"row", c.cost.row}, {"file", c.cost.file}};
  if (cls == "same" || cls == "keep") j["app"] = c.app ? Json(*c.app) : Json(nullptr);
  if (cls == "insert") j["sku_id"] = c.sku_id;
  if (cls == "hold") j["held"] = c.held;
  return j;
}

// n counts the whole list, while items stops at SAMPLE entries, so a reader must not take the
// length of items for the total.
Json cost_class(const std::vector<CostItem>& list, std::string_view cls) {
  Json items = Json::array();
  for (std::size_t i = 0; i < list.size() && i < SAMPLE; ++i) items.push_back(cost_item(list[i], cls));
  return Json{{"n", list.size()}, {"items", std::move(items)}};
}

// The stored workbook values of a month, row id -> value.
std::map<std::string, double> frozen_of(SQLite::Database& con, std::string_view ym) {
  SQLite::Statement q(con, "SELECT row_id, value FROM acct_frozen WHERE ym = ?");
  q.bind(1, std::string(ym));
  std::map<std::string, double> out;
  while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getDouble();
  return out;
}

// The plan shared by preview and apply. answer is what the caller gets to see; the other fields
// keep the full data that apply writes from, since answer holds only samples of the costs.
struct Built {
  Loaded loaded;
  CostClasses costs;
  std::string valid_from;
  Json answer;
  std::vector<std::string> card_set;  // months whose row 18 goes into the manual value
};

// Only reads from the database, so it can run for a preview and again right before the writes.
Built build(SQLite::Database& con, const std::vector<Upload>& uploads) {
  Built b;
  // Fetched once, so that reading the books and choosing the start date use the same day.
  const std::string today = jst_today();
  b.loaded = load_books(uploads, today);
  const Merged& m = b.loaded.merged;

  Json months = Json::array();
  Json card = Json::array();
  std::int64_t months_excel = 0;
  for (const auto& [ym, v] : m.months) {
    // After the import the month has workbook values, which come before the partial choices (those
    // with a warning): the answer is what the month will then show.
    const SourceChoice choice = source_for(con, ym);
    const bool app = app_source(choice.source) && !choice.warning;
    if (!app) ++months_excel;
    const auto stored = frozen_of(con, ym);
    bool changed = false;
    // Goes over the stored rows only. A stored row missing from the workbook compares as 0, so
    // 1000 against nothing is a change, while a row that only the workbook has does not set the
    // flag.
    for (const auto& [id, x] : stored)
      if (std::abs(value_or_zero(v, id) - x) > TOLERANCE) changed = true;
    auto from = m.month_from.find(ym);
    auto notes = m.notes.find(ym);
    months.push_back({{"ym", ym},
                      {"r02", value_or_zero(v, "r02")},
                      {"r35", value_or_zero(v, "r35")},
                      {"r18", value_or_zero(v, "r18")},
                      {"use", app ? "app" : "excel"},
                      {"app_source", app ? Json(*choice.source) : Json(nullptr)},
                      {"existing", !stored.empty()},
                      {"changed", !stored.empty() && changed},
                      {"file", from == m.month_from.end() ? "" : from->second},
                      {"notes", notes == m.notes.end() ? std::vector<std::string>{} : notes->second}});

    const double r18 = value_or_zero(v, "r18");
    // A month with nothing in row 18 gets no card_ads entry at all, not even one with 0.
    if (r18 == 0) continue;
    // The manual value is kept without a sign, so -3000 in the ledger becomes 3000.
    const double value = std::abs(r18);
    const auto manual = manual_for(con, ym);
    auto have = manual.find("card_ads");
    // Starts from "set", which stands when the month has no manual value or one stored as empty.
    // With 3000 from the workbook, a manual 3000.4 gives "same" and 2500 gives "keep"; neither is
    // overwritten.
    Json app_value = nullptr;
    std::string action = "set";
    if (have != manual.end() && have->second) {
      app_value = *have->second;
      action = std::abs(*have->second - value) <= TOLERANCE ? "same" : "keep";
    }
    if (action == "set") b.card_set.push_back(ym);
    card.push_back({{"ym", ym}, {"value", value}, {"action", action},
                    {"app", std::move(app_value)}});
  }

  b.costs = classify_costs(con, m);
  b.valid_from = default_valid_from(con, m, today);
  Json files = Json::array();
  // files has an entry for each upload but books only for the readable ones, in the same order. If
  // the second of three files was refused, the third is books[1], so the index moves on only for
  // files without an error.
  std::size_t next = 0;
  for (const auto& f : b.loaded.files) {
    if (f.error) {
      files.push_back({{"name", f.name}, {"ok", false}, {"error", *f.error}});
      continue;
    }
    const Book& bk = b.loaded.books[next++];
    Json span = nullptr;
    // The map is sorted by month, so its ends are the earliest and latest month. Months between
    // them may be absent, which is why n_months is given as well.
    if (!bk.months.empty()) span = Json::array({bk.months.begin()->first, bk.months.rbegin()->first});
    files.push_back({{"name", f.name},
                     {"ok", true},
                     {"kind", bk.kind},
                     {"version", bk.version ? Json(*bk.version) : Json(nullptr)},
                     {"months", std::move(span)},
                     {"n_months", bk.months.size()},
                     {"n_costs", bk.costs.size()},
                     {"problems", bk.problems}});
  }
  b.answer = Json{{"files", std::move(files)},
                  {"months", std::move(months)},
                  {"card_ads", std::move(card)},
                  {"costs",
                   {{"insert", cost_class(b.costs.insert, "insert")},
                    {"same", cost_class(b.costs.same, "same")},
                    {"keep", cost_class(b.costs.keep, "keep")},
                    {"hold", cost_class(b.costs.hold, "hold")}}},
                  {"problems", m.problems},
                  {"cost_skips", m.cost_skips},
                  {"valid_from", b.valid_from},
                  {"counts",
                   {{"months", m.months.size()},
                    {"months_excel", months_excel},
                    {"card_ads_set", b.card_set.size()},
                    {"cost_insert", b.costs.insert.size()},
                    {"cost_hold", b.costs.hold.size()},
                    {"cost_keep", b.costs.keep.size()},
                    {"cost_same", b.costs.same.size()}}}};
  return b;
}

}  // namespace

// Turns the request's file list into decoded uploads. The first bad entry rejects the whole list
// with a UserError, unlike load_books, where an unreadable workbook is noted and the others go on.
std::vector<Upload> _excel_files(const nlohmann::json& files) {
  if (!files.is_array() || files.empty()) throw core::UserError("ファイルを選んでください");
  if (files.size() > EXCEL_FILES_MAX) throw core::UserError(fmt::format("一度に選べるのは {}本までです", EXCEL_FILES_MAX));
  std::vector<Upload> out;
  for (const auto& f : files) {
    const auto b64 = f.is_object() ? f.find("b64") : f.end();
    if (!f.is_object() || b64 == f.end() || !b64->is_string()) throw core::UserError("ファイルを読めませんでした");
    const std::string& text = b64->get_ref<const std::string&>();
    // Refused before decoding when even the shortest reading would be too big.
    if (text.size() / 4 * 3 > EXCEL_FILE_MAX * 2 + 3) throw core::UserError("ファイルが大きすぎます（1本 8MBまで）");
    auto bytes = core::base64_decode_lenient(text);
    if (!bytes) throw core::UserError("ファイルを読めませんでした");
    if (bytes->empty()) throw core::UserError("中身が空のファイルがあります");
    // The exact limit, on the decoded bytes. The earlier test on the text length is only a coarse
    // cut that avoids decoding something far too large.
    if (bytes->size() > EXCEL_FILE_MAX) throw core::UserError("ファイルが大きすぎます（1本 8MBまで）");
    auto name = f.find("name");
    // A missing name, a name that is not a string and an empty name all end up as the placeholder
    // below. The name is what later messages and the stored month record show.
    std::string shown = name != f.end() && name->is_string() ? name->get<std::string>() : "";
    if (shown.empty()) shown = "ブック";
    out.push_back({core::first_chars(shown, SHOWN_NAME_MAX), std::move(*bytes)});
  }
  return out;
}

// Only a UserError counts as a refused file; any other exception leaves the function. The merge
// also runs when no book could be read, so callers check books for emptiness themselves.
Loaded load_books(const std::vector<Upload>& uploads, std::string_view today) {
  Loaded l;
  for (const auto& u : uploads) {
    try {
      // read_book comes first because it may throw. Neither list has then been extended, and the
      // catch block adds the single entry for this file.
      l.books.push_back(read_book(u.bytes, u.name, today));
      l.files.push_back({u.name, std::nullopt});
    } catch (const core::UserError& e) {
      l.files.push_back({u.name, std::string(e.what())});
      l.refusals.push_back(e.what());
    }
  }
  l.merged = merge_books(l.books);
  return l;
}

// Sorts each merged cost into one of four lists: hold when its SKU is not in a product group,
// insert when it is but has no open cost, same when the open cost agrees within TOLERANCE, and
// keep when it differs. An open cost is one without an end date; of several, the latest start
// counts.
CostClasses classify_costs(SQLite::Database& con, const Merged& merged) {
  CostClasses out;
  std::vector<const MergedCost*> all;
  for (const auto& [sku, c] : merged.costs) all.push_back(&c);  // the map keeps SKUs sorted
  // Works in chunks because SQLite limits the number of bound parameters in a statement.
  for (std::size_t at = 0; at < all.size(); at += CHUNK) {
    // The last chunk can be shorter. The number of placeholders depends on n, so both statements
    // are prepared anew for each chunk.
    const std::size_t n = std::min(CHUNK, all.size() - at);
    // Grouped SKUs (a product that is no system row) with their open cost, and the held ones.
    SQLite::Statement grouped(
        con, "SELECT s.seller_sku, s.sku_id, "
             "(SELECT c.id FROM cost_profile c WHERE c.sku_id = s.sku_id AND c.valid_to IS NULL "
             " ORDER BY c.valid_from DESC, c.id DESC LIMIT 1), "
             "(SELECT c.cogs_incl_tax FROM cost_profile c WHERE c.sku_id = s.sku_id AND c.valid_to IS NULL "
             " ORDER BY c.valid_from DESC, c.id DESC LIMIT 1) "
             "FROM sku s JOIN product p ON p.product_id = s.product_id "
             "WHERE p.status IS NOT 'system' AND s.seller_sku IN (" + marks(n) + ")");
    SQLite::Statement held(con, "SELECT seller_sku FROM legacy_cost WHERE applied_at IS NULL AND seller_sku IN (" +
                                    marks(n) + ")");
    for (std::size_t i = 0; i < n; ++i) {
      grouped.bind(static_cast<int>(i + 1), all[at + i]->sku);
      held.bind(static_cast<int>(i + 1), all[at + i]->sku);
    }
    // has_cost comes from the row id and not from the amount, because an open cost row may exist
    // with an empty amount. Such a SKU must not be treated as having no cost.
    struct Open {
      std::int64_t sku_id;
      bool has_cost;
      std::optional<double> cost;
    };
    std::map<std::string, Open> in_group;
    while (grouped.executeStep()) {
      in_group[grouped.getColumn(0).getString()] = {
          grouped.getColumn(1).getInt64(), !grouped.getColumn(2).isNull(),
          grouped.getColumn(3).isNull() ? std::nullopt : std::optional<double>(grouped.getColumn(3).getDouble())};
    }
    std::set<std::string> held_skus;
    while (held.executeStep()) held_skus.insert(held.getColumn(0).getString());
    for (std::size_t i = 0; i < n; ++i) {
      const MergedCost& c = *all[at + i];
      auto g = in_group.find(c.sku);
      CostItem item{c, 0, std::nullopt, false};
      if (g == in_group.end()) {
        // Tells whether a cost for this SKU is already waiting. It changes only what is shown,
        // since apply writes the hold entry either way.
        item.held = held_skus.count(c.sku) > 0;
        out.hold.push_back(std::move(item));
      } else if (!g->second.has_cost) {
        item.sku_id = g->second.sku_id;
        out.insert.push_back(std::move(item));
      } else {
        item.app = g->second.cost;
        // An open cost without an amount compares as 0, so a workbook cost of 500 lands in keep
        // and the existing row is left alone.
        const bool same = std::abs(g->second.cost.value_or(0.0) - c.cost) <= TOLERANCE;
        (same ? out.same : out.keep).push_back(std::move(item));
      }
    }
  }
  return out;
}

// Picks the earlier of the first order date and the first day of the first workbook month. With
// orders from 2024-03-15 and a workbook starting at 2024-01 the result is 2024-01-01. With
// neither, it is today. The dates are compared as text, which works because year, month and day
// stand in that order.
std::string default_valid_from(SQLite::Database& con, const Merged& merged, std::string_view today) {
  std::optional<std::string> first;
  SQLite::Statement q(con, "SELECT MIN(biz_date) FROM order_line");
  // MIN over an empty table still returns one row holding NULL, so the null test is what detects
  // that there are no orders.
  if (q.executeStep() && !q.getColumn(0).isNull()) first = q.getColumn(0).getString();
  if (!merged.months.empty()) {
    const std::string month_first = merged.months.begin()->first + "-01";
    if (!first || month_first < *first) first = month_first;
  }
  return first ? *first : std::string(today);
}

Json preview(SQLite::Database& con, const std::vector<Upload>& uploads) { return build(con, uploads).answer; }

// Builds the plan again from the uploads instead of relying on an earlier preview, so the classes
// match the database as it is now.
Json apply(SQLite::Database& con, const std::vector<Upload>& uploads, const Parts& parts, const core::LogFn& log) {
  Built b = build(con, uploads);
  const Loaded& l = b.loaded;
  // Thrown before any write. When only some files were refused, the import goes on with the rest.
  if (l.books.empty()) {
    std::string msg = "読めるファイルがありませんでした";
    if (!l.refusals.empty()) msg += "：" + join(l.refusals, "／");
    throw core::UserError(msg);
  }
  const std::string now = core::iso_utc();
  std::int64_t n_months = 0, n_card = 0;
  // Products that receive a new cost; collected during the writes and used for the recompute after
  // them.
  std::vector<std::int64_t> products;

  // The month values, card_ads, costs and raw_report rows are written inside this one call, so
  // they belong together as a single import.
  store::atomic(con, [&] {
    if (parts.ledger) {
      // The month is cleared before it is written. Otherwise an optional row from an earlier
      // workbook would survive when the new one no longer has it.
      SQLite::Statement drop(con, "DELETE FROM acct_frozen WHERE ym = ?");
      SQLite::Statement put(con, "INSERT INTO acct_frozen (ym, row_id, value) VALUES (?, ?, ?)");
      SQLite::Statement month(con,
                              "INSERT INTO acct_frozen_month (ym, file_name, file_sha256, version, imported_at) "
                              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (ym) DO UPDATE SET file_name = excluded.file_name, "
                              "file_sha256 = excluded.file_sha256, version = excluded.version, "
                              "imported_at = excluded.imported_at");
      auto row = [&](const std::string& ym, std::string_view id, double value) {
        put.bind(1, ym);
        put.bind(2, std::string(id));
        put.bind(3, value);
        put.exec();
        // SQLite accepts new bindings only after a reset, so each reused statement in this
        // function is reset after its run.
        put.reset();
      };
      for (const auto& [ym, v] : l.merged.months) {
        drop.bind(1, ym);
        drop.exec();
        drop.reset();
        // These rows are written for each imported month, with 0 where the workbook has none.
        for (auto id : STORE_ROWS) row(ym, id, value_or_zero(v, id));
        // Written only when the workbook has them, so an absent stock row stays distinguishable
        // from a stock of 0.
        for (auto id : STOCK_ROWS)
          if (auto it = v.find(id); it != v.end()) row(ym, id, it->second);
        auto from = l.merged.month_from.find(ym);
        const std::string file = from == l.merged.month_from.end() ? "" : from->second;
        std::string sha;
        for (const auto& book : l.books)
          if (book.name == file) {
            sha = book.sha256;
            break;
          }
        month.bind(1, ym);
        month.bind(2, file);
        month.bind(3, sha);
        // Derived from the file name; NULL is stored when the name yields no version.
        if (auto ver = version_of(file)) month.bind(4, *ver);
        else month.bind(4);
        month.bind(5, now);
        month.exec();
        month.reset();
        ++n_months;
      }
    }
    if (parts.card_ads) {
      // Only where the month holds no value: a row kept with an empty value is filled.
      SQLite::Statement put(con,
                            "INSERT INTO acct_manual (ym, key, value, note, updated_at) VALUES (?, 'card_ads', ?, ?, ?) "
                            "ON CONFLICT (ym, key) DO UPDATE SET value = excluded.value, note = excluded.note, "
                            "updated_at = excluded.updated_at WHERE acct_manual.value IS NULL");
      for (const auto& ym : b.card_set) {
        put.bind(1, ym);
        put.bind(2, std::abs(value_or_zero(l.merged.months.at(ym), "r18")));
        put.bind(3, std::string(CARD_ADS_NOTE));
        put.bind(4, now);
        // Adds the number of rows really changed. A month whose value is already filled fails the
        // WHERE of the upsert and adds 0.
        n_card += put.exec();
        put.reset();
      }
    }
    if (parts.costs) {
      const auto dflt = profit::costs::default_rule_id(con);
      SQLite::Statement product(con, "SELECT product_id FROM sku WHERE sku_id = ?");
      // Two inserted SKUs can belong to one product, which should be recomputed only once.
      std::set<std::int64_t> seen;
      for (const auto& c : b.costs.insert) {
        profit::costs::insert_excel_cost(con, c.sku_id, b.valid_from, c.cost.cost, c.cost.row, dflt);
        product.bind(1, c.sku_id);
        if (product.executeStep() && seen.insert(product.getColumn(0).getInt64()).second)
          products.push_back(product.getColumn(0).getInt64());
        product.reset();
      }
      // A SKU already in legacy_cost is overwritten with the new cost and has applied_at cleared,
      // so a row applied earlier is waiting again.
      SQLite::Statement hold(con,
                             "INSERT INTO legacy_cost (seller_sku, cogs_incl_tax, name, valid_from, file_sha256, row_no, "
                             "imported_at, applied_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL) ON CONFLICT (seller_sku) DO "
                             "UPDATE SET cogs_incl_tax = excluded.cogs_incl_tax, name = excluded.name, "
                             "valid_from = excluded.valid_from, file_sha256 = excluded.file_sha256, "
                             "row_no = excluded.row_no, imported_at = excluded.imported_at, applied_at = NULL");
      for (const auto& c : b.costs.hold) {
        hold.bind(1, c.cost.sku);
        hold.bind(2, c.cost.cost);
        if (c.cost.name) hold.bind(3, *c.cost.name);
        else hold.bind(3);
        hold.bind(4, b.valid_from);
        hold.bind(5, c.cost.sha256);
        // Only a positive row number is stored; otherwise the column is NULL.
        if (c.cost.row > 0) hold.bind(6, c.cost.row);
        else hold.bind(6);
        hold.bind(7, now);
        hold.exec();
        hold.reset();
      }
    }
    // Every readable workbook is recorded, whatever parts were chosen.
    SQLite::Statement known(con, "SELECT 1 FROM raw_report WHERE source = 'excel' AND report_type = 'PelkaroExcel' "
                                 "AND content_sha256 = ?");
    SQLite::Statement raw(con, "INSERT INTO raw_report (source, report_type, period_start, period_end, fetched_at, "
                               "content_sha256, row_count, note) VALUES ('excel', 'PelkaroExcel', ?, ?, ?, ?, ?, ?)");
    for (const auto& book : l.books) {
      known.bind(1, book.sha256);
      const bool have = known.executeStep();
      known.reset();
      // The same content is recorded once, whatever its file name. This also covers two identical
      // files in one import, because the first is inserted before the second is looked up.
      if (have) continue;
      // A workbook with costs but no months has no period, so both ends stay NULL.
      if (book.months.empty()) {
        raw.bind(1);
        raw.bind(2);
      } else {
        raw.bind(1, book.months.begin()->first + "-01");
        raw.bind(2, book.months.rbegin()->first);
      }
      raw.bind(3, now);
      raw.bind(4, book.sha256);
      raw.bind(5, static_cast<std::int64_t>(book.months.size()));
      raw.bind(6, std::string(RAW_NOTE));
      raw.exec();
      raw.reset();
    }
  }, "excel_import");

  // Costs are counted from the plan and must be zeroed when that part was not chosen. n_months and
  // n_card were counted during the writes and are 0 by themselves in that case.
  const std::int64_t n_insert = parts.costs ? static_cast<std::int64_t>(b.costs.insert.size()) : 0;
  const std::int64_t n_hold = parts.costs ? static_cast<std::int64_t>(b.costs.hold.size()) : 0;
  std::vector<std::string> pieces;
  if (n_months) pieces.push_back(fmt::format("経費内訳 {}か月", n_months));
  if (n_card) pieces.push_back(fmt::format("行18 {}か月", n_card));
  if (n_insert) pieces.push_back(fmt::format("原価 {}件", n_insert));
  if (n_hold) pieces.push_back(fmt::format("原価の控え {}件（グループに入れると原価になります）", n_hold));
  const std::string message =
      pieces.empty() ? "取り込むものがありませんでした（すべて入っています）" : "取り込みました：" + join(pieces, "・");
  say(log, "  " + message);

  std::int64_t recomputed = 0;
  // Runs after the atomic step and only for products with a new cost. Held costs and month values
  // do not trigger it.
  if (!products.empty()) {
    // A failure here answers 500; the committed import stays.
    const auto r = profit::compute_range(con, b.valid_from, profit::costs::recompute_end(con), log, products);
    recomputed = r.written + r.dropped;
  }
  // The answer still describes the comparison made before the writes; "done" adds what was
  // actually written.
  Json out = std::move(b.answer);
  out["done"] = {{"months", n_months}, {"card_ads", n_card}, {"cost_insert", n_insert}, {"cost_hold", n_hold}};
  out["recomputed"] = recomputed;
  out["message"] = message;
  return out;
}

// Removes the imported values of all months at once, not of one import. The raw_report rows stay,
// so importing the same workbook again later adds no second record there.
Json undo(SQLite::Database& con) {
  return store::atomic(con, [&] {
    // Returns the number of rows the statement deleted, which is where the counts in the message
    // come from.
    auto run = [&](const std::string& sql, const std::optional<std::string>& arg = std::nullopt) {
      SQLite::Statement q(con, sql);
      if (arg) q.bind(1, *arg);
      return static_cast<std::int64_t>(q.exec());
    };
    const std::int64_t months = run("DELETE FROM acct_frozen_month");
    run("DELETE FROM acct_frozen");
    // Deletes only card_ads rows whose note begins with NOTE_PREFIX, so a value with another note
    // or none stays. ?1 appears twice in the SQL but is bound once.
    const std::int64_t card = run("DELETE FROM acct_manual WHERE key = 'card_ads' AND substr(note, 1, length(?1)) = ?1",
                                  std::string(NOTE_PREFIX));
    // Rows with applied_at set have already been applied and are kept.
    const std::int64_t hold = run("DELETE FROM legacy_cost WHERE applied_at IS NULL");
    return Json{{"months", months},
                {"card_ads", card},
                {"hold", hold},
                {"message", fmt::format("Excel版の値を外しました（経費内訳 {}か月・行18 {}か月・原価の控え {}件。"
                                        "商品マスタに入れた原価はそのままです）",
                                        months, card, hold)}};
  }, "excel_undo");
}

Json state(SQLite::Database& con) {
  std::vector<std::string> months, used;
  SQLite::Statement q(con, "SELECT ym FROM acct_frozen_month ORDER BY ym");
  while (q.executeStep()) months.push_back(q.getColumn(0).getString());
  // A month can have workbook values and still be shown from another source, so used may be
  // shorter than months.
  for (const auto& ym : months)
    if (source_for(con, ym).source == std::optional<std::string>("excel")) used.push_back(ym);
  SQLite::Statement h(con, "SELECT COUNT(*) FROM legacy_cost WHERE applied_at IS NULL");
  h.executeStep();
  const std::int64_t hold = h.getColumn(0).getInt64();
  SQLite::Statement at(con, "SELECT MAX(imported_at) FROM acct_frozen_month");
  at.executeStep();
  // MAX over an empty table gives NULL, which is passed on as null when no month is stored.
  const Json imported = at.getColumn(0).isNull() ? Json(nullptr) : Json(at.getColumn(0).getString());

  // Both pieces are optional, so the text is empty when nothing is held. The month piece needs at
  // least one month, because it reads the first and last entry.
  std::vector<std::string> parts;
  if (!months.empty())
    parts.push_back(fmt::format("Excel版の値のある月 {}〜{}（{}か月・うち {}か月を Excel版の値で表示）", months.front(),
                                months.back(), months.size(), used.size()));
  if (hold) parts.push_back(fmt::format("原価の控え {}件（グループに入れると原価になります）", hold));
  return Json{{"months", months}, {"used", used}, {"hold", hold}, {"imported_at", imported}, {"text", join(parts, "・")}};
}

}  // namespace accounting::legacy_import
