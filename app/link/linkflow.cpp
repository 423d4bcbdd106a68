/*
 * Links a seller account, from the user's request to the saved credentials. start gets an attempt
 * from the relay and records it; arm sends the browser on to the relay, and accept_return passes
 * what comes back to a redeem thread, which redeems it, checks the marketplace and saves.
 * Meanwhile outcome lets a page wait for the result. The attempt's state lives in the pending
 * file, so it survives a restart; running redeems, notes, details and rate counts live in memory
 * under mu_, with changed_ waking waiters. Relay calls, sleeps and hooks run without that lock.
 */
#include "app/link/linkflow.hpp"

#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/shell/browser.hpp"
#include "app/store/db.hpp"
#include "app/link/devicekey.hpp"
#include "app/core/http_client.hpp"
#include "app/core/osplat.hpp"
#include "app/link/relay.hpp"
#include "app/link/secrets.hpp"
#include "app/store/settings.hpp"
#include "app/core/timez.hpp"
#include "app/link/tokens.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/random.hpp"

namespace linking {

using core::HttpRequest;
using core::HttpResponse;
using core::Instant;
using core::LinkError;
using core::Micros;
using core::OsError;
using core::RelayError;
using core::SecretsBusy;
using core::SecretsUnreadable;
using core::UserError;
using core::for_os;
using core::http_get;
using core::http_request;
using core::iso_utc;
using core::kind_of;

namespace {

using json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// --- small helpers ---------------------------------------------------------------------------------

double epoch_now() {
  return std::chrono::duration<double>(platform::clock().now_utc().time_since_epoch()).count();
}

// Measures the waits in outcome, which a change of the wall clock must not stretch or cut short.
double mono_now() {
  return std::chrono::duration<double>(platform::clock().monotonic().time_since_epoch()).count();
}

void sleep_seconds(double s) {
  if (s > 0) platform::clock().sleep_for(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s)));
}

void print_line(const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);  // one write, so lines of threads do not interleave
  std::fflush(stdout);
}

// Nobody joins this thread. The flow knows of it through running_, which the destructor waits on.
// The name is set from inside the thread because macOS lets a thread name only itself.
void spawn_daemon(std::function<void()> fn) {
  std::thread t([fn = std::move(fn)] {
#if defined(__APPLE__)
    pthread_setname_np("oauth-redeem");
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), "oauth-redeem");
#endif
    fn();
  });
  t.detach();
}

// Shortens identifiers for display: "A1B2C3D4" gives "C3D4", and text of four bytes or fewer comes
// back whole.
std::string tail4(std::string_view s) { return std::string(s.size() > 4 ? s.substr(s.size() - 4) : s); }

// accept_return keeps this digest in tried_ in place of the hand-off value itself.
std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* H = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  for (unsigned char c : d) {
    // High half first: the byte 0xAF gives "af".
    out += H[c >> 4];
    out += H[c & 15];
  }
  return out;
}

// Floors to whole microseconds: 1.9999999 becomes 1999999 µs, not 2000000.
std::string stamp_of(double epoch) {
  return iso_utc(Instant(Micros(static_cast<long long>(std::floor(epoch * 1e6)))));
}

std::string type_name(const std::exception& e) { return kind_of(e); }

std::string nonempty_or(const std::optional<std::string>& v) { return v ? *v : std::string(); }

// The stored device key read without creating one; absent when missing or not a key.
std::optional<DeviceKey> stored_key(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    return DeviceKey::from_b64(*text);
  } catch (const UserError&) {
    return std::nullopt;
  }
}

// The stored device key for a redeem's checks. A credential file that can no longer be decrypted
// holds no usable key: the attempt cannot complete, as with a missing or changed key. Other
// failures (a file held open, a keychain refusal) pass on and leave the attempt unfinished.
std::optional<DeviceKey> redeem_key(SecretStore& store) {
  try {
    return stored_key(store.get("OAUTH_DEVICE_KEY"));
  } catch (const SecretsUnreadable&) {
    return std::nullopt;
  }
}

// Runs a store operation of a user action; the store's failures become the link's refusals.
template <class F>
auto store_step(F&& f) {
  // An exception of a type not listed here passes through to the caller as it is.
  try {
    return f();
  } catch (const SecretsBusy&) {
    throw link_error("secrets_busy", 503);
  } catch (const SecretsUnreadable&) {
    throw link_error("secrets_unreadable", 409);
  } catch (const OsError&) {
    throw link_error("unreadable", 503);
  } catch (const std::system_error&) {
    throw link_error("unreadable", 503);
  }
}

// Runs an attempt-file edit of a user action; a busy lock or a file error is secrets_busy.
template <class F>
auto pending_step(F&& f) {
  try {
    return f();
  } catch (const SecretsBusy&) {
    throw link_error("secrets_busy", 503);
  } catch (const OsError&) {
    throw link_error("secrets_busy", 503);
  } catch (const std::system_error&) {
    throw link_error("secrets_busy", 503);
  }
}

// Failures that may pass by themselves, so _save tries again after them. Others leave _save and
// end the attempt as "failed" in _redeem.
bool is_save_retryable(const std::exception& e) {
  return dynamic_cast<const SecretsBusy*>(&e) || dynamic_cast<const OsError*>(&e) ||
         dynamic_cast<const std::system_error*>(&e);
}

// Page kind of an outcome by the note of the last redeem.
std::string page_of_note(std::string_view note) {
  // Notes without a page of their own, such as dkt_changed or save_failed, fall to "failed", and
  // so does the empty note of an attempt with no result in memory.
  if (note == "linked") return "done";
  if (note == "cancelled") return "cancelled";
  if (note == "code_expired" || note == "expired") return "expired";
  if (note == "bad_handoff") return "bad_handoff";
  if (note == "busy") return "busy";
  return "failed";
}

// Note of a redeem that ended without a final state, by the relay error's kind.
std::string note_of_relay_kind(std::string_view kind) {
  // Sees just the kinds that _redeem_and_finalize does not handle itself: busy, net, expired and
  // amazon_unavailable do not get this far. The note "busy" therefore stands for a rate limit
  // here.
  if (kind == "bad_handoff") return "bad_handoff";
  if (kind == "relink") return "denied";
  if (kind == "rate_limited") return "busy";
  if (kind == "clock") return "clock";
  return "relay";
}

// Source states handed to transition, so that a late write leaves a record that has moved on
// alone.
constexpr std::array<std::string_view, 1> FROM_OPENED{"opened"};
constexpr std::array<std::string_view, 1> FROM_HANDED{"handed"};
constexpr std::string_view UNKNOWN_KEY = "unknown";  // never "arm:…" or "return:…"

// Both ends of the range are allowed; a missing port is refused.
bool in_port_range(std::optional<int> port) {
  return port && *port >= LOOPBACK_PORT_FIRST && *port <= LOOPBACK_PORT_LAST;
}

}  // namespace

