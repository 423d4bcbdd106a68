// A large seller's settlement from the downloaded document to committed rows: decoding (CP932),
// splitting, the line store, the accounting roll-up and the cost cells, into a real database file.
// Counters: the document's size, the peak memory of the whole step (the document included) and
// their ratio.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "app/store/db.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/settlement.hpp"
#include "app/core/cp932.hpp"
#include "tests/fakes/fake_settlements.hpp"

namespace {

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM").
double status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == name + ":") {
      in >> kb;
      return kb * 1024;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// Starts a new peak: the high-water mark falls back to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void quiet(const std::string&) {}

void BM_SettlementDocumentToRows(benchmark::State& state) {
  const size_t lines = static_cast<size_t>(state.range(0));
  const std::string document = fakes::big_settlement(lines);
  double peak = 0;
  size_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::testing::TempDb tmp;
    auto con = std::make_unique<SQLite::Database>(store::open_db(tmp.path(), quiet));
    std::string bytes = document;  // what the download hands over
    const double base = status_bytes("VmRSS") - static_cast<double>(bytes.size());
    reset_peak();
    state.ResumeTiming();

    ingest::SettlementReport report(core::decode_report(std::move(bytes)));
    auto p = ingest::persist_settlement(*con, "R-1", report, quiet);
    ingest::rollup_stored(*con, *p.settlement_id, quiet);
    ingest::settle_rows(*con, report, quiet);
    stored = p.lines;

    state.PauseTiming();
    peak = std::max(peak, status_bytes("VmHWM") - base);
    con.reset();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(stored);
  state.counters["doc_MB"] = static_cast<double>(document.size()) / (1 << 20);
  state.counters["peak_MB"] = peak / (1 << 20);
  state.counters["peak_per_doc"] = peak / static_cast<double>(document.size());
}

BENCHMARK(BM_SettlementDocumentToRows)->Arg(300'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
