// The support report's masking over a generated 2 MiB log tail (paths, e-mail addresses, tokens,
// order numbers every few lines), beside one pass of the e-mail rule alone over the same text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "app/notices/support_report.hpp"

namespace {

namespace sr = notices::support_report;

const std::string& log_text() {
  static const std::string text = [] {
    std::string s;
    // The size is tested before a line is added, so the text ends with a whole line and may run
    // slightly past 2 MiB.
    for (int i = 0; s.size() < 2u * 1024 * 1024; ++i) {
      switch (i % 6) {
        case 0: s += fmt::format("[12:00:{:02}] 読みました C:\\Users\\user{}\\Documents\\売上\\{}.csv\n", i % 60, i % 7, i); break;
        case 1: s += fmt::format("  問い合わせ shop{}@example.co.jp へ送りました\n", i); break;
        case 2: s += fmt::format("  GET /api/x?t=tok{:08}&n={} 200\n", i, i); break;
        // The second number group is spread by a factor of 7: i = 9 gives 249-0000009-0000063 and
        // SKU PK-TEA-009.
        case 3: s += fmt::format("  注文 249-{:07}-{:07} を取り込みました（SKU PK-TEA-{:03}）\n", i, i * 7 % 10000000, i % 1000); break;
        case 4: s += fmt::format("  refresh_token=Atzr|IwEB{:012}abc で更新\n", i); break;
        // One line in six has no path, address, token or order number, only counts and an amount.
        default: s += fmt::format("  {} 件の明細を計算しました（1,234円）\n", i); break;
      }
    }
    return s;
  }();
  return text;
}

void BM_Scrub(benchmark::State& state) {
  // Neither these values nor the home folder below occurs in the generated text, whose paths use
  // user0 to user6, so no line matches them.
  const sr::Known known{{"出品者ID", "A2SELLER0001"}, {"ストア名", "見本の店"}};
  const sr::ScrubEnv env{"C:\\Users\\me", false};
  for (auto _ : state) benchmark::DoNotOptimize(sr::scrub(log_text(), known, env));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_Scrub)->Unit(benchmark::kMillisecond);

void BM_EmailRuleAlone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sr::_email_rule(log_text()));
  // Counts input bytes, as BM_Scrub does, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log_text().size()));
}
BENCHMARK(BM_EmailRuleAlone)->Unit(benchmark::kMillisecond);

}  // namespace