// --- message codes ---------------------------------------------------------------------------------

const std::array<LinkText, 24> LINK_TEXT{{
    {"net", "連携サーバーにつながりません。インターネット接続を確かめて、しばらくしてからもう一度お試しください。"},
    {"relay", "連携サーバー側の問題です。お客様の操作は要りません。時間をおいてもう一度お試しください。"},
    {"busy", "混み合っています。1分ほどおいてからもう一度お試しください。"},
    {"amazon_unavailable",
     "Amazon 側が混み合っているか止まっています。時間をおいてから、もう一度［Amazonと連携］を押してください。"},
    {"clock",
     "このパソコンの時計が大きくずれています。Windows "
     "の［日付と時刻］で「時刻を自動的に設定する」をオンにしてから、もう一度お試しください。"},
    {"denied", "連携サーバーがこの連携を受け付けませんでした。お手数ですが、サポートにお問い合わせください。"},
    {"expired", "時間切れです。もう一度［Amazonと連携］を押してください。"},
    {"code_expired", "Amazon での承認から時間がたちすぎました（5分）。もう一度［Amazonと連携］を押してください。"},
    {"restarted", "連携の途中でぺるかろが閉じました。もう一度［Amazonと連携］を押してください。"},
    {"dkt_changed", "連携の途中で端末鍵が変わりました。もう一度［Amazonと連携］を押してください。"},
    {"not_jp", "日本のマーケットプレイスに参加していないアカウントです。"},
    {"check_failed", "Amazon で出品者アカウントを確かめられませんでした。もう一度［Amazonと連携］を押してください。"},
    {"save_failed", "連携の結果を保存できませんでした。少しおいてから、もう一度［Amazonと連携］を押してください。"},
    {"not_linked", "まだ Amazon と連携していません。［Amazonと連携］を押してください。"},
    {"bad_handoff", "このパソコンで始めた連携ではない受け渡しが届きました。もう一度［Amazonと連携］を押してください。"},
    {"too_many", "連携できませんでした。もう一度［Amazonと連携］を押してください。"},
    {"failed", "連携できませんでした。もう一度［Amazonと連携］を押してください。"},
    {"port", "このままでは連携できません。ぺるかろを一度閉じて、開き直してください。"},
    {"direct_profile", "このプロファイルは直接接続（開発用）です。連携は別のプロファイルで行ってください。"},
    {"plan_not_api", "今のプランでは、Amazon の販売データを API で連携していません。"},
    {"secrets_busy", "認証情報のファイルが別の処理で使われています。少しおいてからもう一度お試しください。"},
    {"unreadable",
     "認証情報のファイルを読めませんでした。少しおいてからもう一度お試しください。続くときは、サポートにお問い合わせください。"},
    {"secrets_unreadable",
     "認証情報のファイルを読めません（パソコンや Windows "
     "のアカウントが変わったか、ファイルが壊れています）。［読めないファイルをよけて、やり直す］を押してください。"},
    {"bad_request", "この操作は受け付けられません。"},
}};

std::optional<std::string> link_text(std::string_view code, std::string_view button) {
  // An empty code is the note of an attempt with nothing to report, so it has no text. An unknown
  // code gives none either.
  if (code.empty()) return std::nullopt;
  for (const auto& e : LINK_TEXT) {
    if (e.code != code) continue;
    std::string text = for_os(e.text);
    std::string with = "［" + std::string(button) + "］";
    // The search resumes behind the inserted text, so a replacement that itself contains
    // LINK_BUTTON cannot be found again and loop for ever.
    for (size_t at = text.find(LINK_BUTTON); at != std::string::npos; at = text.find(LINK_BUTTON, at + with.size()))
      text.replace(at, LINK_BUTTON.size(), with);
    return text;
  }
  return std::nullopt;
}

LinkError link_error(std::string_view code, int status, std::string_view ref) {
  // An unknown code stays in the error but shows the text of "failed". That entry is looked up on
  // each call and must stay in LINK_TEXT, or an empty optional would be dereferenced.
  std::string text = link_text(code).value_or(*link_text("failed"));
  if (!ref.empty()) text += "（ref " + std::string(ref) + "）";
  return LinkError(std::string(code), text, status);
}

// --- participation check ---------------------------------------------------------------------------

SpAnswer _sp_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                 double timeout_s) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  // Seconds to milliseconds: 30 becomes 30000.
  req.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
  // A redirect comes back as its own status, which check_noted treats as a failure; the access
  // token is not carried on to another address.
  req.follow_redirects = false;
  req.max_body = 4u << 20;
  HttpResponse r = http_request(req);
  SpAnswer a;
  a.status = r.status;
  // An empty body stays absent, so that check_noted does not try to parse it.
  if (!r.body.empty()) a.body = std::move(r.body);
  a.request_id = r.header("x-amzn-RequestId").value_or("");
  return a;
}

// Prepares a shop name for display; nothing usable gives no name. "A", tab, "B", two spaces, "C",
// space becomes "AB C": the tab is dropped, the two spaces fold into one and the last is trimmed.
std::optional<std::string> _store_name(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  // Keep every character but those of the categories Other and Separator (the ASCII space stays).
  std::string kept;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a broken byte: skip it
      ++p;
      --left;
      continue;
    }
    bool drop = false;
    // The ASCII space is itself in category ZS, so it has to be let through before the switch.
    // Other blanks of that category, the full-width space among them, are dropped and not turned
    // into a space.
    if (cp != 0x20) {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
          drop = true;
          break;
        default:
          break;
      }
    }
    if (!drop) kept.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  // Fold runs of blanks, trim, and keep the first STORE_NAME_MAX characters.
  std::string folded;
  for (char c : kept) {
    // Skips a blank at the start or after another blank, which leaves at most one at the end to
    // trim.
    if (c == ' ' && (folded.empty() || folded.back() == ' ')) continue;
    folded += c;
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  size_t chars = 0, cut = folded.size();
  for (size_t i = 0; i < folded.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; others begin one. The cut falls where the
    // first character past the limit begins, so a multi-byte character is not split: a name of
    // three-byte characters is cut at 3 * STORE_NAME_MAX bytes.
    if ((static_cast<unsigned char>(folded[i]) & 0xC0) != 0x80) {
      if (chars == STORE_NAME_MAX) {
        cut = i;
        break;
      }
      ++chars;
    }
  }
  folded.resize(cut);
  if (folded.empty()) return std::nullopt;
  return folded;
}

// Lets a request id into the log only if it has 8 to 64 letters, digits or hyphens. Anything else
// gives an empty string, and the note goes without an id.
std::string _request_id(std::string_view value) {
  if (value.size() < 8 || value.size() > 64) return {};
  for (char c : value) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return {};
  }
  return std::string(value);
}

