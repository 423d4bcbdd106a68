/*
 * Asks a report service for a report, polls until it reaches a final state, downloads and inflates
 * its document, and turns the text into rows. `fetch` chains `create`, `wait` and `document`, then
 * decodes the bytes and checks the first line; `fetch_range` repeats that for each chunk of
 * `split_range`. Service requests go through `send`, which attaches the access headers, while
 * `download` calls the stream function directly. A soft failure comes back as an absent value,
 * usually after a log line, a hard one as ReportError. The tab-separated scanners hold no client
 * state and work on any decoded text.
 */
#include "app/ingest/reports.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core/json_text.hpp"
#include "app/core/cp932.hpp"
#include "app/core/errors.hpp"
#include "app/ingest/report_texts.hpp"
#include "app/platform/clock.hpp"

namespace ingest {

using core::HeaderProvider;
using core::HttpHeaders;
using core::HttpRequest;
using core::HttpResponse;
using core::Instant;
using core::LogFn;
using core::Micros;
using core::NetError;
using core::ReportError;
using core::api_ts;
using core::decode_report;
using core::format_date;
using core::header_value;
using core::http_request;
using core::http_stream;
using core::now_utc;
using core::url_quote;

namespace chr = std::chrono;
using nlohmann::json;
namespace txt = report_texts;

namespace {

constexpr std::string_view REPORTS_PATH = "/reports/2021-06-30/reports";
// Ends in "/" because an id always follows; REPORTS_PATH has none, since `create` posts to it
// bare, `wait` adds "/" and the id, and `list_reports` adds a query.
constexpr std::string_view DOCUMENTS_PATH = "/reports/2021-06-30/documents/";

// 0x1C to 0x1F (the ASCII separators) count as white space here, which std::isspace in the C
// locale does not do.
bool is_space_ascii(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Length of a white-space character (ASCII, U+0085, U+00A0, U+3000) at the front / back of `s`.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space_ascii(static_cast<unsigned char>(s[0]))) return 1;
  if (s.size() >= 2 && s[0] == '\xC2' && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if (s.size() >= 3 && s.substr(0, 3) == "\xE3\x80\x80") return 3;
  return 0;
}
// Has to know the same characters as space_at_front, or `trim` would treat the two ends of a text
// differently.
size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space_ascii(static_cast<unsigned char>(s.back()))) return 1;
  if (s.size() >= 2 && s[s.size() - 2] == '\xC2' && (s.back() == '\x85' || s.back() == '\xA0')) return 2;
  if (s.size() >= 3 && s.substr(s.size() - 3) == "\xE3\x80\x80") return 3;
  return 0;
}

