/*
 * Shows, saves and tries out the stored API credentials over HTTP, and sets aside a credential
 * file that cannot be decrypted. Showing and saving first make a trial read, which separates an
 * undecryptable file from a busy store. A save then checks the whole body, writes the store once
 * and only afterwards stamps the save times in the settings database, from which the age of a
 * secret is told. The trial call asks each API the plan uses for a small list and turns a failure
 * into that group's answer. The plan and missing-key helpers at the end also serve other routes.
 */
#include "app/web/routes_credentials.hpp"

#include <fmt/ranges.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include <SQLiteCpp/Database.h>

#include "app/core/build_info.hpp"
#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/core/text.hpp"
#include "app/link/linkflow.hpp"
#include "app/link/secrets.hpp"
#include "app/store/settings.hpp"
#include "app/core/timez.hpp"
#include "app/link/tokens.hpp"
#include "app/runs/sync_health.hpp"
#include "app/web/routes_link.hpp"

namespace web {

namespace {

// Handed to each of the two API calls of the credential test; the token requests made through the
// cache are not given it.
constexpr std::chrono::seconds TEST_TIMEOUT{30};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// The credential store's "momentarily unusable" family: its lock, a file held open, a keychain
// refusal, any other operating-system error.
bool store_unusable(const std::exception& e) {
  // A pointer cast gives null for an unrelated type instead of throwing, and it also matches
  // derived types, so whole error families are covered.
  return dynamic_cast<const core::SecretsBusy*>(&e) || dynamic_cast<const core::OsError*>(&e) ||
         dynamic_cast<const std::system_error*>(&e);
}

// Reads LWA_CLIENT_ID: true when the file can be read, false when it cannot be decrypted; a busy
// or refusing store ends the request with 503.
bool probe(const linking::SecretStore& store) {
  try {
    // Only the act of reading counts and the value is dropped. A key that is simply absent raises
    // nothing, so an empty store counts as readable.
    store.get("LWA_CLIENT_ID");
    return true;
  } catch (const core::SecretsUnreadable&) {
    return false;
  } catch (const std::exception& e) {
    // Rethrown as one type carrying a text for the user, whatever the operating system said. The
    // bare throw below keeps the type of every other error.
    if (store_unusable(e)) throw core::SecretsBusy(_busy_text(e));
    throw;
  }
}

// A null store stands for an unreadable file and makes every row unset. A stored empty string
// counts as unset too. Secrets leave only through mask: a 40-character token beginning with "Atzr"
// shows as "Atzr…***…(40文字)", while other values are shown whole.
Json credential_item(const linking::KeyRow& row, const linking::SecretStore* store) {
  std::optional<std::string> v = store ? store->get(row.key) : std::nullopt;
  const bool set = v && !v->empty();
  const bool secret = linking::is_secret_key(row.key);
  return Json{{"key", row.key},
              {"label", row.label},
              {"default", row.default_value},
              {"secret", secret},
              {"set", set},
              {"value", !set ? std::string() : secret ? linking::mask(*v) : *v}};
}

Json credentials_get(Call& c) {
  c.check();
  linking::SecretStore store;
  const bool readable = probe(store);
  Json groups = Json::object();
  for (const auto& g : linking::REQUIRED) {
    Json items = Json::array();
    // Passing null for an unreadable file keeps the rows and their labels on the page without a
    // second read that would throw.
    for (const auto& row : g.rows) items.push_back(credential_item(row, readable ? &store : nullptr));
    groups[std::string(g.group)] = std::move(items);
  }
  std::string saved_at;
  Json sp_secret;
  {
    // The block ends the connection's life before _missing() below opens one of its own to read
    // the plan.
    auto con = db();
    saved_at = store::setting(con, "credentials_saved_at", "");
    sp_secret = runs::secret_dates(con);
  }
  const std::string mode = _auth_mode();
  Json missing = Json::array();
  // Skipped for an unreadable file, where the list could hold only the "?" mark; the "unreadable"
  // member already tells the page.
  if (readable)
    for (const auto& k : _missing()) missing.push_back(k);
  return Json{{"unreadable", !readable}, {"groups", std::move(groups)},   {"missing", std::move(missing)},
              {"saved_at", saved_at},    {"sp_secret", std::move(sp_secret)}, {"mode", mode},
              {"link", readable && mode == "relay" ? _link_view() : Json()}};
}

// Every check runs before store.update, so a refusal of any field leaves both the store and the
// stamps as they were.
Json credentials_set(Call& c) {
  Fields body = c.body();
  c.check();
  linking::SecretStore store;
  if (!probe(store)) throw core::Conflict(std::string(CREDENTIALS_UNREADABLE));

  // Members are looked at where they are, never copied: a value's type is checked first.
  std::vector<std::pair<std::string, const Json*>> entries;
  // The pointers lead into body, which must therefore stay alive and unchanged while entries is in
  // use. Entries keep the body's order, and so do the names in a refusal.
  for (auto it = body.json().begin(); it != body.json().end(); ++it) entries.emplace_back(it.key(), &it.value());

  if (_auth_mode() == "relay") {
    // The page may send back the client id it was shown; that alone is no attempt to change it.
    const std::string stored_id = core::strip(store.get("LWA_CLIENT_ID").value_or(""));
    // Only a non-secret key of the refused list can be dropped here, and only when its stripped
    // text equals the stored id: "  amzn1.app " passes when "amzn1.app" is stored. The emptiness
    // test keeps a blank from matching when no id is stored.
    std::erase_if(entries, [&](const std::pair<std::string, const Json*>& e) {
      if (!among(RELAY_REFUSED_KEYS, e.first) || linking::is_secret_key(e.first) || !e.second->is_string()) return false;
      std::string v = core::strip(e.second->get_ref<const std::string&>());
      return !v.empty() && v == stored_id;
    });
    // Collected in full so that one answer names every refused key. The value plays no part, so a
    // blank client secret is refused as well.
    std::vector<std::string> refused;
    for (const auto& [key, value] : entries)
      if (among(RELAY_REFUSED_KEYS, key) || key.rfind("OAUTH_", 0) == 0) refused.push_back(key);
    if (!refused.empty())
      throw core::UserError("Amazonとの連携で使う項目は、ここでは入れられません（［Amazonと連携］を使ってください）: " +
                            join_texts(refused, ", "));
  }

  // A refusal names the field by the label the page shows beside it.
  linking::SecretChanges todo;
  for (const auto& [key, value] : entries) {
    // Comes first because label_of is used for the later refusals, which need a known key. In the
    // direct mode this is also what refuses "OAUTH_" keys.
    if (!among(linking::REQUIRED_KEYS, key)) throw core::UserError("知らない項目です: " + key);
    if (!value->is_string()) throw core::UserError(linking::label_of(key) + " は文字で送ってください");
    const std::string& text = value->get_ref<const std::string&>();
    // Counts bytes, not characters, and does so before stripping, so surrounding blanks use up the
    // limit too.
    if (text.size() > linking::SECRET_VALUE_MAX)
      throw core::UserError(linking::label_of(key) + " の値が長すぎます（" + std::to_string(linking::SECRET_VALUE_MAX) +
                            "バイトまで）。何も保存していません。");
    std::string v = core::strip(text);
    if (!linking::value_fits(v)) throw core::UserError(linking::label_of(key) + " の値に改行や制御文字が入っています。何も保存していません。");
    // A blank means "leave as it is", never "delete": the page can send back its empty fields
    // without losing stored values, and they are not counted as saved.
    if (!v.empty()) todo.emplace_back(key, std::move(v));
  }

  // Bad endpoints are gathered rather than refused one by one; labels and defaults grow together,
  // so the message can list both in the same order.
  std::vector<std::string> labels, defaults;
  for (auto& [key, value] : todo) {
    bool endpoint = std::any_of(linking::ENDPOINT_HOSTS.begin(), linking::ENDPOINT_HOSTS.end(),
                                [&key = key](const linking::EndpointHosts& e) { return e.key == key; });
    if (!endpoint) continue;
    if (auto normal = linking::allowed_endpoint(key, *value)) {
      value = *normal;
    } else {
      labels.push_back(linking::label_of(key));
      defaults.push_back(linking::default_of(key));
    }
  }
  if (!labels.empty())
    throw core::UserError("接続先は Amazon の宛先だけ入れられます。何も保存していません（" + join_texts(labels, "・") +
                          "。例：" + join_texts(defaults, "・") + "）。");

  if (!todo.empty()) {
    // One lock and one replace of the file for every entry, so a failure stores none of them.
    store.update(todo);
    // The stamps follow the file write, so a failed update leaves no save time for values that
    // were never stored.
    auto con = db();
    const std::string now = core::iso_utc();
    store::atomic(con, [&] {
      store::set_setting(con, "credentials_saved_at", now);
      // Only a secret in this save gets a new age: sending ADS_PROFILE_ID alone moves
      // credentials_saved_at and neither secret stamp.
      for (const auto& [key, value] : todo)
        for (const auto& [secret, stamp] : SECRET_SAVED_KEYS)
          if (key == secret) store::set_setting(con, stamp, now);
    });
  }
  Json missing = Json::array();
  // Read after the write, so the answer lists what is still lacking with the new values counted.
  for (const auto& k : _missing()) missing.push_back(k);
  return Json{{"saved", todo.size()}, {"missing", std::move(missing)}};
}

Json credentials_reset_unreadable(Call& c) {
  c.check();
  Json r;
  try {
    r = _link_flow().reset_unreadable();
  } catch (const std::exception& e) {
    if (store_unusable(e)) throw core::SecretsBusy(_busy_text(e));
    throw;
  }
  const bool moved = r.value("moved", false);
  if (moved) {
    // The secrets whose age these record are gone; no expiry warning may be shown for them.
    auto con = db();
    // Both ages go in one transaction. credentials_saved_at is left alone.
    store::atomic(con, [&] {
      store::set_setting(con, "sp_secret_saved_at", std::nullopt);
      store::set_setting(con, "ads_secret_saved_at", std::nullopt);
    });
  }
  return Json{{"moved", moved}, {"to", r.contains("to") ? r["to"] : Json()}};
}

std::string failure_text(const std::exception& e) {
  return core::first_chars(std::string(core::kind_of(e)) + ": " + e.what(), TEST_ERROR_MAX);
}

// Only the body is cut, the status stays in front: a 250-character body of a 500 gives "HTTP 500 "
// and its first 200 characters.
Json http_failure(const core::HttpResponse& r) {
  return Json{{"ok", false}, {"error", "HTTP " + std::to_string(r.status) + " " + core::first_chars(r.body, TEST_BODY_MAX)}};
}

Json text_or_null(const nlohmann::json& obj, const char* key) {
  // The contains test must precede the lookup, since operator[] on a const nlohmann object has
  // undefined behaviour for an absent key.
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return nullptr;
  return obj[key];
}

// Catches its own failures, a missing key or malformed JSON included, so the advertising test
// still runs and both results reach the page.
Json _test_sp(linking::SecretStore& store, linking::TokenCache& tokens) {
  try {
    const std::string endpoint = store.require("SP_API_ENDPOINT");
    core::HttpResponse r = core::http_get(endpoint + "/sellers/v1/marketplaceParticipations", tokens.sp_headers(),
                                          TEST_TIMEOUT);
    if (r.status != 200) return http_failure(r);
    nlohmann::json body = nlohmann::json::parse(r.body);
    Json marketplaces = Json::array();
    // An absent or null payload is still a success, with an empty list.
    if (body.contains("payload") && !body["payload"].is_null()) {
      for (const auto& p : body["payload"]) {
        nlohmann::json m = p.is_object() && p.contains("marketplace") ? p["marketplace"] : nlohmann::json::object();
        marketplaces.push_back(
            Json{{"id", text_or_null(m, "id")}, {"name", text_or_null(m, "name")}, {"country", text_or_null(m, "countryCode")}});
      }
    }
    return Json{{"ok", true}, {"marketplaces", std::move(marketplaces)}};
  } catch (const core::TokenError& e) {
    // A token error that has a kind is shown by its text alone; without one it gets the type name
    // in front, as in "TokenError: …".
    if (!e.token_kind().empty()) return Json{{"ok", false}, {"error", core::first_chars(e.text(), TEST_ERROR_MAX)}};
    return Json{{"ok", false}, {"error", failure_text(e)}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", failure_text(e)}};
  }
}

Json _test_ads(linking::SecretStore& store, linking::TokenCache& tokens) {
  try {
    const std::string endpoint = store.require("ADS_API_ENDPOINT");
    core::HttpHeaders headers{{"Authorization", "Bearer " + tokens.get("ads")},
                              {"Amazon-Advertising-API-ClientId", store.require("ADS_CLIENT_ID")}};
    core::HttpResponse r = core::http_get(endpoint + "/v2/profiles", headers, TEST_TIMEOUT);
    if (r.status != 200) return http_failure(r);
    nlohmann::json body = nlohmann::json::parse(r.body);
    Json profiles = Json::array();
    for (const auto& p : body) {
      // at() throws when the id is absent, which turns the whole group into a failure instead of
      // listing a profile without an id.
      const nlohmann::json& id = p.at("profileId");
      nlohmann::json info = p.contains("accountInfo") ? p["accountInfo"] : nlohmann::json::object();
      Json name = text_or_null(info, "name");
      // Ids are answered as text because a number such as 123456789012345678 lies beyond 2^53 and
      // would lose digits in a JavaScript page.
      profiles.push_back(Json{{"id", id.is_string() ? id.get<std::string>() : id.dump()},
                              {"country", text_or_null(p, "countryCode")},
                              {"name", name.is_null() ? Json("") : name}});
    }
    return Json{{"ok", true}, {"profiles", std::move(profiles)}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", failure_text(e)}};
  }
}

Json credentials_test(Call& c) {
  c.check();
  auto store = std::make_shared<linking::SecretStore>();
  const std::vector<std::string> groups = store::api_groups(_plan());
  Json out = Json::object();
  // Groups outside the plan get no member at all, so a page can tell "not used" from "failed".
  for (const auto& g : groups) out[g] = Json{{"ok", false}};
  linking::TokenCache tokens(store);
  auto has = [&](std::string_view g) { return std::find(groups.begin(), groups.end(), g) != groups.end(); };
  if (has("sp")) out["sp"] = _test_sp(*store, tokens);
  if (has("ads")) out["ads"] = _test_ads(*store, tokens);
  return out;
}

}  // namespace

store::Plan _plan(SQLite::Database* con) {
  if (con) return store::load(*con);
  auto own = db();
  return store::load(own);
}

std::vector<std::string> _lack(std::optional<store::Plan> plan) {
  if (!plan) plan = _plan();
  return linking::missing_keys(nullptr, store::api_groups(*plan));
}

std::vector<std::string> _lack_blocking(std::optional<store::Plan> plan) {
  if (!plan) plan = _plan();
  // Hands on the plan already read, so the list and the uses_api test below rest on the same plan.
  std::vector<std::string> lack = _lack(plan);
  if (std::find(lack.begin(), lack.end(), linking::UNREADABLE_MARK) != lack.end()) {
    if (store::uses_api(*plan, "sp")) return {std::string(linking::UNREADABLE_MARK)};
    return {};
  }
  // Lacking LWA_CLIENT_ID and ADS_PROFILE_ID, for instance, leaves only LWA_CLIENT_ID: advertising
  // keys never hold up an intake.
  std::erase_if(lack, [](const std::string& key) {
    return std::any_of(linking::ADS_ROWS.begin(), linking::ADS_ROWS.end(), [&](const linking::KeyRow& r) { return r.key == key; });
  });
  return lack;
}

std::string _busy_text(const std::exception& error) {
  if (auto* denied = dynamic_cast<const core::KeychainDenied*>(&error)) return denied->text();
  return linking::link_text("secrets_busy").value_or("");
}

std::string _auth_mode() { return runs::_auth_mode(); }

std::vector<std::string> _missing() { return _lack(); }

void register_credential_routes(Api& api) {
  api.get("/api/credentials", credentials_get);
  api.post("/api/credentials", credentials_set);
  api.post("/api/credentials/reset_unreadable", credentials_reset_unreadable);
  api.post("/api/credentials/test", credentials_test);
}

}  // namespace web
