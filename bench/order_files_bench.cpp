// The order report intake on both of its paths, from the report to committed order_line rows: a
// 1 000 000-line CP932 report of this benchmark's own generator (bench/order_report_gen.hpp: 43
// columns, 5 000 SKUs, buyer columns) over 50 days, downloaded as two 25-day files into the
// watched folder of a file-plan profile and taken by the folder intake, and fetched through the
// Reports API (real HTTP against the fake Reports service on 127.0.0.1, gzip documents, two chunks
// of 28 and 22 days) by the order intake. Beside each, in the same run, the floor: the sqlite3
// shell's `.import` of the same lines (as UTF-8) into a bare table, followed by building order_line's
// indexes as the schema defines them (its unique key and the four others, over the report columns
// they are made from). Then the same report's successor into a table that already holds 3 000 000
// lines, beside the first report into an empty one, and beside both SQLite's own upsert of those
// lines (the shell, from the imported report) into an empty table and into the full one.
// Counters: medians of the runs, their ratios, the largest decoded text one file or chunk holds, the
// peak resident memory of each intake, and one file's time split into reading, decoding, building.
// ORDER_BENCH_RUNS sets the number of runs (3); ORDER_BENCH_BASE names a file that keeps the table
// of 3 000 000 lines for the next run (made when missing, used when present).
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/cp932.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/reports.hpp"
#include "app/platform/clock.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "bench/import_floor.hpp"
#include "bench/order_report_gen.hpp"
#include "bench/peak_memory.hpp"
#include "tests/fakes/fake_reports.hpp"

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

constexpr int LINES_PER_DAY = 20'000;
constexpr int DAYS = 50;      // 1 000 000 lines a report
constexpr int REPORTS = 4;    // three fill the table, the fourth is the second-report case
constexpr int SKUS = 5'000;
constexpr std::int64_t LINES = std::int64_t(LINES_PER_DAY) * DAYS;
constexpr const char* MARKETPLACE = "A1VC38T7YXB528";

