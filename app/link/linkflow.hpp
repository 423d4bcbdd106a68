// The account link of the active profile in the relay mode: start, cancel, unlink, the set-aside
// of an unreadable credential file, the link view for the page, the port of an unfinished link,
// and the browser side (arm, hand-off, redeem on a background thread, final checks and save).
// Lock order: the flow's lock first, then the credential file's lock; never the reverse.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/core/errors.hpp"
#include "app/link/pending.hpp"
#include "app/link/secrets.hpp"

namespace linking {

class RelayClient;
class DeviceKey;
struct RelayRedeem;

// --- constants of the flow ---------------------------------------------------------------------

inline constexpr double LAST_SHOW = 900;  // seconds a finished attempt is still shown
inline constexpr std::array<std::string_view, 5> UNLINK_KEYS{
    "OAUTH_REFRESH_TOKEN", "OAUTH_BINDING", "OAUTH_SELLER_ID", "OAUTH_LINKED_AT", "OAUTH_STORE_NAME"};
inline constexpr std::string_view LINK_BUTTON = "［Amazonと連携］";
inline constexpr std::string_view DEFAULT_BUTTON = "Amazonと連携";
inline constexpr size_t STORE_NAME_MAX = 100;  // characters kept of a store name
inline constexpr std::string_view SP_ENDPOINT = RELAY_SP_ENDPOINT;  // the SP-API Far East endpoint
inline constexpr std::string_view UNLINK_MESSAGE =
    "連携を解除しました。セラーセントラルの［アプリの管理］でも、ぺるかろの連携を取り消してください。";

// --- message codes -----------------------------------------------------------------------------

struct LinkText {
  std::string_view code;
  std::string_view text;
};
// The 24 message codes of the link with their texts (Windows wording; link_text adapts them).
extern const std::array<LinkText, 24> LINK_TEXT;

// The code's text (through for_os) with every "［Amazonと連携］" naming `button` instead; absent
// for an unknown or empty code.
std::optional<std::string> link_text(std::string_view code, std::string_view button = DEFAULT_BUTTON);
// A LinkError: the code's text (failed's for an unknown code), then "（ref {ref}）" when given.
core::LinkError link_error(std::string_view code, int status, std::string_view ref = {});

// --- participation check -----------------------------------------------------------------------

// One SP-API GET answer: the status, the body text (absent when there was none) and the
// x-amzn-RequestId header (empty when absent). Raises on a failed connection.
struct SpAnswer {
  int status = 0;
  std::optional<std::string> body;
  std::string request_id;
};
using SpGetFn = std::function<SpAnswer(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                       double timeout_s)>;
// HTTP GET through the one client, redirects not followed, body capped.
SpAnswer _sp_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                 double timeout_s);

struct Participation {
  std::string result;  // "ok", "not_jp" or "check_failed"
  std::optional<std::string> store_name;
};
// Whether the seller takes part in the Japanese marketplace, with the store name made fit for
// display. The answer body is never returned or logged.
Participation check_participation(std::string_view endpoint, std::string_view access_token,
                                  const SpGetFn& http_get = {});
// A store name fit for display: Other and Separator characters removed except the ASCII space,
// blanks folded and trimmed, at most STORE_NAME_MAX characters; absent when empty or not text.
std::optional<std::string> _store_name(const nlohmann::json& value);
// 8 to 64 of 0-9 A-Z a-z "-", else empty.
std::string _request_id(std::string_view value);
// The `code` of the first element of `errors` when it is 1 to 80 of A-Z a-z 0-9 "_", cut to 40.
std::string _error_code(const nlohmann::json& body);

// --- the flow ----------------------------------------------------------------------------------

using SettingGet = std::function<std::optional<std::string>(std::string_view key)>;
using SettingPut = std::function<void(std::string_view key, std::string_view value)>;
// Runs a function with a reader and a writer of app_setting.
using SettingsFn = std::function<void(const std::function<void(const SettingGet&, const SettingPut&)>&)>;
// Opens the profile database with a silent log, runs `fn` on it and closes it.
void _db_settings(const std::function<void(const SettingGet&, const SettingPut&)>& fn);

// What the flow asks of the access-token memory of the process.
struct LinkTokenOps {
  // Whether the relay answered "relink" for the store's current token and binding (memory only).
  std::function<bool(SecretStore&)> relink_known;
  // Drops the profile's shared SP tokens and relink memory.
  std::function<void(SecretStore&)> forget_sp_tokens;
  // Invalidates one kind ("sp") or every kind (absent) of the process's token cache, if it exists.
  std::function<void(std::optional<std::string> kind)> invalidate;
  // Puts an access token received at link completion into the shared memory.
  std::function<void(SecretStore&, const std::string& refresh_token, const std::string& access_token,
                     long long expires_in)>
      remember_sp_token;
};

// The parts of a LinkFlow; every part left empty takes the process's default.
struct LinkParts {
  std::function<std::unique_ptr<SecretStore>()> store;       // a fresh store per call
  std::function<std::unique_ptr<Pending>()> pending;         // made on first use
  std::function<std::unique_ptr<RelayClient>(const DeviceKey&)> client;
  std::function<bool(const std::string& url)> opener;        // the default-browser opener
  SpGetFn http_get;
  SettingsFn settings;
  std::function<double()> clock;      // seconds since the epoch
  std::function<double()> monotonic;  // seconds on a steady clock
  std::function<void(double seconds)> sleep;
  std::function<void(std::function<void()>)> spawn;  // a new daemon thread "oauth-redeem"
  std::function<void(const std::string&)> log;       // one line of the application log
  LinkTokenOps tokens;
  std::function<long long()> pid;  // this process's id
};

