// Decoding and splitting a large CP932 order report (about 100 MB, 36 columns), as every order
// fetch does: decode_report, then scan_tsv projecting the columns the order intake keeps. The
// peak resident memory of one pass is reported beside the document size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "app/ingest/reports.hpp"
#include "app/core/cp932.hpp"
#include "tests/fakes/fake_settlements.hpp"
#include "tests/fakes/sample_orders.hpp"

namespace {

constexpr size_t REPORT_BYTES = size_t(100) << 20;

constexpr std::string_view KEEP[] = {"amazon-order-id", "order-item-id", "sku", "asin", "purchase-date",
                                     "quantity", "item-price", "item-tax", "shipping-price",
                                     "item-promotion-discount", "order-status", "fulfillment-channel",
                                     "currency", "product-name", "promotion-ids"};

const std::string& cp932_report() {
  static const std::string bytes = [] {
    std::string text = fakes::big_order_report(REPORT_BYTES * 11 / 10);  // CP932 is shorter than UTF-8
    return fakes::to_cp932(text);
  }();
  return bytes;
}

// Kilobytes from /proc/self/status ("VmHWM", "VmRSS").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// Resets the peak resident size to the current one (Linux).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

size_t decode_and_split(std::string bytes) {
  const std::string text = core::decode_report(std::move(bytes));
  size_t cells = 0;
  ingest::scan_tsv(text, KEEP, [&](const ingest::TsvRow& r) {
    cells += r[0].size() + r[13].size();
  });
  return cells;
}

void BM_DecodeAndSplitOrders(benchmark::State& state) {
  const std::string& doc = cp932_report();
  size_t lines = 0;
  for (char c : doc) lines += c == '\n';
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = doc;  // a fetch hands its downloaded document over without a copy
    state.ResumeTiming();
    benchmark::DoNotOptimize(decode_and_split(std::move(copy)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  // One more pass for the memory figure: the peak above the resident size with the document held.
  std::string copy = doc;
  const long before = status_kb("VmRSS:");
  reset_peak();
  benchmark::DoNotOptimize(decode_and_split(std::move(copy)));
  const long peak = status_kb("VmHWM:");
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["peak_over_doc_MB"] = static_cast<double>(peak - before) / 1024.0;
}
BENCHMARK(BM_DecodeAndSplitOrders)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DecodeOnly(benchmark::State& state) {
  const std::string& doc = cp932_report();
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = doc;
    state.ResumeTiming();
    benchmark::DoNotOptimize(core::decode_report(std::move(copy)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SplitOnly(benchmark::State& state) {
  const std::string text = core::decode_report(cp932_report());
  for (auto _ : state) {
    size_t rows = 0;
    ingest::scan_tsv(text, KEEP, [&](const ingest::TsvRow&) { ++rows; });
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
