/*
 * Answers the browser's form posts and result page request with small Japanese HTML pages or one
 * redirect. Both posts run through one shared routine that checks host, method, headers, length,
 * body and field shapes in turn, and calls the link flow last. An accepted return leads by
 * redirect to the result page, where the outcome key from the address is exchanged for a kind.
 * Kinds are plain strings that select a row of the text table, and for the posts a status too. The
 * handlers are const and keep no state between requests.
 */
#include "app/web/loopback.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "app/link/devicekey.hpp"
#include "app/web/api.hpp"

namespace web {

namespace {

// The views point at string literals, so rows can be handed out by reference for the whole run of
// the program.
struct PageText {
  std::string_view kind;
  std::string_view title;
  std::string_view text;
};

// Receiver itself picks "bad" and "closed"; the other kinds arrive as strings from the link flow,
// so renaming one here sends its answers to the "failed" page. The {profile} mark stands in
// "unknown" alone.
constexpr std::array<PageText, 10> TEXTS{{
    {"bad", "この要求は受け付けられません", "ぺるかろの画面から進めてください。"},
    {"unknown", "この連携の記録がありません",
     "このぺるかろ（プロファイル {profile}）には、この連携の記録がありません。連携を始めたぺるかろを開き、"
     "［Amazonと連携］からやり直してください。心当たりがなければ、この画面を閉じてください。"},
    {"cancelled", "この連携は続けられません",
     "この連携は取り消されたか、やり直しになっています。ぺるかろの画面から進めてください。"},
    {"busy", "混み合っています", "1分ほどおいてから、ぺるかろの画面からやり直してください。"},
    {"done", "連携しました", "ぺるかろに戻ってください。この画面は閉じてかまいません。"},
    {"working", "ぺるかろが受け取っています", "結果はぺるかろの画面に出ます。この画面は閉じてかまいません。"},
    {"expired", "時間切れです",
     "Amazon での承認から時間がたちすぎました（5分）。もう一度［Amazonと連携］を押してください。"},
    {"bad_handoff", "このパソコンで始めた連携ではありません", "ぺるかろの［Amazonと連携］からやり直してください。"},
    {"failed", "連携できませんでした", "ぺるかろの画面をご覧ください。"},
    {"closed", "この画面は閉じてかまいません", "結果はぺるかろの画面に出ます。"},
}};

// Kept out of TEXTS because its page carries a link and a refresh element, which fixed_page would
// escape into visible text.
constexpr std::string_view GO_TITLE = "Amazon の画面へ進みます";

const PageText& text_of(std::string_view kind) {
  for (const auto& t : TEXTS)
    if (t.kind == kind) return t;
  // The row "failed" must stay in the table: the iterator is dereferenced without a comparison to
  // end().
  return *std::find_if(TEXTS.begin(), TEXTS.end(), [](const PageText& t) { return t.kind == "failed"; });
}

// The look of the page of ぺるかろ in one fixed style element, which the policy allows by its
// hash alone: nothing else may load or run.
constexpr std::string_view STYLE =
    "body{margin:0;font-family:\"Hiragino Sans\",\"Yu Gothic UI\",Meiryo,\"Noto Sans CJK JP\",sans-serif;"
    "color:#1f2933;background:#f7f6f2;line-height:1.6}"
    ".brand{margin:0;padding:10px 24px;background:#fff;border-bottom:1px solid #dcd8cf;font-weight:600;"
    "letter-spacing:.08em}"
    "h1{margin:40px auto 8px;max-width:640px;padding:0 24px;font-size:22px}"
    "p{margin:0 auto;max-width:640px;padding:0 24px}"
    "p.brand{max-width:none}a{color:#2563eb}";

// Hashes the style text and writes the digest in base64, the form a style-src source takes. The 32
// bytes of SHA-256 become 44 characters.
std::string policy() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(STYLE.data(), STYLE.size(), md, &len, EVP_sha256(), nullptr);
  // Base64 needs 4 characters for 3 bytes plus a closing NUL that EVP_EncodeBlock writes but does
  // not count; twice the largest digest has room for both.
  unsigned char b64[2 * EVP_MAX_MD_SIZE];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "default-src 'none'; style-src 'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) +
         "'";
}

// Sent with every page and with the redirect of a return.
void security_headers(httplib::Response& res) {
  res.set_header("Cache-Control", "no-store");
  // The result page's address holds the outcome key, and this keeps the browser from passing that
  // address on when the user leaves.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Security-Policy", LOOPBACK_CSP());
}

void answer_page(httplib::Response& res, int status, const std::string& html) {
  res.status = status;
  security_headers(res);
  res.set_content(html, "text/html; charset=utf-8");
}

void answer_kind(httplib::Response& res, int status, std::string_view kind, std::string_view profile) {
  answer_page(res, status, fixed_page(kind, profile));
}

// Returns a view into the argument, so the string behind it has to outlive the result.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal, which gets no end for b, inside b. The casts matter
  // because tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool all_digits(std::string_view s, size_t min, size_t max) {
  // A minimum of 1 is what refuses an empty string, since all_of is true for no characters. Signs
  // and inner blanks fail as non-digits.
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 16 of A-Z a-z 0-9 "_" "-": an outcome key.
bool is_outcome_key(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-';
         });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes "+" and percent escapes, for example "%6B" to 6 * 16 + 11 = 107, "k". Control characters
