// Cost of opening an up-to-date database (paid by every request) and of a bulk write inside one
// atomic block.
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/store/db.hpp"

namespace fs = std::filesystem;

namespace {

struct TempDb {
  fs::path dir;
  fs::path db;
  TempDb() {
    std::string tmpl = (fs::temp_directory_path() / "db_bench_XXXXXX").string();
    dir = fs::path(::mkdtemp(tmpl.data()));
    db = dir / "app.sqlite";
  }
  ~TempDb() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void quiet(const std::string&) {}

// About as many versions as the application's own list.
const store::MigrationList& bench_migrations() {
  static const store::MigrationList list = [] {
    store::MigrationList l;
    for (int v = 1; v <= 60; ++v) {
      l.push_back({v, "CREATE TABLE t" + std::to_string(v) + " (id INTEGER PRIMARY KEY, a TEXT, b REAL)"});
    }
    return l;
  }();
  return list;
}

void BM_OpenDbUpToDate(benchmark::State& state) {
  TempDb t;
  store::open_db(t.db, quiet, &bench_migrations());
  for (auto _ : state) {
    auto con = store::open_db(t.db, quiet, &bench_migrations());
    benchmark::DoNotOptimize(con.getHandle());
  }
}
BENCHMARK(BM_OpenDbUpToDate);

// The same while another connection stays open, as in the running application: closing is then
// not the last close, which would checkpoint and remove the write-ahead log.
void BM_OpenDbUpToDateBesideAnother(benchmark::State& state) {
  TempDb t;
  auto keep = store::open_db(t.db, quiet, &bench_migrations());
  for (auto _ : state) {
    auto con = store::open_db(t.db, quiet, &bench_migrations());
    benchmark::DoNotOptimize(con.getHandle());
  }
}
BENCHMARK(BM_OpenDbUpToDateBesideAnother);

void BM_ConnectOnly(benchmark::State& state) {
  TempDb t;
  auto keep = store::open_db(t.db, quiet, &bench_migrations());
  for (auto _ : state) {
    auto con = store::connect(t.db);
    benchmark::DoNotOptimize(con.getHandle());
  }
}
BENCHMARK(BM_ConnectOnly);

void BM_BulkInsertInOneAtomicBlock(benchmark::State& state) {
  TempDb t;
  auto con = store::open_db(t.db, quiet, &bench_migrations());
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    con.exec("DELETE FROM t1");
    store::atomic(con, [&] {
      SQLite::Statement ins(con, "INSERT INTO t1 (a, b) VALUES (?, ?)");
      for (int i = 0; i < rows; ++i) {
        ins.bind(1, "sku-" + std::to_string(i));
        ins.bind(2, i * 1.5);
        ins.exec();
        ins.reset();
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_BulkInsertInOneAtomicBlock)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