// Reads the code of the first error only. Letters, digits and underscores are accepted; more than
// 80 characters are refused, while 41 to 80 are cut to 40.
std::string _error_code(const json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("errors");
  if (it == body.end() || !it->is_array() || it->empty()) return {};
  const json& first = (*it)[0];
  if (!first.is_object() || !first.contains("code") || !first["code"].is_string()) return {};
  std::string code = first["code"].get<std::string>();
  if (code.empty() || code.size() > 80) return {};
  for (char c : code) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return {};
  }
  return code.substr(0, 40);
}

namespace {

// check_participation, also noting what the request gave (for the log of the last failure).
Participation check_noted(std::string_view endpoint, std::string_view access_token, const SpGetFn& get,
                          std::string& note) {
  std::string base(endpoint);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/sellers/v1/marketplaceParticipations";
  std::vector<std::pair<std::string, std::string>> headers{{"x-amz-access-token", std::string(access_token)},
                                                           {"accept", "application/json"}};
  SpAnswer a;
  try {
    // An empty getter falls back to the real request. A thrown error is noted by its type alone,
    // without its message.
    a = get ? get(url, headers, 30) : _sp_get(url, headers, 30);
  } catch (const std::exception& e) {
    note = type_name(e);
    return {"check_failed", std::nullopt};
  } catch (...) {
    note = "unknown";
    return {"check_failed", std::nullopt};
  }
  // Parsing without exceptions marks broken JSON as discarded; it is then treated as null, so the
  // note still gets the HTTP status below.
  json body = a.body ? json::parse(*a.body, nullptr, false) : json();
  if (body.is_discarded()) body = json();
  note = "HTTP " + std::to_string(a.status);
  if (a.status != 200) {
    std::string code = _error_code(body);
    if (!code.empty()) note += " " + code;
  }
  std::string rid = _request_id(a.request_id);
  if (!rid.empty()) note += "（id " + rid + "）";
  // Comes after the note is complete, so that a refused answer also leaves its status, code and id
  // for the log.
  if (a.status != 200 || !body.is_object()) return {"check_failed", std::nullopt};
  auto payload = body.find("payload");
  if (payload == body.end() || !payload->is_array()) return {"check_failed", std::nullopt};
  for (const auto& e : *payload) {
    // Malformed entries are passed over, and the first one for the Japanese marketplace decides.
    if (!e.is_object()) continue;
    auto m = e.find("marketplace");
    if (m == e.end() || !m->is_object()) continue;
    auto id = m->find("id");
    if (id == m->end() || !id->is_string() || id->get<std::string>() != JP_MARKETPLACE_ID) continue;
    auto name = e.contains("storeName") ? _store_name(e["storeName"]) : std::nullopt;
    auto part = e.find("participation");
    // An explicit false is needed to refuse. A missing flag or one of another type lets the
    // account through as "ok".
    bool not_participating = part != e.end() && part->is_object() && part->contains("isParticipating") &&
                             (*part)["isParticipating"].is_boolean() && !(*part)["isParticipating"].get<bool>();
    return {not_participating ? "not_jp" : "ok", name};
  }
  // A readable list without the marketplace, even an empty one, is a definite answer, so
  // _participation does not try again as it does for check_failed.
  return {"not_jp", std::nullopt};
}

}  // namespace

Participation check_participation(std::string_view endpoint, std::string_view access_token, const SpGetFn& http_get) {
  std::string note;
  return check_noted(endpoint, access_token, http_get, note);
}

// --- settings ----------------------------------------------------------------------------------

void _db_settings(const std::function<void(const SettingGet&, const SettingPut&)>& fn) {
  // The database is open for this one call. get and put refer to it and must not be kept after fn
  // returns.
  SQLite::Database con = store::open_db(std::nullopt, [](const std::string&) {});
  SettingGet get = [&con](std::string_view key) { return store::setting(con, key); };
  SettingPut put = [&con](std::string_view key, std::string_view value) { store::set_setting(con, key, value); };
  fn(get, put);
}

// --- process helpers -------------------------------------------------------------------------------

bool _pid_alive(long long pid) {
  // kill reads 0 and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return false;
  if (pid == static_cast<long long>(::getpid())) return true;
  // A larger number would change in the cast to pid_t and could name some other process.
  if (pid > static_cast<long long>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only checks; any error, a refusal for lack of permission included, counts as gone.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// --- the flow --------------------------------------------------------------------------------------

LinkFlow::LinkFlow(LinkParts parts) : parts_(std::move(parts)) {
  // Parts the caller gave are kept and each one left empty gets its default here, so the methods
  // below can call them directly.
  if (!parts_.store) parts_.store = [] { return std::make_unique<SecretStore>(); };
  if (!parts_.pending) parts_.pending = [] { return std::make_unique<Pending>(); };
  if (!parts_.client) parts_.client = [](const DeviceKey& key) { return std::make_unique<RelayClient>(key); };
  // Looked up at each opening: in window mode the launcher has put the browser guard in front.
  if (!parts_.opener) parts_.opener = [](const std::string& url) { return shell::browser().open(url); };
  if (!parts_.http_get) parts_.http_get = &_sp_get;
  if (!parts_.settings) parts_.settings = &_db_settings;
  if (!parts_.clock) parts_.clock = &epoch_now;
  if (!parts_.monotonic) parts_.monotonic = &mono_now;
  if (!parts_.sleep) parts_.sleep = &sleep_seconds;
  if (!parts_.spawn) parts_.spawn = &spawn_daemon;
  if (!parts_.log) parts_.log = &print_line;
  if (!parts_.pid) parts_.pid = [] { return static_cast<long long>(::getpid()); };
  LinkTokenOps& t = parts_.tokens;
  if (!t.relink_known) t.relink_known = [](SecretStore& s) { return relink_known(s); };
  if (!t.forget_sp_tokens) t.forget_sp_tokens = [](SecretStore& s) { forget_sp_tokens(&s); };
  if (!t.invalidate) {
    t.invalidate = [](std::optional<std::string> kind) {
      // With no cache made yet there is nothing to drop, and none is created for it.
      if (TokenCache* cache = tokens_if_made())
        cache->invalidate(kind ? std::optional<std::string_view>(*kind) : std::nullopt);
    };
  }
  if (!t.remember_sp_token) {
    t.remember_sp_token = [](SecretStore& s, const std::string& rt, const std::string& at, long long e) {
      remember_sp_token(s, rt, at, e);
    };
  }
}

// Redeem threads hold `this` and may be detached, so the object must outlive them.
LinkFlow::~LinkFlow() { wait_idle(); }

// Returns when no redeem is marked as running. A hook must not call it from a redeem thread: that
// redeem leaves running_ after its hooks, so it would wait for itself.
void LinkFlow::wait_idle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return running_.empty(); });
}

