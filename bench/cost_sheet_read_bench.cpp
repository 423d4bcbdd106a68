// Reading a cost sheet workbook of 199 999 SKUs under its heading (the most rows the import
// takes; name, group, pack, cost, FBA freight and start day filled): the time and the peak memory
// of turning it into rows, beside the file's own size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>

#include "app/profit/costs.hpp"
#include "bench/peak_memory.hpp"

namespace {

std::string workbook(int rows) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("pelkaro_cost_sheet_{}.xlsx", ::getpid());
  lxw_workbook* wb = workbook_new(path.string().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "原価と手数料");
  const char* heads[] = {"seller_sku", "商品名", "グループ", "入数", "原価", "FBA送料", "自己配送料",
                         "納品送料", "保管料", "その他経費", "適用開始"};
  for (int c = 0; c < 11; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
  for (int r = 1; r <= rows; ++r) {
    const auto row = static_cast<lxw_row_t>(r);
    worksheet_write_string(ws, row, 0, fmt::format("SKU-{:07d}", r).c_str(), nullptr);
    worksheet_write_string(ws, row, 1, fmt::format("商品の名前 {} 番", r).c_str(), nullptr);
    worksheet_write_string(ws, row, 2, fmt::format("グループ {}", r % 500).c_str(), nullptr);
    worksheet_write_number(ws, row, 3, 1, nullptr);
    worksheet_write_number(ws, row, 4, 500 + r % 1000, nullptr);
    worksheet_write_number(ws, row, 5, 300, nullptr);
    worksheet_write_string(ws, row, 10, "2026-06-01", nullptr);
  }
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return bytes;
}

void BM_cost_sheet_rows(benchmark::State& state) {
  const std::string bytes = workbook(static_cast<int>(state.range(0)));
  bench_support::PeakMemory peak;
  for (auto _ : state) {
    state.PauseTiming();
    peak.start();
    state.ResumeTiming();
    auto rows = profit::costs::_rows_from_xlsx(bytes);
    benchmark::DoNotOptimize(rows);
    state.PauseTiming();
    peak.stop();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["peak_MB"] = peak.megabytes();
}
BENCHMARK(BM_cost_sheet_rows)->Arg(199999)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