// Removes one whole character per turn, so a multi-byte blank is never cut in half. The result is
// a view into the caller's buffer and lives no longer than that.
std::string_view trim(std::string_view s) {
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

// A key that is missing and one holding null, a number or another non-string look the same to the
// caller: absent.
std::optional<std::string> json_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ReportInfo info_of(const json& j) {
  ReportInfo r;
  r.report_id = json_text(j, "reportId").value_or("");
  r.report_type = json_text(j, "reportType").value_or("");
  r.processing_status = json_text(j, "processingStatus").value_or("");
  r.document_id = json_text(j, "reportDocumentId");
  // An empty id becomes absent, so callers need to test only for presence before they ask for the
  // document.
  if (r.document_id && r.document_id->empty()) r.document_id.reset();
  r.data_start_time = json_text(j, "dataStartTime");
  r.data_end_time = json_text(j, "dataEndTime");
  r.created_time = json_text(j, "createdTime");
  r.processing_end_time = json_text(j, "processingEndTime");
  r.json = j.dump();
  return r;
}

// For answers that must be JSON: the unparsable ones raise here with `what` naming the request in
// the text. The result may still be an array or a scalar, so callers check is_object() before they
// look up keys.
json parse_json(const HttpResponse& resp, std::string_view what) {
  json j = core::parse_answer(resp.body);
  if (j.is_discarded()) throw ReportError(txt::not_json(what, resp.status, resp.body));
  return j;
}

// For log lines only: rounds to a whole number, so 29.7 reads "30".
std::string whole_seconds(double s) { return fmt::format("{:.0f}", s); }

std::string with_thousands(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  const size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (i - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The calendar day in UTC that holds `t`; floor rather than a truncating cast keeps instants
// before 1970 on their own day.
std::string utc_date(Instant t) {
  return format_date(chr::year_month_day(chr::floor<chr::days>(t)));
}

// Thrown from inside the stream callbacks or from the Inflater when a size cap is passed.
// `download` catches it and answers absent; as it is no ReportError, a catch for that type would
// miss it.
struct OverCap {};

// Streaming gunzip into `out` with a cap on the inflated size; accepts concatenated members.
class Inflater {
 public:
  // `out` is kept by reference and must outlive the Inflater; it receives nothing until finish()
  // joins the blocks.
  Inflater(std::string& out, size_t cap) : out_(out), cap_(cap) {
    std::memset(&z_, 0, sizeof z_);
    // 15 is the largest window, and the added 32 makes zlib detect a gzip or a zlib header by
    // itself.
    if (inflateInit2(&z_, 15 + 32) != Z_OK) throw ReportError(txt::inflate_failed());
  }
  ~Inflater() { inflateEnd(&z_); }
  // zlib's inner state points back to its z_stream and is freed by inflateEnd, so a copy would be
  // unusable and free it twice. `download` therefore builds the object in place with emplace.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Takes the next piece of the compressed body, cut at any byte. Call it in body order, then
  // finish() once; output that zlib still holds when the input runs out is fetched by the next
  // call or by drain().
  void feed(std::string_view in) {
    if (in.empty()) return;
    seen_input_ = true;
    // The const_cast only satisfies zlib's field type; inflate reads the input and does not write
    // to it.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      // Checked only while input is left, so a body that ends exactly with a member does not start
      // a new one. Bytes behind a member have to form another valid member, or inflation fails.
      if (ended_) {  // another gzip member follows
        if (inflateReset(&z_) != Z_OK) throw ReportError(txt::inflate_failed());
        ended_ = false;
      }
      unsigned char buf[1 << 16];
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Z_BUF_ERROR is let through because it only means that no progress was possible with the
      // buffers at hand; more input or drain() may still complete the stream.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw ReportError(txt::inflate_failed());
      const size_t got = sizeof buf - z_.avail_out;
      keep(buf, got);
      if (rc == Z_STREAM_END) ended_ = true;
      // Nothing consumed and nothing produced: another turn would repeat the same call forever.
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
  }
  void finish() {
    drain();
    join();
  }

 private:
  // Inflated bytes are held in blocks and joined once at the end into a buffer of their size (and
  // a quarter more, room for CP932 to decode in it), each block let go as it is copied. Appended
  // to one string, a document would be copied at each doubling of its buffer, the old and the new
  // one held at once: a 260 MB chunk of an order report so peaked at twice its size.
  static constexpr size_t BLOCK = size_t(8) << 20;

  // Counts before storing, so the blocks never hold more than the cap. The total runs across all
  // members, which keeps many small members from slipping under the limit one by one.
  void keep(const unsigned char* p, size_t n) {
    if (total_ + n > cap_) throw OverCap{};
    total_ += n;
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == BLOCK) blocks_.emplace_back();
      std::string& b = blocks_.back();
      // A piece may straddle two blocks: with 10 bytes free in the last block and 100 to store, 10
      // go there and 90 into a new one.
      const size_t take = std::min(n, BLOCK - b.size());
      b.append(reinterpret_cast<const char*>(p), take);
      p += take;
      n -= take;
    }
  }

  // What zlib still holds.
  void drain() {
    // Without this test an empty body would reach inflate, yield nothing and be reported as
    // truncated.
    if (!seen_input_) return;  // an empty body inflates to nothing
    for (;;) {
      if (ended_) return;
      unsigned char buf[1 << 16];
      z_.next_in = nullptr;
      z_.avail_in = 0;
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      // Input is over, so progress is judged by the bytes produced rather than by the return code:
      // a full buffer means another turn, and none without a stream end means the data stopped
      // early.
      const int rc = inflate(&z_, Z_FINISH);
      const size_t got = sizeof buf - z_.avail_out;
      keep(buf, got);
      if (rc == Z_STREAM_END) return;
      if (got == 0) throw ReportError(txt::inflate_failed());  // truncated
    }
  }

  void join() {
    // Reserving once keeps the appends below from reallocating: 100 MB inflated reserves 125 MB
    // and 16 bytes.
    out_.reserve(out_.size() + total_ + total_ / 4 + 16);
    for (std::string& b : blocks_) {
      out_.append(b);
      // Swapping with an empty string releases the block's memory at once; clear() could keep its
      // capacity until the whole join is over.
      std::string().swap(b);
    }
    blocks_.clear();
  }

  std::string& out_;
  // Limit on the inflated bytes, copied at construction; a later set_caps does not reach a running
  // download.
  size_t cap_;
  z_stream z_;
  // True between the end of one member and the first byte of the next; at the end of the body it
  // tells drain() that the stream is complete.
  bool ended_ = false;
  bool seen_input_ = false;
  size_t total_ = 0;
  std::vector<std::string> blocks_;
};

}  // namespace