struct ArmAnswer {
  std::string kind;  // ok, done, cancelled, failed, unknown, busy
  std::optional<std::string> address;
};

struct ReturnAnswer {
  std::string kind;  // accepted, cancelled, failed, unknown, busy
  std::optional<std::string> key;
};

class LinkFlow {
 public:
  // The hand-off side.
  static constexpr int ARM_PER_RID = 10;         // arm posts per attempt and window
  static constexpr int RETURN_PER_RID = 5;       // return posts per attempt and window
  static constexpr int UNKNOWN_PER_MIN = 20;     // posts for unknown attempts per window, in all
  static constexpr double RATE_WINDOW = 60;      // seconds of the sliding window
  static constexpr double HANDOFF_TTL = 270;     // seconds after a redeem's start with no new wait
  static constexpr int REDEEM_BUSY_TRIES = 5;
  static constexpr double REDEEM_BUSY_WAIT = 2;
  static constexpr std::array<double, 2> REDEEM_RETRY_WAITS{5, 15};
  static constexpr double DONE_WAIT = 10;        // seconds the outcome page waits
  static constexpr double OUTCOME_KEEP = 3600;
  static constexpr size_t OUTCOME_MAX = 200;
  static constexpr int PARTICIPATION_TRIES = 3;
  static constexpr double PARTICIPATION_WAIT = 2;
  static constexpr int SAVE_TRIES = 3;
  static constexpr double SAVE_WAIT = 0.5;

  explicit LinkFlow(LinkParts parts = {});
  // Waits until no redeem thread of this object runs (the process's flow() is never destroyed).
  ~LinkFlow();
  LinkFlow(const LinkFlow&) = delete;
  LinkFlow& operator=(const LinkFlow&) = delete;

  // {ok, state, purpose, expires_in, opened, url}; LinkError on any refusal.
  nlohmann::ordered_json start(std::string_view purpose = "link", bool open_browser = true,
                               std::optional<int> port = std::nullopt);
  // {ok, cancelled}.
  nlohmann::ordered_json cancel();
  // {ok, message}; the device key stays.
  nlohmann::ordered_json unlink();
  // {moved, to}.
  nlohmann::ordered_json reset_unreadable();
  // The link view; store errors pass through.
  nlohmann::ordered_json status();
  // The port to listen on at start-up for an unfinished link, or absent (it may cancel the
  // attempt with note "restarted"). `alive` defaults to _pid_alive.
  std::optional<int> port_after_restart(const std::function<bool(int)>& can_bind, Pending* pending = nullptr,
                                        std::optional<double> now = std::nullopt,
                                        const std::function<bool(long long)>& alive = {});

  ArmAnswer arm(std::string_view rid, std::string_view k);
  ReturnAnswer accept_return(std::string_view rid, std::string_view h);
  // closed, working, done, cancelled, expired, bad_handoff, busy or failed.
  std::string outcome(std::string_view o, double wait = LinkFlow::DONE_WAIT);

  // Adds a callback run after a link was saved, removed or reset.
  void add_on_linked(std::function<void()> fn);
  // Waits until no redeem thread of this object runs.
  void wait_idle();
  Pending& pending();

 private:
  struct Detail {
    std::string seller_tail;
    std::optional<std::string> store_name;
    std::optional<std::string> old_tail;
    std::optional<std::string> old_store_name;
  };
  struct Outcome {
    std::string rid;
    double at = 0;
  };
  struct Ending {
    std::optional<std::string> final_state;  // "failed" or "done"; absent: stays handed
    std::string note;
  };

  std::unique_ptr<SecretStore> make_store();
  std::unique_ptr<RelayClient> make_client(const DeviceKey& key);
  void log(const std::string& line);
  long long pid();
  // Rate count of one key; under the flow's lock.
  bool _hit(const std::string& key, int limit, double now);
  // The record of a known rid, or the refusal kind ("unknown", "busy"); under the flow's lock.
  std::pair<std::optional<PendingRecord>, std::string> _known(std::string_view rid, std::string_view kind,
                                                              int per_rid, double now);
  std::string new_outcome_key(const std::string& rid, double now);
  void _hooks();
  void _redeem(const std::string& rid, const std::string& h, const PendingRecord& record);
  Ending _redeem_and_finalize(const std::string& rid, const std::string& h, const PendingRecord& record);
  Ending _finalize(const std::string& rid, const PendingRecord& record, const RelayRedeem& answer);
  Participation _participation(const std::string& access_token);
  std::string _save(SecretStore& store, std::optional<std::string> expect_seller, const SecretChanges& changes,
                    const std::function<std::string(const SecretMap&)>& guard, const std::function<void()>& after);
  void _after_saved(SecretStore& store, const RelayRedeem& answer, const std::string& stamp);
  std::optional<std::string> message_of(const PendingRecord& rec, const std::optional<Detail>& detail,
                                        const std::string& button, SecretStore& store, bool linked);

  LinkParts parts_;
  std::once_flag pending_once_;
  std::unique_ptr<Pending> pending_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string, std::less<>> running_;
  std::map<std::string, std::set<std::string>, std::less<>> tried_;
  std::map<std::string, std::string, std::less<>> result_;
  std::map<std::string, Detail, std::less<>> detail_;
  std::map<std::string, Outcome, std::less<>> outcomes_;
  std::map<std::string, std::vector<double>, std::less<>> hits_;
  std::vector<std::function<void()>> on_linked_;
};

// The process's single LinkFlow (never destroyed: redeem threads may outlive main).
LinkFlow& flow();

// Whether a process with this id is alive; false when in doubt.
bool _pid_alive(long long pid);

}  // namespace linking
