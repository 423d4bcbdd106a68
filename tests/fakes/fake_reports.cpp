/*
 * Plays a report service over HTTP from memory: a create request stores a report under a new id
 * and mounts its own status, document and download routes, which a client then follows in that
 * order. Requests to these routes and to the list go through one function that puts scripted
 * answers and the token check before the normal answer, and logs the exchange. The handlers share
 * one state object guarded by a single mutex, and reach it through weak pointers so that they can
 * outlive it.
 */
#include "tests/fakes/fake_reports.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/timez.hpp"
#include "tests/fakes/fake_server.hpp"

namespace fakes {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view REPORTS = "/reports/2021-06-30/reports";
constexpr std::string_view DOCUMENTS = "/reports/2021-06-30/documents/";
constexpr std::string_view DOWNLOAD = "/download/";

constexpr std::string_view EXPIRED_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
    "<Message>Request has expired</Message><X-Amz-Expires>300</X-Amz-Expires>"
    "<RequestId>FAKE0REQUEST0ID</RequestId></Error>";

// The answer of a handler still mounted on a server after the fake's state is gone.
FakeResponse gone() {
  FakeResponse r;
  r.status = 404;
  return r;
}

FakeResponse xml_answer(int status) {
  FakeResponse r;
  r.status = status;
  r.body = std::string(EXPIRED_XML);
  r.content_type = "application/xml";
  return r;
}

FakeResponse error_answer(int status, std::string_view code, std::string_view message) {
  FakeResponse r;
  r.status = status;
  r.body = ojson{{"errors", ojson::array({ojson{{"code", code}, {"message", message}, {"details", ""}}})}}.dump();
  return r;
}

// Copies only the query into a fresh GET request, so form() reads the query fields even when the
// original is a POST with a body.
std::map<std::string, std::string> query_fields(const FakeRequest& req) {
  FakeRequest q;
  q.method = "GET";
  q.query = req.query;
  return q.form();
}

}  // namespace

std::string gzip_bytes(std::string_view bytes) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream; a
  // stream left unfinished throws below.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before the result is checked, so the throw does not leak the zlib state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The mutex is not recursive: the answer functions and add() lock it themselves, so they must be
// called without it. Held by shared_ptr because mount_report needs weak_from_this().
struct FakeReports::Impl : std::enable_shared_from_this<FakeReports::Impl> {
  // Set only when no server was passed in; `server` points at this one or at the caller's.
  std::unique_ptr<FakeServer> own;
  FakeServer* server = nullptr;
  mutable std::mutex mu;

  struct Report {
    std::string id;
    std::string type;
    FakeReportSpec spec;
    // Empty when the spec has no document; such a report gets no document or download route.
    std::string doc_id;
    // Status requests answered so far, which decide when the report leaves the queue.
    int checks = 0;
    bool listed = false;
  };
  std::map<std::string, Report> reports;              // by id
  std::map<std::string, std::string> doc_owner;       // doc id -> report id
  std::map<std::string, std::function<FakeReportSpec(const FakeCreate&)>> generators;
  std::deque<FakeReportSpec> queued;
  std::map<ReportRoute, std::deque<FakeResponse>> scripts;
  // When unset, any non-empty access token is accepted.
  std::optional<std::string> token;
  std::vector<FakeReportRequest> log;
  long next_id = 50001;

  std::string base() const { return server->url(); }

  // Runs `answer` unless a script or the token check answers first; logs the exchange.
  FakeResponse serve(ReportRoute route, const FakeRequest& req, bool needs_token,
                     const std::function<FakeResponse()>& answer) {
    FakeResponse r;
    bool done = false;
    {
      // The lock ends with this block, since answer() takes the same mutex.
      std::lock_guard lock(mu);
      auto& s = scripts[route];
      // A script wins even over a missing token, and the report does not move on: a scripted
      // status answer leaves `checks` as it was.
      if (!s.empty()) {
        r = s.front();
        s.pop_front();
        done = true;
      } else if (needs_token) {
        const auto seen = req.header("x-amz-access-token");
        if (!seen || seen->empty() || (token && *seen != *token)) {
          r = error_answer(403, "Unauthorized", "Access to requested resource is denied.");
          done = true;
        }
      }
    }
    if (!done) r = answer();
    std::lock_guard lock(mu);
    // Logged after the answer so the status is known; with parallel requests the log follows the
    // order in which they finish.
    FakeReportRequest e;
    e.route = route;
    e.method = req.method;
    e.path = req.path;
    e.query = req.query;
    e.params = query_fields(req);
    e.headers = req.headers;
    e.body = req.body;
    e.status = r.status;
    log.push_back(std::move(e));
    return r;
  }