// Created at first use, by one thread even when several arrive together. It does not take mu_, so
// it can be called with or without that lock.
Pending& LinkFlow::pending() {
  std::call_once(pending_once_, [this] { pending_ = parts_.pending(); });
  return *pending_;
}

std::unique_ptr<SecretStore> LinkFlow::make_store() { return parts_.store(); }
std::unique_ptr<RelayClient> LinkFlow::make_client(const DeviceKey& key) { return parts_.client(key); }
void LinkFlow::log(const std::string& line) { parts_.log(line); }
long long LinkFlow::pid() { return parts_.pid(); }

void LinkFlow::add_on_linked(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_linked_.push_back(std::move(fn));
}

void LinkFlow::_hooks() {
  // The hooks run on a copy and without mu_, so they may call back into the flow. A failing hook
  // is logged and the next one still runs.
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(mu_);
    copy = on_linked_;
  }
  for (auto& fn : copy) {
    try {
      fn();
    } catch (const std::exception& e) {
      log("  Amazonとの連携：後片付けに失敗しました（" + type_name(e) + "）");
    } catch (...) {
      log("  Amazonとの連携：後片付けに失敗しました（unknown）");
    }
  }
}

// --- user operations -------------------------------------------------------------------------------

OJson LinkFlow::start(std::string_view purpose, bool open_browser, std::optional<int> port) {
  // Bad arguments and an unusable store are refused before the relay is asked, and the attempt is
  // recorded after the relay has agreed. A start that fails on the way leaves the attempt file as
  // it was.
  if (purpose != "link" && purpose != "reauth") throw link_error("bad_request", 400);
  if (!in_port_range(port)) throw link_error("port", 409);

  auto store = make_store();
  std::optional<DeviceKey> key;
  store_step([&] {
    if (purpose == "reauth") {
      // Renewing needs an existing link, so both the binding and the seller must be stored.
      if (nonempty_or(store->get("OAUTH_BINDING")).empty() || nonempty_or(store->get("OAUTH_SELLER_ID")).empty())
        throw link_error("not_linked", 409);
    }
    try {
      key = DeviceKey::load_or_create(store.get());
    } catch (const UserError& e) {
      // The stored key is not a key (the file is written only by the store): tell the user the
      // credential file could not be read, and leave the value alone.
      log("  Amazonとの連携：端末鍵を読めませんでした（" + type_name(e) + "）");
      throw link_error("unreadable", 503);
    }
    return 0;
  });

  RelayBegin begun;
  try {
    // Runs without mu_, so a slow relay does not hold up arm, accept_return or status.
    begun = make_client(*key)->begin(purpose, *port);
  } catch (const RelayError& e) {
    // Turns the relay's kind into a message code and an HTTP status. A kind not listed, such as
    // bad_handoff, becomes "relay" with 503.
    const std::string& k = e.relay_kind();
    if (k == "net") throw link_error("net", 503, e.ref());
    if (k == "rate_limited") throw link_error("busy", 429, e.ref());
    if (k == "clock") throw link_error("clock", 409, e.ref());
    if (k == "relink") throw link_error("denied", 409, e.ref());
    throw link_error("relay", 503, e.ref());
  }

  {
    std::lock_guard lock(mu_);
    // The record ties the attempt to this key's dkt. arm, the redeem and the guard of the save
    // compare the stored key with it and give up when it differs.
    pending_step([&] { return pending().begin(begun.rid, purpose, *port, key->dkt(), parts_.clock(), pid()); });
    // Forgets what memory holds of earlier attempts, except those with a redeem still running: its
    // thread has yet to use these entries.
    for (auto it = tried_.begin(); it != tried_.end();) it = running_.count(it->first) ? std::next(it) : tried_.erase(it);
    for (auto it = result_.begin(); it != result_.end();) it = running_.count(it->first) ? std::next(it) : result_.erase(it);
    for (auto it = detail_.begin(); it != detail_.end();) it = running_.count(it->first) ? std::next(it) : detail_.erase(it);
    changed_.notify_all();
  }

  OJson out = OJson::object();
  out["ok"] = true;
  out["state"] = "opened";
  out["purpose"] = purpose;
  out["expires_in"] = static_cast<int>(TTL);
  if (open_browser) {
    bool opened = false;
    try {
      // A browser that does not open is no error: the attempt stands and "opened" is false.
      opened = parts_.opener(begun.start_url);
    } catch (...) {
      opened = false;
    }
    out["opened"] = opened;
    out["url"] = nullptr;
  } else {
    out["opened"] = nullptr;
    out["url"] = begun.start_url;
  }
  return out;
}

OJson LinkFlow::cancel() {
  int n = 0;
  {
    std::lock_guard lock(mu_);
    // A running redeem is not interrupted. It finds the cancelled record at its next look: before
    // a request, at the start of _finalize, or in the guard of the save.
    n = pending_step([&] { return pending().cancel_all("cancelled", parts_.clock()); });
    changed_.notify_all();
  }
  OJson out = OJson::object();
  out["ok"] = true;
  out["cancelled"] = n;
  return out;
}

OJson LinkFlow::unlink() {
  cancel();  // first: a save that came before is removed below, and none can come after
  auto store = make_store();
  store_step([&] {
    store->delete_many(std::vector<std::string>(UNLINK_KEYS.begin(), UNLINK_KEYS.end()));
    return 0;
  });
  // The stored link is gone by now, so a failure from here on is logged and the unlink still
  // answers ok.
  try {
    if (parts_.tokens.forget_sp_tokens) parts_.tokens.forget_sp_tokens(*store);
    // Names the kind "sp", whereas reset_unreadable passes no kind because the whole credential
    // file was replaced.
    if (parts_.tokens.invalidate) parts_.tokens.invalidate(std::string("sp"));
  } catch (const std::exception& e) {
    log("  Amazonとの連携：覚えを入れ替えられませんでした（" + type_name(e) + "）");
  }
  _hooks();
  OJson out = OJson::object();
  out["ok"] = true;
  out["message"] = UNLINK_MESSAGE;
  return out;
}

