// Every route the dashboard and the product sheet call, and the health route that counts rows, on
// the computed benchmark shop (3 years, 1 000 groups, 5 000 SKUs, about 1 000 000 order lines),
// over real HTTP to the application's server on 127.0.0.1, each beside GET /api/about in one run:
// every round asks about, then a route, then about again and so on through the list, so that load
// and cache state fall on all of them alike. Each round moves the period back one day, so that no
// period is one the server has answered before (the summary's memory never answers). Reported per
// route: p50 and p95 in milliseconds and their multiples of about's p50 and p95. One route asks
// the 30-day summary of its round a second time (without DASH_BENCH_CHANGED it is answered from
// the summary's memory), and each route's answer size is reported beside its times.
// Answers and facts that change only with the data are remembered under the database's stamp
// (the product list, the sales ranking, the unmapped SKUs, the summary's group facts), so that a
// route without a period is answered from memory after its first ask; DASH_BENCH_CHANGED=1
// commits a setting before every ask of a route, so that each is the first after a change.
//   DASH_BENCH_DB=file opens that computed shop in place (its migrations are applied to it: give
//   it a copy); without it the benchmark shop is made and computed first (several minutes).
//   DASH_BENCH_ROUNDS=n sets the number of rounds (default 50); DASH_BENCH_ONLY=text keeps the
//   routes whose name holds that text (several texts: separated by commas).
//   DASH_BENCH_SAVE=dir writes each route's answer to its warm-up ask, uncompressed, into
//   dir/NAME.json, so that the answers of two builds can be compared byte for byte.
#include <benchmark/benchmark.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/config.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/period.hpp"
#include "app/profit/summary.hpp"
#include "app/store/db.hpp"
#include "app/store/settings.hpp"
#include "app/web/api.hpp"
#include "app/web/routes.hpp"
#include "app/web/server.hpp"
#include "bench/loopback_get.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

namespace fs = std::filesystem;
namespace pp = profit::period;