  // The caller passes the status because it may differ from the spec's while the report is still
  // being polled. Creation time also stands for the start and end of processing, and the document
  // id appears only once the status is final.
  ojson describe(const Report& rep, const std::string& status) const {
    ojson j = {{"reportId", rep.id}, {"reportType", rep.type}};
    if (rep.spec.data_start) j["dataStartTime"] = *rep.spec.data_start;
    if (rep.spec.data_end) j["dataEndTime"] = *rep.spec.data_end;
    j["createdTime"] = rep.spec.created_time.value_or("");
    j["processingStatus"] = status;
    if (status != "IN_QUEUE") j["processingStartTime"] = rep.spec.created_time.value_or("");
    if (status == "DONE" || status == "FATAL" || status == "CANCELLED") {
      j["processingEndTime"] = rep.spec.created_time.value_or("");
      if (!rep.doc_id.empty()) j["reportDocumentId"] = rep.doc_id;
    }
    j["marketplaceIds"] = ojson::array({"A1VC38T7YXB528"});
    return j;
  }

  // Registers the routes of a new report (caller holds no lock).
  void mount_report(const std::string& id, const std::string& doc_id) {
    // With its own server, a strong pointer in the handler would form a cycle (state, server,
    // handler, state) and nothing would be freed.
    std::weak_ptr<Impl> self = weak_from_this();
    server->on("GET", std::string(REPORTS) + "/" + id, [self, id](const FakeRequest& req) {
      auto s = self.lock();
      if (!s) return gone();
      return s->serve(ReportRoute::status, req, true, [&] { return s->status_answer(id); });
    });
    if (doc_id.empty()) return;
    server->on("GET", std::string(DOCUMENTS) + doc_id, [self, doc_id](const FakeRequest& req) {
      auto s = self.lock();
      if (!s) return gone();
      return s->serve(ReportRoute::document, req, true, [&] { return s->document_answer(doc_id); });
    });
    server->on("GET", std::string(DOWNLOAD) + doc_id, [self, doc_id](const FakeRequest& req) {
      auto s = self.lock();
      if (!s) return gone();
      // No token needed here: the download link is fetched without the access token header.
      return s->serve(ReportRoute::download, req, false, [&] { return s->download_answer(doc_id); });
    });
  }

  std::string add(std::string type, FakeReportSpec spec, bool listed) {
    std::string id, doc;
    {
      std::lock_guard lock(mu);
      id = std::to_string(next_id++);
      // next_id has already moved on: the first report gets id 50001 and document
      // amzn1.spdoc.1.4.fe.50001.T50002.
      if (spec.document) doc = "amzn1.spdoc.1.4.fe." + id + ".T" + std::to_string(next_id);
      // Always filled in here, because the list sorts by this value and dereferences it unchecked.
      if (!spec.created_time) spec.created_time = core::iso_utc();
      Report rep{id, std::move(type), std::move(spec), doc, 0, listed};
      reports.emplace(id, std::move(rep));
      if (!doc.empty()) doc_owner.emplace(doc, id);
    }
    // Mounted after the report is stored, so the first request to the new routes finds it.
    mount_report(id, doc);
    return id;
  }

