// The order file path of a seller on the file plan, whole: a generated 1 000 000-line CP932 order
// report (37 columns, 5 000 SKUs, buyer columns) dropped into the watched folder and taken by the
// folder intake, from the file on disk to committed order_line rows, beside the sqlite3 shell's
// `.import` of the same lines (as UTF-8) into a bare table, alternating in the same run. Then the
// same for a second file of the same size into a table that already holds 3 000 000 lines.
// Counters: medians of the runs, their ratios, the decoded text, the peak resident memory of the
// intake, and one run's time split into reading, decoding, building and SQLite.
#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/core/cp932.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/db.hpp"
#include "app/store/plan.hpp"
#include "bench/import_floor.hpp"
#include "tests/fakes/fake_orders.hpp"

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

constexpr int LINES_PER_DAY = 40'000;
constexpr int DAYS = 25;   // 1 000 000 lines a file
constexpr int FILES = 4;   // three fill the table, the fourth is the second-file case
constexpr int RUNS = 3;

void quiet(const std::string&) {}

using benchfloor::seconds_since;
using benchfloor::sqlite_import;
using benchfloor::TempDir;

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mib(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The generated files, each in a folder of its own (the CP932 report the seller downloads) with
// its UTF-8 twin for `.import`; made once per process.
struct Files {
  TempDir tmp{"order_files_bench"};
  std::array<fs::path, FILES> folder, utf8;
  double text_mib = 0, file_mib = 0;
  Files() {
    for (int i = 0; i < FILES; ++i) {
      fakes::OrderReportOptions o;
      o.seed = 11;
      o.lines_per_day = LINES_PER_DAY;
      o.skus = 5'000;
      o.start = core::parse_iso("2025-01-01T00:00:00+09:00")->utc + chr::days(DAYS * i);
      o.end = o.start + chr::days(DAYS);
      folder[i] = tmp.dir / ("in" + std::to_string(i));
      fs::create_directories(folder[i]);
      const fs::path cp932 = folder[i] / "orders.txt";
      {
        std::ofstream out(cp932, std::ios::binary);
        file_mib = static_cast<double>(fakes::write_orders_cp932(o, out)) / (1 << 20);
      }
      utf8[i] = tmp.dir / ("orders" + std::to_string(i) + ".tsv");
      std::ofstream(utf8[i], std::ios::binary) << core::decode_report(read_all(cp932));
      text_mib = static_cast<double>(fs::file_size(utf8[i])) / (1 << 20);
    }
  }
};

Files& files() {
  static Files f;
  return f;
}

// One profile database on the file plan.
SQLite::Database profile_db(const fs::path& path) {
  SQLite::Database con = store::open_db(path, quiet);
  store::save(con, nlohmann::json{{"sp", "file"}, {"ads", "file"}});
  return con;
}

// The folder intake of one folder; answers the seconds and checks every line was stored.
double take(SQLite::Database& con, const fs::path& folder, std::int64_t want_lines) {
  const auto t0 = chr::steady_clock::now();
  const ingest::intake::Result r = ingest::intake::intake(con, quiet, folder);
  const double s = seconds_since(t0);
  if (r.taken != 1) throw std::runtime_error("the order file was not taken");
  if (con.execAndGet("SELECT COUNT(*) FROM order_line").getInt64() != want_lines)
    throw std::runtime_error("order lines missing");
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

void BM_OrderFileBesideImport(benchmark::State& state) {
  Files& f = files();
  ingest::intake::READ_CAP = std::uint64_t(1) << 30;  // one 1 000 000-line file is past the 200 MiB cap
  const std::int64_t lines = std::int64_t(LINES_PER_DAY) * DAYS;
  std::vector<double> intake_s, import_s;
  double peak = 0, wait = 0;
  for (auto _ : state) {
    for (int run = 0; run < RUNS; ++run) {
      TempDir t;
      {
        SQLite::Database con = profile_db(t.dir / "app.sqlite");
        reset_peak();
        const double base = status_mib("VmRSS");
        intake_s.push_back(take(con, f.folder[0], lines));
        peak = std::max(peak, status_mib("VmHWM") - base);
      }
      if (run == 0) {  // once more with another writer waiting beside it (not counted)
        TempDir w;
        SQLite::Database con = profile_db(w.dir / "app.sqlite");
        OtherWriter other(w.dir / "app.sqlite");
        take(con, f.folder[0], lines);
        wait = other.longest_wait();
      }
      import_s.push_back(sqlite_import(f.utf8[0], t.dir / "bare.sqlite"));
    }
    state.SetIterationTime(median(intake_s));
  }
  split_time(state, f.folder[0] / "orders.txt");
  const double in = median(intake_s), im = median(import_s);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["intake_s"] = in;
  state.counters["import_s"] = im;
  state.counters["ratio"] = in / im;
  state.counters["file_MiB"] = f.file_mib;
  state.counters["text_MiB"] = f.text_mib;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_per_text"] = peak / f.text_mib;
  state.counters["longest_wait_s"] = wait;
}
BENCHMARK(BM_OrderFileBesideImport)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The fourth file into a table of the first three, beside the first file into an empty table and
// `.import` of the fourth file into a bare table of the first three; the peak memory is the
// second file's.
void BM_SecondFileIntoLargeTable(benchmark::State& state) {
  Files& f = files();
  ingest::intake::READ_CAP = std::uint64_t(1) << 30;
  const std::int64_t lines = std::int64_t(LINES_PER_DAY) * DAYS;
  TempDir base;
  const fs::path full = base.dir / "full.sqlite", bare = base.dir / "bare.sqlite";
  {
    SQLite::Database con = profile_db(full);
    for (int i = 0; i < FILES - 1; ++i) take(con, f.folder[i], lines * (i + 1));
    con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  for (int i = 0; i < FILES - 1; ++i) sqlite_import(f.utf8[i], bare, i > 0);
  std::vector<double> first_s, second_s, import_s;
  double peak = 0;  // of the second file's intake
  for (auto _ : state) {
    for (int run = 0; run < RUNS; ++run) {
      TempDir t;
      {
        SQLite::Database con = profile_db(t.dir / "first.sqlite");
        first_s.push_back(take(con, f.folder[0], lines));
      }
      fs::copy_file(full, t.dir / "app.sqlite");
      {
        SQLite::Database con = store::open_db(t.dir / "app.sqlite", quiet);
        reset_peak();
        const double before = status_mib("VmRSS");
        second_s.push_back(take(con, f.folder[FILES - 1], lines * FILES));
        peak = std::max(peak, status_mib("VmHWM") - before);
      }
      fs::copy_file(bare, t.dir / "bare.sqlite");
      import_s.push_back(sqlite_import(f.utf8[FILES - 1], t.dir / "bare.sqlite", true));
    }
    state.SetIterationTime(median(second_s));
  }
  const double a = median(first_s), b = median(second_s), im = median(import_s);
  state.counters["first_s"] = a;
  state.counters["second_s"] = b;
  state.counters["second_per_first"] = b / a;
  state.counters["import_s"] = im;
  state.counters["ratio"] = b / im;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_per_text"] = peak / f.text_mib;
}
BENCHMARK(BM_SecondFileIntoLargeTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
