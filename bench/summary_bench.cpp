// The dashboard's summary over real HTTP on the computed benchmark shop (3 years, 1 000 groups,
// 5 000 SKUs, about 1 000 000 order lines, every figure computed): the application's server on
// 127.0.0.1 with its token, a few hundred requests after a warm-up, each timed alone. p50 and p90
// of GET /api/about (the trivial route), of GET /api/summary as the page opens it (the default
// day, comparison "auto") and of the 30-day range; the summaries' p50 as a multiple of about's.
// The server remembers a summary until the database changes: each is timed as the page meets it
// again (warm) and right after a commit by another connection (cold, computed afresh).
//   SUMMARY_BENCH_DB=file reuses a computed shop instead of making one (several minutes); it is
//   copied, as the cold runs write to it.

#include <benchmark/benchmark.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/config.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/period.hpp"
#include "app/profit/summary.hpp"
#include "app/store/db.hpp"
#include "app/web/api.hpp"
#include "app/web/routes.hpp"
#include "app/web/server.hpp"
#include "bench/loopback_get.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int WARMUP = 20;
constexpr int REQUESTS = 300;

struct Bench {
  fs::path root;
  std::unique_ptr<web::Server> server;
  int port = 0;
  std::string dto;
  double about_p50 = 0;
  std::string floor_body;  // the body of the last summary answered
  ~Bench() {
    if (server) server->stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// The shop is made and computed once per process; its folder goes at the end of the process.
Bench& bench() {
  static Bench b;
  if (b.server) return b;
  b.root = fs::temp_directory_path() / ("pelkaro_summary_bench_" + std::to_string(::getpid()));
  fs::create_directories(b.root);
  ::setenv("SORIMO_DATA_ROOT", b.root.c_str(), 1);
  ::setenv("SORIMO_PROFILE", "bench", 1);
  core::use_paths(core::AppPaths("bench", b.root));
  const char* reuse = std::getenv("SUMMARY_BENCH_DB");
  if (reuse && *reuse) {
    const fs::path db = core::paths().db();
    fs::create_directories(db.parent_path());
    fs::copy_file(reuse, db);
    SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
    b.dto = profit::summary::default_day(con).value_or("");
  } else {
    SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
    fakes::ShopSpec spec = fakes::benchmark_shop();
    spec.today = "2026-06-30";
    const fakes::ShopStats stats = fakes::make_shop(con, spec);
    profit::compute_range(con, stats.first_day, stats.last_day, [](const std::string&) {});
    con.exec("ANALYZE");
    b.dto = profit::summary::default_day(con).value_or(stats.last_day);
  }
  web::ServerOptions opts;
  // Every route of the application, and one that answers the last summary's bytes as they stand:
  // what moving an answer of that size costs, without any work of the route.
  opts.routes = [](web::Api& api) {
    web::register_api_routes(api);
    api.get_raw("/api/bench_floor", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(b.floor_body, "application/json");
    });
  };
  b.server = std::make_unique<web::Server>(opts);
  b.port = b.server->start(0);
  return b;
}

std::size_t last_bytes = 0;  // of the last answer, headers included
std::string last_body;       // of the last answer

int get(int port, const std::string& target) {
  const bench_http::Answer a = bench_http::get(port, target);
  last_bytes = a.bytes;
  last_body.assign(a.body);
  return a.status;
}

struct Times {
  double p50 = 0, p90 = 0;
};
// `touch`: commit a row from another connection before each request, so none is remembered.
Times measure(int port, const std::string& target, bool touch = false) {
  std::optional<SQLite::Database> writer;
  if (touch) {
    writer.emplace(store::connect());
    writer->exec("CREATE TABLE IF NOT EXISTS bench_touch (n INTEGER)");
  }
  for (int i = 0; i < WARMUP; ++i)
    if (get(port, target) != 200) throw std::runtime_error("not answered 200: " + target);
  std::vector<double> ms;
  for (int i = 0; i < REQUESTS; ++i) {
    if (writer) writer->exec("INSERT INTO bench_touch VALUES (1)");
    const auto t0 = std::chrono::steady_clock::now();
    get(port, target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

void report(benchmark::State& state, const Times& t, double about_p50) {
  state.counters["p50_ms"] = t.p50;
  state.counters["p90_ms"] = t.p90;
  if (about_p50 > 0) state.counters["x_about"] = t.p50 / about_p50;
  state.counters["requests"] = REQUESTS;
  state.counters["answer_kb"] = static_cast<double>(last_bytes) / 1024.0;
}

void BM_A_About(benchmark::State& state) {
  Bench& b = bench();
  Times t;
  for (auto _ : state) t = measure(b.port, "/api/about");
  b.about_p50 = t.p50;
  report(state, t, 0);
}
BENCHMARK(BM_A_About)->Unit(benchmark::kMillisecond)->Iterations(1);

void summary_bench(benchmark::State& state, const std::string& target, bool cold) {
  Bench& b = bench();
  Times t;
  for (auto _ : state) t = measure(b.port, target, cold);
  report(state, t, b.about_p50);
}

std::string range_30() {
  Bench& b = bench();
  return "/api/summary?dfrom=" + profit::period::add_days(b.dto, -29) + "&dto=" + b.dto + "&cmp=day&include_retired=1";
}

const char* const AS_OPENED = "/api/summary?cmp=auto&include_retired=1";

void BM_B_SummaryAsOpened(benchmark::State& state) { summary_bench(state, AS_OPENED, false); }
BENCHMARK(BM_B_SummaryAsOpened)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_C_Summary30Days(benchmark::State& state) { summary_bench(state, range_30(), false); }
BENCHMARK(BM_C_Summary30Days)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same bytes as the summary the page opens, answered by a route that does nothing else.
void BM_F_TransferFloor(benchmark::State& state) {
  Bench& b = bench();
  measure(b.port, AS_OPENED);
  b.floor_body = last_body;
  Times t;
  for (auto _ : state) t = measure(b.port, "/api/bench_floor");
  report(state, t, b.about_p50);
}
BENCHMARK(BM_F_TransferFloor)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_D_SummaryAsOpenedCold(benchmark::State& state) { summary_bench(state, AS_OPENED, true); }
BENCHMARK(BM_D_SummaryAsOpenedCold)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_E_Summary30DaysCold(benchmark::State& state) { summary_bench(state, range_30(), true); }
BENCHMARK(BM_E_Summary30DaysCold)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