  FakeResponse create_answer(const FakeRequest& req) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so ends
    // in the 400 below.
    ojson body = ojson::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("reportType") || !body["reportType"].is_string() ||
        !body.contains("marketplaceIds") || !body["marketplaceIds"].is_array())
      return error_answer(400, "InvalidInput", "reportType and marketplaceIds are required.");
    FakeCreate c;
    c.report_type = body["reportType"].get<std::string>();
    for (const auto& m : body["marketplaceIds"])
      if (m.is_string()) c.marketplaces.push_back(m.get<std::string>());
    if (body.contains("dataStartTime") && body["dataStartTime"].is_string())
      c.data_start = body["dataStartTime"].get<std::string>();
    if (body.contains("dataEndTime") && body["dataEndTime"].is_string())
      c.data_end = body["dataEndTime"].get<std::string>();
    if (body.contains("reportOptions") && body["reportOptions"].is_object())
      for (const auto& [k, v] : body["reportOptions"].items())
        if (v.is_string()) c.options[k] = v.get<std::string>();

    FakeReportSpec spec;
    std::function<FakeReportSpec(const FakeCreate&)> make;
    bool have = false;
    {
      // A queued spec serves one create of whatever type and goes before the type's generator. The
      // generator is only copied here and runs after the unlock, so it may call back into the
      // fake.
      std::lock_guard lock(mu);
      if (!queued.empty()) {
        spec = std::move(queued.front());
        queued.pop_front();
        have = true;
      } else if (auto it = generators.find(c.report_type); it != generators.end()) {
        make = it->second;
      }
    }
    if (!have && make) {
      spec = make(c);
      have = true;
    }
    // With nothing prepared for the type, the create still succeeds, but the report turns out
    // cancelled and without a document.
    if (!have) {
      spec.status = "CANCELLED";
      spec.document.reset();
    }
    // Dates set in the spec win; the requested ones only fill gaps.
    if (!spec.data_start) spec.data_start = c.data_start;
    if (!spec.data_end) spec.data_end = c.data_end;
    const std::string id = add(c.report_type, std::move(spec), false);
    FakeResponse r;
    r.status = 202;
    r.body = ojson{{"reportId", id}}.dump();
    return r;
  }

  FakeResponse status_answer(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = reports.find(id);
    if (it == reports.end()) return error_answer(404, "NotFound", "Report not found.");
    Report& rep = it->second;
    ++rep.checks;
    std::string status = rep.spec.status;
    // With polls = 2 the answers are IN_QUEUE, IN_PROGRESS, then the spec's status from the third
    // request on; with polls = 0 the first request already gets it.
    if (rep.checks <= rep.spec.polls) status = rep.checks == 1 ? "IN_QUEUE" : "IN_PROGRESS";
    FakeResponse r;
    r.body = describe(rep, status).dump();
    return r;
  }

  FakeResponse document_answer(const std::string& doc_id) {
    std::lock_guard lock(mu);
    auto it = doc_owner.find(doc_id);
    if (it == doc_owner.end()) return error_answer(404, "NotFound", "Document not found.");
    // Cannot miss: both entries are added under one lock and never removed.
    const Report& rep = reports.at(it->second);
    ojson j = {{"reportDocumentId", doc_id}};
    if (!rep.spec.no_url)
      j["url"] = base() + std::string(DOWNLOAD) + doc_id +
                 "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=300&X-Amz-Signature=fake" + rep.id;
    if (rep.spec.gzip) j["compressionAlgorithm"] = "GZIP";
    FakeResponse r;
    r.body = j.dump();
    return r;
  }

  FakeResponse download_answer(const std::string& doc_id) {
    std::string bytes;
    bool gz = false;
    bool as_is = false;
    bool chunked = false;
    {
      std::lock_guard lock(mu);
      auto it = doc_owner.find(doc_id);
      if (it == doc_owner.end()) return xml_answer(404);
      const Report& rep = reports.at(it->second);
      if (rep.spec.expired) return xml_answer(403);
      // A document is present here, since doc_owner holds only reports whose spec has one. The
      // bytes are copied so that compression runs without the lock.
      bytes = *rep.spec.document;
      gz = rep.spec.gzip;
      as_is = rep.spec.as_is;
      chunked = rep.spec.chunked;
    }
    FakeResponse r;
    r.content_type = "application/octet-stream";
    r.chunked = chunked;
    // as_is sends the bytes untouched even when the document answer announces GZIP, so a test can
    // supply its own compressed or broken data.
    r.body = gz && !as_is ? gzip_bytes(bytes) : std::move(bytes);
    return r;
  }

  FakeResponse list_answer(const FakeRequest& req) {
    const auto q = query_fields(req);
    size_t offset = 0;
    std::string types;
    // A token replaces reportTypes, as it carries both the offset and the types; pageSize is not
    // in it and is read from each request.
    if (auto t = q.find("nextToken"); t != q.end()) {
      const std::string& tok = t->second;
      const size_t bar = tok.find('|');
      if (tok.rfind("page-", 0) != 0 || bar == std::string::npos)
        return error_answer(400, "InvalidInput", "Invalid nextToken.");
      // For "page-10|A,B" the bar is at 7, so two characters from position 5 give offset 10, and
      // the types are "A,B".
      offset = std::stoul(tok.substr(5, bar - 5));
      types = tok.substr(bar + 1);
    } else if (auto t2 = q.find("reportTypes"); t2 != q.end()) {
      types = t2->second;
    } else {
      return error_answer(400, "InvalidInput", "reportTypes or nextToken is required.");
    }
    size_t page = 10;
    if (auto p = q.find("pageSize"); p != q.end()) {
      page = static_cast<size_t>(std::atoi(p->second.c_str()));
      // Text that is no number becomes 0, and a negative one wraps to a huge size_t, so both are
      // refused here too.
      if (page < 1 || page > 100) return error_answer(400, "InvalidInput", "pageSize must be 1 to 100.");
    }
    std::vector<std::string> wanted;
    // Splits at commas: "A,B" gives A and B, and text without a comma gives one entry.
    for (size_t p = 0;;) {
      const size_t c = types.find(',', p);
      wanted.push_back(types.substr(p, c == std::string::npos ? std::string::npos : c - p));
      if (c == std::string::npos) break;
      p = c + 1;
    }
    std::lock_guard lock(mu);
    std::vector<const Report*> hits;
    for (const auto& [id, rep] : reports)
      if (std::find(wanted.begin(), wanted.end(), rep.type) != wanted.end()) hits.push_back(&rep);
    // Newest first, comparing the times as text; equal times fall back to the higher id, compared
    // as a number.
    std::stable_sort(hits.begin(), hits.end(), [](const Report* a, const Report* b) {
      if (*a->spec.created_time != *b->spec.created_time) return *a->spec.created_time > *b->spec.created_time;
      return std::stol(a->id) > std::stol(b->id);
    });
    ojson arr = ojson::array();
    for (size_t i = offset; i < hits.size() && i < offset + page; ++i) {
      const Report& rep = *hits[i];
      // Listing does not count as a check. The comparison is < because `checks` has not been
      // raised for this request, so the final status shows exactly when the next status request
      // would return it.
      const std::string status = rep.checks < rep.spec.polls ? "IN_PROGRESS" : rep.spec.status;
      arr.push_back(describe(rep, status));
    }
    ojson j = {{"reports", arr}};
    // With 25 hits and pages of 10, tokens for offsets 10 and 20 are given; the third page ends
    // the list and has none.
    if (offset + page < hits.size()) j["nextToken"] = fmt::format("page-{}|{}", offset + page, types);
    FakeResponse r;
    r.body = j.dump();
    return r;
  }
};

