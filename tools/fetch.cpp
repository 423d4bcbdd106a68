// Developer program of the fetchers: `fetch <subcommand> [options]` runs one fetcher against the
// profile's stored credentials (a development build reaches build/fake_seller through
// PELKARO_FAKE_HOSTS). One row per fetcher, in the manner of Ninja's tool table.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/shown.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/ingest/acct_rollup.hpp"
#include "app/ingest/ads.hpp"
#include "app/ingest/ads_brand.hpp"
#include "app/ingest/ads_invoices.hpp"
#include "app/ingest/ads_product.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/catalog.hpp"
#include "app/ingest/orders.hpp"
#include "app/ingest/fees.hpp"
#include "app/ingest/intake.hpp"
#include "app/ingest/finances.hpp"
#include "app/ingest/inventory.hpp"
#include "app/ingest/ledger.hpp"
#include "app/ingest/mfn_stock.hpp"
#include "app/ingest/promotions.hpp"
#include "app/ingest/settlement.hpp"
#include "app/ingest/txn_csv.hpp"

namespace {

// name, help, entry point (each defined in its fetcher's module).
const ingest::FetchTool FETCH_TOOLS[] = {
    {"orders", "注文レポートを取り込みます（--days N / --from 日 --to 日、なければ前回の続きから）", ingest::orders_main},
    {"inventory", "FBA在庫の今の数を取り込み（--quick: 60分以内なら見送り）", &ingest::inventory::main},
    {"stocktake", "棚卸日のFBA在庫（在庫元帳）を取り込み（--refetch 日 でその日を取り直し）", &ingest::ledger::main},
    {"mfn_stock", "自社出荷の在庫（全出品レポート）を頼む・受け取る", &ingest::mfn_stock::main},
    {"fees", "売れた価格の手数料見積もりを取り込み（--days N）", &ingest::fees::main},
    {"catalog", "カタログ（親ASIN・商品名・画像）を取り込み（--all ですべて取り直し）", &ingest::catalog::main},
    {"settlement", "支払明細の取り込み（--dry-run で書き込まない）", ingest::settlement_main},
    {"acct_rollup", "保存済みの支払明細から会計の取引行を作り直す（--all ですべて）", ingest::rollup_main},
    {"ads", "スポンサープロダクトのキャンペーン単位の広告レポート（--days 60 / --from / --to）", ingest::ads::cli},
    {"ads_product", "広告費をSKU単位で（--days 90 / --from / --to）", ingest::ads_product::cli},
    {"ads_brand", "スポンサーブランドとディスプレイ（--days 55 / --from / --to）", ingest::ads_brand::cli},
    {"ads_invoices", "広告の請求書（--months）", ingest::ads_invoices::cli},
    {"files", "見張るフォルダのレポートを取り込み（--dir フォルダ / --file-plan でファイルのプランに）", &ingest::intake::cli},
    {"finances", "Finances の取引を月ごとに会計の取引行へ（--months 2026-05:2026-07、なければ予定の月）", &ingest::finances::main},
    {"promotions", "セール・クーポンを取り込み（--fetch）、以前のセール台帳を取り込み（--seed-registry PATH）", &ingest::promotions::main},
    {"txn_csv", "月次トランザクションCSVの取り込み（ファイル... --dry-run で書き込まない）", &ingest::txn_csv::main},
    {"", "", nullptr},  // sentinel: keeps the table well-formed while it grows
};

// Lists the table on stderr, one row per line with a tab between name and help. Rows without an
// entry point are skipped, which keeps the sentinel out of the list.
void usage() {
  std::cerr << "使い方: fetch <サブコマンド> [オプション]\n\nサブコマンド:\n";
  for (const auto& t : FETCH_TOOLS) {
    if (t.run) std::cerr << "  " << t.name << "\t" << t.help << "\n";
  }
}

}  // namespace

// Picks the row named by argv[1] and hands it the rest of the command line. Exit 2 means a missing
// or unknown subcommand, 1 an exception that left the fetcher, 0 the help; otherwise the fetcher's
// own return value is the exit code.
int main(int argc, char** argv) {
  // Placed ahead of the lookup so that it has run before whichever fetcher is chosen.
  core::http_global_init();
  if (argc < 2) {
    std::cerr << "何をするか（サブコマンド）を指定してください（使い方: fetch --help）" << std::endl;
    return 2;
  }
  // Only the first argument is tested, so `fetch orders --help` passes --help on to orders_main.
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    usage();
    return 0;
  }
  for (const auto& t : FETCH_TOOLS) {
    // Testing run first means the sentinel's null entry point cannot be called, whatever its name
    // compares to.
    if (t.run && t.name == argv[1]) {
      try {
        // The program name and the subcommand are dropped: `fetch orders --days 3` has argc 4 and
        // passes {"--days", "3"}. With `fetch orders` both pointers are argv + 2, which gives an
        // empty list; the argc check above rules out a reversed range.
        return t.run(std::vector<std::string>(argv + 2, argv + argc));
      } catch (const std::exception& e) {
        std::cerr << core::kind_of(e) << ": " << e.what() << std::endl;
        return 1;
      }
    }
  }
  // Reached only when no row matched, since a matching row returns from both the try and the
  // catch.
  std::cerr << "知らないサブコマンドです: " << core::shown_name(argv[1]) << "（使い方: fetch --help）" << std::endl;
  return 2;
}