OJson LinkFlow::reset_unreadable() {
  auto store = make_store();
  // Not wrapped in store_step, so the store's errors reach the caller as they are.
  SetAside aside = store->set_aside_unreadable();
  OJson out = OJson::object();
  out["moved"] = aside.moved;
  out["to"] = aside.to ? OJson(*aside.to) : OJson(nullptr);
  // When nothing was moved, attempts, tokens and hooks are left alone.
  if (!aside.moved) return out;
  log("  認証情報のファイルを読めなかったので、" + aside.to.value_or("") + " へよけて空から始めました");
  {
    std::lock_guard lock(mu_);
    try {
      double now = parts_.clock();
      // Looks for a live attempt first, so that cancel_all is called only when there is one. A
      // failure is logged, because the file has already been moved.
      if (pending().live_entry(now)) pending().cancel_all("cancelled", now);
    } catch (const std::exception& e) {
      log("  途中の連携を取り消せませんでした（" + type_name(e) + "）");
    }
    changed_.notify_all();
  }
  try {
    if (parts_.tokens.forget_sp_tokens) parts_.tokens.forget_sp_tokens(*store);
    if (parts_.tokens.invalidate) parts_.tokens.invalidate(std::nullopt);
  } catch (const std::exception& e) {
    log("  Amazonとの連携：覚えを入れ替えられませんでした（" + type_name(e) + "）");
  }
  _hooks();
  return out;
}

std::optional<std::string> LinkFlow::message_of(const PendingRecord& rec, const std::optional<Detail>& detail,
                                                const std::string& button, SecretStore& store, bool linked) {
  // The detail lives in memory and goes with a restart or the next start. The name and the last
  // four characters of the seller then come from the store.
  if (rec.state == "done") {
    std::optional<std::string> name = detail ? detail->store_name : std::nullopt;
    if (!name) {
      auto stored = store.get("OAUTH_STORE_NAME");
      if (stored && !stored->empty()) name = stored;
    }
    std::string tail = detail && !detail->seller_tail.empty() ? detail->seller_tail
                                                              : tail4(nonempty_or(store.get("OAUTH_SELLER_ID")));
    if (name) return "連携しました：" + *name + "（出品者ID 末尾 " + tail + "）・日本";
    return "連携しました：出品者ID 末尾 " + tail + "・日本";
  }
  // This text names both accounts, so it is built here and not taken from LINK_TEXT. Each is named
  // by its shop name, failing that by the end of its seller id, failing that by general words.
  if (rec.note == "seller_mismatch") {
    auto naming = [](const std::optional<std::string>& name, const std::optional<std::string>& tail) {
      if (name && !name->empty()) return *name;
      if (tail && !tail->empty()) return "出品者ID 末尾 " + *tail;
      return std::string("別の出品者アカウント");
    };
    std::optional<std::string> new_name = detail ? detail->store_name : std::nullopt;
    std::optional<std::string> new_tail;
    if (detail && !detail->seller_tail.empty()) new_tail = detail->seller_tail;
    std::optional<std::string> old_name, old_tail;
    if (detail && (detail->old_tail || detail->old_store_name)) {
      old_name = detail->old_store_name;
      old_tail = detail->old_tail;
    } else if (linked) {  // the detail went with a restart: name the stored seller
      old_name = store.get("OAUTH_STORE_NAME");
      std::string seller = nonempty_or(store.get("OAUTH_SELLER_ID"));
      if (!seller.empty()) old_tail = tail4(seller);
    }
    return "前と違う出品者アカウント（" + naming(new_name, new_tail) + "）で承認されました。このプロファイルは " +
           naming(old_name, old_tail) + " 用なので、置き換えませんでした。";
  }
  // A note that is empty or has no entry gives no message, which status answers as null.
  return link_text(rec.note, button);
}

OJson LinkFlow::status() {
  auto store = make_store();
  // Both values are needed: a binding without a refresh token, or the reverse, counts as not
  // linked.
  bool linked = !nonempty_or(store->get("OAUTH_BINDING")).empty() &&
                !nonempty_or(store->get("OAUTH_REFRESH_TOKEN")).empty();
  bool relink = false;
  if (linked && parts_.tokens.relink_known) {
    try {
      relink = parts_.tokens.relink_known(*store);
    } catch (const std::exception&) {
      // If this cannot be found out, the page is still answered, without asking for a new link.
      relink = false;
    }
  }
  std::string seller = nonempty_or(store->get("OAUTH_SELLER_ID"));

  double now = parts_.clock();
  auto records = pending().all(now);
  OJson link = nullptr;
  if (!records.empty()) {
    const PendingRecord& last = records.back();
    // A finished link is shown only while the profile is linked: an unlink or a reset ends it.
    const bool shown = last.state != "done" || linked;
    // A live attempt is shown for as long as it lives, an ended one until LAST_SHOW seconds after
    // its last change.
    if (shown && (last.live() || now - last.updated <= LAST_SHOW)) {
      bool running = false;
      std::optional<Detail> detail;
      {
        // The detail is copied under the lock, so the message can be built, with its reads of the
        // store, after the lock is released.
        std::lock_guard lock(mu_);
        running = running_.count(last.rid) > 0;
        auto d = detail_.find(last.rid);
        if (d != detail_.end()) detail = d->second;
      }
      // The message must name the button the page offers: the first link when not linked, a
      // renewal when a reauth ended and the link needs no relink, otherwise linking again.
      std::string button = !linked ? "Amazonと連携" : (last.purpose == "reauth" && !relink ? "連携を更新する" : "連携し直す");
      auto message = message_of(last, detail, button, *store, linked);
      link = OJson::object();
      link["state"] = last.state;
      link["purpose"] = last.purpose;
      // Floored and held at zero: 12.9 seconds left gives 12, and an attempt past its end gives 0.
      link["left"] = static_cast<long long>(std::max(0.0, std::floor(last.expires - now)));
      link["since"] = static_cast<long long>(std::max(0.0, std::floor(now - last.updated)));
      link["running"] = running;
      link["note"] = last.note;
      link["message"] = message ? OJson(*message) : OJson(nullptr);
      // Tells one attempt from the next (its start, in milliseconds), so that a page can drop
      // what it holds of an attempt that another start replaced.
      link["attempt"] = std::to_string(std::llround(last.created * 1000));
    }
  }

  OJson out = OJson::object();
  out["linked"] = linked;
  // Without a link these fields are emptied, even if single values are still stored.
  out["seller_tail"] = linked ? tail4(seller) : std::string();
  auto store_name = store->get("OAUTH_STORE_NAME");
  out["store_name"] = linked && store_name && !store_name->empty() ? OJson(*store_name) : OJson(nullptr);
  out["marketplace"] = linked ? "日本" : "";
  auto linked_at = store->get("OAUTH_LINKED_AT");
  out["linked_at"] = linked && linked_at && !linked_at->empty() ? OJson(*linked_at) : OJson(nullptr);
  out["relink"] = relink;
  out["link"] = link;
  return out;
}

