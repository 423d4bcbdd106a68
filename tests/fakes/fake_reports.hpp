// A fake SP-API Reports service (version 2021-06-30) on 127.0.0.1: report creation, a status
// state machine per report, document descriptions, pre-signed downloads (plain, gzip, expired) and
// listing pages, with scripted faults per route and a log of every request. Other fakes plug
// their generated reports in through on_type (answer per creation) or add_report (listed ones).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/http_client.hpp"

namespace fakes {

class FakeServer;

// What a report becomes.
struct FakeReportSpec {
  std::string status = "DONE";          // final processingStatus: "DONE", "FATAL" or "CANCELLED"
  int polls = 0;                        // status checks answered "IN_QUEUE"/"IN_PROGRESS" first
  std::optional<std::string> document{};  // the document's bytes; absent: no reportDocumentId
  bool gzip = false;                    // served compressed, described with compressionAlgorithm GZIP
  bool expired = false;                 // the download answers 403 with the storage's XML
  bool no_url = false;                  // the description carries no url
  bool chunked = false;                 // the download is sent without Content-Length
  bool as_is = false;                   // `document` is served as given even with gzip (broken or
                                        // already compressed bodies)
  std::optional<std::string> data_start{};  // dataStartTime / dataEndTime shown (creation's by default)
  std::optional<std::string> data_end{};
  std::optional<std::string> created_time{};  // default: now
};

// A creation request as received.
struct FakeCreate {
  std::string report_type;
  std::vector<std::string> marketplaces;
  std::optional<std::string> data_start;
  std::optional<std::string> data_end;
  std::map<std::string, std::string> options;
};

enum class ReportRoute { create, status, document, download, list };

struct FakeReportRequest {
  ReportRoute route;
  std::string method;
  std::string path;
  std::string query;                          // raw
  std::map<std::string, std::string> params;  // the query read as fields
  core::HttpHeaders headers;
  std::string body;
  int status = 0;                             // what the fake answered
  std::optional<std::string> header(std::string_view name) const { return core::header_value(headers, name); }
};

class FakeReports {
 public:
  // Serves on `mount` (its own new server when null). Routes are registered by exact path.
  explicit FakeReports(FakeServer* mount = nullptr);
  ~FakeReports();
  FakeReports(const FakeReports&) = delete;
  FakeReports& operator=(const FakeReports&) = delete;

  int port() const;
  std::string base() const;  // "http://127.0.0.1:{port}"

  // Each creation of `report_type` asks `make` for its report. Without a generator (and nothing
  // queued) a created report ends "CANCELLED" without a document, as Amazon does for no data.
  void on_type(std::string report_type, std::function<FakeReportSpec(const FakeCreate&)> make);
  // The next creation (any type) gets `spec`, before any generator.
  void queue(FakeReportSpec spec);
  // A report that exists already (settlements): listed newest first; answers its id.
  std::string add_report(std::string report_type, FakeReportSpec spec);

  // The next requests of `route` get these answers, one each, before the normal behaviour.
  void script(ReportRoute route, int status, std::string body, core::HttpHeaders headers = {});
  // The access token the API routes accept (x-amz-access-token); default any non-empty one.
  // Others are answered 403 with an SP-API error body. Downloads take no token.
  void set_token(std::optional<std::string> token);

  std::vector<FakeReportRequest> requests() const;
  std::vector<FakeReportRequest> requests(ReportRoute route) const;
  size_t count(ReportRoute route) const;
  void clear_log();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // routes hold it weakly: a mounted server may outlive this object
};

// gzip of `bytes` (one member).
std::string gzip_bytes(std::string_view bytes);

}  // namespace fakes
