#include "app/web/api.hpp"

#include <fmt/ranges.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "app/shell/runlock.hpp"
#include "app/runs/runner.hpp"
#include "app/core/config.hpp"
#include "app/store/db.hpp"

namespace web {

namespace {

const Json& empty_object() {
  static const Json j = Json::object();
  return j;
}

Loc with(Loc loc, std::string key) {
  loc.push_back(std::move(key));
  return loc;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// --- reading one JSON value as a C++ value: false when it has the wrong type -----------------

bool decode(const Json& v, const Loc&, std::vector<Loc>*, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decode(const Json& v, const Loc&, std::vector<Loc>*, long long& out) {
  const auto n = core::json_whole(v);
  if (n) out = *n;
  return n.has_value();
}

bool decode(const Json& v, const Loc&, std::vector<Loc>*, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return std::isfinite(out);
}

bool decode(const Json& v, const Loc&, std::vector<Loc>*, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return true;
  }
  if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) {
    out = v.get<long long>() == 1;
    return true;
  }
  return false;
}

bool decode(const Json& v, const Loc&, std::vector<Loc>*, Json& out) {
  out = v;
  return true;
}

bool decode(const Json& v, const Loc& loc, std::vector<Loc>* problems, Fields& out) {
  if (!v.is_object()) return false;
  out = Fields(&v, loc, problems);
  return true;
}

template <class T>
bool decode(const Json& v, const Loc& loc, std::vector<Loc>* problems, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    Loc at = with(loc, std::to_string(i));
    T item = [&] {
      if constexpr (std::is_same_v<T, Fields>) {
        return Fields(&empty_object(), at, nullptr);
      } else {
        return T{};
      }
    }();
    if (!decode(v[i], at, problems, item)) {
      if (problems) problems->push_back(at);
    }
    out.push_back(std::move(item));
  }
  return true;
}

template <class T>
T neutral(const Loc& loc) {
  if constexpr (std::is_same_v<T, Fields>) {
    return Fields(&empty_object(), loc, nullptr);
  } else {
    return T{};
  }
}

// --- reading one query text --------------------------------------------------------------------

bool parse_text(const std::string& s, std::string& out) {
  out = s;
  return true;
}

bool parse_text(const std::string& s, long long& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

bool parse_text(const std::string& s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(out);
}

bool parse_text(const std::string& s, bool& out) {
  std::string t = s;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const YES[] = {"1", "true", "on", "yes"};
  static const char* const NO[] = {"0", "false", "off", "no"};
  for (const char* y : YES)
    if (t == y) return out = true, true;
  for (const char* n : NO)
    if (t == n) return out = false, true;
  return false;
}

// "/api/export/{software}/map" as a regular expression, with the names of its segments.
std::pair<std::string, std::vector<std::string>> compile_pattern(const std::string& pattern) {
  static const std::string SPECIAL = R"(\^$.|?*+()[]{})";
  std::string re;
  std::vector<std::string> names;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{') {
      size_t close = pattern.find('}', i);
      if (close == std::string::npos) throw std::invalid_argument("route pattern: " + pattern);
      names.push_back(pattern.substr(i + 1, close - i - 1));
      re += "([^/]+)";
      i = close;
      continue;
    }
    if (SPECIAL.find(c) != std::string::npos) re += '\\';
    re += c;
  }
  return {re, names};
}

void bad_request(const httplib::Request& req, httplib::Response& res, const std::vector<Loc>& problems) {
  std::string fields = join(field_names(problems), "、");
  std::cerr << "[受け付けなかった問い合わせ] " << req.method << " " << req.path << " 欄: " << fields
            << std::endl;
  answer_json(res, 422,
              Json{{"detail", "画面からの問い合わせの形が正しくありませんでした（" + req.path + "・" +
                                  fields + "）。画面を開き直してもう一度お試しください"}});
}

}  // namespace

// --- Malformed ---------------------------------------------------------------------------------

Malformed::Malformed(std::vector<Loc> problems)
    : core::BadRequest(join(field_names(problems), "、")), problems_(std::move(problems)) {}