FakeReports::FakeReports(FakeServer* mount) : impl_(std::make_shared<Impl>()) {
  if (!mount) {
    impl_->own = std::make_unique<FakeServer>();
    mount = impl_->own.get();
  }
  impl_->server = mount;
  // The handlers capture this weak pointer rather than `this`, as a server passed in may outlive
  // the object.
  std::weak_ptr<Impl> self = impl_;
  mount->on("POST", std::string(REPORTS), [self](const FakeRequest& req) {
    auto s = self.lock();
    if (!s) return gone();
    return s->serve(ReportRoute::create, req, true, [&] { return s->create_answer(req); });
  });
  mount->on("GET", std::string(REPORTS), [self](const FakeRequest& req) {
    auto s = self.lock();
    if (!s) return gone();
    return s->serve(ReportRoute::list, req, true, [&] { return s->list_answer(req); });
  });
}

FakeReports::~FakeReports() {
  // Stop the own server before the state goes, so no handler runs half-way through.
  if (impl_->own) impl_->own->stop();
}

int FakeReports::port() const { return impl_->server->port(); }
std::string FakeReports::base() const { return impl_->base(); }

void FakeReports::on_type(std::string report_type, std::function<FakeReportSpec(const FakeCreate&)> make) {
  std::lock_guard lock(impl_->mu);
  impl_->generators[std::move(report_type)] = std::move(make);
}

void FakeReports::queue(FakeReportSpec spec) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back(std::move(spec));
}

// Goes straight to add(), so no queued spec or generator is used and no create request is logged.
std::string FakeReports::add_report(std::string report_type, FakeReportSpec spec) {
  return impl_->add(std::move(report_type), std::move(spec), true);
}

void FakeReports::script(ReportRoute route, int status, std::string body, core::HttpHeaders headers) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  // A non-empty body that does not start like JSON is sent as an HTML page; an empty one keeps the
  // default content type.
  if (!r.body.empty() && r.body.front() != '{' && r.body.front() != '[') r.content_type = "text/html";
  std::lock_guard lock(impl_->mu);
  impl_->scripts[route].push_back(std::move(r));
}

void FakeReports::set_token(std::optional<std::string> token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

// Returns a copy, so a test can read it while the server keeps logging.
std::vector<FakeReportRequest> FakeReports::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<FakeReportRequest> FakeReports::requests(ReportRoute route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeReportRequest> out;
  for (const auto& r : impl_->log)
    if (r.route == route) out.push_back(r);
  return out;
}

// Takes no lock itself, because requests() does.
size_t FakeReports::count(ReportRoute route) const { return requests(route).size(); }

// Only the log is emptied; reports, queued specs and unused scripts stay.
void FakeReports::clear_log() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace fakes