// such as "%0A" come through decoded, so callers must check the shape of the value.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must exist: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so the
      // escape is cut short and refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the decoded text, because "%C3" is pure ASCII before decoding and would pass a
  // check of the input alone.
  for (char c : out)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  return out;
}

// The two field names in either order, each once.
std::optional<std::pair<std::string, std::string>> two_fields(
    const std::vector<std::pair<std::string, std::string>>& fields, std::string_view a, std::string_view b) {
  // With exactly two fields and two different names, a repeated name fails both comparisons below.
  // The values come back in the order a, b, whichever was sent first.
  if (fields.size() != 2) return std::nullopt;
  const auto& [n0, v0] = fields[0];
  const auto& [n1, v1] = fields[1];
  if (n0 == a && n1 == b) return std::make_pair(v0, v1);
  if (n0 == b && n1 == a) return std::make_pair(v1, v0);
  return std::nullopt;
}

}  // namespace

const std::string& LOOPBACK_CSP() {
  // Computed on the first call and then shared; initialization of a local static is thread-safe,
  // so worker threads may race to it.
  static const std::string p = policy();
  return p;
}

std::string _page(std::string_view title, std::string_view body_html, std::string_view extra_head) {
  std::string t = html_escape(title);
  std::string html =
      "<!doctype html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n";
  if (!extra_head.empty()) {
    html += extra_head;
    html += "\n";
  }
  // The hash covers every byte between the tags. A line break or blank added here would make the
  // browser refuse the style.
  html += "<style>" + std::string(STYLE) + "</style>\n";
  html += "<title>" + t + " | ぺるかろ</title>\n</head>\n<body>\n<p class=\"brand\">ぺるかろ</p>\n<h1>" + t + "</h1>\n";
  html += body_html;
  html += "\n</body>\n</html>\n";
  return html;
}

std::string fixed_page(std::string_view kind, std::string_view profile) {
  const PageText& p = text_of(kind);
  std::string text(p.text);
  constexpr std::string_view mark = "{profile}";
  // Replaced before escaping, so the single html_escape below covers the profile name as well as
  // the text.
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), profile);
  return _page(p.title, "<p>" + html_escape(text) + "</p>");
}

int _status(std::string_view kind) {
  if (kind == "unknown") return 403;
  if (kind == "busy") return 429;
  if (kind == "done") return 200;
  // Matches the fallback of text_of: a kind that neither knows is shown as "failed" with 409.
  return 409;  // cancelled, failed and anything else
}

std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view text, size_t max_fields) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  // Empty input is a valid form with no fields, not an error; done relies on this for an address
  // without a query.
  if (text.empty()) return out;
  // Counts separators before splitting, so fields later dropped for an empty value still count
  // towards the limit.
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1 > max_fields) return std::nullopt;
  size_t start = 0;
  // "<=" gives a trailing "&" its empty last field: in "a=1&" start becomes 4, the size, and that
  // field fails for want of "=". Without the "&", start passes the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;  // also an empty field
    auto name = form_decode(field.substr(0, eq));
    auto value = form_decode(field.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    if (!value->empty()) out.emplace_back(std::move(*name), std::move(*value));
    start = end + 1;
  }
  return out;
}

// --- Receiver ----------------------------------------------------------------------------------

Receiver::Receiver(std::function<std::optional<int>()> port, HandoffFlow flow, std::function<std::string()> profile)
    : port_(std::move(port)), flow_(std::move(flow)), profile_(std::move(profile)) {}

bool Receiver::host_ok(const httplib::Request& req) const {
  std::optional<int> port = port_ ? port_() : std::nullopt;
  if (!port || *port <= 0 || req.get_header_value_count("Host") != 1) return false;
  return req.get_header_value("Host") == "127.0.0.1:" + std::to_string(*port);
}