// --- ReportClient ----------------------------------------------------------------------------

ReportClient::ReportClient(std::string base, std::string marketplace, HeaderProvider headers, LogFn log,
                           platform::Clock* clock)
    : base_(std::move(base)),
      mp_(std::move(marketplace)),
      headers_(std::move(headers)),
      log_(std::move(log)),
      clock_(clock ? clock : &platform::clock()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

ReportClient::~ReportClient() = default;

void ReportClient::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::cout << line << std::endl;
  }
}

void ReportClient::set_caps(size_t download_bytes, size_t inflated_bytes) {
  cap_bytes_ = download_bytes;
  cap_inflated_ = inflated_bytes;
}

// Zero or negative waits return without touching the clock, so a `pause` of 0 is a valid argument
// for fetch_range.
void ReportClient::sleep_s(double seconds) {
  if (seconds > 0) clock_->sleep_seconds(seconds);
}

// Asks the header provider on each call, so a retry after a long wait carries a header fetched
// after that wait. The content type is added only to requests with a body.
HttpResponse ReportClient::send(HttpRequest req) {
  if (headers_) {
    for (auto& h : headers_()) req.headers.push_back(std::move(h));
  }
  if (!req.body.empty()) req.headers.emplace_back("content-type", "application/json");
  return http_request(req);
}

std::string ReportClient::create(std::string_view report_type, std::optional<Instant> start,
                                 std::optional<Instant> end, const ReportOptions& options, int retries) {
  json body = {{"reportType", report_type}, {"marketplaceIds", json::array({mp_})}};
  if (start) body["dataStartTime"] = api_ts(*start);
  if (end) body["dataEndTime"] = api_ts(*end);
  if (!options.empty()) body["reportOptions"] = options;
  // Five attempts allow at most four waits, so 4 x 90 = 360 s at worst and 120 s when no usable
  // Retry-After is sent. With `retries` at 0 nothing is sent and the busy text is raised.
  for (int attempt = 1; attempt <= retries; ++attempt) {
    HttpRequest req;
    req.method = "POST";
    req.url = base_ + std::string(REPORTS_PATH);
    req.body = body.dump();
    req.timeout = CREATE_TIMEOUT;
    HttpResponse resp = send(std::move(req));
    // Has to come before the >= 400 test, which would otherwise raise the creation failure for a
    // 429 and end the retries.
    if (resp.status == 429) {
      // Leaves without sleeping, since no attempt would follow the wait.
      if (attempt == retries) break;
      const double w = retry_after_seconds(resp.headers);
      log(fmt::format("    混雑のため {}秒待って作成を頼み直します（429）", whole_seconds(w)));
      sleep_s(w);
      continue;
    }
    if (resp.status >= 400) throw ReportError(txt::create_failed(resp.status, resp.body));
    const json j = parse_json(resp, "レポート作成");
    std::optional<std::string> id = j.is_object() ? json_text(j, "reportId") : std::nullopt;
    if (!id || id->empty()) throw ReportError(txt::no_report_id(resp.body));
    return *id;
  }
  throw ReportError(txt::create_busy());
}

