/*
 * Answers over HTTP as the Amazon advertising API does, for tests and for a sample shop. The
 * FakeAds constructor ties paths to the handlers of Impl; a request passes through handle(), which
 * locks and logs, and decide(), which tries scripted answers and header checks before the handler
 * itself. A report is made by create(), moved on by being asked for its status, and fetched from
 * the address the last status gives. The setters share one mutex with the requests, so they may be
 * called while the server runs. The sample figures near the end are computed from dates and keys,
 * so that asking again gives the same rows.
 */
#include "tests/fakes/fake_ads.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>

#include "app/platform/clock.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/sample_orders.hpp"
#include "tests/fakes/sample_products.hpp"

namespace fakes {

namespace {

using json = nlohmann::json;

// The text goes under "details" here, while the duplicate answer of duplicate_of() uses "detail";
// a client has to read the two apart.
FakeResponse ads_error(int status, const std::string& code, const std::string& details) {
  FakeResponse r;
  r.status = status;
  r.body = json{{"code", code}, {"details", details}}.dump();
  return r;
}

FakeResponse answer_of(const AdsAnswer& a) {
  FakeResponse r;
  r.status = a.status;
  r.body = a.body;
  r.headers = a.headers;
  return r;
}

// Anything but an array gives an empty list, and items that are not strings are dropped. In
// create() a malformed "columns" therefore ends in a 400 instead of an exception.
std::vector<std::string> texts(const json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (const auto& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// One report from its creation on. The rows are settled when it is made; `checks` counts the
// status requests and alone decides how far it has come. An empty end_status means it will
// complete.
struct Report {
  AdsReportAsk ask;
  json rows = json::array();
  int checks = 0;
  std::string end_status;  // FAILURE / CANCELLED, or empty
  std::string reason;
};

}  // namespace

std::string gzip_text(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound gives the largest size the output can reach, so a single deflate call with
  // Z_FINISH can take the whole input. Any result but Z_STREAM_END means it did not, and throws
  // below.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The length is taken from the stream first, and the result code is tested only after
  // deflateEnd, so that zlib's memory is freed on the failing path too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// The server and all that tests set or read back, guarded by `mu`. The request handlers run with
// the lock already held by handle() and must not take it again, as the mutex is not recursive. The
// same holds for the callbacks token_ok and rows_of: calling a locking method of FakeAds from
// inside them would deadlock.
struct FakeAds::Impl {
  FakeServer server;
  mutable std::mutex mu;
  std::vector<AdsProfile> profiles;
  std::string client_id;
  std::function<bool(const std::string&)> token_ok;
  // Used up in order by whatever call comes next, downloads included, before any header is looked
  // at.
  std::deque<std::pair<int, std::string>> scripts;
  // Keyed by the route names the constructor passes to bind(), such as "create" or "status", not
  // by paths. An answer here waits until a call of its route has passed the header checks.
  std::map<std::string, std::deque<AdsAnswer>> route_scripts;
  std::vector<AdsSeen> seen;

  std::function<json(const AdsReportAsk&)> rows_of;
  // How many status requests find the report unfinished: with 3 they get PENDING, PROCESSING,
  // PROCESSING, and the fourth gets the end state; with 0 the first one already does.
  int checks_until_ready = 1;
  std::string next_fail_status, next_fail_reason;
  // Keyed by the report's place in order of creation, from 1. Requests refused or answered as
  // duplicates of a report in the making add no report and are not counted.
  std::map<int, std::pair<std::string, std::string>> fail_nth;
  bool duplicate_next = false;
  bool plain_downloads = false;
  std::vector<Report> reports;

  std::vector<json> campaigns;
  int campaign_page = 500;
  json portfolios = json::array();
  std::vector<json> invoices;
  // 0 leaves the page size to the `count` of the request.
  int invoice_page = 0;

  // Logs the call, applies the general script and the header checks, then the route's script,
  // then `serve`.
  FakeResponse handle(const FakeRequest& req, const std::string& route, bool need_scope,
                      const std::function<FakeResponse(const FakeRequest&)>& serve) {
    // Held until the answer is ready, so requests are served one at a time and the log keeps their
    // order.
    std::lock_guard lock(mu);
    AdsSeen s;
    s.path = req.path;
    s.method = req.method;
    s.query = req.query;
    s.body = req.body;
    s.authorization = req.header("Authorization");
    s.client_id = req.header("Amazon-Advertising-API-ClientId");
    s.scope = req.header("Amazon-Advertising-API-Scope");
    s.content_type = req.header("Content-Type");
    s.accept = req.header("Accept");
    FakeResponse r = decide(s, req, route, need_scope, serve);
    // The entry is added after the answer is known so that it carries the status; scripted and
    // refused calls are logged like served ones.
    s.status = r.status;
    seen.push_back(std::move(s));
    return r;
  }

  FakeResponse decide(const AdsSeen& s, const FakeRequest& req, const std::string& route, bool need_scope,
                      const std::function<FakeResponse(const FakeRequest&)>& serve) {
    if (!scripts.empty()) {
      FakeResponse r;
      r.status = scripts.front().first;
      r.body = scripts.front().second;
      scripts.pop_front();
      return r;
    }
    // A download is fetched from the address given in the status answer, which carries its own
    // signature parameter, so no token, client id or scope is asked for.
    if (route != "download") {
      const std::string bearer = "Bearer ";
      std::string auth = s.authorization.value_or("");
      // Another scheme than Bearer counts as no token. Without a token check set, any token that
      // is not empty passes; the client id below is treated alike while none is set.
      std::string token = starts_with(auth, bearer) ? auth.substr(bearer.size()) : std::string();
      if (token.empty() || (token_ok && !token_ok(token)))
        return ads_error(401, "UNAUTHORIZED", "Not authorized to access this advertiser");
      std::string id = s.client_id.value_or("");
      if (id.empty() || (!client_id.empty() && id != client_id))
        return ads_error(400, "400", "Missing or invalid Amazon-Advertising-API-ClientId");
      // The profiles route is bound without this demand, since its answer is where a caller learns
      // which profile to name.
      if (need_scope && s.scope.value_or("").empty())
        return ads_error(400, "400", "Missing Amazon-Advertising-API-Scope");
    }
    // Looked up after the checks, so a scripted 429 for "create" is not used up by a call with a
    // bad token. Once the queue is empty the route is served normally again.
    auto it = route_scripts.find(route);
    if (it != route_scripts.end() && !it->second.empty()) {
      AdsAnswer a = it->second.front();
      it->second.pop_front();
      return answer_of(a);
    }
    return serve(req);
  }

  FakeResponse profiles_answer(const FakeRequest&) {
    json out = json::array();
    for (const auto& p : profiles) {
      // A profile without a name has no "name" key at all, rather than an empty one. Below, any
      // country but JP gets dollars and Los Angeles time.
      json info = {{"marketplaceStringId", "A1VC38T7YXB528"}, {"id", "ENTITY" + std::to_string(p.id)}, {"type", p.type}};
      if (!p.name.empty()) info["name"] = p.name;
      out.push_back({{"profileId", p.id},
                     {"countryCode", p.country},
                     {"currencyCode", p.country == "JP" ? "JPY" : "USD"},
                     {"timezone", p.country == "JP" ? "Asia/Tokyo" : "America/Los_Angeles"},
                     {"accountInfo", info}});
    }
    FakeResponse r;
    r.body = out.dump();
    return r;
  }

  // Both headers must equal the type exactly: a missing one, or one with a charset added, fails
  // and leads to a 415.
  static bool content_is(const FakeRequest& req, const std::string& type) {
    return req.header("Content-Type").value_or("") == type && req.header("Accept").value_or("") == type;
  }

  // Makes a report in the order the API shows: media type, shape of the body, required fields,
  // duplicates, and only then a new entry. A request refused on the way leaves the pending failure
  // settings untouched.
  FakeResponse create(const FakeRequest& req) {
    if (!content_is(req, "application/vnd.createasyncreportrequest.v3+json"))
      return ads_error(415, "415", "Unsupported media type");
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which
    // is_object() refuses together with arrays and plain values.
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_object() || !b.contains("configuration") || !b["configuration"].is_object())
      return ads_error(400, "400", "Malformed report request");
    const json& c = b["configuration"];
    AdsReportAsk ask;
    ask.name = b.value("name", "");
    ask.start = b.value("startDate", "");
    ask.end = b.value("endDate", "");
    ask.ad_product = c.value("adProduct", "");
    ask.report_type = c.value("reportTypeId", "");
    ask.group_by = texts(c.value("groupBy", json::array()));
    ask.columns = texts(c.value("columns", json::array()));
    ask.time_unit = c.value("timeUnit", "");
    ask.format = c.value("format", "");
    if (ask.start.empty() || ask.end.empty() || ask.report_type.empty() || ask.columns.empty())
      return ads_error(400, "400", "Missing report fields");
    // The same request while its report is still being made: Amazon names that report in the
    // detail of a 425 and makes no other.
    for (const auto& rep : reports)
      if (rep.checks <= checks_until_ready && same_request(rep.ask, ask)) return duplicate_of(rep.ask.id);
    // Reports are never removed, so their number plus one gives an id not used before: rep-1,
    // rep-2 and so on.
    ask.id = "rep-" + std::to_string(reports.size() + 1);
    Report rep;
    rep.ask = ask;
    // Computed now and kept, so a later set_report_rows does not change a report already made.
    // With no function set the report is an empty array.
    if (rows_of) rep.rows = rows_of(ask);
    // Taking the values out clears them, so the failure hits this one report. If fail_nth names
    // the same report it wins, and the pending failure is spent all the same.
    rep.end_status = std::exchange(next_fail_status, {});
    rep.reason = std::exchange(next_fail_reason, {});
    if (auto it = fail_nth.find(int(reports.size()) + 1); it != fail_nth.end()) {
      rep.end_status = it->second.first;
      rep.reason = it->second.second;
    }
    reports.push_back(std::move(rep));
    // The report is stored before this answer, so the id named in the 425 can be asked for and
    // downloaded like any other.
    if (std::exchange(duplicate_next, false)) return duplicate_of(ask.id);
    FakeResponse r;
    r.body = json{{"reportId", ask.id}, {"status", "PENDING"}, {"name", ask.name}}.dump();
    return r;
  }

  // Compares all fields but the id, which a new request does not have yet. The order of columns
  // and groups counts, and so does the name: the same data asked for under another name is another
  // report.
  static bool same_request(const AdsReportAsk& a, const AdsReportAsk& b) {
    return std::tie(a.name, a.start, a.end, a.ad_product, a.report_type, a.group_by, a.columns, a.time_unit, a.format) ==
           std::tie(b.name, b.start, b.end, b.ad_product, b.report_type, b.group_by, b.columns, b.time_unit, b.format);
  }

  // Amazon's answer to a duplicate: the id only inside the detail text.
  static FakeResponse duplicate_of(const std::string& id) {
    FakeResponse r;
    r.status = 425;
    r.body = json{{"code", "425"}, {"detail", "The Request is a duplicate of : " + id}}.dump();
    return r;
  }

  // The pointer leads into the vector and holds until the next report is added; callers use it
  // within one request, under the lock.
  Report* find(const std::string& id) {
    for (auto& rep : reports)
      if (rep.ask.id == id) return &rep;
    return nullptr;
  }

  FakeResponse status(const FakeRequest& req) {
    std::string id = req.path.substr(std::string("/reporting/reports/").size());
    Report* rep = find(id);
    if (!rep) return ads_error(404, "404", "Report not found");
    // Counted before the comparison: with checks_until_ready 1, the first request has 1 <= 1 and
    // gets PENDING, the second has 2 > 1 and gets the end state.
    ++rep->checks;
    json out = {{"reportId", id}, {"name", rep->ask.name}};
    if (rep->checks <= checks_until_ready) {
      out["status"] = rep->checks == 1 ? "PENDING" : "PROCESSING";
    } else if (!rep->end_status.empty()) {
      out["status"] = rep->end_status;
      out["failureReason"] = rep->reason;
    } else {
      out["status"] = "COMPLETED";
      out["url"] = server.url("/download/" + id) + "?X-Amz-Signature=fake";
      // The length of the rows as plain JSON, also when the download is sent as gzip.
      out["fileSize"] = rep->rows.dump().size();
    }
    FakeResponse r;
    r.body = out.dump();
    return r;
  }

  // Serves the rows of any known report, whatever its checks or end state; the order of asking is
  // kept by the client, which gets the address only from a COMPLETED status.
  FakeResponse download(const FakeRequest& req) {
    std::string id = req.path.substr(std::string("/download/").size());
    Report* rep = find(id);
    if (!rep) return ads_error(404, "NoSuchKey", "The specified key does not exist.");
    FakeResponse r;
    r.content_type = "application/octet-stream";
    r.body = plain_downloads ? rep->rows.dump() : gzip_text(rep->rows.dump());
    return r;
  }

  FakeResponse campaign_list(const FakeRequest& req) {
    if (!content_is(req, "application/vnd.spCampaign.v3+json")) return ads_error(415, "415", "Unsupported media type");
    json b = json::parse(req.body, nullptr, false);
    if (!b.is_object()) return ads_error(400, "400", "Malformed body");
    size_t from = 0;
    // The token is "t" and the index of the next campaign. With 1200 campaigns and pages of 500
    // the answers carry t500, then t1000, then no token, which ends the list.
    if (b.contains("nextToken")) from = std::stoul(b["nextToken"].get<std::string>().substr(1));
    // The smaller of the two limits wins: maxResults 100 gives pages of 100 though the server
    // allows 500, and set_campaign_page(2) gives pages of 2 whatever is asked.
    size_t n = std::min<size_t>(static_cast<size_t>(campaign_page), b.value("maxResults", 500));
    json out = {{"campaigns", json::array()}, {"totalResults", campaigns.size()}};
    for (size_t i = from; i < campaigns.size() && i < from + n; ++i) out["campaigns"].push_back(campaigns[i]);
    if (from + n < campaigns.size()) out["nextToken"] = "t" + std::to_string(from + n);
    FakeResponse r;
    r.body = out.dump();
    return r;
  }

  // Checks the media type alone: the body is not read and the whole list comes in one answer.
  FakeResponse portfolio_list(const FakeRequest& req) {
    if (!content_is(req, "application/vnd.spportfolio.v3+json")) return ads_error(415, "415", "Unsupported media type");
    FakeResponse r;
    r.body = json{{"portfolios", portfolios}, {"totalResults", portfolios.size()}}.dump();
    return r;
  }

  // Tests for eight digits, not for a real calendar day. That is enough for the comparison in
  // invoice_list(), where texts of equal length sort as their dates do.
  static bool compact_day(const std::string& s) {
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // The first request names the days and the page size; later ones send just the cursor, which
  // carries both along with the offset, so the server keeps nothing between pages.
  FakeResponse invoice_list(const FakeRequest& req) {
    auto q = req.form();
    std::string start, end;
    size_t from = 0, count = 100;
    if (q.count("cursor")) {
      // "c:{start}:{end}:{count}:{offset}"
      std::string c = q["cursor"];
      if (c.size() < 2 || c[0] != 'c') return ads_error(400, "400", "Invalid cursor");
      std::vector<std::string> parts;
      size_t p = 2;
      while (true) {
        // After the last colon find() gives npos, and the length e - p is then larger than what is
        // left, so substr takes the rest as the last part.
        size_t e = c.find(':', p);
        parts.push_back(c.substr(p, e - p));
        if (e == std::string::npos) break;
        p = e + 1;
      }
      if (parts.size() != 4) return ads_error(400, "400", "Invalid cursor");
      start = parts[0];
      end = parts[1];
      count = std::stoul(parts[2]);
      from = std::stoul(parts[3]);
    } else {
      // A missing parameter reads as an empty text, which compact_day refuses.
      start = q["startDate"];
      end = q["endDate"];
      if (!compact_day(start) || !compact_day(end)) return ads_error(400, "400", "startDate and endDate must be YYYYMMDD");
      if (q.count("count")) count = std::stoul(q["count"]);
    }
    // A page size set by the test overrides the count asked for: with 2 and five matching
    // invoices, the cursors end in 2 and 4 and the third page has none.
    size_t page = invoice_page > 0 ? static_cast<size_t>(invoice_page) : count;
    std::vector<json> hits;
    for (const auto& s : invoices) {
      std::string d = s.value("invoiceDate", "");
      // The invoice still accumulating has no issue day yet: listed on every ask.
      if (d.empty() || (d >= start && d <= end)) hits.push_back(s);
    }
    json out = {{"payload", {{"invoiceSummaries", json::array()}}}};
    for (size_t i = from; i < hits.size() && i < from + page; ++i) out["payload"]["invoiceSummaries"].push_back(hits[i]);
    // Passes on the count of the request, not the page size in force, for example
    // c:20250101:20250131:100:2.
    if (from + page < hits.size())
      out["payload"]["nextCursor"] = "c:" + start + ":" + end + ":" + std::to_string(count) + ":" + std::to_string(from + page);
    FakeResponse r;
    r.body = out.dump();
    return r;
  }
};

// Joins paths and handlers. The handlers keep a plain pointer to Impl, which stays valid because
// Impl lives on the heap and the destructor stops the server first.
FakeAds::FakeAds() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // Wraps a member function so that it can be reached only through handle(). The route name picks
  // the scripts, and `scope` says whether the scope header is required.
  auto bind = [im](std::string route, bool scope, FakeResponse (Impl::*fn)(const FakeRequest&)) {
    return [im, route, scope, fn](const FakeRequest& req) {
      return im->handle(req, route, scope, [im, fn](const FakeRequest& r) { return (im->*fn)(r); });
    };
  };
  im->server.on("GET", "/v2/profiles", bind("profiles", false, &Impl::profiles_answer));
  im->server.on("POST", "/reporting/reports", bind("create", true, &Impl::create));
  im->server.on("POST", "/sp/campaigns/list", bind("campaigns", true, &Impl::campaign_list));
  im->server.on("POST", "/portfolios/list", bind("portfolios", true, &Impl::portfolio_list));
  im->server.on("GET", "/invoices", bind("invoices", true, &Impl::invoice_list));
  // These two have the report id in their path, so they cannot be registered under a fixed one;
  // the fallback picks them by prefix.
  auto status = bind("status", true, &Impl::status);
  auto download = bind("download", false, &Impl::download);
  im->server.fallback([status, download, im](const FakeRequest& req) {
    if (req.method == "GET" && starts_with(req.path, "/reporting/reports/")) return status(req);
    if (req.method == "GET" && starts_with(req.path, "/download/")) return download(req);
    // Unknown paths go through handle() as well: they are logged, and get the 404 only with a
    // valid token and client id.
    return im->handle(req, "other", false, [](const FakeRequest&) { return ads_error(404, "404", "Not found"); });
  });
}

// The server is the first member of Impl and would be destroyed last, after the mutex and the
// lists its handlers use. Stopping it here ends the requests before those go.
FakeAds::~FakeAds() { impl_->server.stop(); }

int FakeAds::port() const { return impl_->server.port(); }
std::string FakeAds::base() const { return impl_->server.url(); }

void FakeAds::add_profile(AdsProfile p) {
  std::lock_guard lock(impl_->mu);
  impl_->profiles.push_back(std::move(p));
}

void FakeAds::set_client_id(std::string id) {
  std::lock_guard lock(impl_->mu);
  impl_->client_id = std::move(id);
}

void FakeAds::set_token_check(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(impl_->mu);
  impl_->token_ok = std::move(check);
}

void FakeAds::script(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.emplace_back(status, std::move(body));
}

// Adds to answers already waiting for the route, so several calls build up a sequence; `times`
// below 1 adds nothing.
void FakeAds::script_route(const std::string& route, AdsAnswer a, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->route_scripts[route].push_back(a);
}

void FakeAds::duplicate_next_create() {
  std::lock_guard lock(impl_->mu);
  impl_->duplicate_next = true;
}

void FakeAds::set_report_rows(std::function<nlohmann::json(const AdsReportAsk&)> rows) {
  std::lock_guard lock(impl_->mu);
  impl_->rows_of = std::move(rows);
}

void FakeAds::set_checks_until_ready(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->checks_until_ready = n;
}

void FakeAds::fail_next_report(std::string status, std::string reason) {
  std::lock_guard lock(impl_->mu);
  impl_->next_fail_status = std::move(status);
  impl_->next_fail_reason = std::move(reason);
}

void FakeAds::fail_report(int nth, std::string status, std::string reason) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_nth[nth] = {std::move(status), std::move(reason)};
}

void FakeAds::set_plain_downloads(bool plain) {
  std::lock_guard lock(impl_->mu);
  impl_->plain_downloads = plain;
}

// The requests that made a report, in order of creation, as copies. One answered as a duplicate of
// a report still in the making is missing here, though seen() lists it.
std::vector<AdsReportAsk> FakeAds::reports() const {
  std::lock_guard lock(impl_->mu);
  std::vector<AdsReportAsk> out;
  for (const auto& r : impl_->reports) out.push_back(r.ask);
  return out;
}

void FakeAds::add_campaign(std::string campaign_id, std::string portfolio_id, std::string name) {
  std::lock_guard lock(impl_->mu);
  json c = {{"campaignId", campaign_id}, {"name", name.empty() ? "campaign " + campaign_id : name}, {"state", "ENABLED"}};
  if (!portfolio_id.empty()) c["portfolioId"] = portfolio_id;
  impl_->campaigns.push_back(std::move(c));
}

void FakeAds::set_campaign_page(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->campaign_page = n;
}

void FakeAds::add_portfolio(std::string portfolio_id, std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->portfolios.push_back({{"portfolioId", portfolio_id}, {"name", name}, {"state", "ENABLED"}});
}

void FakeAds::add_invoice(const nlohmann::json& summary) {
  std::lock_guard lock(impl_->mu);
  impl_->invoices.push_back(summary);
}

void FakeAds::set_invoice_page(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->invoice_page = n;
}

namespace {

// A figure in 0..n-1 that depends only on the texts given.
unsigned spread(const std::string& a, const std::string& b, unsigned n) {
  // A running hash of both texts. The bar between them keeps ("ab", "c") and ("a", "bc") apart,
  // and the cast to unsigned char gives Japanese text the same result where char is signed. An `n`
  // of 0 gives 0 instead of dividing by it.
  unsigned h = 2166136261u;
  for (char c : a + "|" + b) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return n ? h % n : 0;
}

// Both ends are included: 2025-02-27 to 2025-03-01 gives three days. Too short a text or an end
// before the start gives none, and the list stops at 400 days.
std::vector<std::string> days_of(const std::string& start, const std::string& end) {
  std::vector<std::string> out;
  auto read = [](const std::string& t) {
    return std::chrono::sys_days(std::chrono::year(std::stoi(t.substr(0, 4))) / std::stoi(t.substr(5, 2)) /
                                 std::stoi(t.substr(8, 2)));
  };
  if (start.size() < 10 || end.size() < 10) return out;
  for (auto d = read(start); d <= read(end) && out.size() < 400; d += std::chrono::days(1)) {
    std::chrono::year_month_day v(d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(v.year()), unsigned(v.month()), unsigned(v.day()));
    out.push_back(buf);
  }
  return out;
}

// The rows of one report, computed from the request alone plus the sample shop's orders. `figures`
// makes the numbers of a row, `product` feeds it from a product's sales, and the report type picks
// the rows. An unknown type gives an empty array.
json sample_rows(const AdsReportAsk& a) {
  json rows = json::array();
  const bool seven = a.report_type == "spCampaigns" || a.report_type == "spAdvertisedProduct";
  for (const auto& day : days_of(a.start, a.end)) {
    // The purchases of a product's advertising are a share of what the seller's order reports
    // sell of it that day (sponsored products 30 to 50 %, display up to 10 %), at its price
    // without tax, as the advertising reports give sales; a brand campaign's are its own.
    const auto midnight = core::parse_iso(day + "T00:00:00+09:00");
    // Midnight in Japan, so the 24 hours match the day the report names. A day that cannot be read
    // counts as one without sales.
    const auto units = midnight ? units_sold(midnight->utc, midnight->utc + std::chrono::days(1), SELLER_LINES_PER_DAY,
                                             SELLER_ORDER_SEED)
                                : std::array<unsigned, SAMPLE_PRODUCTS.size()>{};
    // A click costs `cpc` yen to two and a half times that.
    auto figures = [&](json row, const std::string& key, unsigned base, unsigned buys, unsigned price, unsigned cpc) {
      // With base 300 this lies between 300 and 1200, which gives 7 to 30 clicks plus up to 3.
      unsigned imp = base + spread(day, key, base * 3 + 1);
      // Raised to the purchases where needed, so that no row has more purchases than clicks.
      unsigned clicks = std::max(imp / 40 + spread(key, day, 4), buys);
      row["impressions"] = imp;
      row["clicks"] = clicks;
      // Multiplied before dividing, as whole numbers would lose the fraction of a small `cpc`: at
      // 10 a click costs 10 to 25 yen.
      row["cost"] = clicks * (cpc + spread(day + key, "c", 61) * cpc / 40);
      row[seven ? "purchases7d" : "purchases"] = buys;
      row[seven ? "sales7d" : "sales"] = buys * price;
      return row;
    };
    auto product = [&](json row, std::size_t k, const std::string& key, unsigned base, unsigned lo, unsigned span) {
      const SampleProduct& p = SAMPLE_PRODUCTS[k];
      // Between `lo` and `lo + span` percent of the day's units, rounded down: 10 units with 30
      // and 20 give 3 to 5 purchases, a single unit gives none.
      const unsigned buys = units[k] * (lo + spread(day, key + "|b", span + 1)) / 100;
      // The price holds its tax: 1980 yen at 10 % becomes 1800.
      const auto price_ex = static_cast<unsigned>(std::lround(p.price * 100.0 / (100 + p.tax_pct)));
      // Bids follow the price (1 to 2.5 % of it a click): the advertising costs a fifth to a half
      // of what it sells, as a seller's usually does.
      return figures(std::move(row), key, base, buys, price_ex, std::max(10u, price_ex / 100));
    };
    if (a.report_type == "spCampaigns") {
      // Each campaign advertises one product: its figures are that product's.
      for (std::size_t k = 0; k < SAMPLE_PRODUCTS.size(); ++k) {
        // Gives ids 3001 to 3008, the campaigns use_sample_data() adds; after the eighth product
        // the numbers start again at 3001.
        const int c = static_cast<int>(k % 8) + 1;
        rows.push_back(product({{"date", day}, {"campaignId", 3000 + c}, {"campaignName", "SP campaign " + std::to_string(c)}},
                               k, SAMPLE_PRODUCTS[k].sku, 300, 30, 20));
      }
    } else if (a.report_type == "spAdvertisedProduct") {
      // Every product the seller sells is advertised, each in a campaign of its own.
      for (std::size_t k = 0; k < SAMPLE_PRODUCTS.size(); ++k) {
        const SampleProduct& p = SAMPLE_PRODUCTS[k];
        // The same key and ranges as for spCampaigns, so a product's figures for a day agree
        // between the two reports.
        rows.push_back(product({{"date", day}, {"advertisedSku", p.sku}, {"advertisedAsin", p.asin},
                                {"campaignId", 3000 + k % 8 + 1}},
                               k, p.sku, 300, 30, 20));
      }
    } else if (a.report_type == "sbAds") {
      for (int c = 1; c <= 2; ++c) {
        const std::string key = "sb" + std::to_string(c);
        // 12 in whole numbers, so the purchases come to 1 or 2 a day. The price depends on the
        // campaign alone and stays the same from day to day.
        const unsigned clicks = 500 / 40;
        rows.push_back(figures({{"date", day}, {"campaignId", 5000 + c}, {"campaignName", "SB campaign " + std::to_string(c)}},
                               key, 500, clicks / 8 + spread(day, key, 2), 1980 + 100 * spread(key, "p", 20), 40));
      }
    } else if (a.report_type == "sdAdvertisedProduct") {
      for (std::size_t k = 0; k < 3; ++k) {
        // The "sd" before the SKU in the key gives these rows other figures than the same
        // product's sponsored ones.
        const SampleProduct& p = SAMPLE_PRODUCTS[k];
        rows.push_back(product({{"date", day}, {"promotedSku", p.sku}, {"promotedAsin", p.asin}, {"campaignId", 7001}}, k,
                               std::string("sd") + p.sku, 400, 0, 10));
      }
    }
  }
  return rows;
}

}  // namespace

// Fills the server through the public setters. Each of them locks for itself, so this method must
// not hold the mutex while it calls them.
void FakeAds::use_sample_data() {
  const char* brands[] = {"ブランドA", "ブランドB", "ブランドC"};
  for (int p = 1; p <= 3; ++p) add_portfolio(std::to_string(900 + p), brands[p - 1]);
  // Portfolios are dealt in turn: campaigns 1, 2, 3 go to 901, 902, 903 and campaign 4 to 901
  // again. The eighth has none, so the case of a campaign outside any portfolio is present.
  for (int c = 1; c <= 8; ++c) add_campaign(std::to_string(3000 + c), c == 8 ? "" : std::to_string(900 + (c - 1) % 3 + 1),
                                            "SP campaign " + std::to_string(c));
  set_report_rows(sample_rows);
  // An invoice about every ten days over the last half year, and the one still accumulating.
  using namespace std::chrono;
  const sys_days today = floor<days>(platform::clock().now_utc());
  int n = 0;
  // Eighteen invoices, the last dated ten days before today. Each runs from nine days before its
  // date to the date itself, so the periods join without gap or overlap.
  for (sys_days d = today - days(180); d < today; d += days(10)) {
    year_month_day v(d), from(d - days(9));
    char day[16], first[16];
    std::snprintf(day, sizeof day, "%04d%02u%02u", int(v.year()), unsigned(v.month()), unsigned(v.day()));
    std::snprintf(first, sizeof first, "%04d%02u%02u", int(from.year()), unsigned(from.month()), unsigned(from.day()));
    // From 20000 to 39500 yen in steps of 500, fixed by the date.
    double amount = 20000 + 500 * spread(day, "inv", 40);
    add_invoice({{"id", "JP-INV-" + std::to_string(100000 + ++n)},
                 {"status", "PAID_IN_FULL"},
                 {"invoiceDate", day},
                 {"fromDate", first},
                 {"toDate", day},
                 {"amountDue", {{"amount", amount}, {"currencyCode", "JPY"}}},
                 {"taxAmountDue", {{"amount", amount / 10}, {"currencyCode", "JPY"}}},
                 {"fees", json::array()},
                 {"adProductGroup", "SPONSORED_ADS"},
                 {"countryCode", "JP"}});
  }
  // Without an invoiceDate it passes the filter of invoice_list() for whatever days are asked.
  add_invoice({{"status", "ACCUMULATING"}, {"amountDue", {{"amount", 3200}, {"currencyCode", "JPY"}}}});
}

// Counts the calls that were refused or answered from a script too.
int FakeAds::calls() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->seen.size());
}

// A copy taken under the lock: calls that arrive later do not show in it.
std::vector<AdsSeen> FakeAds::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<AdsSeen> FakeAds::seen(const std::string& path_prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<AdsSeen> out;
  for (const auto& s : impl_->seen)
    if (starts_with(s.path, path_prefix)) out.push_back(s);
  return out;
}

}  // namespace fakes
