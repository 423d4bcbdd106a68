// Developer program: a whole fake seller on 127.0.0.1 — the link relay (with its browser pages),
// Login with Amazon, the SP-API Sellers call and the Advertising API profiles — and the command
// that runs a development build of the application against them. Ends with Ctrl+C.
#include <signal.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "app/core/config.hpp"
#include "tests/fakes/fake_ads.hpp"
#include "app/core/cli_refusal.hpp"
#include "tests/fakes/excel_book.hpp"
#include "tests/fakes/fake_notice.hpp"
#include "tests/fakes/fake_relay.hpp"
#include "tests/fakes/fake_seller_api.hpp"
#include "tests/fakes/sample_files.hpp"

int main(int argc, char** argv) {
  CLI::App cli("偽の出品者（連携サーバー・Login with Amazon・SP-API・広告API）を 127.0.0.1 で動かします", "fake_seller");
  std::string store = "見本の店";
  std::string seller = "A2SELLER0001";
  cli.add_option("--store", store, "出品者の店名");
  cli.add_option("--seller", seller, "出品者ID");
  std::string env_out;
  cli.add_option("--env-out", env_out, "つなぐための環境変数を NAME=値 の行でこのファイルに書く（テスト用）");
  bool fast = false;
  cli.add_flag("--fast", fast, "待ち時間を1/100にする PELKARO_WAIT_SCALE=0.01 を --env-out と起動の案内に加える（開発ビルドだけ効きます）");
  std::string sample_dir;
  cli.add_option("--sample-files", sample_dir, "見本のレポートファイル（注文・決済・在庫・取引CSV・広告CSV）をこのフォルダに書いて終わる");
  std::string excel_dir;
  cli.add_option("--excel-book", excel_dir, "Excel版ぺるかろの見本のブック（1年前の3か月と原価）をこのフォルダに書いて終わる");
  if (auto done = core::cli_parse(cli, argc, argv)) return *done;
  if (!excel_dir.empty()) {
    const auto dir = std::filesystem::absolute(core::u8path(excel_dir));
    std::filesystem::create_directories(dir);
    const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    const auto path = dir / core::u8path("Excel版ぺるかろ_Ver25.12.06.xlsx");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << fakes::sample_excel_book(dir, today);
    std::cout << "  " << core::path_text(path) << std::endl;
    return 0;
  }
  if (!sample_dir.empty()) {
    // The folder setting takes absolute paths only: the hint names the folder that way.
    const auto dir = std::filesystem::absolute(core::u8path(sample_dir));
    for (const auto& p : fakes::write_sample_files(dir, std::chrono::system_clock::now()))
      std::cout << "  " << core::path_text(p) << "\n";
    std::cout << "取り込むには: build/fetch files --file-plan --dir " << core::path_text(dir) << std::endl;
    return 0;
  }

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakes::FakeRelay relay;
  relay.set_consent(seller, "consent");
  // The SP-API address (Sellers, Reports, stock, fees, catalog, Finances) with its Login with
  // Amazon, which also knows the advertising client.
  fakes::FakeSellerApi api(store, core::now_utc());
  fakes::FakeSpApi& sp = api.sp;
  fakes::FakeLwa& lwa = api.lwa;
  lwa.add_client("fake-ads-client", "fake-ads-secret", fakes::LWA_FE_HOST);
  lwa.add_refresh_token("fake-ads-refresh", "fake-ads-client");
  fakes::FakeAds ads;
  ads.set_client_id("fake-ads-client");
  ads.add_profile({1234567890, "JP", store, "seller"});
  ads.use_sample_data();

  // The maker's notice feed: a warning and a critical notice, signed by keys made now.
  fakes::FakeNotice notice;
  notice.serve_feed(fakes::sample_notice_feed(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));

  const std::string lwa_port = std::to_string(lwa.port());
  const std::string hosts = "sellingpartnerapi-fe.amazon.com=" + std::to_string(sp.port()) + ",api.amazon.com=" +
                            lwa_port + ",api.amazon.co.jp=" + lwa_port +
                            ",advertising-api-fe.amazon.com=" + std::to_string(ads.port()) + "," +
                            fakes::notice_host() + "=" + std::to_string(notice.port());
  if (!env_out.empty()) {
    // Whole or not at all: a reader that waits for the file never sees half of it.
    const std::string tmp = env_out + ".tmp";
    std::ofstream(tmp) << "PELKARO_SP_AUTH=relay\nPELKARO_RELAY_URL=" << relay.base() << "\nPELKARO_FAKE_HOSTS=" << hosts
                       << "\nPELKARO_NOTICE_KEYS=" << notice.keys_env() << "\n"
                       << (fast ? "PELKARO_WAIT_SCALE=0.01\n" : "");
    std::filesystem::rename(tmp, env_out);
  }
  std::cout << "=== 偽の出品者: " << store << "（" << seller << "） ===\n"
            << "  連携サーバー      : " << relay.base() << "\n"
            << "  SP-API            : " << sp.base() << "   (sellingpartnerapi-fe.amazon.com)\n"
            << "    レポート        : 注文レポート（期間の指定どおり・CP932・gzip）と直近の支払いレポート3件（その期間に出荷した注文すべて）\n"
            << "    セール・クーポン: タイムセール4件（承認2・取り消し・却下）とクーポン3件\n"
            << "    在庫・手数料    : FBA在庫 8SKU、手数料見積もり、カタログ、全出品レポート（自社出荷 4SKU）\n"
            << "    Finances        : 直近4か月の取引（注文レポートの出荷すべてと決済ごとの振込み、留保と解除、返金、FBA手数料、知らない内訳と種類）\n"
            << "  Login with Amazon : http://127.0.0.1:" << lwa_port << "   (api.amazon.com, api.amazon.co.jp)\n"
            << "  広告API           : " << ads.base() << "   (advertising-api-fe.amazon.com)\n\n"
            << "開発ビルドをこれにつなぐには、別の端末でこう起動します（画面の［Amazonと連携］から連携できます）:\n\n"
            << "  SORIMO_PROFILE=fake PELKARO_SP_AUTH=relay \\\n"
            << "  PELKARO_RELAY_URL=" << relay.base() << " \\\n"
            << "  PELKARO_FAKE_HOSTS=" << hosts << " \\\n"
            << "  PELKARO_NOTICE_KEYS=" << notice.keys_env() << " \\\n"
            << (fast ? "  PELKARO_WAIT_SCALE=0.01 \\\n" : "")
            << "  scripts/run\n\n"
            << "広告APIを試すときは、画面の［設定＞連携］の「広告API」に次を入れます:\n"
            << "  広告APIクライアントID         : fake-ads-client\n"
            << "  広告APIクライアントシークレット: fake-ads-secret\n"
            << "  広告APIリフレッシュトークン   : fake-ads-refresh\n"
            << "  広告APIの接続先               : https://advertising-api-fe.amazon.com\n"
            << "  広告プロファイルID            : 1234567890\n\n"
            << "注文レポートを連携なしで取り込むには、SP-APIを直接の接続（PELKARO_SP_AUTH を付けない）にして次を入れ、\n"
            << "PELKARO_FAKE_HOSTS を付けて build/fetch orders を動かします:\n"
            << "  LWA_CLIENT_ID=fake-sp-client  LWA_CLIENT_SECRET=fake-sp-secret  SP_API_REFRESH_TOKEN=fake-sp-refresh\n"
            << "会計の取引（Finances）を取り込むには: build/fetch finances（--months 2026-05:2026-07 で月を指定）\n"
            << "広告レポートと請求書を取り込むには: build/fetch ads_product / ads / ads_brand / ads_invoices\n"
            << "セールとクーポンを取り込むには: build/fetch promotions --fetch\n"
            << "取り込みを1回まるごと動かすには（同じ環境変数で）: build/run_ingest（--only orders,fees / --days N）\n\n"
            << "Ctrl+C で終わります。" << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  std::cout << "\n終わります。" << std::endl;
  return 0;
}