ReportInfo ReportClient::wait(const std::string& report_id, double timeout_sec, double interval) {
  const platform::MonoTime started = clock_->monotonic();
  // Taken from the monotonic clock, so a change of the wall clock neither shortens nor extends the
  // wait.
  const platform::MonoTime deadline =
      started + chr::duration_cast<platform::Duration>(chr::duration<double>(timeout_sec));
  int checks = 0;
  // The deadline is tested only before a request; a request or sleep already begun runs to its end
  // and may pass it. With the defaults and instant answers the looks fall at 0, 8, ... 952 s, 120
  // in all.
  while (clock_->monotonic() < deadline) {
    HttpRequest req;
    req.url = base_ + std::string(REPORTS_PATH) + "/" + url_quote(report_id);
    req.timeout = STATUS_TIMEOUT;
    HttpResponse resp = send(std::move(req));
    ++checks;
    if (resp.status == 429) {
      log(fmt::format("    混雑のため {}秒待ちます（用意の確認が 429）", whole_seconds(2 * interval)));
      sleep_s(2 * interval);
      continue;
    }
    // Raised at once, because a refused access would otherwise count as "not ready" and be polled
    // until the deadline.
    if (resp.status == 401 || resp.status == 403) throw ReportError(txt::status_refused(resp.status, resp.body));
    const json j = parse_json(resp, "レポート状態");
    if (j.is_object()) {
      const std::string st = json_text(j, "processingStatus").value_or("");
      // All three are final, and "FATAL" and "CANCELLED" are returned like "DONE" rather than
      // raised; the caller must look at processing_status.
      if (st == "DONE" || st == "FATAL" || st == "CANCELLED") {
        const double secs = chr::duration<double>(clock_->monotonic() - started).count();
        log(fmt::format("    レポート用意まで {}秒（確認{}回・{}）", static_cast<long long>(secs), checks, st));
        ReportInfo info = info_of(j);
        // The answer may leave the id out; the caller still gets the one it asked about.
        if (info.report_id.empty()) info.report_id = report_id;
        return info;
      }
    }
    sleep_s(interval);
  }
  throw ReportError(txt::wait_timeout(report_id));
}

// Two steps: the description names a pre-signed URL and the compression, then `download` fetches
// the bytes. Only a 429 is told apart by status; other answers are judged by whether their JSON
// holds a `url`.
std::optional<std::string> ReportClient::document(const std::string& document_id, int retries) {
  double backoff = DOCUMENT_BACKOFF_START;
  for (int attempt = 0; attempt < retries; ++attempt) {
    HttpRequest req;
    req.url = base_ + std::string(DOCUMENTS_PATH) + url_quote(document_id);
    req.timeout = DOCUMENT_TIMEOUT;
    HttpResponse resp = send(std::move(req));
    if (resp.status == 429) {
      sleep_s(backoff);
      // Doubling from 12 gives 24, 48, then 96 cut to 90. Six refusals with the default retries
      // add up to 12 + 24 + 48 + 3 x 90 = 354 s of waiting.
      backoff = std::min(backoff * 2, DOCUMENT_BACKOFF_MAX);
      continue;
    }
    const json j = parse_json(resp, "レポート本体の案内");
    const std::optional<std::string> url = j.is_object() ? json_text(j, "url") : std::nullopt;
    if (!url || url->empty()) return std::nullopt;
    // Only the exact text "GZIP" turns inflation on; a missing, null or different value leaves the
    // bytes as sent.
    const bool gzip = j.value("compressionAlgorithm", json()).is_string() &&
                      j["compressionAlgorithm"].get<std::string>() == "GZIP";
    return download(*url, gzip);
  }
  return std::nullopt;
}