std::optional<int> LinkFlow::port_after_restart(const std::function<bool(int)>& can_bind, Pending* pending_file,
                                                std::optional<double> now,
                                                const std::function<bool(long long)>& alive) {
  // Finds the port a restarted program should listen on again, because the browser of a live
  // attempt will come back to it. No live attempt means no port to keep.
  Pending& p = pending_file ? *pending_file : pending();
  double t = now ? *now : parts_.clock();
  auto entry = p.live_entry(t);
  if (!entry) return std::nullopt;
  // Tried before the process check: a port that can be bound is free, whoever recorded it.
  if (in_port_range(entry->port) && can_bind && can_bind(entry->port)) return entry->port;
  if (entry->pid != 0 && entry->pid != pid() && (alive ? alive(entry->pid) : _pid_alive(entry->pid)))
    return std::nullopt;  // another window of the profile waits on that port
  {
    std::lock_guard lock(mu_);
    // Nobody can receive the browser's return any more, so the attempt ends with a note that tells
    // the user to begin again.
    p.cancel_all("restarted", t);
    changed_.notify_all();
  }
  return std::nullopt;
}

// --- hand-off side ---------------------------------------------------------------------------------

bool LinkFlow::_hit(const std::string& key, int limit, double now) {
  // Counts allowed calls in a sliding window; the caller holds mu_. Refused calls are not
  // recorded, so repeated tries do not prolong the refusal. With a limit of 2 and calls at 0 and
  // 10, one at 20 is refused, and the next passes once RATE_WINDOW has gone by since 0.
  auto& times = hits_[key];
  std::erase_if(times, [now](double t) { return now - t >= RATE_WINDOW; });
  bool allowed = static_cast<int>(times.size()) < limit;
  if (allowed) times.push_back(now);
  // Drops keys without a recent call once there are more than 256. `times` refers into this map
  // and must not be used after this point.
  if (hits_.size() > 256) {
    std::erase_if(hits_, [now](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= RATE_WINDOW; });
  }
  return allowed;
}

std::pair<std::optional<PendingRecord>, std::string> LinkFlow::_known(std::string_view rid, std::string_view kind,
                                                                      int per_rid, double now) {
  // Finds the attempt and charges the call to its rate; the caller holds mu_. Without a record the
  // second value is the refusal to answer.
  auto rec = pending().get(rid, now);
  // Unknown ids share one allowance, so a new made-up id brings no fresh one and adds no key to
  // hits_.
  if (!rec) return {std::nullopt, _hit(std::string(UNKNOWN_KEY), UNKNOWN_PER_MIN, now) ? "unknown" : "busy"};
  // The kind is part of the key, so arm and return have separate allowances for one attempt.
  if (!_hit(std::string(kind) + ":" + std::string(rid), per_rid, now)) return {std::nullopt, "busy"};
  return {rec, ""};
}

std::string LinkFlow::new_outcome_key(const std::string& rid, double now) {
  // Makes the key under which a page asks outcome for its result; the caller holds mu_. Keys older
  // than OUTCOME_KEEP go first.
  std::erase_if(outcomes_, [now](const auto& kv) { return now - kv.second.at > OUTCOME_KEEP; });
  // Makes room for the new key by dropping the oldest. A page still holding a dropped key is
  // answered "closed".
  while (outcomes_.size() >= OUTCOME_MAX) {
    auto oldest = std::min_element(outcomes_.begin(), outcomes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    outcomes_.erase(oldest);
  }
  std::string key = platform::token_urlsafe(12);
  outcomes_[key] = Outcome{rid, now};
  return key;
}

ArmAnswer LinkFlow::arm(std::string_view rid, std::string_view k) {
  std::optional<DeviceKey> key;
  {
    std::lock_guard lock(mu_);
    double now = parts_.clock();
    // Answers the address where the browser continues at the relay, or a word for the refusal
    // page. The rate is charged before the state is looked at, so repeated calls for an ended
    // attempt count too.
    auto [rec, refused] = _known(rid, "arm", ARM_PER_RID, now);
    if (!rec) return {refused, std::nullopt};
    if (rec->state == "done") return {"done", std::nullopt};
    if (!rec->live()) return {"cancelled", std::nullopt};
    auto store = make_store();  // its errors reach the receiver, which answers its refusal page
    key = stored_key(store->get("OAUTH_DEVICE_KEY"));
    // The attempt was begun with another key, or the key is gone. It cannot be completed and ends
    // here.
    if (!key || key->dkt() != rec->dkt) {
      pending().transition(rid, "failed", "dkt_changed", now);
      changed_.notify_all();
      return {"failed", std::nullopt};
    }
    // Just the first call moves the state. A reload of the page finds it armed or further on and
    // gets a new address without a change to the record.
    if (rec->state == "opened") {
      pending().transition(rid, "armed", "", now, FROM_OPENED);
      changed_.notify_all();
    }
  }
  // Signing and making the client need only local copies, so they run after the lock is released.
  std::string sig = sign_arm(*key, rid, k);
  std::string base = make_client(*key)->base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {"ok", base + "/oauth/go?s=" + sig};
}

ReturnAnswer LinkFlow::accept_return(std::string_view rid_view, std::string_view h) {
  // Copied, because the redeem thread outlives the view the caller passed.
  std::string rid(rid_view);
  std::optional<PendingRecord> record;
  std::string key;
  {
    std::lock_guard lock(mu_);
    double now = parts_.clock();
    auto [rec, refused] = _known(rid, "return", RETURN_PER_RID, now);
    if (!rec) return {refused, std::nullopt};
    // A reload after success gets a key as well, for which outcome answers "done".
    if (rec->state == "done") {
      key = new_outcome_key(rid, now);
      return {"accepted", key};
    }
    if (!rec->live()) return {"cancelled", std::nullopt};
    std::string digest = sha256_hex(h);
    // A redeem starts only if none is running for this attempt and this value has not been tried.
    // A repeated value, or a second one during a redeem, still gets a key and shows the running or
    // last result.
    if (!running_.count(rid) && !tried_[rid].count(digest)) {
      auto accepted = pending().accept_h(rid, now);
      // No more hand-offs are accepted. If the attempt can still be moved it fails as too_many; if
      // not, it had already ended and the answer is "cancelled".
      if (!accepted) {
        auto moved = pending().transition(rid, "failed", "too_many", now);
        changed_.notify_all();
        return {moved ? "failed" : "cancelled", std::nullopt};
      }
      tried_[rid].insert(digest);
      // Set under the same lock as the check above and before the thread exists, so two returns at
      // once cannot start two redeems, and an early outcome call finds the work running.
      running_.insert(rid);
      // Without this, outcome could show the note of an earlier redeem of the same attempt.
      result_.erase(rid);
      record = *accepted;
    }
    key = new_outcome_key(rid, now);
    changed_.notify_all();
  }
  if (record) {
    try {
      // Runs after mu_ is released: a spawn part that runs the function in place would otherwise
      // block when _redeem takes the lock.
      parts_.spawn([this, rid, hv = std::string(h), rec = *record] { _redeem(rid, hv, rec); });
    } catch (const std::exception& e) {
      log("  Amazonとの連携：受け取りの処理で問題が起きました（" + type_name(e) + "）");
      // No thread will clear the mark, so it is taken back here; otherwise wait_idle would not
      // return. The page still gets its key and then shows "failed".
      std::lock_guard lock(mu_);
      result_[rid] = "failed";
      running_.erase(rid);
      changed_.notify_all();
    }
  }
  return {"accepted", key};
}

std::string LinkFlow::outcome(std::string_view o, double wait) {
  double end = parts_.monotonic() + wait;
  std::string rid, note;
  {
    std::unique_lock lock(mu_);
    auto it = outcomes_.find(o);
    if (it == outcomes_.end()) return "closed";
    // Copied, because the entry may be dropped from outcomes_ while the wait below releases the
    // lock.
    rid = it->second.rid;
    while (running_.count(rid)) {
      double left = end - parts_.monotonic();
      if (left <= 0) return "working";
      // The condition variable counts real time while `left` comes from parts_.monotonic, so the
      // end is looked at again at least every half second.
      changed_.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.5)));
    }
    auto r = result_.find(rid);
    if (r != result_.end()) note = r->second;
  }
  auto rec = pending().get(rid, parts_.clock());
  // The record on file goes before the note in memory. The note serves for attempts that failed or
  // are still open, and is empty after a restart.
  if (rec && rec->state == "done") return "done";
  if (rec && rec->state == "cancelled") return "cancelled";
  return page_of_note(note);
}

