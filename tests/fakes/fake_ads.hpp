// A fake Advertising API on 127.0.0.1: the profiles call of the credential test (GET /v2/profiles),
// version-3 asynchronous reports (create, status with a per-report state machine, gzip JSON
// downloads at signed addresses that need no access headers), the Sponsored Products campaign list
// with pages, the portfolio list and the invoice list with cursors. Every call is logged; faults
// are scripted per route.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/http_client.hpp"

namespace fakes {

struct AdsProfile {
  long long id = 0;
  std::string country = "JP";
  std::string name;  // accountInfo.name; empty leaves it out
  std::string type = "seller";
};

// One call as the fake saw it.
struct AdsSeen {
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> client_id;
  std::optional<std::string> scope;
  int status = 0;
  std::string method;
  std::string query;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
};

// What one report creation asked for.
struct AdsReportAsk {
  std::string id;  // the report id given out
  std::string name;
  std::string start, end;  // "YYYY-MM-DD"
  std::string ad_product;
  std::string report_type;
  std::vector<std::string> group_by;
  std::vector<std::string> columns;
  std::string time_unit;
  std::string format;
};

// A scripted answer.
struct AdsAnswer {
  AdsAnswer(int s, std::string b, core::HttpHeaders h = {}) : status(s), body(std::move(b)), headers(std::move(h)) {}
  int status;
  std::string body;
  core::HttpHeaders headers;
};

class FakeAds {
 public:
  FakeAds();
  ~FakeAds();
  FakeAds(const FakeAds&) = delete;
  FakeAds& operator=(const FakeAds&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}".
  std::string base() const;

  void add_profile(AdsProfile p);
  // The Amazon-Advertising-API-ClientId every call must carry (any non-empty one when unset).
  void set_client_id(std::string id);
  // Which bearer tokens are valid (default: any non-empty token).
  void set_token_check(std::function<bool(const std::string& token)> check);
  // The next call, whatever its route, answers this instead.
  void script(int status, std::string body);

  // Routes for scripted faults: "create", "status", "download", "campaigns", "portfolios",
  // "invoices". The next `times` calls of the route answer `a` instead (after the checks of the
  // access headers).
  void script_route(const std::string& route, AdsAnswer a, int times = 1);
  // The next creation answers 425 naming, in its detail, a report that is already being made (as
  // an identical request does while its report is pending).
  void duplicate_next_create();

  // Rows of each created report (default: none). Called once per report, at creation.
  void set_report_rows(std::function<nlohmann::json(const AdsReportAsk&)> rows);
  // Status checks a report answers as not ready ("PENDING", then "PROCESSING") before "COMPLETED"
  // (default 1). A large number makes a report that never becomes ready in time.
  void set_checks_until_ready(int n);
  // The next created report ends with this status ("FAILURE", "CANCELLED") and reason.
  void fail_next_report(std::string status, std::string reason);
  // The nth report created (from 1) ends so.
  void fail_report(int nth, std::string status, std::string reason);
  // Downloads as plain JSON instead of gzip JSON.
  void set_plain_downloads(bool plain);
  // Every report created so far, in order.
  std::vector<AdsReportAsk> reports() const;

  // Sponsored Products campaigns (portfolio id empty: none) and the page size of their list.
  void add_campaign(std::string campaign_id, std::string portfolio_id, std::string name = {});
  void set_campaign_page(int n);
  void add_portfolio(std::string portfolio_id, std::string name);

  // Invoice summaries as the API gives them (`invoiceDate` compact) and the page size (default:
  // the asked `count`).
  void add_invoice(const nlohmann::json& summary);
  void set_invoice_page(int n);

  // A plausible small seller for hand runs: portfolios, campaigns, daily rows for every report
  // kind (the same figures for the same day on every ask) and invoices of the last half year.
  void use_sample_data();

  int calls() const;
  std::vector<AdsSeen> seen() const;
  // The calls of one path prefix ("/reporting/reports", "/invoices"...).
  std::vector<AdsSeen> seen(const std::string& path_prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// gzip of `data` (the report documents' form).
std::string gzip_text(const std::string& data);

}  // namespace fakes