// Streams the body so that both caps act while it arrives, not after it is held in memory. An HTTP
// refusal or a passed cap gives absent, a body that does not inflate raises ReportError, and
// transport errors pass through.
std::optional<std::string> ReportClient::download(const std::string& url, bool gzip) {
  HttpRequest req;  // pre-signed: no access header
  req.url = url;
  req.timeout = DOWNLOAD_TIMEOUT;
  req.max_body = std::numeric_limits<size_t>::max() / 4;  // the caps below decide
  std::string out;
  size_t received = 0;
  // Declared after `out`, to which it holds a reference, and so destroyed before it.
  std::optional<Inflater> inflater;
  if (gzip) inflater.emplace(out, cap_inflated_);
  int status = 0;
  bool refused = false;
  try {
    HttpResponse head = http_stream(
        req,
        [&](std::string_view piece) {
          // Counts bytes as sent, before inflation; the Inflater counts the inflated ones against
          // its own cap.
          received += piece.size();
          if (received > cap_bytes_) throw OverCap{};
          if (inflater) {
            inflater->feed(piece);
          } else {
            out.append(piece);
          }
          return true;
        },
        [&](const HttpResponse& r) {
          status = r.status;
          if (r.status < 200 || r.status > 299) {
            refused = true;
            return false;
          }
          // A declared length over the cap ends the download early. The header is only a hint: if
          // it is missing or not a plain number, the running count in the piece callback still
          // enforces the cap.
          if (auto len = r.header("Content-Length")) {
            char* endp = nullptr;
            const unsigned long long n = std::strtoull(len->c_str(), &endp, 10);
            if (endp && *endp == '\0' && n > cap_bytes_) throw OverCap{};
            // A quarter more (address space until touched) lets CP932 decode in the same buffer.
            if (!inflater && n <= cap_bytes_) out.reserve(n + n / 4 + 16);
          }
          return true;
        });
    status = head.status;
    // `refused` remembers that the head callback turned the answer down, so such a body is never
    // returned as a document, whatever status the stream call reports.
    if (refused || status < 200 || status > 299) {
      log(fmt::format("    [警告] レポート本体のダウンロードが {} を返しました", status));
      return std::nullopt;
    }
    // Stays inside the try, as the last inflated bytes can still pass the cap and throw OverCap.
    if (inflater) inflater->finish();
  } catch (const OverCap&) {
    log(fmt::format("    [警告] レポート本体が上限（{} MiB・展開後 {} MiB）を超えました", cap_bytes_ >> 20,
                    cap_inflated_ >> 20));
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> ReportClient::fetch(std::string_view report_type, std::optional<Instant> start,
                                               std::optional<Instant> end, const ReportOptions& options,
                                               std::string_view expect_col, bool cancelled_as_empty) {
  const std::string rid = create(report_type, start, end, options, CREATE_RETRIES);
  const ReportInfo st = wait(rid, WAIT_TIMEOUT_SEC, WAIT_INTERVAL_SEC);
  // Tested before the general "not DONE" branch, which would answer absent. The caller can so tell
  // "no data" (empty text) from a failure; a cancelled report that has a document is treated as a
  // failure.
  if (cancelled_as_empty && st.processing_status == "CANCELLED" && !st.document_id) {
    log(fmt::format("    {}: データなし（CANCELLED）→ 0件", report_type));
    return std::string();
  }
  if (st.processing_status != "DONE") {
    std::string detail;
    // The document of a failed report may hold the reason, so its start is added to the warning.
    // This is best effort: a ReportError or NetError here is dropped, and the status is logged
    // without detail.
    if (st.document_id) {
      try {
        if (auto d = document(*st.document_id))
          detail = " / " + txt::excerpt(decode_report(std::move(*d)), txt::BODY_CHARS);
      } catch (const ReportError&) {
      } catch (const NetError&) {
      }
    }
    log(fmt::format("    [警告] {}: {}{}", report_type, st.processing_status, detail));
    return std::nullopt;
  }
  std::optional<std::string> doc;
  if (st.document_id) doc = document(*st.document_id);
  if (!doc) {
    log(fmt::format("    [警告] {}: 本体を取得できませんでした", report_type));
    return std::nullopt;
  }
  // The bytes are moved in, so a large document need not be held twice while it is decoded.
  std::string text = decode_report(std::move(*doc));
  // A blank first line gives no error text, so a document that decodes to nothing is returned as
  // empty text, not as a failure.
  const std::string err = looks_like_error_body(first_line(text), expect_col);
  if (!err.empty()) {
    log(fmt::format("    [警告] {}: 本文が不正 — {}", report_type, err));
    return std::nullopt;
  }
  return text;
}

// An absent chunk is logged and the next one still asked for, but an exception from `fetch` ends
// the loop and drops the texts gathered so far. Since absent and empty chunks leave no entry,
// positions in the result do not match chunk numbers.
std::vector<std::string> ReportClient::fetch_range(std::string_view report_type, Instant start, Instant end,
                                                   std::string_view expect_col, double pause) {
  std::vector<std::string> texts;
  const std::vector<Chunk> chunks = split_range(start, end, MAX_RANGE_DAYS);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    std::optional<std::string> text = fetch(report_type, c.start, c.end, {}, expect_col);
    std::string label = fmt::format("    {}〜{}: ", utc_date(c.start), utc_date(c.end));
    if (text) {
      // Counts line feeds, so a header line that ends in one is included; it has to run before the
      // text is moved into the result.
      label += with_thousands(static_cast<size_t>(std::count(text->begin(), text->end(), '\n'))) + "行";
    } else {
      label += "取得できず";
    }
    log(label);
    if (text && !text->empty()) texts.push_back(std::move(*text));
    // No pause after the last chunk: three chunks wait twice, 24 s by default.
    if (i + 1 < chunks.size()) sleep_s(pause);
  }
  return texts;
}

// Sends a single request without retries, so a 429 raises like every other status from 400 up. A
// JSON answer without a `reports` array gives an empty list, and entries that are not objects are
// passed over.
std::vector<ReportInfo> ReportClient::list_reports(std::string_view report_type, int page_size) {
  HttpRequest req;
  req.url = base_ + std::string(REPORTS_PATH) + "?reportTypes=" + url_quote(report_type) +
            "&marketplaceIds=" + url_quote(mp_) + "&pageSize=" + std::to_string(page_size);
  req.timeout = LIST_TIMEOUT;
  HttpResponse resp = send(std::move(req));
  if (resp.status >= 400) throw ReportError(txt::list_failed(resp.status, resp.body));
  const json j = parse_json(resp, "レポート一覧");
  std::vector<ReportInfo> out;
  if (!j.is_object()) return out;
  auto it = j.find("reports");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& r : *it)
    if (r.is_object()) out.push_back(info_of(r));
  return out;
}

