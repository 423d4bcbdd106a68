// Time to first profit on the file plan: two years of order reports (25 files, about 200 000 lines)
// and the settlement reports that pay them (53 files, two weeks each), written by this benchmark's
// own generator in CP932, downloaded orders first into the watched folder of a new profile and
// taken by the folder intake (as `fetch files --file-plan --dir DIR` does), then the metrics of the whole history,
// the group proposal of the whole history applied and a cost sheet imported as a seller does them
// (the functions behind the apply and import routes, with the recompute each starts), and the
// summary sums of the last 30 days; beside it the sqlite3 shell's `.import` of the same order
// lines (UTF-8) into a table without indexes, in the same run, and what SQLite itself needs for the
// other rows the road stores: the settlement lines' `.import` and the quickest write of its metric rows.
// Counters: medians of the runs, the time of each step (the intake split by report kind), and the ratios.
// BM_CostImportOfGroupedShop times the cost import alone, on copies of one profile grouped once.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/timez.hpp"
#include "app/ingest/intake.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/costs.hpp"
#include "app/profit/groups.hpp"
#include "app/profit/summary.hpp"
#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "bench/import_floor.hpp"
#include "bench/order_report_gen.hpp"
#include "tests/fakes/fake_settlements.hpp"  // to_cp932

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

