// Order intake of a large seller's 28-day chunk: a generated 1 000 000-line CP932 order report
// (37 columns, 50 000 SKUs), from the decoded document to committed order_line rows, beside the
// sqlite3 shell's `.import` of the same file into a bare table. Reports both times, their ratio,
// the document sizes and the peak resident memory of the intake.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/store/db.hpp"
#include "app/ingest/reports.hpp"
#include "app/ingest/orders.hpp"
#include "app/core/cp932.hpp"
#include "bench/import_floor.hpp"
#include "tests/fakes/fake_orders.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int LINES_PER_DAY = 40'000;
constexpr int DAYS = 25;  // 1 000 000 lines

using benchfloor::seconds_since;
using benchfloor::sqlite_import;
using benchfloor::TempDir;

// The generated report on disk, made once per process.
struct Report {
  TempDir tmp{"orders_bench"};
  fs::path file = tmp.dir / "orders.txt";
  ingest::Chunk chunk;
  size_t bytes = 0;
  Report() {
    fakes::OrderReportOptions o;
    o.seed = 7;
    o.lines_per_day = LINES_PER_DAY;
    o.skus = 50'000;
    o.start = core::parse_iso("2026-05-01T00:00:00+09:00")->utc;
    o.end = o.start + std::chrono::days(DAYS);
    chunk = {o.start, o.end};
    std::ofstream out(file, std::ios::binary);
    bytes = fakes::write_orders_cp932(o, out);
  }
};

Report& report() {
  static Report r;
  return r;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// Peak resident memory since the last reset, in MiB (Linux: VmHWM, reset through clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_OrderIntakeBesideImport(benchmark::State& state) {
  Report& r = report();
  double intake_total = 0, import_total = 0, peak = 0, text_mib = 0;
  std::int64_t stored = 0;
  for (auto _ : state) {
    TempDir run;
    auto con = store::open_db(run.dir / "app.sqlite", [](const std::string&) {});
    std::string text = core::decode_report(read_all(r.file));
    text_mib = static_cast<double>(text.size()) / (1 << 20);
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    stored = ingest::store_report(con, text, r.chunk, "A1VC38T7YXB528").stored;
    const double intake = seconds_since(t0);
    peak = std::max(peak, peak_mib());
    text.clear();
    text.shrink_to_fit();
    const double import = sqlite_import(r.file, run.dir / "bare.sqlite");
    state.SetIterationTime(intake);
    intake_total += intake;
    import_total += import;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(stored);
  state.counters["intake_s"] = intake_total / n;
  state.counters["import_s"] = import_total / n;
  state.counters["ratio"] = intake_total / import_total;
  state.counters["file_MiB"] = static_cast<double>(r.bytes) / (1 << 20);
  state.counters["text_MiB"] = text_mib;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_per_text"] = peak / text_mib;
}
BENCHMARK(BM_OrderIntakeBesideImport)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