// --- periods ---------------------------------------------------------------------------------

std::vector<Chunk> split_range(Instant start, Instant end, int days) {
  std::vector<Chunk> out;
  // With 0 days the loop below would never move `e` and would add chunks without end.
  if (days <= 0) return out;
  const auto span = chr::duration_cast<Micros>(chr::days(days));
  Instant e = end;
  while (e > start) {
    // Clipping to `start` makes the oldest chunk the short one and ends the loop. Days 0 to 60
    // with a limit of 28 give 32-60, 4-32 and 0-4.
    const Instant s = std::max(e - span, start);
    out.push_back({s, e});
    e = s;
  }
  return out;
}

// The result may lie before a very recent start; split_range then gives no chunks.
Instant safe_end(std::optional<Instant> now) { return now.value_or(now_utc()) - END_MARGIN; }

// --- first line, Retry-After -----------------------------------------------------------------

std::string_view first_line(std::string_view text) {
  const size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::string looks_like_error_body(std::string_view line, std::string_view want_col) {
  // A plain substring test, so "sku" is also found inside "seller-sku". The emptiness check is
  // needed because find() reports an empty text as present everywhere.
  if (!want_col.empty() && line.find(want_col) != std::string_view::npos) return {};
  // Trimmed before the cut, so leading blanks do not use up the 200 characters.
  return txt::excerpt(trim(line), txt::BODY_CHARS);
}

double retry_after_seconds(const HttpHeaders& headers, double def) {
  const std::optional<std::string> v = header_value(headers, "Retry-After");
  if (!v) return def;
  const std::string_view t = trim(*v);
  if (t.empty()) return def;
  // strtod would also accept "inf", "nan" and hexadecimal numbers; the filter leaves only
  // characters of a decimal number and turns HTTP dates away.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
      return def;
  const std::string s(t);
  char* endp = nullptr;
  errno = 0;
  const double w = std::strtod(s.c_str(), &endp);
  // The whole value has to be read: "1-2" passes the character filter but stops strtod at the "-",
  // which gives `def`.
  if (endp != s.c_str() + s.size() || std::isnan(w)) return def;
  if (!(w > 0)) return def;
  // "120" gives 90, "0.5" stays 0.5, and a number too large for a double becomes infinity and is
  // cut to 90 as well. `def` itself is not capped.
  return std::min(w, CREATE_RETRY_MAX);
}

// --- tab-separated text ----------------------------------------------------------------------

namespace {

// Lines of a text at LF, CR LF or CR, without rescanning: the next LF and CR are remembered.
class Lines {
 public:
  explicit Lines(std::string_view t) : t_(t) {
    nl_ = find('\n');
    cr_ = find('\r');
  }
  bool next(std::string_view& line) {
    const size_t n = t_.size();
    if (pos_ >= n) return false;
    // A remembered position is looked up again only once it lies behind pos_. In a text without
    // CR, cr_ stays at the text's size; a fresh search per line would read the whole rest each
    // time.
    if (nl_ < pos_) nl_ = find('\n');
    if (cr_ < pos_) cr_ = find('\r');
    const size_t end = std::min(nl_, cr_);
    line = t_.substr(pos_, end - pos_);
    // The last line has no terminator. A text that does end in one gives no extra empty line,
    // because pos_ then equals the size and the next call answers false.
    if (end >= n) {
      pos_ = n;
    } else if (end == cr_ && cr_ + 1 < n && t_[cr_ + 1] == '\n') {
      pos_ = end + 2;
    } else {
      pos_ = end + 1;
    }
    ++number_;
    return true;
  }
  size_t number() const { return number_; }

 private:
  // Searches from pos_ and answers the text's size for "none", so std::min in next() needs no
  // special case.
  size_t find(char c) const {
    const void* hit = std::memchr(t_.data() + pos_, c, t_.size() - pos_);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - t_.data()) : t_.size();
  }
  std::string_view t_;
  size_t pos_ = 0;
  size_t nl_ = 0;
  size_t cr_ = 0;
  size_t number_ = 0;
};

// Gives one name more than there are tabs, empty ones included, so positions match those of the
// cells in the data lines. The names are copies and do not depend on the text.
std::vector<std::string> split_header(std::string_view line) {
  std::vector<std::string> names;
  size_t p = 0;
  for (;;) {
    const size_t tab = line.find('\t', p);
    names.emplace_back(trim(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p)));
    if (tab == std::string_view::npos) break;
    p = tab + 1;
  }
  return names;
}

}  // namespace

