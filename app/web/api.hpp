// The route table of the local API and the request validator every route family uses. A family
// registers its routes from its own file through one `register_routes(Api&)`; a handler is a plain
// function that validates the request, opens its own connection, calls the owning module and
// answers JSON. Errors are mapped to statuses here and nowhere else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/Database.h>

#include "app/core/errors.hpp"
#include "app/core/json_text.hpp"
#include "app/store/db.hpp"

namespace web {

using Json = nlohmann::ordered_json;

// Where a problem of a request lies: "query", "body" or "path" first, then the field names.
using Loc = std::vector<std::string>;

// A malformed request (422): its problems by location, never their values.
class Malformed : public core::BadRequest {
 public:
  explicit Malformed(std::vector<Loc> problems);
  const std::vector<Loc>& problems() const { return problems_; }

 private:
  std::vector<Loc> problems_;
};

// The field names of `problems` as the answer shows them: the location without its first
// element, joined with "."; an empty one is "本文"; without duplicates, sorted.
std::vector<std::string> field_names(const std::vector<Loc>& problems);

// A JSON object of a request body with its location. Reading a missing or mistyped member
// records a problem and gives a neutral value; Call::check() then refuses the request.
class Fields {
 public:
  Fields(const Json* json, Loc loc, std::vector<Loc>* problems);

  // Required member. T: std::string, long long, double, bool, Json, Fields, std::vector<Fields>,
  // std::vector<std::string>, std::vector<long long>.
  template <class T>
  T get(std::string_view key) const;
  // Member with a default when absent or null.
  template <class T>
  T get(std::string_view key, T dflt) const;
  // Member or absent when absent or null.
  template <class T>
  std::optional<T> opt(std::string_view key) const;

  bool has(std::string_view key) const;  // present and not null
  const Json& json() const { return *json_; }
  const Loc& loc() const { return loc_; }

 private:
  const Json* json_;
  Loc loc_;
  std::vector<Loc>* problems_;
};

// Deepest nesting of arrays and objects a request body may hold; deeper ones are malformed.
inline constexpr int BODY_MAX_DEPTH = 64;

using core::members_within;
using core::nesting_within;
// Most object members a request body may hold, counted over every object in it; more are
// malformed (the library's ordered objects take time in the square of their members).
inline constexpr std::size_t BODY_MAX_MEMBERS = 10000;
// Most array elements a request body may hold, counted over every array in it; more are
// malformed (a parsed value takes many times the bytes of its text).
inline constexpr std::size_t BODY_MAX_ELEMENTS = 100000;

// One request to a JSON route: its parameters, its body and the answer's status.
class Call {
 public:
  Call(const httplib::Request& req, std::vector<std::string> path_names);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const httplib::Request& http() const { return req_; }
  const std::string& method() const { return req_.method; }
  const std::string& path() const { return req_.path; }
  // A `{name}` segment of the route pattern.
  std::string path_param(std::string_view name) const;

  // Query parameters, read like body members. T: std::string, long long, double, bool.
  // Flags read "1", "true", "on", "yes" and "0", "false", "off", "no" in any case.
  template <class T>
  T query(std::string_view name);
  template <class T>
  T query(std::string_view name, T dflt);
  template <class T>
  std::optional<T> query_opt(std::string_view name);

  // The body as a JSON object; a problem at the body when it is anything else, nests deeper
  // than BODY_MAX_DEPTH, or holds more than BODY_MAX_MEMBERS members or BODY_MAX_ELEMENTS elements.
  Fields body();
  // Like body(), but an empty body counts as {}.
  Fields body_or_empty();

  // Throws Malformed when any problem was recorded. Handlers call it before doing any work; the
  // table calls it again after the handler as a safety net.
  void check() const;

  int status = 200;  // of the answer; a handler may change it

 private:
  Fields parse_body(bool empty_ok);
  const httplib::Request& req_;
  std::vector<std::string> path_names_;
  std::vector<Loc> problems_;
  std::optional<Json> body_;
};

class Api {
 public:
  using Handler = std::function<Json(Call&)>;
  // A handler that writes its own answer (files, the link routes' own error shape). Errors that
  // escape it are mapped like those of a JSON handler.
  using RawHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // A loopback hand-off handler: `reader` is the body stream for methods with a body (read it
  // or not; nothing of it is read before), nullptr for the others.
  using LoopbackHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                             const httplib::ContentReader* reader)>;

  explicit Api(httplib::Server& srv) : srv_(srv) {}

  // Patterns are literal paths in which a `{name}` segment matches one path segment.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  void get_raw(const std::string& pattern, RawHandler h);
  void post_raw(const std::string& pattern, RawHandler h);
  // `path` for GET, HEAD, POST, PUT, DELETE, PATCH and OPTIONS, without token, left out of
  // routes(); the Host check of the shell leaves it to the handler's own.
  void loopback(const std::string& path, LoopbackHandler h);

  // The published routes as (method, pattern), in registration order.
  const std::vector<std::pair<std::string, std::string>>& routes() const { return routes_; }
  // Exact paths registered by loopback().
  const std::set<std::string>& loopback_paths() const { return loopback_paths_; }

 private:
  void add(const std::string& method, const std::string& pattern, RawHandler h);
  httplib::Server& srv_;
  std::vector<std::pair<std::string, std::string>> routes_;
  std::set<std::string> loopback_paths_;
};

// The answer of an error that escaped a handler of an /api/ route: Malformed 422 (with its log
// line), UserError 400, NotFound 404, IngestRunning and Conflict 409, SecretsBusy 503 with the error's text;
// anything else 500 with "{kind}: {text}".
void answer_error(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep);
// Writes `body` as a JSON answer.
void answer_json(httplib::Response& res, int status, const Json& body);

// A handler's connection to the profile's database. A thread that keeps its connection (a worker
// of the server, see keep_connections_here) gets back the one its previous handler left, when
// that one was of the same file (path, device and inode), and its end hands it back only when it
// is as a fresh one is: in autocommit, no statement left, no temporary table or trigger, the
// settings it was opened with. Anything else closes it, as a plain connection closes. A kept
// connection keeps its prepared statements with it (`store::Prepared` takes them), each handed
// back reset. Write `auto con = db();`: a copy into SQLite::Database would take the connection and
// close it.
class Db : public SQLite::Database {
 public:
  // Where a connection came from and what it was opened with.
  struct Origin {
    std::string file;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    std::string settings;
  };
  Db(SQLite::Database con, std::optional<Origin> origin,
     std::unique_ptr<store::StatementCache> statements = nullptr);
  Db(Db&& other) noexcept;
  Db& operator=(Db&&) = delete;
  ~Db();

 private:
  std::optional<Origin> origin_;  // absent: closed at the end
  std::unique_ptr<store::StatementCache> statements_;  // finalized before the connection closes
};

// The profile's database with pending migrations applied, migration lines not printed. A handler
// takes its own and lets it go before answering; the schema's version is checked every time.
// Its writes give up within seconds while another connection computes a whole history in one block
// (store::refuse_during_long_write), which answers 409 with store::BUSY_TEXT.
Db db();

// From now until the calling thread ends, its handlers' connection is kept between requests
// (closed when the thread ends). The server's request threads call it; others open and close.
void keep_connections_here();
// True on a thread that called keep_connections_here().
bool keeps_connections_here();

// Refuses (IngestRunning, 409) while an ingest runs in this process or another process holds
// the ingest lock. Handlers call it before opening their connection.
void _no_ingest_now();

inline constexpr std::string_view INGEST_BUSY_TEXT =
    "いま取り込みが動いています。終わってからもう一度お試しください。";

}  // namespace web
