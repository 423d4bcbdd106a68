/*
 * Sets up what a fetcher started by hand works with, and records runs in `job_run`. The context
 * builds the credential store first, then the token cache over it, and hands out header providers
 * that call into that cache. A run is recorded by `job_begin`, whose id is later passed to
 * `job_finish`.
 */
#include "app/ingest/fetch_cli.hpp"

#include <iostream>

#include "app/core/config.hpp"
#include "app/store/db.hpp"
#include "app/link/secrets.hpp"
#include "app/shell/startup.hpp"
#include "app/core/timez.hpp"
#include "app/link/tokens.hpp"

namespace ingest {

CliContext::CliContext(std::optional<std::string> profile) {
  // Comes first because the database opened below belongs to the profile settled here.
  shell::fix_profile(profile);
  store_ = std::make_shared<linking::SecretStore>();
  tokens_ = std::make_unique<linking::TokenCache>(store_);
  con_ = std::make_unique<SQLite::Database>(store::open_db());
}

// Defined here because the header only forward-declares the token cache, and `unique_ptr` needs
// the full type to delete it.
CliContext::~CliContext() = default;

core::HeaderProvider CliContext::sp_headers() {
  linking::TokenCache* t = tokens_.get();
  // Captures a plain pointer, so the provider must not be used after the context is gone.
  return [t] { return t->sp_headers(); };
}

core::HeaderProvider CliContext::ads_headers() {
  linking::TokenCache* t = tokens_.get();
  return [t] { return t->ads_headers(); };
}

std::string CliContext::sp_endpoint() const { return store_->endpoint("SP_API_ENDPOINT"); }
std::string CliContext::ads_endpoint() const { return store_->endpoint("ADS_API_ENDPOINT"); }

std::string CliContext::marketplace() const {
  auto v = store_->get("SP_API_MARKETPLACE_ID");
  // A stored but empty value counts as unset.
  return v && !v->empty() ? *v : std::string(linking::JP_MARKETPLACE_ID);
}

std::string CliContext::db_path() const { return core::path_text(core::paths().db()); }

std::int64_t job_begin(SQLite::Database& con, std::string_view kind) {
  SQLite::Statement st(con, "INSERT INTO job_run (job_kind, started_at) VALUES (?, ?)");
  st.bind(1, std::string(kind));
  st.bind(2, core::iso_utc());
  st.exec();
  return con.getLastInsertRowid();
}

void job_finish(SQLite::Database& con, std::int64_t job_id, std::string_view status, std::string_view message) {
  // Cut at a character boundary: at most 400 code points of the message.
  std::string msg(message);
  size_t cps = 0, i = 0;
  for (; i < msg.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // first byte of character 401: for 500 three-byte characters, `i` ends at 1200.
    if ((static_cast<unsigned char>(msg[i]) & 0xC0) != 0x80 && cps++ == 400) break;
  }
  msg.resize(i);
  SQLite::Statement st(con, "UPDATE job_run SET finished_at = ?, status = ?, message = ? WHERE job_id = ?");
  st.bind(1, core::iso_utc());
  st.bind(2, std::string(status));
  st.bind(3, msg);
  st.bind(4, static_cast<int64_t>(job_id));
  st.exec();
}

std::function<void(const std::string&)> stdout_log() {
  return [](const std::string& line) { std::cout << line << std::endl; };
}

}  // namespace ingest