std::vector<std::string> tsv_header(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line)) return {};
  return split_header(line);
}

namespace {

// The first line of `lines` read into `scan` as the header; false for a text without a line.
bool read_header(std::span<const std::string_view> columns, TsvScan& scan, Lines& lines) {
  std::string_view line;
  if (!lines.next(line)) return false;
  scan.header = split_header(line);
  const size_t width = scan.header.size();
  // One entry per requested column, in the caller's order: a header of sku, qty, sku and the
  // columns qty, sku, price give 1, 2, -1. A text without a line returns before this and leaves
  // the index empty.
  scan.index.assign(columns.size(), -1);
  for (size_t c = 0; c < columns.size(); ++c)
    for (size_t h = 0; h < width; ++h)
      if (scan.header[h] == columns[c]) scan.index[c] = static_cast<int>(h);  // the later one wins
  return true;
}

// The data lines of `lines` after the header read into `scan`.
void scan_rows(TsvScan& scan, Lines& lines, std::span<const std::string_view> columns, const TsvRowFn& on_row,
               TsvShort short_lines = TsvShort::skip) {
  const size_t width = scan.header.size();
  std::vector<std::string_view> cells(width);
  // `row` views this buffer and scan.index, and the buffer is refilled for each line without new
  // allocations. A callback that keeps the row itself would see later lines in it.
  std::vector<std::string_view> picked(columns.size());
  TsvRow row;
  row.cells = picked;
  row.index = scan.index;
  std::string_view line;
  while (lines.next(line)) {
    // Split into the first `width` cells; a line with fewer is skipped, or read padded.
    size_t count = 0;
    const char* p = line.data();
    const char* const e = line.data() + line.size();
    // Stops at the header's width, so surplus cells are not even searched for. With one header
    // name, an empty line already counts as one full cell and reaches the callback.
    while (count < width) {
      const void* hit = std::memchr(p, '\t', static_cast<size_t>(e - p));
      const char* q = hit ? static_cast<const char*>(hit) : e;
      cells[count++] = std::string_view(p, static_cast<size_t>(q - p));
      if (!hit) break;
      p = q + 1;
    }
    if (count < width) {
      // Blank lines are dropped under `pad` too, where they would otherwise become rows of empty
      // cells. The test is made only for short lines: two tabs under a three-name header are a
      // full row.
      const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
      if (short_lines == TsvShort::skip || blank) {
        ++scan.skipped;
        continue;
      }
      // `cells` still holds the previous line's views; without this reset its values would show up
      // in the missing columns.
      for (size_t i = count; i < width; ++i) cells[i] = std::string_view();
      ++scan.padded;
    }
    // The count before padding, from which TsvRow::reaches tells a cell that was sent empty from
    // one that was missing.
    row.width = count;
    for (size_t c = 0; c < columns.size(); ++c)
      picked[c] = scan.index[c] >= 0 ? cells[static_cast<size_t>(scan.index[c])] : std::string_view();
    row.line = lines.number();
    ++scan.rows;
    on_row(row);
  }
}

}  // namespace

