// Developer program: fills a profile database with a generated shop (groups, SKUs, dated costs and
// prices, order lines, advertising, promotion costs, fee estimates, stock), so that the page and the
// tools can be tried on a seller of any size. The same seed gives the same shop. With --compute the
// daily metrics of the whole history are computed at the end.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "app/core/config.hpp"
#include "app/core/cli_refusal.hpp"
#include "app/core/errors.hpp"
#include "app/profit/compute.hpp"
#include "app/profit/sales_tax.hpp"
#include "app/store/db.hpp"
#include "tests/fakes/sample_shop.hpp"

namespace {

// The whole number an option was given as, within [lo, hi]; one Japanese line otherwise.
long long number(std::string_view opt, const std::string& v, long long lo, long long hi) {
  long long n = 0;
  const bool digits = !v.empty() && v.size() <= 18 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) n = std::stoll(v);
  if (!digits || n < lo || n > hi)
    throw core::UserError(fmt::format("{} は {}〜{} の整数で指定してください: {}", opt, lo, hi, v));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("見本の店（商品グループ・SKU・原価・注文・広告・在庫）をプロファイルのデータベースに作ります", "make_shop");
  std::string profile, db;
  fakes::ShopSpec spec;
  std::optional<std::string> years, days, groups, skus, lines, seed;
  bool compute = false;
  auto* profile_opt = cli.add_option("--profile", profile, "書き込むプロファイル（なければ SORIMO_PROFILE か main）");
  cli.add_option("--db", db, "書き込むデータベースファイル（--profile の代わり）");
  cli.add_option("--years", years, "何年分の履歴を作るか（1〜10、なければ --days）");
  cli.add_option("--days", days, "何日分の履歴を作るか（既定 90）");
  cli.add_option("--groups", groups, "商品グループの数（既定 12）");
  cli.add_option("--skus", skus, "SKUの数（既定 40、グループの数以上）");
  cli.add_option("--lines-per-day", lines, "1日あたりの注文行（既定 60）");
  cli.add_option("--seed", seed, "乱数の種（同じ種なら同じ店）");
  cli.add_flag("--compute", compute, "作ったあと、全期間の日ごとの指標を計算する");
  if (auto done = core::cli_parse(cli, argc, argv)) return *done;
  try {
    if (days) spec.days = static_cast<int>(number("--days", *days, 1, 3660));
    if (years) spec.days = static_cast<int>(number("--years", *years, 1, 10)) * 365;
    if (groups) spec.groups = static_cast<int>(number("--groups", *groups, 1, 20000));
    if (skus) spec.skus = static_cast<int>(number("--skus", *skus, 1, 200000));
    if (lines) spec.lines_per_day = static_cast<int>(number("--lines-per-day", *lines, 0, 100000));
    if (seed) spec.seed = static_cast<std::uint64_t>(number("--seed", *seed, 0, 999999999999999999LL));
  } catch (const core::UserError& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  try {
    // Without a file, the profile the launcher opens: `scripts/run` then shows the shop.
    const core::fs::path file =
        !db.empty() ? core::u8path(db)
                    : fakes::shop_db(profile_opt->count() ? std::optional<std::string>(profile) : std::nullopt);
    SQLite::Database con = store::open_db(file, [](const std::string&) {});
    // Read and let go at once: a statement left on its row would hold a read transaction open
    // under everything that follows.
    if (con.execAndGet("SELECT EXISTS (SELECT 1 FROM order_line) OR EXISTS (SELECT 1 FROM sku)").getInt()) {
      std::cerr << "このデータベースにはもう注文かSKUがあります。空のプロファイルに作ってください" << std::endl;
      return 1;
    }
    std::cout << "=== 見本の店を作ります（" << spec.days << "日・" << spec.groups << "グループ・" << spec.skus
              << "SKU） ===" << std::endl;
    auto st = fakes::make_shop(con, spec, [](const std::string& l) { std::cout << l << std::endl; });
    std::cout << "できました: " << st.first_day << " 〜 " << st.last_day << "、注文 " << st.order_lines << " 行" << std::endl;
    // The rates are read as an ingest's last step reads them, and end the same way: the rate
    // moves of the generated prices open their tax-rate changes (the notice and 原価の入れ直し).
    profit::sales_tax::keep_months(con);
    const auto rates = profit::sales_tax::load(con, st.first_day, st.last_day);
    if (compute) {
      std::cout << "=== 指標の計算 " << st.first_day << " 〜 " << st.last_day << " ===" << std::endl;
      const auto r = profit::compute_range(con, st.first_day, st.last_day,
                                           [](const std::string& l) { std::cout << l << std::endl; }, std::nullopt,
                                           &rates);
      std::cout << "指標 " << r.written << " 件・" << r.keys << " 日×商品" << std::endl;
    }
    const int open = profit::sales_tax::refresh(con, rates, st.last_day);
    if (open > 0) std::cout << "税率が変わって原価の入れ直しを待つSKU " << open << " 件（画面のお知らせから入れ直せます）" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