// The body of the redeem thread. Exceptions from the work become the note "failed", since one that
// left the thread would end the program.
void LinkFlow::_redeem(const std::string& rid, const std::string& h, const PendingRecord& record) {
  Ending end;
  try {
    end = _redeem_and_finalize(rid, h, record);
  } catch (const std::exception& e) {
    log("  Amazonとの連携：受け取りの処理で問題が起きました（" + type_name(e) + "）");
    end = Ending{std::nullopt, "failed"};
  } catch (...) {
    log("  Amazonとの連携：受け取りの処理で問題が起きました（unknown）");
    end = Ending{std::nullopt, "failed"};
  }
  std::lock_guard lock(mu_);
  try {
    double now = parts_.clock();
    // Without a final state the record stays "handed" and just gets the note, so the same attempt
    // can take another hand-off. FROM_HANDED keeps this from touching one that was cancelled
    // meanwhile.
    if (end.final_state) {
      pending().transition(rid, *end.final_state, end.note, now);
    } else {
      pending().transition(rid, "handed", end.note, now, FROM_HANDED);
    }
  } catch (const std::exception& e) {
    log("  Amazonとの連携：途中の状態を書けませんでした（" + type_name(e) + "）");
  }
  // Done even when the record could not be written. The note goes in before the running mark comes
  // off, both under one lock, so a woken outcome finds it.
  result_[rid] = end.note;
  running_.erase(rid);
  changed_.notify_all();  // under the lock: a waiting destructor cannot run before this returns
}

LinkFlow::Ending LinkFlow::_redeem_and_finalize(const std::string& rid, const std::string& h,
                                                const PendingRecord& record) {
  // Limits the retries below: the hand-off is worth nothing after HANDOFF_TTL.
  double deadline = parts_.clock() + HANDOFF_TTL;
  std::optional<DeviceKey> key;
  {
    // The inner scope lets go of the store before the requests and waits that follow.
    auto store = make_store();
    key = redeem_key(*store);
  }
  if (!key || key->dkt() != record.dkt) return {"failed", "dkt_changed"};
  auto client = make_client(*key);
  int busy = 0;
  int waits = 0;
  for (;;) {
    // Looked up before each request, so a cancel made during a wait stops the next try.
    auto rec = pending().get(rid, parts_.clock());
    if (!rec || !rec->live()) return {std::nullopt, "cancelled"};
    try {
      RelayRedeem answer = client->redeem(h, rid);
      return _finalize(rid, record, answer);
    } catch (const RelayError& e) {
      const std::string& kind = e.relay_kind();
      // A 409 "busy" has its own counter and wait. "busy" with another status is treated below
      // like a network failure.
      if (kind == "busy" && e.status() == 409) {
        // Counts from 0, so there are REDEEM_BUSY_TRIES waits and one request more than that
        // before giving up.
        if (busy < REDEEM_BUSY_TRIES) {
          ++busy;
          parts_.sleep(REDEEM_BUSY_WAIT);
          continue;
        }
        return {"failed", "busy"};
      }
      if (kind == "expired") return {"failed", "code_expired"};
      if (kind == "amazon_unavailable" || kind == "net" || kind == "busy") {
        // The first wait uses the first value, all later ones the second.
        double wait = waits == 0 ? REDEEM_RETRY_WAITS[0] : REDEEM_RETRY_WAITS[1];
        // A wait that would end at or past the deadline is not begun. With 10 seconds left, a wait
        // of 10 already gives up.
        if (parts_.clock() + wait < deadline) {
          ++waits;
          parts_.sleep(wait);
          continue;
        }
        // Not final, so the attempt stays open. "busy" is renamed because that note stands for a
        // rate limit on the result page.
        return {std::nullopt, kind == "busy" ? "relay" : kind};
      }
      return {std::nullopt, note_of_relay_kind(kind)};
    }
  }
}

Participation LinkFlow::_participation(const std::string& access_token) {
  std::vector<std::string> notes;
  Participation p;
  // Repeats only after check_failed; "ok" and "not_jp" are answers and return at once. There is no
  // wait after the last try.
  for (int attempt = 1; attempt <= PARTICIPATION_TRIES; ++attempt) {
    std::string note;
    p = check_noted(SP_ENDPOINT, access_token, parts_.http_get, note);
    if (!note.empty()) notes.push_back(note);
    if (p.result != "check_failed") return p;
    if (attempt < PARTICIPATION_TRIES) parts_.sleep(PARTICIPATION_WAIT);
  }
  std::string joined;
  // Joins what each try gave, for example "HTTP 503・HTTP 503", so one log line tells the whole
  // course.
  for (const auto& n : notes) joined += (joined.empty() ? "" : "・") + n;
  log("  Amazonとの連携：出品者アカウントを確かめられませんでした（" + (joined.empty() ? std::string("理由不明") : joined) +
      "）");
  return p;
}