TsvScan scan_tsv(std::string_view text, std::span<const std::string_view> columns, const TsvRowFn& on_row,
                 TsvShort short_lines) {
  TsvScan scan;
  Lines lines(text);
  if (read_header(columns, scan, lines)) scan_rows(scan, lines, columns, on_row, short_lines);
  return scan;
}

// Each call reads the header again for itself, so parts share no state except the text; a callback
// used by several threads has to guard its own data. To cover each line once, pass one part's `to`
// as the next part's `from`.
TsvScan scan_tsv_part(std::string_view text, std::size_t from, std::size_t to, std::span<const std::string_view> columns,
                      const TsvRowFn& on_row, TsvShort short_lines) {
  TsvScan scan;
  Lines head(text);
  if (!read_header(columns, scan, head)) return scan;
  // Needs `from` <= `to` and `from` within the text: substr throws past the end, and a reversed
  // pair would wrap around to a huge length.
  Lines lines(text.substr(from, to - from));
  scan_rows(scan, lines, columns, on_row, short_lines);
  return scan;
}

// For cutting a text into parts: an offset inside a line moves on to the next one, so in "ab\ncd"
// offset 1 gives 3. Only LF is looked for.
std::size_t line_start_near(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  const std::size_t nl = text.find('\n', at);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

TsvTable parse_tsv(std::string_view text) {
  TsvTable table;
  std::vector<std::string> header = tsv_header(text);
  // Asking for a repeated name once is enough, as read_header already points it at the later
  // column. These views refer to `header`, which is therefore moved into the table only after the
  // scan.
  std::vector<std::string_view> names;  // each name once
  for (const auto& h : header)
    if (std::find(names.begin(), names.end(), std::string_view(h)) == names.end()) names.push_back(h);
  // Runs with the default handling of short lines, so a line with missing cells gives no map.
  scan_tsv(text, names, [&](const TsvRow& row) {
    auto& m = table.rows.emplace_back();
    for (size_t i = 0; i < names.size(); ++i) m.emplace(std::string(names[i]), std::string(row[i]));
  });
  table.header = std::move(header);
  return table;
}

}  // namespace ingest