void Receiver::post(Post which, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) const {
  // Fetched ahead of the try block because the catch handler needs it through bad.
  const std::string profile = profile_ ? profile_() : std::string();
  auto bad = [&](int status) { answer_kind(res, status, "bad", profile); };
  try {
    if (!host_ok(req)) return bad(400);
    if (req.method != "POST") return bad(405);
    if (req.get_header_value_count("Content-Type") != 1 || !iequals_ascii(trim_ows(req.get_header_value("Content-Type")), FORM))
      return bad(415);
    // Held in a named string because length below is a view into it.
    const std::string length_header = req.get_header_value("Content-Length");
    std::string_view length = trim_ows(length_header);
    // Six digits at most keeps std::stoul within 999999, so it can neither throw nor overflow.
    if (req.get_header_value_count("Content-Length") != 1 || !all_digits(length, 1, 6)) return bad(411);
    const size_t declared = std::stoul(std::string(length));
    if (declared > (which == Post::arm ? ARM_MAX : RETURN_MAX)) return bad(413);

    // The body, never more than declared: the read stops at the first byte beyond it.
    std::string body;
    bool over = false;
    // A null reader makes complete false. Returning false from the callback ends the read.
    bool complete = reader && (*reader)([&](const char* data, size_t n) {
      if (body.size() + n > declared) {
        over = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    // A body that stops short is refused like one that runs over, so the form below is parsed only
    // at its exact declared length.
    if (over || !complete || body.size() != declared) return bad(400);

    auto fields = parse_form(body, 2);
    if (!fields) return bad(400);
    auto pair = two_fields(*fields, "rid", which == Post::arm ? "k" : "h");
    if (!pair) return bad(400);
    const auto& [rid, second] = *pair;
    if (!linking::is_token43(rid)) return bad(400);

    if (which == Post::arm) {
      if (!linking::is_token43(second)) return bad(400);
      FlowAnswer a = flow_.arm(rid, second);
      if (a.kind == "ok") {
        if (!a.value || a.value->empty()) return bad(400);
        // Escaped once and used inside two quoted attributes; the browser turns "&amp;" back into
        // "&" before it follows the address.
        std::string url = html_escape(*a.value);
        answer_page(res, 200,
                    _page(GO_TITLE, "<p>自動で進まないときは、<a href=\"" + url + "\">Amazon の画面へ進む</a>を押してください。</p>",
                          "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"));
        return;
      }
      return answer_kind(res, _status(a.kind), a.kind, profile);
    }

    // The length limit comes first, so is_h1 sees only values of bounded size.
    if (second.size() > linking::HANDOFF_MAX || !linking::is_h1(second)) return bad(400);
    FlowAnswer a = flow_.accept_return(rid, second);
    if (a.kind == "accepted") {
      if (!a.value || !is_outcome_key(*a.value)) return bad(400);
      // 303 makes the browser fetch the next page with GET, so reloading the result does not post
      // the hand-off again.
      res.status = 303;
      security_headers(res);
      // The key goes in without encoding, which the check above permits: its alphabet has no "&",
      // "%" or line break. It is also the shape done insists on.
      res.set_header("Location", "/oauth/return/done?o=" + *a.value);
      return;
    }
    answer_kind(res, _status(a.kind), a.kind, profile);
  } catch (...) {
    // Whatever went wrong, the browser sees the fixed refusal and nothing of what it sent.
    res.headers.clear();
    bad(400);
  }
}

void Receiver::arm(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const {
  post(Post::arm, req, res, reader);
}

void Receiver::ret(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) const {
  post(Post::ret, req, res, reader);
}

void Receiver::done(const httplib::Request& req, httplib::Response& res) const {
  const std::string profile = profile_ ? profile_() : std::string();
  try {
    if (!host_ok(req)) return answer_kind(res, 400, "bad", profile);
    if (req.method != "GET") return answer_kind(res, 405, "bad", profile);
    // Takes the raw target instead of httplib's parsed parameters, so the query falls under the
    // same strict rules as a posted form.
    std::string_view target = req.target;
    size_t q = target.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    auto fields = parse_form(query, 1);
    if (fields && fields->size() == 1 && (*fields)[0].first == "o" && is_outcome_key((*fields)[0].second)) {
      // May hold this worker thread for up to RESULT_WAIT seconds, which is why a key of the wrong
      // shape is turned away first.
      std::string kind = flow_.outcome((*fields)[0].second, RESULT_WAIT);
      // The status is 200 for every kind, "expired" and "failed" included; _status serves the
      // posts alone.
      return answer_kind(res, 200, kind, profile);
    }
    // A missing or malformed key is no error here: the user sees a neutral page and the flow is
    // not asked.
    answer_kind(res, 200, "closed", profile);
  } catch (...) {
    res.headers.clear();
    answer_kind(res, 400, "bad", profile);
  }
}

void Receiver::register_routes(Api& api) const {
  // Each handler captures its own copy, so the Receiver may be destroyed after registration. What
  // its three callbacks refer to must still outlive the server.
  Receiver self = *this;
  api.loopback(std::string(PATHS[0]), [self](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader* reader) { self.arm(req, res, reader); });
  api.loopback(std::string(PATHS[1]), [self](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader* reader) { self.ret(req, res, reader); });
  api.loopback(std::string(PATHS[2]), [self](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader*) { self.done(req, res); });
}

}  // namespace web