constexpr int DAYS = 730;
constexpr int LINES = 200'000;
constexpr int SKUS = 600;
constexpr int ORDER_FILES = 25;
constexpr int SETTLE_DAYS = 14;
// Runs of the whole road, alternating with the import; FIRST_PROFIT_RUNS gives another number.
int runs() {
  const char* v = std::getenv("FIRST_PROFIT_RUNS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

// FIRST_PROFIT_LOG=1 prints every log line of the road with the seconds since the run began.
chr::steady_clock::time_point g_began = chr::steady_clock::now();
void quiet(const std::string& line) {
  static const bool on = std::getenv("FIRST_PROFIT_LOG") != nullptr;
  if (on) fmt::print(stderr, "{:8.3f} {}\n", benchfloor::seconds_since(g_began), line);
}

using benchfloor::seconds_since;
using benchfloor::sqlite_import;
using benchfloor::TempDir;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The benchmarks' own generator (splitmix64), so the data owes nothing to the test fakes.
using benchgen::Rng;

const char* const ORDER_COLS[] = {
    "amazon-order-id", "merchant-order-id", "purchase-date", "last-updated-date", "order-status",
    "fulfillment-channel", "sales-channel", "order-channel", "ship-service-level", "product-name", "sku",
    "asin", "item-status", "quantity", "currency", "item-price", "item-tax", "shipping-price", "shipping-tax",
    "gift-wrap-price", "gift-wrap-tax", "item-promotion-discount", "ship-promotion-discount", "ship-city",
    "ship-state", "ship-postal-code", "ship-country", "promotion-ids", "is-business-order", "order-item-id"};
const char* const SETTLE_COLS[] = {
    "settlement-id", "settlement-start-date", "settlement-end-date", "deposit-date", "total-amount", "currency",
    "transaction-type", "order-id", "merchant-order-id", "adjustment-id", "shipment-id", "marketplace-name",
    "amount-type", "amount-description", "amount", "fulfillment-id", "posted-date", "posted-date-time",
    "order-item-code", "merchant-order-item-id", "merchant-adjustment-item-id", "sku", "quantity-purchased",
    "promotion-id"};
const char* const GOODS[] = {"竹の箸置き", "陶器のマグ", "麻のふきん", "鉄のフライパン", "ガラスの保存瓶", "木製トレイ"};
const char* const TOWNS[] = {"仙台市青葉区", "京都市左京区", "広島市中区", "金沢市", "那覇市", "松本市"};

// One shipped (or cancelled, or refunded) order item, as both reports see it.
struct Item {
  std::string order, item, sku;
  int qty = 1;
  double price = 0, tax = 0, promo = 0;
  bool fba = true, cancelled = false, refunded = false;
  core::Instant bought, posted;
};

std::string utc_text(core::Instant t, const char* fmt_) {
  return fmt::format(fmt::runtime(fmt_), chr::floor<chr::seconds>(t));
}

struct Shop {
  TempDir tmp{"first_profit_bench"};
  fs::path folder[2], import_file, settle_import_file;  // the order reports, the settlement reports
  std::int64_t lines = 0, settle_lines = 0;
  int files[2] = {0, 0};
  std::string first_day, last_day;

  Shop() {
    folder[0] = tmp.dir / "orders";
    folder[1] = tmp.dir / "settlements";
    for (const auto& f : folder) fs::create_directories(f);
    import_file = tmp.dir / "orders.tsv";
    settle_import_file = tmp.dir / "settlements.tsv";
    Rng rng{20260701};
    const auto today = chr::floor<chr::days>(chr::system_clock::now());
    const core::Instant begin = today - chr::days(DAYS) - chr::hours(9);  // 00:00 JST
    first_day = core::to_biz_date(begin);
    last_day = core::to_biz_date(begin + chr::days(DAYS) - chr::seconds(1));
    std::vector<std::vector<Item>> by_day(DAYS);
    int serial = 0;  // order items
    for (int d = 0; d < DAYS; ++d) {
      const int want = LINES / DAYS + (d < LINES % DAYS ? 1 : 0);
      while (static_cast<int>(by_day[d].size()) < want) {
        ++serial;
        // Amazon's order ids carry no order of time: their index takes them all over its width.
        const std::string order = fmt::format("249-{:07}-{:07}", rng.below(10'000'000), rng.below(10'000'000));
        const core::Instant at = begin + chr::days(d) + chr::seconds(rng.below(86400));
        const int items = rng.below(10) == 0 ? 2 : 1;
        for (int k = 0; k < items && static_cast<int>(by_day[d].size()) < want; ++k) {
          Item it;
          it.order = order;
          it.item = fmt::format("{:014}", 40000000000000ll + serial * 3 + k);
          const int s = static_cast<int>(std::pow(rng.below(1000) / 1000.0, 2.0) * SKUS);  // a few sell most
          it.sku = fmt::format("KT-{:04}-{}", s, "SML"[s % 3]);
          it.qty = 1 + (rng.below(8) == 0 ? rng.below(3) : 0);
          const double unit = 480 + (s * 37) % 40 * 60;
          it.price = unit * it.qty;
          it.tax = std::round(it.price / 11);
          it.promo = rng.below(12) == 0 ? -std::round(it.price * 0.05) : 0;
          it.fba = s % 7 != 0;
          it.cancelled = rng.below(40) == 0;
          it.refunded = !it.cancelled && rng.below(60) == 0;
          it.bought = at;
          it.posted = at + chr::hours(20 + rng.below(80));
          by_day[d].push_back(std::move(it));
        }
      }
    }
    write_orders(by_day);
    write_settlements(by_day, begin, rng);
    // Downloaded in the last hour, orders first, each file a second after the one before.
    std::vector<fs::path> names;
    for (int k = 0; k < 2; ++k) {
      for (const auto& e : fs::directory_iterator(folder[k])) names.push_back(e.path());
      files[k] = static_cast<int>(names.size()) - (k ? files[0] : 0);
    }
    std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return a.filename() < b.filename(); });
    const auto now = chr::system_clock::now();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto t = chr::system_clock::to_time_t(now - chr::hours(1) + chr::seconds(i));
      struct timeval tv[2] = {{t, 0}, {t, 0}};
      ::utimes(names[i].c_str(), tv);
    }
  }

  void write_orders(const std::vector<std::vector<Item>>& by_day) {
    std::ofstream bare(import_file, std::ios::binary);
    std::string header;
    for (const char* c : ORDER_COLS) header += (header.empty() ? "" : "\t") + std::string(c);
    bare << header << "\n";
    for (int f = 0; f < ORDER_FILES; ++f) {
      std::string text = header + "\r\n";
      for (int d = f * DAYS / ORDER_FILES; d < (f + 1) * DAYS / ORDER_FILES; ++d) {
        for (const Item& it : by_day[d]) {
          const std::string bought = utc_text(it.bought + chr::hours(9), "{:%Y-%m-%dT%H:%M:%S}+09:00");
          const std::string money = it.cancelled ? "" : fmt::format("{:.0f}", it.price);
          const int s = std::stoi(it.sku.substr(3, 4));
          const std::string cells[] = {
              it.order, "", bought, bought, it.cancelled ? "Cancelled" : "Shipped", it.fba ? "Amazon" : "Merchant",
              "Amazon.co.jp", "", it.fba ? "Expedited" : "Standard",
              fmt::format("{} {}番 （{}）", GOODS[s % 6], s, std::string("小中大").substr(s % 3 * 3, 3)),
              it.sku, fmt::format("B0K{:07}", s * 13), it.cancelled ? "Cancelled" : "Shipped",
              it.cancelled ? "0" : std::to_string(it.qty), "JPY", money,
              it.cancelled ? "" : fmt::format("{:.0f}", it.tax), it.fba ? "" : "0", "", "", "",
              it.promo != 0 ? fmt::format("{:.0f}", it.promo) : "", "", TOWNS[s % 6], "", "", "JP",
              it.promo != 0 ? "JP Core Free Shipping 2025" : "", "false", it.item};
          std::string line;
          for (const auto& c : cells) line += (line.empty() ? "" : "\t") + c;
          text += line + "\r\n";
          bare << line << "\n";
          ++lines;
        }
      }
      std::ofstream(folder[0] / fmt::format("a{:02}_orders.txt", f), std::ios::binary) << fakes::to_cp932(text);
    }
  }

  void write_settlements(const std::vector<std::vector<Item>>& by_day, core::Instant begin, Rng& rng) {
    // Settlement periods of two weeks from the first day at 10:00 UTC; an item is paid in the
    // period its posting falls in, a refund a week later.
    struct Money {
      core::Instant at;
      std::vector<std::string> cells;  // transaction type .. promotion id (from "transaction-type")
      double amount;
    };
    const core::Instant s0 = begin + chr::hours(19);
    const int periods = (DAYS + SETTLE_DAYS - 1) / SETTLE_DAYS + 1;
    // Every settlement file's rows, summary rows included, under one header: the shell's twin.
    std::ofstream bare(settle_import_file, std::ios::binary);
    bool header_written = false;
    std::vector<std::vector<Money>> lines_of(periods);
    auto add = [&](core::Instant at, std::string tt, const Item* it, std::string at_, std::string ad, double v,
                   std::string promo = "", bool qty = false) {
      const auto k = chr::duration_cast<chr::hours>(at - s0).count() / (24 * SETTLE_DAYS);
      if (k < 0 || k >= periods) return;
      std::vector<std::string> c(18);
      c[0] = tt;
      if (it) c[1] = it->order, c[12] = it->item, c[15] = it->sku;
      c[5] = "Amazon.co.jp";
      c[6] = std::move(at_);
      c[7] = std::move(ad);
      c[8] = fmt::format("{:.0f}", v);
      c[9] = it ? (it->fba ? "AFN" : "MFN") : "";
      c[10] = utc_text(at, "{:%Y/%m/%d}");
      c[11] = utc_text(at, "{:%Y/%m/%d %H:%M:%S} UTC");
      if (qty) c[16] = std::to_string(it->qty);
      c[17] = std::move(promo);
      lines_of[k].push_back({at, std::move(c), v});
    };
    for (const auto& day : by_day)
      for (const Item& it : day) {
        if (it.cancelled) continue;
        add(it.posted, "Order", &it, "ItemPrice", "Principal", it.price, "", true);
        add(it.posted, "Order", &it, "ItemPrice", "Tax", it.tax);
        add(it.posted, "Order", &it, "ItemFees", "Commission", -std::round(it.price * 0.1));
        if (it.fba) add(it.posted, "Order", &it, "ItemFees", "FBAPerUnitFulfillmentFee", -318.0 * it.qty);
        if (it.promo != 0) add(it.posted, "Order", &it, "Promotion", "Principal", it.promo, "JP-Promo-2025-Spring");
        if (rng.below(5) == 0) add(it.posted, "Order", &it, "Points", "PointsGranted", -std::round(it.price * 0.01));
        if (it.refunded) {
          const core::Instant back = it.posted + chr::days(7);
          add(back, "Refund", &it, "ItemPrice", "Principal", -it.price);
          add(back, "Refund", &it, "ItemPrice", "Tax", -it.tax);
          add(back, "Refund", &it, "ItemFees", "RefundCommission", std::round(it.price * 0.02));
        }
      }
    for (int k = 0; k < periods; ++k) {
      const core::Instant from = s0 + chr::days(k * SETTLE_DAYS), to = from + chr::days(SETTLE_DAYS);
      add(from + chr::hours(30), "other-transaction", nullptr, "other-transaction", "Subscription Fee", -5390);
      add(from + chr::hours(50), "other-transaction", nullptr, "other-transaction", "Storage Fee", -1200 - k * 3);
      if (lines_of[k].size() <= 2) continue;
      std::stable_sort(lines_of[k].begin(), lines_of[k].end(), [](auto& a, auto& b) { return a.at < b.at; });
      double total = 0;
      for (const auto& m : lines_of[k]) total += m.amount;
      const std::string sid = fmt::format("{}", 21500000000ll + k * 7919);
      std::string text;
      for (const char* c : SETTLE_COLS) text += (text.empty() ? "" : "\t") + std::string(c);
      text += "\r\n" + sid + "\t" + utc_text(from, "{:%Y/%m/%d %H:%M:%S} UTC") + "\t" +
              utc_text(to, "{:%Y/%m/%d %H:%M:%S} UTC") + "\t" +
              utc_text(to + chr::days(2), "{:%Y/%m/%d %H:%M:%S} UTC") + "\t" + fmt::format("{:.0f}", total) +
              "\tJPY" + std::string(18, '\t') + "\r\n";
      for (const auto& m : lines_of[k]) {
        text += sid + "\t\t\t\t\t";
        for (const auto& c : m.cells) text += "\t" + c;
        text += "\r\n";
        ++settle_lines;
      }
      std::ofstream(folder[1] / fmt::format("b{:02}_settlement_{}.txt", k, sid), std::ios::binary)
          << fakes::to_cp932(text);
      std::string rows = header_written ? text.substr(text.find("\r\n") + 2) : text;
      std::erase(rows, '\r');
      bare << rows;
      header_written = true;
    }
  }
};