std::vector<std::string> field_names(const std::vector<Loc>& problems) {
  std::vector<std::string> out;
  for (const Loc& loc : problems) {
    std::vector<std::string> rest(loc.size() > 1 ? loc.begin() + 1 : loc.end(), loc.end());
    std::string name = join(rest, ".");
    out.push_back(name.empty() ? "本文" : name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --- Fields ------------------------------------------------------------------------------------

Fields::Fields(const Json* json, Loc loc, std::vector<Loc>* problems)
    : json_(json ? json : &empty_object()), loc_(std::move(loc)), problems_(problems) {}

bool Fields::has(std::string_view key) const {
  auto it = json_->find(key);
  return it != json_->end() && !it->is_null();
}

template <class T>
std::optional<T> Fields::opt(std::string_view key) const {
  auto it = json_->find(key);
  if (it == json_->end() || it->is_null()) return std::nullopt;
  Loc at = with(loc_, std::string(key));
  T out = neutral<T>(at);
  if (!decode(*it, at, problems_, out)) {
    if (problems_) problems_->push_back(at);
    return std::nullopt;
  }
  return out;
}

template <class T>
T Fields::get(std::string_view key) const {
  if (!has(key)) {
    Loc at = with(loc_, std::string(key));
    if (problems_) problems_->push_back(at);
    return neutral<T>(at);
  }
  auto v = opt<T>(key);
  return v ? std::move(*v) : neutral<T>(with(loc_, std::string(key)));
}

template <class T>
T Fields::get(std::string_view key, T dflt) const {
  if (!has(key)) return dflt;
  auto v = opt<T>(key);
  return v ? std::move(*v) : std::move(dflt);
}

#define SORIMO_FIELDS_TYPE(T)                                              \
  template T Fields::get<T>(std::string_view) const;                       \
  template T Fields::get<T>(std::string_view, T) const;                    \
  template std::optional<T> Fields::opt<T>(std::string_view) const;
SORIMO_FIELDS_TYPE(std::string)
SORIMO_FIELDS_TYPE(long long)
SORIMO_FIELDS_TYPE(double)
SORIMO_FIELDS_TYPE(bool)
SORIMO_FIELDS_TYPE(Json)
SORIMO_FIELDS_TYPE(Fields)
SORIMO_FIELDS_TYPE(std::vector<Fields>)
SORIMO_FIELDS_TYPE(std::vector<std::string>)
SORIMO_FIELDS_TYPE(std::vector<long long>)
#undef SORIMO_FIELDS_TYPE

// --- Call --------------------------------------------------------------------------------------

Call::Call(const httplib::Request& req, std::vector<std::string> path_names)
    : req_(req), path_names_(std::move(path_names)) {}

std::string Call::path_param(std::string_view name) const {
  for (size_t i = 0; i < path_names_.size(); ++i) {
    if (path_names_[i] == name && i + 1 < req_.matches.size()) return req_.matches[i + 1].str();
  }
  return {};
}

template <class T>
std::optional<T> Call::query_opt(std::string_view name) {
  std::string key(name);
  if (!req_.has_param(key)) return std::nullopt;
  T out{};
  if (!parse_text(req_.get_param_value(key), out)) {
    problems_.push_back({"query", key});
    return std::nullopt;
  }
  return out;
}

template <class T>
T Call::query(std::string_view name) {
  std::string key(name);
  if (!req_.has_param(key)) {
    problems_.push_back({"query", key});
    return T{};
  }
  auto v = query_opt<T>(name);
  return v ? *v : T{};
}

template <class T>
T Call::query(std::string_view name, T dflt) {
  auto v = query_opt<T>(name);
  return v ? *v : dflt;
}

#define SORIMO_QUERY_TYPE(T)                                      \
  template T Call::query<T>(std::string_view);                    \
  template T Call::query<T>(std::string_view, T);                 \
  template std::optional<T> Call::query_opt<T>(std::string_view);
SORIMO_QUERY_TYPE(std::string)
SORIMO_QUERY_TYPE(long long)
SORIMO_QUERY_TYPE(double)
SORIMO_QUERY_TYPE(bool)
#undef SORIMO_QUERY_TYPE

Fields Call::parse_body(bool empty_ok) {
  if (!body_) {
    bool blank = std::all_of(req_.body.begin(), req_.body.end(),
                             [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    if (blank && empty_ok) {
      body_ = Json::object();
    } else {
      // Too deep a body is refused before it is parsed: copying such a value recurses once per level.
      // So is one with too many members: each insert into an ordered object looks at every member before it;
      // and one with too many array elements: each parsed value costs many times its text.
      Json j = nesting_within(req_.body, BODY_MAX_DEPTH) && members_within(req_.body, BODY_MAX_MEMBERS, BODY_MAX_ELEMENTS)
                   ? Json::parse(req_.body, nullptr, false)
                   : Json(Json::value_t::discarded);
      if (j.is_discarded() || !j.is_object()) {
        problems_.push_back({"body"});
        // Members of a body that is not an object are not reported one by one.
        body_ = Json::object();
        return Fields(&*body_, {"body"}, nullptr);
      }
      body_ = std::move(j);
    }
  }
  return Fields(&*body_, {"body"}, &problems_);
}

Fields Call::body() { return parse_body(false); }
Fields Call::body_or_empty() { return parse_body(true); }

void Call::check() const {
  if (!problems_.empty()) throw Malformed(problems_);
}

// --- Api ---------------------------------------------------------------------------------------

void Api::add(const std::string& method, const std::string& pattern, RawHandler h) {
  auto [re, names] = compile_pattern(pattern);
  (void)names;
  routes_.emplace_back(method, pattern);
  auto wrapped = [h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    keep_connections_here();
    try {
      h(req, res);
    } catch (...) {
      answer_error(req, res, std::current_exception());
    }
  };
  if (method == "GET") {
    srv_.Get(re, wrapped);
  } else if (method == "POST") {
    srv_.Post(re, wrapped);
  } else {
    throw std::invalid_argument("route method: " + method);
  }
}

namespace {
Api::RawHandler json_route(const std::string& pattern, Api::Handler h) {
  auto names = compile_pattern(pattern).second;
  return [h = std::move(h), names](const httplib::Request& req, httplib::Response& res) {
    Call c(req, names);
    Json out = h(c);
    c.check();
    answer_json(res, c.status, out);
  };
}
}  // namespace

void Api::get(const std::string& pattern, Handler h) { add("GET", pattern, json_route(pattern, std::move(h))); }
void Api::post(const std::string& pattern, Handler h) { add("POST", pattern, json_route(pattern, std::move(h))); }
void Api::get_raw(const std::string& pattern, RawHandler h) { add("GET", pattern, std::move(h)); }
void Api::post_raw(const std::string& pattern, RawHandler h) { add("POST", pattern, std::move(h)); }

void Api::loopback(const std::string& path, LoopbackHandler h) {
  std::string re = compile_pattern(path).first;
  loopback_paths_.insert(path);
  auto plain = [h](const httplib::Request& req, httplib::Response& res) { h(req, res, nullptr); };
  // A body sent in pieces is never read: the handler sees none and refuses the request.
  auto with_body = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    h(req, res, req.has_header("Transfer-Encoding") ? nullptr : &reader);
  };
  srv_.Get(re, plain);  // GET and HEAD
  srv_.Options(re, plain);
  srv_.Post(re, with_body);
  srv_.Put(re, with_body);
  srv_.Patch(re, with_body);
  srv_.Delete(re, with_body);
}

// --- answers -----------------------------------------------------------------------------------

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void answer_error(const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
  auto detail = [&](int status, const std::string& text) { answer_json(res, status, Json{{"detail", text}}); };
  try {
    std::rethrow_exception(ep);
  } catch (const Malformed& e) {
    bad_request(req, res, e.problems());
  } catch (const core::BadRequest& e) {
    detail(422, e.text());
  } catch (const core::UserError& e) {
    detail(400, e.text());
  } catch (const core::NotFound& e) {
    detail(404, e.text());
  } catch (const core::IngestRunning& e) {
    detail(409, e.text());
  } catch (const core::Conflict& e) {
    detail(409, e.text());
  } catch (const core::SecretsBusy& e) {
    detail(503, e.text());
  } catch (const std::exception& e) {
    if (store::is_busy(e)) {
      // A write that met another writer's long block (or waited the whole busy timeout).
      detail(409, std::string(store::BUSY_TEXT));
      return;
    }
    std::cerr << "[エラー] " << req.method << " " << req.path << ": " << core::kind_of(e) << std::endl;
    detail(500, std::string(core::kind_of(e)) + ": " + e.what());
  } catch (...) {
    std::cerr << "[エラー] " << req.method << " " << req.path << ": unknown" << std::endl;
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
  }
}

// --- shared by handlers ------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;

// The connection a request thread keeps between its handlers. SQLite reads the whole schema on
// a connection's first statement (a millisecond on a large profile); a kept one has it already.
// Every slot is listed, under one lock: a thread that finds another file in the database's
// place closes every idle kept connection of the old one, so that the old file (gigabytes, for a
// large shop) is let go at once and not when each thread next answers a request.
struct KeptSlot {
  bool on = false;
  std::optional<SQLite::Database> con;                 // under kept_lock()
  std::unique_ptr<store::StatementCache> statements;  // con's, under kept_lock()
  Db::Origin origin;                                   // under kept_lock()
  // Closes the connection, its statements first.
  void close() {
    statements.reset();
    con.reset();
  }
  ~KeptSlot();
};

std::mutex& kept_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<KeptSlot*>& kept_slots() {
  static auto* s = new std::set<KeptSlot*>;
  return *s;
}

KeptSlot::~KeptSlot() {
  std::lock_guard l(kept_lock());
  kept_slots().erase(this);
  close();
}

thread_local KeptSlot t_kept;

void kept_quiet(const std::string&) {}

std::optional<std::pair<unsigned long long, unsigned long long>> kept_file_id(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

bool kept_same(const Db::Origin& o, const std::string& file,
               const std::optional<std::pair<unsigned long long, unsigned long long>>& id) {
  return id && o.file == file && o.dev == id->first && o.ino == id->second;
}

// Closes every kept connection of `file` that is not of the file there now (under kept_lock()).
void kept_sweep(const std::string& file, const std::optional<std::pair<unsigned long long, unsigned long long>>& id) {
  for (KeptSlot* s : kept_slots()) {
    if (s->con && s->origin.file == file && !kept_same(s->origin, file, id)) s->close();
  }
}

// What a handler could leave behind on a connection: the settings a fresh one has, and its
// temporary schema (tables, indexes, triggers, statistics) and attached databases.
std::string kept_settings(SQLite::Database& con) {
  std::string out;
  {
    store::Prepared q(con,
                      "SELECT (SELECT * FROM pragma_busy_timeout), (SELECT * FROM pragma_foreign_keys), "
                      "(SELECT * FROM pragma_synchronous), (SELECT * FROM pragma_cache_size), "
                      "(SELECT * FROM pragma_temp_store), (SELECT * FROM pragma_threads), "
                      "(SELECT * FROM pragma_query_only), (SELECT * FROM pragma_recursive_triggers), "
                      "(SELECT * FROM pragma_defer_foreign_keys), (SELECT COUNT(*) FROM pragma_database_list), "
                      "(SELECT COUNT(*) FROM temp.sqlite_master)");
    if (q.step()) {
      for (int i = 0; i < sqlite3_column_count(q.get()); ++i) {
        out += q.text(i);
        out += '|';
      }
    }
  }
  store::Prepared a(con, "PRAGMA wal_autocheckpoint");
  if (a.step()) out += a.text(0);
  return out;
}

// True when `con` is as it was handed out first: nothing of its last handler reaches the next.
// Its own statements, reset and free, are all it may hold.
bool kept_clean(SQLite::Database& con, const std::string& settings, const store::StatementCache& statements) {
  sqlite3* h = con.getHandle();
  if (!h || sqlite3_get_autocommit(h) == 0) return false;
  for (sqlite3_stmt* st = sqlite3_next_stmt(h, nullptr); st; st = sqlite3_next_stmt(h, st))
    if (!statements.holds_free(st)) return false;
  return kept_settings(con) == settings;
}

}  // namespace

Db::Db(SQLite::Database con, std::optional<Origin> origin, std::unique_ptr<store::StatementCache> statements)
    : SQLite::Database(std::move(con)), origin_(std::move(origin)), statements_(std::move(statements)) {
  if (statements_) store::use_statements(getHandle(), *statements_);
}

Db::Db(Db&& other) noexcept
    : SQLite::Database(std::move(other)), origin_(std::move(other.origin_)), statements_(std::move(other.statements_)) {
  other.origin_.reset();
}

Db::~Db() {
  if (!statements_) return;
  bool keep = false;
  if (origin_ && getHandle() && t_kept.on) {
    try {
      // Judged with its own statements; a file put in the place of this one meanwhile: it goes.
      keep = kept_clean(*this, origin_->settings, *statements_) &&
             kept_same(*origin_, origin_->file, kept_file_id(core::u8path(origin_->file)));
    } catch (...) {
      // A connection that cannot be judged is closed with this object, its statements first.
    }
  }
  store::forget_statements(getHandle());
  if (!keep) return;
  try {
    std::lock_guard l(kept_lock());
    if (t_kept.con) return;
    t_kept.con.emplace(std::move(static_cast<SQLite::Database&>(*this)));
    t_kept.statements = std::move(statements_);
    t_kept.origin = std::move(*origin_);
  } catch (...) {
    // Not kept: closed with this object.
  }
}

Db db() {
  const fs::path file = core::paths().db();
  if (!t_kept.on) {
    SQLite::Database con = store::open_db(file, kept_quiet, nullptr, store::Guard::one_thread);
    store::refuse_during_long_write(con);
    return Db(std::move(con), std::nullopt);
  }
  const std::string name = core::path_text(file);
  const auto before = kept_file_id(file);
  std::optional<SQLite::Database> con;
  std::unique_ptr<store::StatementCache> statements;  // con's, gone before it
  Db::Origin origin;
  {
    std::lock_guard l(kept_lock());
    if (t_kept.con && kept_same(t_kept.origin, name, before)) {
      con.swap(t_kept.con);
      statements = std::move(t_kept.statements);
      origin = std::move(t_kept.origin);
    } else {
      // Another profile's connection, or one of a file no longer there, is closed here.
      t_kept.close();
      kept_sweep(name, before);
    }
  }
  if (con) {
    if (!statements) statements = std::make_unique<store::StatementCache>();
    // Another process may have brought the schema further since: checked with the kept statements.
    store::use_statements(con->getHandle(), *statements);
    try {
      store::migrate(&*con, file, kept_quiet);
    } catch (...) {
      store::forget_statements(con->getHandle());
      throw;
    }
    return Db(std::move(*con), std::move(origin), std::move(statements));
  }
  SQLite::Database fresh = store::open_db(file, kept_quiet, nullptr, store::Guard::one_thread);
  store::refuse_during_long_write(fresh);
  const auto after = kept_file_id(file);
  // Kept only when the file it opened is surely the one it was asked for.
  if (!after || (before && *before != *after)) return Db(std::move(fresh), std::nullopt);
  if (!before) {
    std::lock_guard l(kept_lock());
    kept_sweep(name, after);
  }
  std::string settings = kept_settings(fresh);
  return Db(std::move(fresh), Db::Origin{name, after->first, after->second, std::move(settings)},
            std::make_unique<store::StatementCache>());
}

void keep_connections_here() {
  if (t_kept.on) return;
  std::lock_guard l(kept_lock());
  kept_slots().insert(&t_kept);
  t_kept.on = true;
}
bool keeps_connections_here() { return t_kept.on; }

void _no_ingest_now() {
  if (runs::state().running || shell::other_holder()) throw core::IngestRunning(std::string(INGEST_BUSY_TEXT));
}

}  // namespace web
