// The credential routes of the connection settings panel (GET and POST /api/credentials, POST
// /api/credentials/reset_unreadable, POST /api/credentials/test) and the small helpers several
// route families share: the plan reader, the missing-key lists, the busy text and the mode.
// No secret value is ever answered.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/store/plan.hpp"
#include "app/web/api.hpp"

namespace web {

// Saving a client secret stamps this setting.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> SECRET_SAVED_KEYS{
    {{"LWA_CLIENT_SECRET", "sp_secret_saved_at"}, {"ADS_CLIENT_SECRET", "ads_secret_saved_at"}}};
// Keys of the account link, refused by the save in the relay mode (as is every "OAUTH_" key).
inline constexpr std::array<std::string_view, 3> RELAY_REFUSED_KEYS{"LWA_CLIENT_ID", "LWA_CLIENT_SECRET",
                                                                    "SP_API_REFRESH_TOKEN"};
inline constexpr std::string_view CREDENTIALS_UNREADABLE =
    "認証情報のファイルを読めないので、保存できません。［読めないファイルをよけて、やり直す］を押してから入れ直してください。";
// Answers of the credential test are cut to this many characters.
inline constexpr size_t TEST_ERROR_MAX = 300;
inline constexpr size_t TEST_BODY_MAX = 200;

// The data-source plan; without a connection one is opened and closed.
store::Plan _plan(SQLite::Database* con = nullptr);
// Missing keys of the groups the plan connects by API (the plan read when absent); may be {"?"}.
std::vector<std::string> _lack(std::optional<store::Plan> plan = std::nullopt);
// The missing keys that stop an intake: {"?"} for an unreadable file when SP comes by API (none
// otherwise), else _lack without the advertising keys.
std::vector<std::string> _lack_blocking(std::optional<store::Plan> plan = std::nullopt);
// The text of a 503: a keychain refusal's own text, else the link's secrets_busy text.
std::string _busy_text(const std::exception& error);
// The SP-API authentication mode for screens; never raises.
std::string _auth_mode();
// _lack() of the current plan.
std::vector<std::string> _missing();

void register_credential_routes(Api& api);

}  // namespace web
