// Reading a spreadsheet-edition workbook: the ledger's 43 x 15 cells and a unit-cost master of
// many SKUs, beside a hidden sheet of transaction copies that the reader never opens.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>

#include "app/accounting/pelkaro_excel.hpp"

namespace {

// Writes the workbook to a temporary file, reads it back as bytes and deletes it. The process id
// in the name keeps parallel runs apart.
std::string workbook(int skus, int hidden_rows) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("pelkaro_bench_{}_{}.xlsx", ::getpid(), skus);
  lxw_workbook* wb = workbook_new(path.string().c_str());
  lxw_worksheet* led = workbook_add_worksheet(wb, std::string(accounting::LEDGER_SHEET).c_str());
  for (int r = 0; r < 43; ++r) {
    const auto& t = accounting::TEMPLATE[static_cast<size_t>(r)];
    if (!t.a.empty()) worksheet_write_string(led, r, 0, std::string(t.a).c_str(), nullptr);
    if (!t.b.empty()) worksheet_write_string(led, r, 1, std::string(t.b).c_str(), nullptr);
    if (!t.c.empty()) worksheet_write_string(led, r, 2, std::string(t.c).c_str(), nullptr);
  }
  for (int m = 0; m < 12; ++m) {
    // Columns 3 to 14 are the twelve months, headed 25.01 to 25.12 as numbers, not text.
    worksheet_write_number(led, 0, static_cast<lxw_col_t>(3 + m), 25.01 + m * 0.01, nullptr);
    for (int r = 1; r < 43; ++r) worksheet_write_number(led, r, static_cast<lxw_col_t>(3 + m), 1000 + r, nullptr);
  }
  lxw_worksheet* cost = workbook_add_worksheet(wb, std::string(accounting::COST_SHEET).c_str());
  worksheet_write_string(cost, 0, 0, "sku", nullptr);
  worksheet_write_string(cost, 0, 1, "品名", nullptr);
  worksheet_write_string(cost, 0, 2, "原価（税込）", nullptr);
  // Row 0 holds the headings, so SKU i sits in row i. Costs run from 500 to 1499 and then repeat.
  for (int i = 1; i <= skus; ++i) {
    worksheet_write_string(cost, static_cast<lxw_row_t>(i), 0, fmt::format("SKU-{:06d}", i).c_str(), nullptr);
    worksheet_write_string(cost, static_cast<lxw_row_t>(i), 1, fmt::format("商品 {}", i).c_str(), nullptr);
    worksheet_write_number(cost, static_cast<lxw_row_t>(i), 2, 500 + i % 1000, nullptr);
  }
  // Every cell text differs, so 20000 rows add 200000 entries to the shared string table, which
  // the visible sheets use too.
  lxw_worksheet* hidden = workbook_add_worksheet(wb, "取引明細");
  for (int r = 0; r < hidden_rows; ++r)
    for (int c = 0; c < 10; ++c)
      worksheet_write_string(hidden, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c),
                             fmt::format("住所 {}-{}", r, c).c_str(), nullptr);
  worksheet_hide(hidden);
  // Closing writes the file and frees the workbook with its sheets, so it must come before the
  // read, and the sheet pointers are dead afterwards.
  workbook_close(wb);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(path);
  return bytes;
}

void BM_read_book(benchmark::State& state) {
  // Built once outside the loop, so only read_book() is timed.
  const std::string bytes = workbook(static_cast<int>(state.range(0)), 20000);
  for (auto _ : state) {
    auto book = accounting::read_book(bytes, "ぺるかろ Ver.25.12.06.xlsm", "2026-06-15");
    benchmark::DoNotOptimize(book);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
// The argument is the SKU count; the hidden sheet stays the same size, so the two runs differ by
// the cost master alone.
BENCHMARK(BM_read_book)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
