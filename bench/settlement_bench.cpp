// A large seller's settlement from the downloaded document to committed rows: decoding (CP932),
// splitting, and the file intake's store (the lines, the accounting roll-up, the cost cells), into a
// real database file.
// Counters: the document's size, the peak memory of the whole step (the document included) and
// their ratio. Beside it the public steps timed one by one, and the floor under the line store.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/store/bulk.hpp"
#include "app/store/db.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/test_sqlite.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/settlement.hpp"
#include "app/core/cp932.hpp"
#include "bench/order_report_gen.hpp"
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
    stored = ingest::ingest_file(*con, "file:9000001", report, quiet).lines;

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

// The same step split into its parts, each timed on its own: the line store, the roll-up of the
// stored settlement and the cost cells (decoding and splitting are in the first).
void BM_SettlementSteps(benchmark::State& state) {
  const size_t lines = static_cast<size_t>(state.range(0));
  const std::string document = fakes::big_settlement(lines);
  double t_read = 0, t_store = 0, t_rollup = 0, t_costs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::testing::TempDb tmp;
    auto con = std::make_unique<SQLite::Database>(store::open_db(tmp.path(), quiet));
    std::string bytes = document;
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    auto lap = [&t0](double& into) {
      const auto t1 = std::chrono::steady_clock::now();
      into += std::chrono::duration<double>(t1 - t0).count();
      t0 = t1;
    };
    ingest::SettlementReport report(core::decode_report(std::move(bytes)));
    lap(t_read);
    auto p = ingest::persist_settlement(*con, "R-1", report, quiet);
    lap(t_store);
    ingest::rollup_stored(*con, *p.settlement_id, quiet);
    lap(t_rollup);
    ingest::settle_rows(*con, report, quiet);
    lap(t_costs);

    state.PauseTiming();
    con.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = t_read / n * 1e3;
  state.counters["store_ms"] = t_store / n * 1e3;
  state.counters["rollup_ms"] = t_rollup / n * 1e3;
  state.counters["costs_ms"] = t_costs / n * 1e3;
}