// The cost sheet as the seller sends it back: the exported CSV with a unit cost in every row.
std::string filled_cost_sheet(SQLite::Database& con, const fs::path& folder) {
  const auto out = profit::costs::export_csv(con, folder);
  std::ifstream in(out["path"].get<std::string>(), std::ios::binary);
  std::string line, sheet;
  bool head = true;
  int row = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (head) {
      sheet += line + "\r\n";
      head = false;
      continue;
    }
    // seller_sku,商品名,グループ,入数,原価,...: the fifth cell becomes the cost (the names hold no comma
    // or quote, the generator writes none).
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
      cells.push_back(line.substr(at, comma - at));
    cells.push_back(line.substr(at));
    if (cells.size() < 5) throw std::runtime_error("cost sheet row too short");
    cells[4] = std::to_string(180 + (row++ * 37) % 900);
    std::string joined;
    for (std::size_t c = 0; c < cells.size(); ++c) joined += (c ? "," : "") + cells[c];
    sheet += joined + "\r\n";
  }
  return sheet;
}

Shop& shop() {
  static Shop s;
  return s;
}

// The road up to the cost sheet on a new profile at `db`: the folder intake of both kinds, the
// metrics of the whole history and the group proposal applied, each step timed.
struct Grouped {
  double orders_s = 0, settle_s = 0, compute_s = 0, groups_s = 0;
};
Grouped grouped_shop(SQLite::Database& con, const Shop& s) {
  Grouped g;
  store::save(con, nlohmann::json{{"sp", "file"}, {"ads", "file"}});
  // The order reports are the older downloads, so the intake takes them first: two folder
  // intakes, one for each kind, do the same work in the same order and tell the kinds apart.
  for (int kind = 0; kind < 2; ++kind) {
    const auto t0 = chr::steady_clock::now();
    const ingest::intake::Result r = ingest::intake::intake(con, quiet, s.folder[kind]);
    (kind ? g.settle_s : g.orders_s) = seconds_since(t0);
    if (r.errors != 0 || r.taken != s.files[kind]) throw std::runtime_error("a file was not taken");
  }
  if (con.execAndGet("SELECT COUNT(*) FROM order_line").getInt64() != s.lines)
    throw std::runtime_error("order lines missing");
  if (con.execAndGet("SELECT COUNT(*) FROM settlement_line").getInt64() != s.settle_lines)
    throw std::runtime_error("settlement lines missing");
  auto t1 = chr::steady_clock::now();
  profit::compute_range(con, s.first_day, s.last_day, quiet);
  g.compute_s = seconds_since(t1);
  // The seller takes the proposal of the whole history, then fills in the cost sheet.
  t1 = chr::steady_clock::now();
  const auto moved = profit::groups::apply_chosen(con, std::nullopt, std::nullopt, quiet);
  g.groups_s = seconds_since(t1);
  if (moved["moved"].get<std::int64_t>() == 0) throw std::runtime_error("no SKU was grouped");
  return g;
}