int runs() {
  const char* v = std::getenv("ORDER_BENCH_RUNS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

void quiet(const std::string&) {}

using benchfloor::seconds_since;
using benchfloor::sqlite_exec;
using benchfloor::sqlite_import;
using benchfloor::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

core::Instant report_start(int i) {
  return core::parse_iso("2025-01-01T00:00:00+09:00")->utc + chr::days(DAYS * i);
}

// The generated reports, each as the files of its folder (CP932), its API chunks (CP932,
// gzipped) and its UTF-8 twin for `.import`; made once per process.
struct Reports {
  TempDir tmp{"order_files_bench"};
  std::array<fs::path, REPORTS> folder, utf8;
  std::array<std::vector<std::pair<ingest::Chunk, fs::path>>, REPORTS> chunks;  // newest first
  double file_text_mib = 0, chunk_text_mib = 0, report_text_mib = 0;
  std::string key_sql, index_sql;  // order_line's unique key and its other indexes over the bare table's columns

  Reports() {
    const benchgen::OrderReportGen gen(20251216, SKUS);
    const std::string header = benchgen::report_header();
    for (int i = 0; i < REPORTS; ++i) {
      folder[i] = tmp.dir / ("in" + std::to_string(i));
      fs::create_directories(folder[i]);
      utf8[i] = tmp.dir / ("orders" + std::to_string(i) + ".tsv");
      const core::Instant start = report_start(i), end = start + chr::days(DAYS);
      const std::vector<ingest::Chunk> split = ingest::split_range(start, end, ingest::MAX_RANGE_DAYS);
      std::vector<std::string> chunk_text(split.size(), header + "\r\n");
      std::array<std::string, 2> file_text{header + "\r\n", header + "\r\n"};
      std::ofstream bare(utf8[i], std::ios::binary);
      bare << header << "\n";
      const auto first = chr::floor<chr::days>(start + chr::hours(9));
      for (int d = 0; d < DAYS; ++d) {
        gen.day(first + chr::days(d), LINES_PER_DAY, [&](core::Instant at, const std::string& line) {
          file_text[d < DAYS / 2 ? 0 : 1].append(line).append("\r\n");
          for (std::size_t c = 0; c < split.size(); ++c)
            if (at >= split[c].start && at < split[c].end) chunk_text[c].append(line).append("\r\n");
          bare << line << "\n";
        });
      }
      for (int h = 0; h < 2; ++h) {
        file_text_mib = std::max(file_text_mib, static_cast<double>(file_text[h].size()) / (1 << 20));
        std::ofstream(folder[i] / ("Orders_" + std::to_string(i) + "_" + std::to_string(h) + ".txt"), std::ios::binary)
            << cp932(file_text[h]);
        std::string().swap(file_text[h]);
      }
      for (std::size_t c = 0; c < split.size(); ++c) {
        chunk_text_mib = std::max(chunk_text_mib, static_cast<double>(chunk_text[c].size()) / (1 << 20));
        const fs::path doc = tmp.dir / ("chunk" + std::to_string(i) + "_" + std::to_string(c) + ".gz");
        std::ofstream(doc, std::ios::binary) << fakes::gzip_bytes(cp932(chunk_text[c]));
        std::string().swap(chunk_text[c]);
        chunks[i].emplace_back(split[c], doc);
      }
      bare.close();
      report_text_mib = static_cast<double>(fs::file_size(utf8[i])) / (1 << 20);
    }
    key_sql = bare_columns("CREATE UNIQUE INDEX ux_order_line ON order_line(amazon_order_id, order_item_id);\n");
    index_sql = bare_columns(schema_indexes());
  }

  static std::string cp932(const std::string& text) {
    std::optional<std::string> b = core::encode_cp932(text);
    if (!b) throw std::runtime_error("the generated report does not encode as CP932");
    return std::move(*b);
  }

  // The schema's own statements for order_line's indexes besides its unique key.
  static std::string schema_indexes() {
    TempDir t;
    SQLite::Database con = store::open_db(t.dir / "schema.sqlite", quiet);
    std::string sql;
    SQLite::Statement q(con, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'order_line' AND sql IS NOT NULL");
    while (q.executeStep()) sql += q.getColumn(0).getString() + ";\n";
    return sql;
  }

  // Index statements over the report columns the order_line columns are made from.
  static std::string bare_columns(std::string sql) {
    const std::map<std::string, std::string> column{
        {"amazon_order_id", "\"amazon-order-id\""}, {"order_item_id", "\"order-item-id\""}, {"seller_sku", "sku"},
        {"biz_date", "\"purchase-date\""},          {"order_status", "\"order-status\""},  {"item_price", "\"item-price\""},
        {"item_tax", "\"item-tax\""},               {"sns", "\"promotion-ids\""},          {"order_line", "bare"}};
    for (const auto& [from, to] : column) sql = std::regex_replace(sql, std::regex("\\b" + from + "\\b"), to);
    return std::regex_replace(sql, std::regex("INDEX (IF NOT EXISTS )?(\\w+)"), "INDEX bare_$2");
  }
};

Reports& reports() {
  static Reports r;
  return r;
}

// The floor of one report: `.import` into a new bare table, then its unique key and its other
// indexes.
struct Floor {
  double import_s = 0, key_s = 0, index_s = 0;
};
Floor floor_of(const fs::path& file, const fs::path& db) {
  Floor f;
  f.import_s = sqlite_import(file, db);
  f.key_s = sqlite_exec(db, reports().key_sql);
  f.index_s = sqlite_exec(db, reports().index_sql);
  return f;
}

// SQLite's own share of the second report: the shell upserting one report's lines, taken from a
// bare table `.import` made, into order_line as the schema defines it (its unique key and four
// indexes in place, its triggers left out as the intake's large blocks leave them out) in one
// statement in SKU order, as the intake drains a block that keeps the indexes. `db` is the profile
// to write (a copy: its triggers are dropped), `bare` the imported report; answers the seconds.
double shell_upsert(const fs::path& db, const fs::path& bare) {
  std::string drop;
  {
    SQLite::Database con(db.string());
    SQLite::Statement q(con, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'order_line'");
    while (q.executeStep()) drop += "DROP TRIGGER \"" + q.getColumn(0).getString() + "\";\n";
  }
  if (!drop.empty()) sqlite_exec(db, drop);  // the profile keeps its log mode (WAL)
  return sqlite_exec(db, R"sql(
PRAGMA cache_size = -131072;
ATTACH ')sql" + bare.string() + R"sql(' AS b;
BEGIN IMMEDIATE;
INSERT INTO order_line (amazon_order_id, order_item_id, seller_sku, asin, biz_date, purchased_at_utc, quantity,
  item_price, item_tax, shipping_price, promotion_discount, order_status, fulfillment_channel, marketplace_id,
  currency, product_name, promotion_ids, sns)
SELECT "amazon-order-id", "order-item-id", sku, asin, substr("purchase-date", 1, 10), "purchase-date",
  CAST(quantity AS INTEGER), CAST(NULLIF("item-price", '') AS REAL), CAST(NULLIF("item-tax", '') AS REAL),
  CAST(NULLIF("shipping-price", '') AS REAL), CAST(NULLIF("item-promotion-discount", '') AS REAL),
  "order-status", "fulfillment-channel", 'A1VC38T7YXB528', currency, "product-name", NULLIF("promotion-ids", ''),
  "promotion-ids" LIKE '%Subscribe%'
FROM b.bare WHERE true ORDER BY sku, substr("purchase-date", 1, 10)
ON CONFLICT(amazon_order_id, order_item_id) DO UPDATE SET
  quantity = excluded.quantity, item_price = excluded.item_price, item_tax = excluded.item_tax,
  shipping_price = excluded.shipping_price, promotion_discount = excluded.promotion_discount,
  order_status = excluded.order_status, biz_date = excluded.biz_date, product_name = excluded.product_name,
  fulfillment_channel = excluded.fulfillment_channel, asin = excluded.asin,
  promotion_ids = excluded.promotion_ids, sns = excluded.sns;
COMMIT;
)sql");
}

// One profile database on the file plan.
SQLite::Database profile_db(const fs::path& path) {
  SQLite::Database con = store::open_db(path, quiet);
  store::save(con, nlohmann::json{{"sp", "file"}, {"ads", "file"}});
  return con;
}

void expect_lines(SQLite::Database& con, std::int64_t want) {
  if (con.execAndGet("SELECT COUNT(*) FROM order_line").getInt64() != want) throw std::runtime_error("order lines missing");
}

// The folder intake of one report's folder (its two files); answers the seconds.
double take_files(SQLite::Database& con, int report, std::int64_t want_lines) {
  const auto t0 = chr::steady_clock::now();
  const ingest::intake::Result r = ingest::intake::intake(con, quiet, reports().folder[report]);
  const double s = seconds_since(t0);
  if (r.taken != 2) throw std::runtime_error("the order files were not taken");
  expect_lines(con, want_lines);
  return s;
}

// The order intake of one report's period through the Reports API; answers the seconds. The
// documents are handed to the fake service before the clock starts; its 12-second pauses between
// chunks pass on a virtual clock.
double take_api(SQLite::Database& con, int report, std::int64_t want_lines, bench_support::PeakMemory* peak = nullptr) {
  platform::FakeClock clock;
  fakes::FakeReports api;
  for (const auto& [chunk, doc] : reports().chunks[report]) {
    fakes::FakeReportSpec spec;
    spec.document = read_all(doc);
    spec.gzip = true;
    spec.as_is = true;
    api.queue(std::move(spec));
  }
  ingest::ReportClient client(api.base(), MARKETPLACE, [] { return core::HttpHeaders{{"x-amz-access-token", "t"}}; },
                              quiet, &clock);
  const core::Instant start = report_start(report);
  if (peak) peak->start();
  const auto t0 = chr::steady_clock::now();
  const ingest::OrderIngestResult r = ingest::ingest(con, client, start, start + chr::days(DAYS), MARKETPLACE, quiet);
  const double s = seconds_since(t0);
  if (!r.failed.empty()) throw std::runtime_error("an order chunk was not fetched");
  expect_lines(con, want_lines);
  return s;
}

// Another writer beside the intake: a second connection takes the write lock again and again
// (as a settings save would) and keeps its longest wait, the time one block holds the lock.
class OtherWriter {
 public:
  explicit OtherWriter(const fs::path& db) : con_(store::connect(db)), thread_([this] { loop(); }) {}
  ~OtherWriter() {
    stop_ = true;
    thread_.join();
  }
  double longest_wait() const { return longest_; }

 private:
  void loop() {
    while (!stop_) {
      const auto t0 = chr::steady_clock::now();
      con_.exec("BEGIN IMMEDIATE");
      con_.exec("COMMIT");
      longest_ = std::max(longest_.load(), seconds_since(t0));
      std::this_thread::sleep_for(chr::milliseconds(20));
    }
  }
  SQLite::Database con_;
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  std::thread thread_;
};

// Where one file's time goes, measured step by step outside the intake: reading the bytes,
// decoding CP932, splitting and building the lines (numbers checked) without writing them.
void split_time(benchmark::State& state, const fs::path& file) {
  auto t0 = chr::steady_clock::now();
  std::string raw = ingest::intake::read_capped(file);
  state.counters["read_s"] = seconds_since(t0);
  t0 = chr::steady_clock::now();
  std::string text = core::decode_report(std::move(raw));
  state.counters["decode_s"] = seconds_since(t0);
  t0 = chr::steady_clock::now();
  std::size_t built = 0;
  ingest::scan_tsv(text, ingest::KEEP, [&](const ingest::TsvRow& row) {
    ingest::KeepCells cells;
    for (std::size_t i = 0; i < ingest::KEEP.size(); ++i) cells[i] = row[i];
    built += ingest::build_line(cells, ingest::DEFAULT_MARKETPLACE_ID, 1).has_value();
  });
  state.counters["build_s"] = seconds_since(t0);
  benchmark::DoNotOptimize(built);
}

// The floor's medians and the intake's ratios to it: with every index (`ratio`), with the four
// besides the unique key (`ratio_four_indexes`), and to the bare import.
void floor_counters(benchmark::State& state, const std::vector<Floor>& floors, double intake) {
  std::vector<double> im, key, ix, four, all;
  for (const Floor& f : floors) {
    im.push_back(f.import_s);
    key.push_back(f.key_s);
    ix.push_back(f.index_s);
    four.push_back(f.import_s + f.index_s);
    all.push_back(f.import_s + f.key_s + f.index_s);
  }
  state.counters["import_s"] = median(im);
  state.counters["key_index_s"] = median(key);
  state.counters["index_s"] = median(ix);
  state.counters["floor_s"] = median(all);
  state.counters["ratio"] = intake / median(all);
  state.counters["ratio_four_indexes"] = intake / median(four);
  state.counters["ratio_bare_import"] = intake / median(im);
}

// One report into an empty table through the watched folder, beside its floor.
void BM_OrderFilesBesideFloor(benchmark::State& state) {
  Reports& r = reports();
  ingest::intake::READ_CAP = std::uint64_t(1) << 30;  // a 25-day file of this shop is near the 200 MiB cap
  std::vector<double> intake_s;
  std::vector<Floor> floors;
  bench_support::PeakMemory peak;
  double wait = 0;
  for (auto _ : state) {
    for (int run = 0; run < runs(); ++run) {
      TempDir t;
      {
        SQLite::Database con = profile_db(t.dir / "app.sqlite");
        peak.start();
        intake_s.push_back(take_files(con, 0, LINES));
        peak.stop();
      }
      if (run == 0) {  // once more with another writer waiting beside it (not counted)
        TempDir w;
        SQLite::Database con = profile_db(w.dir / "app.sqlite");
        OtherWriter other(w.dir / "app.sqlite");
        take_files(con, 0, LINES);
        wait = other.longest_wait();
      }
      floors.push_back(floor_of(r.utf8[0], t.dir / "bare.sqlite"));
    }
    state.SetIterationTime(median(intake_s));
  }
  split_time(state, r.folder[0] / "Orders_0_0.txt");
  const double in = median(intake_s);
  state.counters["lines"] = static_cast<double>(LINES);
  state.counters["intake_s"] = in;
  floor_counters(state, floors, in);
  state.counters["text_MiB"] = r.file_text_mib;  // the larger file's decoded text
  state.counters["peak_MiB"] = peak.megabytes();
  state.counters["peak_per_text"] = peak.megabytes() / r.file_text_mib;
  state.counters["longest_wait_s"] = wait;
}
BENCHMARK(BM_OrderFilesBesideFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same report fetched through the Reports API into an empty table, beside its floor. The peak
// includes the fake service's copy of the document it is sending (its documents are in hand
// before the peak starts).
void BM_OrderApiBesideFloor(benchmark::State& state) {
  Reports& r = reports();
  std::vector<double> intake_s;
  std::vector<Floor> floors;
  bench_support::PeakMemory peak;
  for (auto _ : state) {
    for (int run = 0; run < runs(); ++run) {
      TempDir t;
      {
        SQLite::Database con = store::open_db(t.dir / "app.sqlite", quiet);
        intake_s.push_back(take_api(con, 0, LINES, &peak));
        peak.stop();
      }
      floors.push_back(floor_of(r.utf8[0], t.dir / "bare.sqlite"));
    }
    state.SetIterationTime(median(intake_s));
  }
  const double in = median(intake_s);
  state.counters["lines"] = static_cast<double>(LINES);
  state.counters["chunks"] = static_cast<double>(r.chunks[0].size());
  state.counters["intake_s"] = in;
  floor_counters(state, floors, in);
  state.counters["text_MiB"] = r.chunk_text_mib;  // the larger chunk's decoded text
  state.counters["peak_MiB"] = peak.megabytes();
  state.counters["peak_per_text"] = peak.megabytes() / r.chunk_text_mib;
}
BENCHMARK(BM_OrderApiBesideFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The fourth report into a table of the first three (3 000 000 lines) on both paths, beside the
// first report into an empty table; the peaks are the fourth report's.
void BM_SecondReportIntoLargeTable(benchmark::State& state) {
  Reports& r = reports();
  ingest::intake::READ_CAP = std::uint64_t(1) << 30;
  TempDir base;
  const fs::path full = base.dir / "full.sqlite";
  const char* keep = std::getenv("ORDER_BENCH_BASE");
  if (keep && fs::exists(keep)) {
    fs::copy_file(keep, full);
  } else {
    SQLite::Database con = profile_db(full);
    for (int i = 0; i < REPORTS - 1; ++i) take_files(con, i, LINES * (i + 1));
    con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  if (keep && !fs::exists(keep)) fs::copy_file(full, keep);
  // The fourth report as the shell's bare table, for SQLite's own share below.
  const fs::path fourth = base.dir / "fourth_bare.sqlite";
  sqlite_import(r.utf8[REPORTS - 1], fourth);
  std::vector<double> first_s, second_s, first_api_s, second_api_s, shell_first_s, shell_second_s;
  bench_support::PeakMemory peak, peak_api;
  for (auto _ : state) {
    for (int run = 0; run < runs(); ++run) {
      TempDir t;
      {
        SQLite::Database con = profile_db(t.dir / "first.sqlite");
        first_s.push_back(take_files(con, 0, LINES));
      }
      fs::copy_file(full, t.dir / "app.sqlite");
      {
        SQLite::Database con = store::open_db(t.dir / "app.sqlite", quiet);
        peak.start();
        second_s.push_back(take_files(con, REPORTS - 1, LINES * REPORTS));
        peak.stop();
      }
      fs::remove(t.dir / "app.sqlite");
      fs::remove(t.dir / "first.sqlite");
      {
        SQLite::Database con = store::open_db(t.dir / "first_api.sqlite", quiet);
        first_api_s.push_back(take_api(con, 0, LINES));
      }
      fs::copy_file(full, t.dir / "api.sqlite");
      {
        SQLite::Database con = store::open_db(t.dir / "api.sqlite", quiet);
        second_api_s.push_back(take_api(con, REPORTS - 1, LINES * REPORTS, &peak_api));
        peak_api.stop();
      }
      fs::remove(t.dir / "api.sqlite");
      fs::remove(t.dir / "first_api.sqlite");
      // The same lines through SQLite alone, into an empty profile and into the full table.
      profile_db(t.dir / "shell_first.sqlite");
      shell_first_s.push_back(shell_upsert(t.dir / "shell_first.sqlite", fourth));
      fs::copy_file(full, t.dir / "shell_second.sqlite");
      shell_second_s.push_back(shell_upsert(t.dir / "shell_second.sqlite", fourth));
    }
    state.SetIterationTime(median(second_s));
  }
  const double a = median(first_s), b = median(second_s), c = median(first_api_s), d = median(second_api_s);
  state.counters["first_s"] = a;
  state.counters["second_s"] = b;
  state.counters["second_per_first"] = b / a;
  state.counters["peak_MiB"] = peak.megabytes();
  state.counters["peak_per_text"] = peak.megabytes() / r.file_text_mib;
  state.counters["api_first_s"] = c;
  state.counters["api_second_s"] = d;
  state.counters["api_second_per_first"] = d / c;
  state.counters["api_peak_MiB"] = peak_api.megabytes();
  state.counters["api_peak_per_text"] = peak_api.megabytes() / r.chunk_text_mib;
  // What the B-tree itself costs: the shell's one upsert of the report into the full table, over
  // the same into an empty one and over the intake's whole first report. Past 1.2 the second
  // report's statement alone, with nothing read, decoded or checked, is over the second-report
  // target.
  const double e = median(shell_first_s), f = median(shell_second_s);
  state.counters["shell_first_s"] = e;
  state.counters["shell_second_s"] = f;
  state.counters["shell_second_per_first"] = f / e;
  state.counters["shell_second_per_intake_first"] = f / a;
}
BENCHMARK(BM_SecondReportIntoLargeTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