LinkFlow::Ending LinkFlow::_finalize(const std::string& rid, const PendingRecord& record, const RelayRedeem& answer) {
  auto store = make_store();
  // Key and attempt are checked again with a fresh store, since the retries may have taken a
  // while.
  auto key = redeem_key(*store);
  if (!key || key->dkt() != record.dkt) return {"failed", "dkt_changed"};
  auto rec = pending().get(rid, parts_.clock());
  if (!rec || !rec->live()) return {std::nullopt, "cancelled"};
  std::optional<std::string> stored = store->get("OAUTH_SELLER_ID");
  if (stored && stored->empty()) stored.reset();
  // The link was removed while the renewal was under way, so there is nothing left to renew.
  if (record.purpose == "reauth" && !stored) return {"failed", "not_linked"};

  Participation check = _participation(answer.access_token);
  {
    std::lock_guard lock(mu_);
    // Set before the result is judged, so the message of a failure can name the account too.
    detail_[rid] = Detail{tail4(answer.selling_partner_id), check.store_name, std::nullopt, std::nullopt};
  }
  // Takes mu_ itself, so it must be called without it. Notes the stored seller at the moment of
  // refusal, for message_of.
  auto note_old_seller = [&](SecretStore& s) {
    std::string old = nonempty_or(s.get("OAUTH_SELLER_ID"));
    auto old_name = s.get("OAUTH_STORE_NAME");
    if (old_name && old_name->empty()) old_name.reset();
    std::lock_guard lock(mu_);
    auto& d = detail_[rid];
    d.old_tail = old.empty() ? std::nullopt : std::optional<std::string>(tail4(old));
    d.old_store_name = old_name;
  };
  // Comes before the marketplace result, so a wrong account is reported as such even when the
  // check failed as well.
  if (stored && *stored != answer.selling_partner_id) {
    note_old_seller(*store);
    return {"failed", "seller_mismatch"};
  }
  // The result serves directly as the note, so not_jp and check_failed need their entries in
  // LINK_TEXT.
  if (check.result != "ok") return {"failed", check.result};

  double now = parts_.clock();
  std::string stamp = stamp_of(now);
  SecretChanges changes{
      {"OAUTH_REFRESH_TOKEN", answer.refresh_token},
      {"OAUTH_BINDING", answer.binding},
      {"OAUTH_SELLER_ID", answer.selling_partner_id},
      {"OAUTH_LINKED_AT", stamp},
      {"OAUTH_STORE_NAME", check.store_name},
      {"SP_API_ENDPOINT", std::string(SP_ENDPOINT)},
      {"SP_API_MARKETPLACE_ID", std::string(JP_MARKETPLACE_ID)},
  };
  Pending& p = pending();
  // When both files share a lock, the save already holds it while guard and after run, and they
  // must tell the pending file not to take it again.
  bool held = p.shares_lock_with(store->path());
  std::string dkt = record.dkt;
  // Repeats the earlier checks inside the save, because a cancel or a new key may have come since.
  // An empty answer lets the save go on; any other becomes its result.
  auto guard = [&p, rid, held, dkt, this](const SecretMap& values) -> std::string {
    auto now_rec = p.get(rid, parts_.clock(), held);
    if (!now_rec || !now_rec->live()) return "cancelled";
    auto it = values.find("OAUTH_DEVICE_KEY");
    auto k = stored_key(it == values.end() ? std::nullopt : std::optional<std::string>(it->second));
    if (!k || k->dkt() != dkt) return "dkt_changed";
    return "";
  };
  // Marks the attempt done as part of the save. A failure here is just logged, since the
  // credentials are already stored.
  auto after = [&p, rid, held, this] {
    try {
      p.transition(rid, "done", "linked", parts_.clock(), LIVE, held);
    } catch (const std::exception& e) {
      log("  Amazonとの連携：途中の状態を書けませんでした（" + type_name(e) + "）");
    }
  };
  // A renewal must still find the seller seen above. For a first link no seller is expected.
  std::optional<std::string> expect = record.purpose == "reauth" ? stored : std::nullopt;
  std::string saved = _save(*store, expect, changes, guard, after);
  if (saved == "cancelled") return {std::nullopt, "cancelled"};
  if (saved == "dkt_changed" || saved == "not_linked") return {"failed", saved};
  if (saved == "seller_mismatch") {
    // The seller on file differs from the one read earlier, so the store is read anew before the
    // message names it.
    store->reload();
    note_old_seller(*store);
    return {"failed", "seller_mismatch"};
  }
  if (saved != "ok") return {"failed", "save_failed"};
  _after_saved(*store, answer, stamp);
  return {"done", "linked"};
}

std::string LinkFlow::_save(SecretStore& store, std::optional<std::string> expect_seller, const SecretChanges& changes,
                            const std::function<std::string(const SecretMap&)>& guard,
                            const std::function<void()>& after) {
  // Makes at most SAVE_TRIES calls with a wait between them. Refusals of the guard come back as a
  // value and are not repeated; the guard runs again with each new try.
  for (int attempt = 1;; ++attempt) {
    try {
      return store.finalize_link(expect_seller ? std::optional<std::string_view>(*expect_seller) : std::nullopt,
                                 changes, guard, after);
    } catch (const std::exception& e) {
      if (!is_save_retryable(e)) throw;
      if (attempt >= SAVE_TRIES) {
        log("  Amazonとの連携の結果を保存できませんでした（" + type_name(e) + "）");
        return "save_failed";
      }
      parts_.sleep(SAVE_WAIT);
    }
  }
}

void LinkFlow::_after_saved(SecretStore& store, const RelayRedeem& answer, const std::string& stamp) {
  // The link is already saved, so the steps here cannot make it fail. Settings and tokens are
  // caught apart, so a failure in one leaves the other to run.
  try {
    parts_.settings([&](const SettingGet& get, const SettingPut& put) {
      put("credentials_saved_at", stamp);
      put("sp_linked_at", stamp);
      auto base = get("sp_reauth_base_at");
      // The base date starts anew after a login or when none is set; otherwise the earlier date is
      // kept.
      if (answer.via == "login" || !base || base->empty()) put("sp_reauth_base_at", stamp);
    });
  } catch (const std::exception& e) {
    log("  Amazonとの連携の日付を記録できませんでした（" + type_name(e) + "）");
  }
  try {
    // Old tokens go first; in the other order the new one would be dropped as well.
    if (parts_.tokens.invalidate) parts_.tokens.invalidate(std::string("sp"));
    if (parts_.tokens.remember_sp_token)
      parts_.tokens.remember_sp_token(store, answer.refresh_token, answer.access_token, answer.expires_in);
  } catch (const std::exception& e) {
    log("  Amazonとの連携：覚えを入れ替えられませんでした（" + type_name(e) + "）");
  }
  // Last, so hooks see the stored link. They run while the redeem still counts as running, so
  // outcome answers "working" until they end or its wait runs out.
  _hooks();
}

// --- the process's flow ------------------------------------------------------------------------------

LinkFlow& flow() {
  // Created with new and not freed, so the lock stays usable while the program is ending.
  static std::mutex* FLOW_LOCK = new std::mutex();  // guards only the creation
  static LinkFlow* one = nullptr;
  std::lock_guard lock(*FLOW_LOCK);
  if (!one) one = new LinkFlow();  // never destroyed: redeem threads may outlive main
  return *one;
}

}  // namespace linking