// The quickest write of the road's metric rows the schema allows: the rows `from` holds, in key
// order, into the daily_metric of a new profile at `db` in one transaction, with the table's
// secondary indexes and triggers dropped for the insert and the indexes built after it (as the
// driver's own first write of a whole history does). Answers the seconds; `rows` gets their number.
double metric_write_floor(SQLite::Database& from, const fs::path& db, std::int64_t& rows) {
  struct Row {
    std::uint16_t day, metric, source;
    std::int64_t pid;
    std::optional<double> value;
  };
  std::vector<std::string> days, metrics, sources;
  auto id_of = [](std::vector<std::string>& names, const std::string& name) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at != names.end()) return static_cast<std::uint16_t>(at - names.begin());
    names.push_back(name);
    return static_cast<std::uint16_t>(names.size() - 1);
  };
  std::vector<Row> held;
  {
    SQLite::Statement q(from, "SELECT biz_date, product_id, metric_id, source, value FROM daily_metric "
                              "ORDER BY biz_date, product_id, metric_id, source");
    std::string last_day;
    while (q.executeStep()) {
      Row r;
      const std::string day = q.getColumn(0).getString();
      if (day != last_day) days.push_back(last_day = day);
      r.day = static_cast<std::uint16_t>(days.size() - 1);
      r.pid = q.getColumn(1).getInt64();
      r.metric = id_of(metrics, q.getColumn(2).getString());
      r.source = id_of(sources, q.getColumn(3).getString());
      if (!q.getColumn(4).isNull()) r.value = q.getColumn(4).getDouble();
      held.push_back(r);
    }
  }
  rows = static_cast<std::int64_t>(held.size());
  store::open_db(db, quiet);  // the schema, then a plain connection (no foreign keys: no groups here)
  SQLite::Database con(db.string(), SQLite::OPEN_READWRITE);
  std::vector<std::string> indexes, triggers;
  {
    SQLite::Statement q(con, "SELECT type, name FROM sqlite_master WHERE tbl_name = 'daily_metric' "
                             "AND type IN ('index', 'trigger') AND sql IS NOT NULL");
    while (q.executeStep())
      (q.getColumn(0).getString() == "index" ? indexes : triggers).push_back(q.getColumn(1).getString());
  }
  const std::vector<std::string_view> names(indexes.begin(), indexes.end());
  con.exec("PRAGMA cache_size = -131072");
  const auto t0 = chr::steady_clock::now();
  store::atomic(con, [&] {
    for (const std::string& t : triggers) con.exec("DROP TRIGGER \"" + t + "\"");
    store::DeferredIndexes deferred(con, "daily_metric", names);
    SQLite::Statement ins(con, "INSERT INTO daily_metric (biz_date, product_id, metric_id, source, value) VALUES (?, ?, ?, ?, ?)");
    for (const Row& r : held) {
      ins.bindNoCopy(1, days[r.day]);
      ins.bind(2, r.pid);
      ins.bindNoCopy(3, metrics[r.metric]);
      ins.bindNoCopy(4, sources[r.source]);
      if (r.value) ins.bind(5, *r.value);
      else ins.bind(5);
      ins.exec();
      ins.reset();
    }
    deferred.rebuild();
  });
  return seconds_since(t0);
}