struct Shop {
  fs::path root;
  std::unique_ptr<web::Server> server;
  int port = 0;
  std::string dto;          // the day the dashboard opens on
  std::int64_t largest = 0;  // the group with the most computed rows
  ~Shop() {
    if (server) server->stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

Shop& shop() {
  static Shop s;
  if (s.server) return s;
  s.root = fs::temp_directory_path() / ("pelkaro_dash_bench_" + std::to_string(::getpid()));
  fs::create_directories(s.root);
  ::setenv("SORIMO_DATA_ROOT", s.root.c_str(), 1);
  ::setenv("SORIMO_PROFILE", "bench", 1);
  core::use_paths(core::AppPaths("bench", s.root));
  const fs::path db = core::paths().db();
  fs::create_directories(db.parent_path());
  const char* given = std::getenv("DASH_BENCH_DB");
  if (given && *given) {
    // A link, not a copy: the shop is several gigabytes.
    std::error_code ec;
    fs::create_hard_link(given, db, ec);
    if (ec) fs::create_symlink(fs::absolute(given), db);
  }
  SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
  if (!(given && *given)) {
    fakes::ShopSpec spec = fakes::benchmark_shop();
    spec.today = "2026-06-30";
    const fakes::ShopStats stats = fakes::make_shop(con, spec);
    profit::compute_range(con, stats.first_day, stats.last_day, [](const std::string&) {});
    con.exec("ANALYZE");
  }
  s.dto = profit::summary::default_day(con).value_or("");
  s.largest = con.execAndGet("SELECT product_id FROM product WHERE status <> 'system' ORDER BY "
                             "(SELECT COUNT(*) FROM sku k WHERE k.product_id = product.product_id) DESC, "
                             "product_id LIMIT 1")
                  .getInt64();
  web::ServerOptions opts;
  opts.routes = [](web::Api& api) { web::register_api_routes(api); };
  s.server = std::make_unique<web::Server>(opts);
  s.port = s.server->start(0);
  return s;
}

struct Route {
  std::string name;
  std::function<std::string(const std::string& dto)> target;  // the question for a round's day
};

std::string range(const std::string& dto, int days) {
  return "dfrom=" + pp::add_days(dto, -(days - 1)) + "&dto=" + dto;
}

std::vector<Route> routes(const Shop& s) {
  const std::string g = std::to_string(s.largest);
  return {
      {"trend_30_days", [](const std::string&) { return std::string("/api/trend?unit=day&n=30"); }},
      {"trend_24_months", [](const std::string&) { return std::string("/api/trend?unit=month&n=24"); }},
      {"summary_1_day", [](const std::string& d) { return "/api/summary?" + range(d, 1) + "&cmp=auto&include_retired=1"; }},
      {"summary_7_days", [](const std::string& d) { return "/api/summary?" + range(d, 7) + "&cmp=days&include_retired=1"; }},
      {"summary_30_days", [](const std::string& d) { return "/api/summary?" + range(d, 30) + "&cmp=days&include_retired=1"; }},
      // The question just asked, answered from the summary's memory: what sending an answer of that
      // size costs, the least any summary of this shop can take.
      {"summary_30_days_asked_again",
       [](const std::string& d) { return "/api/summary?" + range(d, 30) + "&cmp=days&include_retired=1"; }},
      {"summary_365_days", [](const std::string& d) { return "/api/summary?" + range(d, 365) + "&cmp=auto&include_retired=1"; }},
      {"products", [](const std::string&) { return std::string("/api/products"); }},
      {"product_sales", [](const std::string&) { return std::string("/api/product_sales"); }},
      {"unmapped", [](const std::string&) { return std::string("/api/unmapped"); }},
      {"product_range", [g](const std::string&) { return "/api/product_range?product_id=" + g; }},
      {"sheet_30_days", [g](const std::string& d) { return "/api/daily?product_id=" + g + "&" + range(d, 30); }},
      {"breakdown_30_days", [g](const std::string& d) { return "/api/breakdown?product_id=" + g + "&" + range(d, 30); }},
      {"breakdown_daily_30_days",
       [g](const std::string& d) { return "/api/breakdown/daily?product_id=" + g + "&" + range(d, 30); }},
      {"monthly", [](const std::string&) { return std::string("/api/monthly?include_discontinued=true"); }},
      {"health", [](const std::string&) { return std::string("/api/health"); }},
      {"costs", [](const std::string&) { return std::string("/api/costs"); }},
      {"groups", [](const std::string&) { return std::string("/api/groups"); }},
      {"groups_newcomers_7", [](const std::string&) { return std::string("/api/groups/newcomers?days=7"); }},
  };
}

// Before every ask of DASH_BENCH_CHANGED=2: one commit that moves rows of the tables the routes read
// by `sign` (+1, then -1 on the next ask, which puts them back).
class Changes {
 public:
  explicit Changes(SQLite::Database& con) : con_(con) {
    auto id = [&](const std::string& sql) { return con.execAndGet(sql).getInt64(); };
    line_ = id("SELECT max(order_line_id) FROM order_line");
    loose_line_ = id("SELECT IFNULL(max(order_line_id), 0) FROM order_line o "
                     "WHERE NOT EXISTS (SELECT 1 FROM sku k WHERE k.seller_sku = o.seller_sku)");
    ad_ = id("SELECT IFNULL(max(rowid), 0) FROM ads_product_daily WHERE seller_sku IN (SELECT seller_sku FROM sku)");
    loose_ad_ = id("SELECT IFNULL(max(rowid), 0) FROM ads_product_daily a WHERE a.seller_sku > '' "
                   "AND NOT EXISTS (SELECT 1 FROM sku k WHERE k.seller_sku = a.seller_sku)");
    SQLite::Statement m(con, "SELECT biz_date, product_id FROM daily_metric WHERE metric_id = 'gross_sales' "
                             "AND source = 'computed' AND value IS NOT NULL ORDER BY biz_date DESC LIMIT 1");
    if (m.executeStep()) {
      day_ = m.getColumn(0).getString();
      group_ = m.getColumn(1).getInt64();
    }
    asin_ = con.execAndGet("SELECT IFNULL(min(asin), '') FROM sku WHERE product_id = (SELECT min(product_id) FROM sku)")
                .getString();
  }
  void commit(int sign) {
    store::atomic(con_, [&] {
      SQLite::Statement q(con_, "UPDATE order_line SET quantity = quantity + ? WHERE order_line_id IN (?, ?)");
      q.bind(1, sign);
      q.bind(2, line_);
      q.bind(3, loose_line_);
      q.exec();
      SQLite::Statement a(con_, "UPDATE ads_product_daily SET cost = cost + ? WHERE rowid IN (?, ?)");
      a.bind(1, sign);
      a.bind(2, ad_);
      a.bind(3, loose_ad_);
      a.exec();
      SQLite::Statement c(con_, "UPDATE catalog_item SET image_url = ? WHERE asin = ?");
      if (sign > 0) c.bind(1, "https://example.invalid/bench.jpg");
      else c.bind(1);
      c.bind(2, asin_);
      c.exec();
      if (day_.empty()) return;
      // The metric row and the totals kept with it move together, as the driver writes them.
      const std::string ym = day_.substr(0, 7);
      for (const char* sql :
           {"UPDATE daily_metric SET value = value + ?1 WHERE biz_date = ?2 AND product_id = ?3 "
            "AND metric_id = 'gross_sales' AND source = 'computed'",
            "UPDATE metric_day_total SET total = total + ?1 WHERE biz_date = ?2 AND metric_id = 'gross_sales' AND ?3 = ?3",
            "UPDATE metric_month_total SET total = total + ?1 WHERE ym = substr(?2, 1, 7) AND product_id = ?3 "
            "AND metric_id = 'gross_sales'",
            "UPDATE metric_mtd_total SET gross_sales = gross_sales + ?1 WHERE product_id = ?3 "
            "AND biz_date >= ?2 AND substr(biz_date, 1, 7) = substr(?2, 1, 7)"}) {
        SQLite::Statement u(con_, sql);
        u.bind(1, sign);
        u.bind(2, day_);
        u.bind(3, group_);
        u.exec();
      }
    }, "dash_bench");
  }

 private:
  SQLite::Database& con_;
  std::int64_t line_ = 0, loose_line_ = 0, ad_ = 0, loose_ad_ = 0, group_ = 0;
  std::string day_, asin_;
};

// The milliseconds of one ask; `bytes` (when given) gets the answer's size, headers included.
double timed_get(int port, const std::string& target, std::size_t* bytes = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  const bench_http::Answer a = bench_http::get(port, target);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (a.status != 200) throw std::runtime_error("not answered 200: " + target);
  if (bytes) *bytes = a.bytes;
  return ms;
}

// The least time the numbers of an answer take to be written as text: each written in its shortest
// exact form by std::to_chars, the best of 20 passes, in milliseconds; `count` gets their number.
double to_chars_ms(std::string_view body, std::size_t& count) {
  std::vector<double> numbers;
  const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
    if (j.is_number()) numbers.push_back(j.get<double>());
    if (j.is_structured())
      for (const auto& v : j) walk(v);
  };
  walk(nlohmann::json::parse(body));
  count = numbers.size();
  std::vector<char> out(numbers.size() * 32);
  double best = 1e9;
  for (int pass = 0; pass < 20; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    char* at = out.data();
    for (double v : numbers) at = std::to_chars(at, out.data() + out.size(), v).ptr;
    benchmark::DoNotOptimize(at);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_Dashboard(benchmark::State& state) {
  Shop& s = shop();
  const char* r = std::getenv("DASH_BENCH_ROUNDS");
  const int rounds = r && *r ? std::max(2, std::atoi(r)) : 50;
  std::vector<Route> list = routes(s);
  if (const char* only = std::getenv("DASH_BENCH_ONLY"); only && *only)
    std::erase_if(list, [&](const Route& rt) {
      const std::string texts = only;
      for (std::size_t at = 0; at <= texts.size();) {
        const std::size_t comma = std::min(texts.find(',', at), texts.size());
        if (comma > at && rt.name.find(texts.substr(at, comma - at)) != std::string::npos) return false;
        at = comma + 1;
      }
      return true;
    });
  if (list.empty()) {
    state.SkipWithError("no route's name holds DASH_BENCH_ONLY");
    return;
  }
  const char* changed = std::getenv("DASH_BENCH_CHANGED");
  std::optional<SQLite::Database> writer;
  if (changed && (*changed == '1' || *changed == '2'))
    writer.emplace(store::open_db(std::nullopt, [](const std::string&) {}));
  std::optional<Changes> rows;
  if (writer && *changed == '2') rows.emplace(*writer);
  std::int64_t touch = 0;
  std::vector<double> about;
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::size_t> bytes;  // of each route's last answer
  for (auto _ : state) {
    // Warm-up: the server, the page cache and the prepared state of SQLite, on days the timed
    // rounds never ask.
    for (const Route& rt : list) timed_get(s.port, rt.target(pp::add_days(s.dto, -(rounds + 1))));
    if (const char* dir = std::getenv("DASH_BENCH_SAVE"); dir && *dir) {
      fs::create_directories(dir);
      for (const Route& rt : list) {
        const bench_http::Answer a = bench_http::get(s.port, rt.target(pp::add_days(s.dto, -(rounds + 1))), false);
        std::ofstream(fs::path(dir) / (rt.name + ".json"), std::ios::binary).write(a.body.data(), static_cast<std::streamsize>(a.body.size()));
      }
    }
    for (int i = 0; i < rounds; ++i) {
      const std::string day = pp::add_days(s.dto, -i);
      for (const Route& rt : list) {
        about.push_back(timed_get(s.port, "/api/about"));
        ++touch;
        if (rows) {
          rows->commit(touch % 2 ? 1 : -1);
        } else if (writer) {
          store::set_setting(*writer, "dash_bench_touch", touch);
        }
        ms[rt.name].push_back(timed_get(s.port, rt.target(day), &bytes[rt.name]));
      }
    }
  }
  // An odd number of asks leaves the last move in the shop: put it back.
  if (rows && touch % 2) rows->commit(-1);
  const double a50 = pct(about, 0.5), a95 = pct(about, 0.95);
  state.counters["about_p50_ms"] = a50;
  state.counters["about_p95_ms"] = a95;
  for (const Route& rt : list) {
    const double p50 = pct(ms[rt.name], 0.5), p95 = pct(ms[rt.name], 0.95);
    state.counters[rt.name + "_p50_ms"] = p50;
    state.counters[rt.name + "_p95_ms"] = p95;
    state.counters[rt.name + "_x50"] = p50 / a50;
    state.counters[rt.name + "_x95"] = p95 / a95;
    state.counters[rt.name + "_kB"] = static_cast<double>(bytes[rt.name]) / 1000.0;
  }
  // The summary's floor: its answer sent from memory, and the numbers of that answer written at
  // the speed of std::to_chars on the two threads the summary writes its rows on.
  if (ms.count("summary_30_days") && ms.count("summary_30_days_asked_again")) {
    std::size_t count = 0;
    const auto thirty = std::find_if(list.begin(), list.end(), [](const Route& rt) { return rt.name == "summary_30_days"; });
    const double write = to_chars_ms(bench_http::get(s.port, thirty->target(s.dto), false).body, count);
    const double floor = pct(ms["summary_30_days_asked_again"], 0.5) + write / 2;
    state.counters["summary_30_days_numbers"] = static_cast<double>(count);
    state.counters["summary_30_days_to_chars_ms"] = write;
    state.counters["summary_30_days_floor_x50"] = floor / a50;
  }
}
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
