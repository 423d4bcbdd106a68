// The fetchers' developer command line: one program (`build/fetch`) with a subcommand per
// fetcher, dispatched through one table. Each fetcher's module defines its subcommand's entry
// point (declared below) and adds one row to FETCH_TOOLS in tools/fetch.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "app/core/http_client.hpp"

namespace linking {
class SecretStore;
class TokenCache;
}  // namespace linking

namespace ingest {

// One subcommand: its name, a one-line help text and its entry point. `args` excludes the
// program and subcommand names; the answer is the process exit code.
struct FetchTool {
  std::string_view name;
  std::string_view help;
  int (*run)(const std::vector<std::string>& args);
};

// What a fetcher run by hand needs: the profile's database, credential store and token cache,
// header providers over the cache, and the stored SP-API endpoint and marketplace.
class CliContext {
 public:
  // Resolves the profile (`--profile` value, else SORIMO_PROFILE, else "main"), writes it back
  // to SORIMO_PROFILE and opens the profile's database.
  explicit CliContext(std::optional<std::string> profile = std::nullopt);
  ~CliContext();

  SQLite::Database& con() { return *con_; }
  linking::SecretStore& store() { return *store_; }
  linking::TokenCache& tokens() { return *tokens_; }
  core::HeaderProvider sp_headers();
  core::HeaderProvider ads_headers();
  std::string sp_endpoint() const;   // "https://sellingpartnerapi-fe.amazon.com" or the stored one
  std::string ads_endpoint() const;  // ADS_API_ENDPOINT
  std::string marketplace() const;   // SP_API_MARKETPLACE_ID, default Japan
  std::string db_path() const;

 private:
  std::shared_ptr<linking::SecretStore> store_;
  std::unique_ptr<linking::TokenCache> tokens_;
  std::unique_ptr<SQLite::Database> con_;
};

// job_run rows of tools and runs: `begin` inserts a row (status still empty) and answers its id;
// `finish` sets the finish time, status and message (at most 400 characters of it).
std::int64_t job_begin(SQLite::Database& con, std::string_view kind);
void job_finish(SQLite::Database& con, std::int64_t job_id, std::string_view status, std::string_view message);

// A log callback that prints each line to standard output.
std::function<void(const std::string&)> stdout_log();

}  // namespace ingest