// The cost sheet imported, with the recompute it starts; answers the seconds.
double import_costs(SQLite::Database& con, const std::string& sheet) {
  const auto t1 = chr::steady_clock::now();
  const auto saved = profit::costs::import_csv(con, sheet, std::nullopt, true, quiet);
  const double cst = seconds_since(t1);
  if (!saved.contains("saved") || saved["saved"].get<std::int64_t>() == 0)
    throw std::runtime_error("no cost was saved");
  return cst;
}

void BM_FilesToFirstProfit(benchmark::State& state) {
  Shop& s = shop();
  std::vector<double> total_s, intake_s, orders_s, settle_s, compute_s, groups_s, costs_s, summary_s, import_s;
  std::vector<double> settle_import_s, metric_write_s;
  std::int64_t metric_rows = 0;
  for (auto _ : state) {
    for (int run = 0, n = runs(); run < n; ++run) {
      TempDir t{"first_profit_bench"};
      g_began = chr::steady_clock::now();
      {
        SQLite::Database con = store::open_db(t.dir / "app.sqlite", quiet);
        const Grouped g = grouped_shop(con, s);
        const std::string sheet = filled_cost_sheet(con, t.dir / "export");
        const double cst = import_costs(con, sheet);
        auto t1 = chr::steady_clock::now();
        const std::string from = core::to_biz_date(core::parse_iso(s.last_day + "T00:00:00+09:00")->utc - chr::days(29));
        const profit::summary::Sums sums = profit::summary::_range_sums(con, from, s.last_day, {});
        benchmark::DoNotOptimize(sums.size());
        const double sum = seconds_since(t1);
        const double in = g.orders_s + g.settle_s;
        intake_s.push_back(in);
        orders_s.push_back(g.orders_s);
        settle_s.push_back(g.settle_s);
        compute_s.push_back(g.compute_s);
        groups_s.push_back(g.groups_s);
        costs_s.push_back(cst);
        summary_s.push_back(sum);
        total_s.push_back(in + g.compute_s + g.groups_s + cst + sum);
        metric_write_s.push_back(metric_write_floor(con, t.dir / "metric_floor.sqlite", metric_rows));
      }
      import_s.push_back(sqlite_import(s.import_file, t.dir / "bare.sqlite"));
      settle_import_s.push_back(sqlite_import(s.settle_import_file, t.dir / "bare_settle.sqlite"));
    }
    state.SetIterationTime(median(total_s));
  }
  const double im = median(import_s);
  state.counters["order_lines"] = static_cast<double>(s.lines);
  state.counters["settle_lines"] = static_cast<double>(s.settle_lines);
  state.counters["intake_s"] = median(intake_s);
  state.counters["orders_s"] = median(orders_s);
  state.counters["settle_s"] = median(settle_s);
  state.counters["compute_s"] = median(compute_s);
  state.counters["groups_s"] = median(groups_s);
  state.counters["costs_s"] = median(costs_s);
  state.counters["summary_s"] = median(summary_s);
  state.counters["import_s"] = im;
  state.counters["intake_ratio"] = median(intake_s) / im;
  state.counters["ratio"] = median(total_s) / im;
  // What SQLite itself needs for the rows the road must store, beside the ratio's floor: the
  // settlement lines' `.import` and the quickest write of the metric rows (metric_write_floor). Over
  // 5, no road that stores them comes within 5x of the order lines' `.import`.
  const double si = median(settle_import_s), mw = median(metric_write_s);
  state.counters["settle_import_s"] = si;
  state.counters["metric_rows"] = static_cast<double>(metric_rows);
  state.counters["metric_write_s"] = mw;
  state.counters["stored_rows_floor_ratio"] = (im + si + mw) / im;
}
// The cost import's step alone: the road up to the cost sheet made once, then each run imports
// the filled sheet into a copy of that profile (FIRST_PROFIT_RUNS copies).
void BM_CostImportOfGroupedShop(benchmark::State& state) {
  Shop& s = shop();
  TempDir base{"first_profit_grouped"};
  std::string sheet;
  {
    SQLite::Database con = store::open_db(base.dir / "app.sqlite", quiet);
    grouped_shop(con, s);
    sheet = filled_cost_sheet(con, base.dir / "export");
    con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::vector<double> costs_s;
  for (auto _ : state) {
    for (int run = 0, n = runs(); run < n; ++run) {
      TempDir t{"first_profit_costs"};
      fs::copy_file(base.dir / "app.sqlite", t.dir / "app.sqlite");
      g_began = chr::steady_clock::now();
      SQLite::Database con = store::open_db(t.dir / "app.sqlite", quiet);
      costs_s.push_back(import_costs(con, sheet));
    }
    state.SetIterationTime(median(costs_s));
  }
  state.counters["costs_s"] = median(costs_s);
  state.counters["costs_min_s"] = *std::min_element(costs_s.begin(), costs_s.end());
  state.counters["costs_max_s"] = *std::max_element(costs_s.begin(), costs_s.end());
}
BENCHMARK(BM_FilesToFirstProfit)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CostImportOfGroupedShop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