BENCHMARK(BM_SettlementSteps)->Arg(300'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor under the line store: the same lines, already converted to the values the store
// binds, inserted into the schema's own settlement_line (its key and three indexes) through one
// prepared statement in one transaction, with the page cache the store sizes for them. What the
// store takes beyond this is its own work per line (reading the cells, converting, binding).
struct StoredLine {
  std::string sid;
  std::int64_t seq = 0;
  std::string tt, order, item, adjustment, at, ad, promotion, sku, posted, day, fulfillment;
  double amount = 0;
  std::optional<std::int64_t> qty;
};

std::vector<StoredLine> stored_lines(const std::string& document) {
  ingest::SettlementReport report(core::decode_report(std::string(document)));
  std::vector<StoredLine> out;
  out.reserve(report.size());
  std::int64_t seq = 0;
  report.each([&](const ingest::SettleRow& r) {
    ++seq;
    if (r.amount_type.empty() && r.amount.empty() && r.transaction_type.empty()) return;
    StoredLine l;
    l.seq = seq;
    l.tt = r.transaction_type, l.order = r.order_id, l.item = r.order_item(), l.adjustment = r.adjustment_id;
    l.at = r.amount_type, l.ad = r.amount_description, l.promotion = r.promotion_id, l.sku = r.sku;
    l.posted = r.posted();
    l.day = core::to_biz_date(l.posted).value_or("");
    l.fulfillment = r.fulfillment_id;
    l.amount = ingest::num(r.amount);
    if (!r.quantity.empty() && r.quantity != "0") l.qty = std::stoll(std::string(r.quantity));
    out.push_back(std::move(l));
  });
  return out;
}

// The statement of `n` lines.
std::string floor_sql(size_t n) {
  std::string sql =
      "INSERT INTO settlement_line (settlement_id, seq, transaction_type, order_id, order_item_id, "
      "adjustment_id, amount_type, amount_description, promotion_id, amount, sku, quantity, "
      "posted_date, posted_biz_date, fulfillment_id) VALUES ";
  for (size_t i = 0; i < n; ++i) sql += i ? ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

void bind_line(SQLite::Statement& ins, int at, const StoredLine& l) {
  auto text = [&](int col, const std::string& v) { ins.bindNoCopy(at + col, v); };
  auto text_or_null = [&](int col, const std::string& v) {
    if (v.empty()) {
      ins.bind(at + col);
    } else {
      ins.bindNoCopy(at + col, v);
    }
  };
  text(1, l.sid);
  ins.bind(at + 2, l.seq);
  text(3, l.tt);
  text(4, l.order);
  text(5, l.item);
  text(6, l.adjustment);
  text(7, l.at);
  text(8, l.ad);
  text(9, l.promotion);
  ins.bind(at + 10, l.amount);
  text_or_null(11, l.sku);
  if (l.qty) {
    ins.bind(at + 12, *l.qty);
  } else {
    ins.bind(at + 12);
  }
  text(13, l.posted);
  text_or_null(14, l.day);
  text(15, l.fulfillment);
}

// `lines` lines of `settlements` settlements, each order under an order id drawn at random, as
// Amazon's carry no order of time (their index takes them all over its width).
std::vector<StoredLine> floor_lines(size_t lines, size_t settlements) {
  std::vector<StoredLine> rows = stored_lines(fakes::big_settlement(lines));
  benchgen::Rng rng{20261217};
  std::string last, drawn;
  const size_t per = (rows.size() + settlements - 1) / settlements;
  for (size_t i = 0; i < rows.size(); ++i) {
    StoredLine& l = rows[i];
    if (l.order != last) {
      last = l.order;
      drawn = fmt::format("249-{:07}-{:07}", rng.below(10'000'000), rng.below(10'000'000));
    }
    l.order = drawn;
    l.sid = std::to_string(21500000000ll + static_cast<long long>(i / per) * 7919);
  }
  return rows;
}

// Arguments: the lines, the lines one statement inserts (1: a statement run per line), the
// settlements they belong to, and 1 for a transaction per settlement (as the intake stores them)
// or 0 for one transaction for all.
void BM_SettlementLineFloor(benchmark::State& state) {
  const size_t per = static_cast<size_t>(state.range(1));
  const bool each = state.range(3) != 0;
  const std::vector<StoredLine> rows = floor_lines(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(2)));
  for (auto _ : state) {
    state.PauseTiming();
    store::testing::TempDb tmp;
    auto con = std::make_unique<SQLite::Database>(store::open_db(tmp.path(), quiet));
    state.ResumeTiming();

    {
      store::BulkSettings bulk(*con, rows.size());
      std::optional<SQLite::Transaction> tx;
      if (!each) tx.emplace(*con);
      SQLite::Statement ins(*con, floor_sql(per));
      // One settlement's lines [from, to) in its own transaction or in the one for all.
      auto store = [&](size_t from, size_t to) {
        std::optional<SQLite::Transaction> own;
        if (each) own.emplace(*con);
        size_t i = from;
        for (; i + per <= to; i += per) {
          for (size_t k = 0; k < per; ++k) bind_line(ins, static_cast<int>(k * 15), rows[i + k]);
          ins.exec();
          ins.reset();
        }
        if (i < to) {
          SQLite::Statement rest(*con, floor_sql(to - i));
          for (size_t k = 0; i + k < to; ++k) bind_line(rest, static_cast<int>(k * 15), rows[i + k]);
          rest.exec();
        }
        if (own) own->commit();
      };
      size_t from = 0;
      for (size_t i = 1; i <= rows.size(); ++i)
        if (i == rows.size() || rows[i].sid != rows[from].sid) store(from, i), from = i;
      if (tx) tx->commit();
    }

    state.PauseTiming();
    con.reset();
    state.ResumeTiming();
  }
  state.counters["lines"] = static_cast<double>(rows.size());
  state.counters["us_per_line"] = benchmark::Counter(static_cast<double>(rows.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// The line store's own shape (one settlement, then as many as two years of a seller's), and the
// same lines in one transaction: the floor of the schema's table and indexes.
BENCHMARK(BM_SettlementLineFloor)
    ->Args({300'000, 1, 1, 1})
    ->Args({300'000, 64, 1, 1})
    ->Args({813'000, 64, 53, 1})
    ->Args({813'000, 64, 53, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
