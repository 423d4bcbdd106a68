#include "app/ingest/intake.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <system_error>
#include <utility>

#include "app/core/build_info.hpp"
#include "app/core/csv.hpp"
#include "app/core/errors.hpp"
#include "app/core/money.hpp"
#include "app/core/pages.hpp"
#include "app/core/shown.hpp"
#include "app/ingest/reports.hpp"
#include "app/store/settings.hpp"
#include "app/core/timez.hpp"
#include "app/store/plan.hpp"
#include "app/ingest/fetch_cli.hpp"
#include "app/ingest/intake_readers.hpp"
#include "app/ingest/settlement.hpp"
#include "app/ingest/txn_csv.hpp"
#include "app/platform/os_kind.hpp"
#include "app/core/cp932.hpp"

namespace ingest::intake {

namespace {

using nlohmann::ordered_json;
namespace readers = ingest::intake_readers;

using Handler = readers::Taken (*)(SQLite::Database&, const fs::path&, const core::LogFn&);

// For one scan of many files (a first intake of a seller's download history): each reader commits
// its file on its own, and with the log checkpointed after every commit (past its usual 1 000
// pages) each file would copy the index pages the one before it wrote into the database file
// again. The log is checkpointed when it passes WAL_PAGES (256 MiB of 4 KiB pages) and once when
// the scan ends instead, and the page cache grows with the bytes to be taken (a quarter of them,
// between the usual 2 MiB and 128 MiB) so that the indexes those files insert into all over their
// width stay in memory from one file to the next. A reader's own settings of a large write replace
// these for its file (and checkpoint after it, as they do on their own); temporary data stays where
// each reader puts it.
class ScanWrite {
 public:
  ScanWrite(SQLite::Database& con, std::uintmax_t bytes) : con_(con) {
    const auto kib = static_cast<std::int64_t>(std::min<std::uintmax_t>(bytes / 4096, MAX_KIB));
    if (kib <= USUAL_KIB) return;
    cache_ = con.execAndGet("PRAGMA cache_size").getInt64();
    checkpoint_ = con.execAndGet("PRAGMA wal_autocheckpoint").getInt64();
    con.exec(fmt::format("PRAGMA cache_size = -{}", kib));
    if (checkpoint_ > 0 && checkpoint_ < WAL_PAGES) con.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", WAL_PAGES));
    on_ = true;
  }
  ScanWrite(const ScanWrite&) = delete;
  ScanWrite& operator=(const ScanWrite&) = delete;
  ~ScanWrite() {
    if (!on_) return;
    try {
      con_.exec(fmt::format("PRAGMA cache_size = {}", cache_));
      con_.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", checkpoint_));
      con_.exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (...) {
    }
  }

 private:
  static constexpr std::uintmax_t MAX_KIB = 128 * 1024;
  static constexpr std::int64_t USUAL_KIB = 2048;
  static constexpr std::int64_t WAL_PAGES = 65536;
  SQLite::Database& con_;
  std::int64_t cache_ = 0, checkpoint_ = 0;
  bool on_ = false;
};

struct HandlerRow {
  std::string_view kind;
  Handler run;
};

// The monthly transaction file goes whole to its import, which replaces the file's month.
readers::Taken take_txn(SQLite::Database& con, const fs::path& path, const core::LogFn& log) {
  const txn_csv::Preview p = txn_csv::import_transaction_csv(con, read_capped(path), true, log);
  return {p.rows, p.message ? *p.message : fmt::format("{} {}行", p.ym, core::with_commas(p.rows))};
}

const HandlerRow HANDLERS[] = {
    {"txn", &take_txn},
    {"orders", &readers::read_orders},
    {"settlement", &readers::read_settlement},
    {"inventory", &readers::read_inventory},
    {"ads_product_report", &readers::read_ads_product_report},
    {"ads_campaign_report", &readers::read_ads_campaign_report},
};

Handler handler_of(std::string_view kind) {
  for (const auto& h : HANDLERS)
    if (h.kind == kind) return h.run;
  return nullptr;
}

const KindInfo* info_of(std::string_view kind) {
  for (const auto& k : KINDS)
    if (k.kind == kind) return &k;
  return nullptr;
}

void say(const core::LogFn& log, const std::string& line) {
  if (log) log(line);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string_view drop_bom(std::string_view s) {
  if (s.substr(0, BOM.size()) == BOM) s.remove_prefix(BOM.size());
  return s;
}

// At most `n` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

std::string sys_error(int err) { return std::strerror(err); }

// --- the file system, never through a link ----------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A regular file opened for reading; a link, a folder or a device is refused (O_NONBLOCK so that
// a pipe put in the file's place cannot hold the scan).
Fd open_file(const fs::path& path, struct stat* st) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw core::OsError(sys_error(errno), errno);
  if (::fstat(fd.get(), st) != 0) throw core::OsError(sys_error(errno), errno);
  if (!S_ISREG(st->st_mode)) throw core::OsError("通常のファイルではありません");
  return fd;
}

// Reads up to `want` bytes from the current position; answers the count.
std::size_t read_some(int fd, char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::OsError(sys_error(errno), errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string head_of(const fs::path& path) {
  struct stat st {};
  Fd fd = open_file(path, &st);
  std::string out(HEAD_BYTES, '\0');
  out.resize(read_some(fd.get(), out.data(), out.size()));
  return out;
}

std::string iso_of(const struct stat& st) {
  return core::iso_utc(core::Instant(std::chrono::seconds(st.st_mtim.tv_sec)));
}

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return e;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// --- text splitting ---------------------------------------------------------------------------

// Cells of `line` split on `sep`, each stripped of white space and double quotes.
std::vector<std::string> cells(std::string_view line, char sep) {
  std::vector<std::string> out;
  for (std::string_view c : core::split_on(line, sep)) {
    while (!c.empty() && (is_space(static_cast<unsigned char>(c.front())) || c.front() == '"')) c.remove_prefix(1);
    while (!c.empty() && (is_space(static_cast<unsigned char>(c.back())) || c.back() == '"')) c.remove_suffix(1);
    out.emplace_back(c);
  }
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool begins(const std::vector<std::string>& v, std::initializer_list<std::string_view> want) {
  if (v.size() < want.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : want)
    if (v[i++] != w) return false;
  return true;
}

// --- records ----------------------------------------------------------------------------------

struct Seen {
  std::string path, name;
  std::int64_t size = 0;
  std::string mtime;
};

struct Record {
  std::string status;
  std::optional<std::string> kind;
  std::string taken_at;
};

std::optional<std::string> seen_sha(SQLite::Database& con, const Seen& f) {
  SQLite::Statement q(con, "SELECT sha256 FROM file_seen WHERE path = ? AND size = ? AND mtime = ?");
  q.bind(1, f.path);
  q.bind(2, f.size);
  q.bind(3, f.mtime);
  if (q.executeStep()) return q.getColumn(0).getString();
  return std::nullopt;
}

void remember(SQLite::Database& con, const Seen& f, const std::string& sha) {
  SQLite::Statement q(con, "INSERT OR REPLACE INTO file_seen (path, size, mtime, sha256) VALUES (?, ?, ?, ?)");
  q.bind(1, f.path);
  q.bind(2, f.size);
  q.bind(3, f.mtime);
  q.bind(4, sha);
  q.exec();
}

std::optional<Record> record_of(SQLite::Database& con, const std::string& sha) {
  SQLite::Statement q(con, "SELECT status, kind, taken_at FROM file_intake WHERE sha256 = ?");
  q.bind(1, sha);
  if (!q.executeStep()) return std::nullopt;
  Record r;
  r.status = q.getColumn(0).isNull() ? "" : q.getColumn(0).getString();
  if (!q.getColumn(1).isNull()) r.kind = q.getColumn(1).getString();
  r.taken_at = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
  return r;
}

void write_record(SQLite::Database& con, const std::string& sha, const Seen& f, const std::optional<std::string>& kind,
                  std::string_view status, std::optional<std::string_view> message,
                  std::optional<std::int64_t> rows = std::nullopt) {
  SQLite::Statement q(con,
                      "INSERT OR REPLACE INTO file_intake (sha256, name, path, kind, size, mtime, taken_at, status, "
                      "message, rows) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, sha);
  q.bind(2, f.name);
  q.bind(3, f.path);
  if (kind) {
    q.bind(4, *kind);
  } else {
    q.bind(4);
  }
  q.bind(5, f.size);
  q.bind(6, f.mtime);
  q.bind(7, core::iso_utc());
  q.bind(8, std::string(status));
  if (message) {
    q.bind(9, cut_chars(*message, 200));
  } else {
    q.bind(9);
  }
  if (rows) {
    q.bind(10, *rows);
  } else {
    q.bind(10);
  }
  q.exec();
}

bool retry_due(const std::string& taken_at) {
  const auto t = core::parse_iso(core::strip(taken_at));
  return !t || core::now_utc() - t->utc >= std::chrono::minutes(RETRY_MIN);
}

std::string signature(const store::Plan& plan) {
  const auto mode = [](store::Mode m) { return m == store::Mode::api ? "api" : "file"; };
  return fmt::format("{}:{}:{}", SNIFF_VER, mode(plan.sp), mode(plan.ads));
}

int recheck_skips(SQLite::Database& con, const store::Plan& plan, const core::LogFn& log) {
  const std::string sig = signature(plan);
  if (store::setting(con, SNIFF_KEY) == sig) return 0;
  SQLite::Statement del(con, "DELETE FROM file_intake WHERE status = 'skip'");
  const int n = del.exec();
  store::set_setting_text(con, SNIFF_KEY, sig);
  if (n > 0) say(log, fmt::format("  前に見送ったファイル {}件を見直します（見分ける決まりかプランが変わったため）", n));
  return n;
}

ordered_json column_json(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  if (c.isInteger()) return c.getInt64();
  if (c.isFloat()) return c.getDouble();
  return c.getString();
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return core::u8path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return core::u8path(pw->pw_dir);
  return fs::path("/");
}

// XDG_DOWNLOAD_DIR="$HOME/…" from ~/.config/user-dirs.dirs (or $XDG_CONFIG_HOME), when set.
std::optional<fs::path> xdg_user_download_dir(const fs::path& home) {
  fs::path conf = home / ".config";
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') conf = core::u8path(c);
  std::ifstream in(conf / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view KEY = "XDG_DOWNLOAD_DIR=";
  while (in && std::getline(in, line)) {
    const std::string stripped = core::strip(line);
    std::string_view v = stripped;
    if (v.substr(0, KEY.size()) != KEY) continue;
    v.remove_prefix(KEY.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.substr(0, 6) == "$HOME/") return home / core::u8path(v.substr(6));
    if (!v.empty() && v.front() == '/') return core::u8path(v);
    return std::nullopt;
  }
  return std::nullopt;
}

// --- one file ---------------------------------------------------------------------------------

// Settlement files taken one after another share one write transaction, up to BATCH_LINES lines
// or BATCH_SEC seconds of work: a settlement's lines go into the index of their order ids all over
// its width (Amazon's order ids carry no order of time), so a commit per file wrote most of that
// index's pages to the log again for every file. The bound keeps the write lock from being held
// longer than another writer of the profile waits for it. A batch that finds few stored lines (a
// new profile's history) leaves that index out and builds it once before it commits, with the
// files' roll-ups (SettlementBlock): it holds the lock for a fraction of the time per line, so it
// may take up to DEFERRED_LINES lines or DEFERRED_SEC seconds before those. Each reader's own
// write blocks become savepoints inside the batch, so a file that fails undoes its own writes
// only, as before; a file's record goes in the same transaction as its rows. Any other kind ends
// the batch before its reader runs (the large writers set up their connection outside a
// transaction), and so does the end of the scan, also when the scan stops on an error: what was
// taken is committed, as it would have been file by file.
class SettleBatch {
 public:
  static constexpr std::int64_t BATCH_LINES = 120'000;
  static constexpr double BATCH_SEC = 2.0;
  static constexpr std::int64_t DEFERRED_LINES = 1'000'000;
  static constexpr double DEFERRED_SEC = 10.0;

  SettleBatch(SQLite::Database& con, const core::LogFn& log) : con_(con), log_(log) {}
  SettleBatch(const SettleBatch&) = delete;
  SettleBatch& operator=(const SettleBatch&) = delete;
  ~SettleBatch() {
    try {
      end();
    } catch (...) {
    }
  }

  // Before a reader of `kind` runs: a settlement joins the batch (opening one outside a caller's
  // transaction), any other kind ends it.
  void before(std::string_view kind) {
    if (kind != "settlement") return end();
    if (open_ || !sqlite3_get_autocommit(con_.getHandle())) return;
    con_.exec("BEGIN IMMEDIATE");
    open_ = true;
    lines_ = 0;
    began_ = std::chrono::steady_clock::now();
    try {
      block_.emplace(con_, log_);
    } catch (...) {
      end();
      throw;
    }
  }
  // After a file's record is written: the batch ends once past its bound.
  void after(std::int64_t lines) {
    if (!open_) return;
    lines_ += lines;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began_;
    const bool deferred = block_ && block_->deferred();
    if (lines_ >= (deferred ? DEFERRED_LINES : BATCH_LINES) || spent.count() >= (deferred ? DEFERRED_SEC : BATCH_SEC))
      end();
  }
  // Builds what the batch left out and commits it. A transaction SQLite itself already rolled
  // back (a full disk, say) leaves nothing to commit, and a commit that fails is rolled back:
  // either way the batch's files have no record either and are read again next time.
  void end() {
    if (!open_) return;
    open_ = false;
    struct Drop {
      std::optional<ingest::SettlementBlock>& block;
      ~Drop() { block.reset(); }
    } drop{block_};
    if (sqlite3_get_autocommit(con_.getHandle())) return;
    try {
      if (block_) block_->finish();
      con_.exec("COMMIT");
    } catch (...) {
      try {
        if (!sqlite3_get_autocommit(con_.getHandle())) con_.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

 private:
  SQLite::Database& con_;
  const core::LogFn& log_;
  std::optional<ingest::SettlementBlock> block_;
  bool open_ = false;
  std::int64_t lines_ = 0;
  std::chrono::steady_clock::time_point began_;
};

struct Run {
  SQLite::Database& con;
  const core::LogFn& log;
  const store::Plan& plan;
  Result& res;
  SettleBatch& batch;
};

void kind_line(const Run& r, std::string_view kind, const Seen& f, std::string_view message) {
  say(r.log, fmt::format("  {}: {}（{}）", label_of(kind), core::shown_name(f.name), message));
}

void take_one(Run& r, const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Seen f{core::path_text(path), core::path_text(path.filename()), static_cast<std::int64_t>(st.st_size), iso_of(st)};
  if (static_cast<std::uint64_t>(st.st_size) > READ_CAP.load()) {
    say(r.log, fmt::format("  {}: {}", TOO_BIG_MSG, core::shown_name(f.name)));
    ++r.res.too_big;
    return;
  }
  std::optional<std::string> sha = seen_sha(r.con, f);
  const bool new_place = !sha;
  if (!sha) {
    try {
      sha = sha256_of(path);
    } catch (const core::UserError&) {  // grown over the cap since its size was taken
      say(r.log, fmt::format("  {}: {}", TOO_BIG_MSG, core::shown_name(f.name)));
      ++r.res.too_big;
      return;
    } catch (const std::exception& e) {
      say(r.log, fmt::format("  読めませんでした（次回また）: {}: {}", core::shown_name(f.name), e.what()));
      return;
    }
    remember(r.con, f, *sha);
  }

  if (auto rec = record_of(r.con, *sha)) {
    if (rec->status == OK) {
      if (new_place) say(r.log, fmt::format("  {}: {}", DUP_MSG, core::shown_name(f.name)));
      return;
    }
    if (rec->status == SKIP) return;
    if (rec->status == LATER && !handler_of(rec->kind.value_or(""))) return;
    if (rec->status == ERROR && !retry_due(rec->taken_at)) return;
    ++r.res.retried;
  } else {
    ++r.res.found;
  }

  std::optional<std::string> kind;
  try {
    kind = sniff(path);
  } catch (const std::exception& e) {
    say(r.log, fmt::format("  読めませんでした（次回また）: {}: {}", core::shown_name(f.name), e.what()));
    return;
  }
  if (!kind) {
    write_record(r.con, *sha, f, std::nullopt, SKIP, NOT_MINE_MSG);
    ++r.res.skipped;
    return;
  }
  if (*kind == "ads_summary") {
    write_record(r.con, *sha, f, kind, SKIP, SUMMARY_MSG);
    ++r.res.skipped;
    kind_line(r, *kind, f, SUMMARY_MSG);
    return;
  }
  const KindInfo* info = info_of(*kind);
  if (info && !info->group.empty() && store::uses_api(r.plan, info->group)) {
    const std::string_view msg = plan_skip_msg(info->group);
    write_record(r.con, *sha, f, kind, SKIP, msg);
    ++r.res.skipped;
    kind_line(r, *kind, f, msg);
    return;
  }
  const Handler run = handler_of(*kind);
  if (!run) {
    write_record(r.con, *sha, f, kind, LATER, LATER_MSG);
    ++r.res.later;
    kind_line(r, *kind, f, LATER_MSG);
    return;
  }
  r.batch.before(*kind);
  readers::Taken got;
  try {
    got = run(r.con, path, r.log);
  } catch (const std::exception& e) {
    write_record(r.con, *sha, f, kind, ERROR, e.what());
    r.batch.after(0);
    ++r.res.errors;
    say(r.log, fmt::format("  ★{}: {} を入れられませんでした: {}", label_of(*kind), core::shown_name(f.name), e.what()));
    return;
  }
  // A reader that gives no message leaves the column null. Its warnings follow the summary: the
  // file is taken (reading it again finds the same), and what it lost shows with it.
  if (!got.warn.empty()) {
    got.message += WARN_MARK;
    for (std::size_t i = 0; i < got.warn.size(); ++i) got.message += (i ? "／" : "") + got.warn[i];
    ++r.res.warned;
  }
  std::optional<std::string_view> message;
  if (!got.message.empty()) message = got.message;
  write_record(r.con, *sha, f, kind, OK, message, got.rows);
  r.batch.after(got.rows);
  ++r.res.taken;
  if (!has(r.res.kinds_ok, *kind)) r.res.kinds_ok.push_back(*kind);
}

}  // namespace

std::string_view label_of(std::string_view kind) {
  const KindInfo* k = info_of(kind);
  return k ? k->label : kind;
}

std::string_view alias_of(std::string_view kind) {
  if (kind == "ads_campaign_legacy") return "ads_campaign_report";
  if (kind == "inventory_legacy") return "inventory";
  return kind;
}

std::string_view plan_skip_msg(std::string_view group) {
  if (group == "ads") return "広告とは API で連携しているので、このファイルは読みません";
  return "Amazon とは API で連携しているので、このファイルは読みません";
}

std::vector<std::string> handler_kinds() {
  std::vector<std::string> out;
  for (const auto& h : HANDLERS) out.emplace_back(h.kind);
  std::sort(out.begin(), out.end());
  return out;
}

ordered_json Result::to_json() const {
  ordered_json j{{"dir", dir},         {"found", found},   {"taken", taken},       {"warned", warned}, {"skipped", skipped},
                 {"later", later},     {"errors", errors}, {"retried", retried},   {"kinds_ok", kinds_ok},
                 {"rechecked", rechecked}, {"too_big", too_big}};
  if (denied) j["denied"] = true;
  return j;
}

// --- folder -----------------------------------------------------------------------------------

fs::path default_dir() {
  if (platform::os_kind() == platform::OsKind::windows) {
    const char* up = std::getenv("USERPROFILE");
    return (up && *up ? core::u8path(up) : home_dir()) / "Downloads";
  }
  const fs::path home = home_dir();
  if (platform::os_kind() == platform::OsKind::other) {
    if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x == '/') return core::u8path(x);
    if (auto d = xdg_user_download_dir(home)) return *d;
  }
  return home / "Downloads";
}

fs::path watch_dir(SQLite::Database& con) {
  const std::string v(core::strip(store::setting(con, DIR_KEY, "")));
  if (!v.empty()) return core::u8path(v);
  return default_dir();
}

bool is_local_path(std::string_view v) {
  if (platform::os_kind() == platform::OsKind::windows) {
    if (v.size() < 3) return false;
    const char d = v[0];
    return ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) && v[1] == ':' && (v[2] == '\\' || v[2] == '/');
  }
  return !v.empty() && v[0] == '/' && v.substr(0, 2) != "//" && v.find('\0') == std::string_view::npos;
}

fs::path set_dir(SQLite::Database& con, std::string_view path) {
  const std::string v(core::strip(path));
  if (v.empty()) {
    SQLite::Statement del(con, "DELETE FROM app_setting WHERE key = ?");
    del.bind(1, std::string(DIR_KEY));
    del.exec();
    return default_dir();
  }
  if (!is_local_path(v)) throw core::UserError(std::string(NOT_LOCAL_MSG) + v);
  const fs::path p = core::u8path(v);
  if (!is_dir(p)) throw core::UserError(std::string(NO_FOLDER_MSG) + v);
  std::error_code ec;
  const fs::path resolved = fs::canonical(p, ec);
  if (ec) throw core::UserError(std::string(NO_FOLDER_MSG) + v);
  // The text looked local, but a link inside it may lead to a share.
  const std::string text = core::path_text(resolved);
  if (!is_local_path(text)) throw core::UserError(std::string(NOT_LOCAL_MSG) + v);
  store::set_setting_text(con, DIR_KEY, text);
  return resolved;
}

std::vector<fs::path> scan(const fs::path& dir, int days, std::size_t max_files, std::vector<fs::path>* too_big,
                           std::vector<fs::path>* denied) {
  if (dir.empty()) return {};
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if ((errno == EACCES || errno == EPERM) && denied) denied->push_back(dir);
    return {};
  }
  std::unique_ptr<DIR, int (*)(DIR*)> hold(d, &::closedir);
  const auto cutoff = core::now_utc() - std::chrono::seconds(std::int64_t(days) * 86400);
  const std::uint64_t cap = READ_CAP.load();
  struct Cand {
    fs::path path;
    std::int64_t mtime_ns;
  };
  std::vector<Cand> found;
  std::vector<fs::path> big;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return {};
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path p = dir / std::string(name);
    const std::string ext = lower_ext(p);
    if (std::find(EXTS.begin(), EXTS.end(), ext) == EXTS.end()) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // links, folders, pipes, devices
    const auto mtime = core::Instant(std::chrono::duration_cast<core::Micros>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < cutoff) continue;
    if (static_cast<std::uint64_t>(st.st_size) > cap) {
      big.push_back(p);
      continue;
    }
    found.push_back({p, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  std::sort(found.begin(), found.end(), [](const Cand& a, const Cand& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns > b.mtime_ns : a.path > b.path;
  });
  if (found.size() > max_files) found.resize(max_files);
  if (too_big) {
    std::sort(big.begin(), big.end());
    too_big->insert(too_big->end(), big.begin(), big.end());
  }
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& c : found) out.push_back(std::move(c.path));
  return out;
}

// --- recognition ------------------------------------------------------------------------------

std::string decode_head(std::string raw) {
  if (raw.size() >= HEAD_BYTES) {
    const std::size_t nl = raw.rfind('\n');
    if (nl != std::string::npos && nl > 0) raw.resize(nl);
  }
  return core::decode_report(std::move(raw));
}

std::optional<std::string> sniff_text(std::string_view text) {
  const std::vector<std::string_view> lines = core::split_lines(text, HEAD_LINES);
  if (lines.empty()) return std::nullopt;
  const std::string_view first = drop_bom(lines[0]);
  {
    std::vector<std::string_view> head = lines;  // the first HEAD_LINES lines
    head[0] = first;
    try {
      txn_csv::find_header(head);
      return "txn";
    } catch (const core::UserError&) {
    }
  }
  const std::vector<std::string> tab = cells(first, '\t');
  if (has(tab, "amazon-order-id") && has(tab, "purchase-date") && has(tab, "sku")) return "orders";
  if (tab[0] == "settlement-id") return "settlement";
  // The FBA inventory report: tab-separated or CSV, with Japanese or the report type's headings.
  const std::vector<std::string> comma = cells(first, ',');
  for (const auto* row : {&tab, &comma})
    if (begins(*row, {"出品者SKU", "FNSKU", "ASIN", "商品名"}) || begins(*row, {"sku", "fnsku", "asin", "product-name"}))
      return "inventory";
  for (const auto* row : {&tab, &comma})
    if (begins(*row, {"出品者SKU", "FNSKU", "ASIN"})) return "inventory_legacy";
  if (begins(comma, {"日付", "ポートフォリオ名", "キャンペーンの種類"})) return "ads_campaign_legacy";

  std::vector<std::string> csv;
  {
    core::CsvReader reader(first);
    core::CsvRecord rec;
    if (reader.next(rec)) csv = std::move(rec.fields);
  }
  const bool cost = has(csv, readers::COST_MAIN) || has(csv, readers::COST_TOTAL);
  if (cost && has(csv, "日付") && has(csv, "広告対象商品ID")) return "ads_product_report";
  if (cost && has(csv, "日付") && has(csv, "キャンペーンID") && has(csv, "広告プロダクト")) return "ads_campaign_report";
  if (cost && !has(csv, "日付") && has(csv, "期間")) return "ads_summary";
  return std::nullopt;
}

std::optional<std::string> sniff(const fs::path& path) {
  if (lower_ext(path) == ".xlsx") return std::nullopt;
  return sniff_text(decode_head(head_of(path)));
}

namespace {

// Reads up to `want` bytes from the current position, as read_some, and leaves the position after
// them; a large read in parts on a few threads at once: one thread copied 360 MB out of the page
// cache in 0.5 s here, four in 0.16 s. A part that comes short (the file shrank meanwhile) ends
// the bytes read there.
std::size_t read_large(int fd, char* buf, std::size_t want) {
  constexpr std::size_t PARTS = 4;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (want < READ_PARTS_FROM.load() || at < 0) return read_some(fd, buf, want);
  struct Part {
    std::size_t from = 0, want = 0, got = 0;
    int error = 0;
  };
  std::array<Part, PARTS> parts;
  for (std::size_t i = 0; i < PARTS; ++i) {
    parts[i].from = want / PARTS * i;
    parts[i].want = (i + 1 == PARTS ? want : want / PARTS * (i + 1)) - parts[i].from;
  }
  auto run = [&](Part& p) {
    while (p.got < p.want) {
      const ssize_t n = ::pread(fd, buf + p.from + p.got, p.want - p.got, at + static_cast<off_t>(p.from + p.got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) p.error = errno;
      if (n <= 0) return;
      p.got += static_cast<std::size_t>(n);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < PARTS; ++i) helpers.emplace_back([&, i] { run(parts[i]); });
    run(parts[0]);
  }
  std::size_t got = 0;
  for (const Part& p : parts) {
    if (p.error) throw core::OsError(sys_error(p.error), p.error);
    got = p.from + p.got;
    if (p.got < p.want) break;
  }
  if (::lseek(fd, at + static_cast<off_t>(got), SEEK_SET) < 0) throw core::OsError(sys_error(errno), errno);
  return got;
}

}  // namespace

std::string read_capped(const fs::path& path) {
  const std::uint64_t cap = READ_CAP.load();
  struct stat st {};
  Fd fd = open_file(path, &st);
  if (static_cast<std::uint64_t>(st.st_size) > cap) throw core::UserError(std::string(TOO_BIG_MSG));
  // One buffer, sized from the status and grown only when the file grew meanwhile: at most the
  // cap plus one byte is ever read. A quarter more is reserved (address space only, until
  // touched) so that CP932 text decodes in the same buffer (core::decode_report): a report's
  // UTF-8 runs about a tenth longer.
  std::string out;
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(st.st_size), cap) + 1);
  out.reserve(first + first / 4 + 16);
  core::map_in_pages(out.data(), out.data() + first);
  out.resize(first);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > cap) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t(got) * 2, cap + 1)));
    }
    got += read_large(fd.get(), out.data() + got, out.size() - got);
    if (got < out.size()) break;  // a short read is the end of the file
  }
  if (got > cap) throw core::UserError(std::string(TOO_BIG_MSG));
  out.resize(got);
  return out;
}

std::string sha256_of(const fs::path& path) {
  const std::uint64_t cap = READ_CAP.load();
  struct stat st {};
  Fd fd = open_file(path, &st);
  if (static_cast<std::uint64_t>(st.st_size) > cap) throw core::UserError(std::string(TOO_BIG_MSG));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256");
  // The bytes hashed are the ones read from this open, at most the cap: a file that grew since
  // its size was taken is too big here, never hashed to its end.
  std::vector<char> buf(std::size_t(1) << 20);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = read_some(fd.get(), buf.data(), buf.size());
    total += n;
    if (total > cap) throw core::UserError(std::string(TOO_BIG_MSG));
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) throw std::runtime_error("SHA-256");
    if (n < buf.size()) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::runtime_error("SHA-256");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

std::string mtime_iso(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw core::OsError(sys_error(errno), errno);
  return iso_of(st);
}

// --- one intake -------------------------------------------------------------------------------

Result intake(SQLite::Database& con, const core::LogFn& log, std::optional<fs::path> dir, int days,
              std::size_t max_files) {
  const fs::path folder = dir ? *dir : watch_dir(con);
  const store::Plan plan = store::load(con);
  Result res;
  res.dir = core::path_text(folder);
  res.rechecked = recheck_skips(con, plan, log);

  std::vector<fs::path> too_big, denied;
  const bool mac = platform::os_kind() == platform::OsKind::mac;
  const std::vector<fs::path> files = scan(folder, days, max_files, &too_big, mac ? &denied : nullptr);
  if (!denied.empty()) {
    say(log, fmt::format("  {}", MAC_DENIED_MSG));
    res.denied = true;
  } else if (!is_dir(folder)) {
    say(log, fmt::format("  見張るフォルダがありません: {}", core::shown_name(res.dir)));
  }
  for (const auto& p : too_big) say(log, fmt::format("  {}: {}", TOO_BIG_MSG, core::shown_path(p.filename())));
  res.too_big = static_cast<int>(too_big.size());

  {
    std::uintmax_t bytes = 0;
    for (const auto& f : files) {
      std::error_code ec;
      const auto n = fs::file_size(f, ec);
      if (!ec) bytes += n;
    }
    ScanWrite write(con, bytes);
    SettleBatch batch(con, log);  // ends before the scan's settings are put back
    Run run{con, log, plan, res, batch};
    for (auto it = files.rbegin(); it != files.rend(); ++it) take_one(run, *it);
    batch.end();
  }

  store::set_setting_text(con, AT_KEY, core::iso_utc());
  return res;
}

ordered_json recent(SQLite::Database& con, int n) {
  SQLite::Statement q(con,
                      "SELECT sha256, name, path, kind, size, mtime, taken_at, status, message, rows FROM file_intake "
                      "ORDER BY taken_at DESC, rowid DESC LIMIT ?");
  q.bind(1, n);
  ordered_json out = ordered_json::array();
  while (q.executeStep()) {
    ordered_json row = ordered_json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) row[q.getColumnName(i)] = column_json(q.getColumn(i));
    out.push_back(std::move(row));
  }
  return out;
}

ordered_json latest_by_kind(SQLite::Database& con) {
  ordered_json out = ordered_json::object();
  for (const auto& k : KINDS) {
    const std::string_view a = alias_of(k.kind);
    if (!out.contains(a)) out[std::string(a)] = ordered_json{{"ok", nullptr}, {"error", nullptr}};
  }
  SQLite::Statement q(con,
                      "SELECT kind, status, taken_at, name, rows, message FROM file_intake WHERE rowid IN ("
                      "SELECT MAX(rowid) FROM file_intake WHERE status IN ('ok', 'error') AND kind IS NOT NULL "
                      "GROUP BY kind, status) ORDER BY rowid");
  while (q.executeStep()) {
    const std::string kind(alias_of(q.getColumn(0).getString()));
    const std::string status = q.getColumn(1).getString();
    ordered_json rec{{"taken_at", column_json(q.getColumn(2))},
                     {"name", column_json(q.getColumn(3))},
                     {"rows", column_json(q.getColumn(4))},
                     {"message", column_json(q.getColumn(5))}};
    if (!out.contains(kind)) out[kind] = ordered_json{{"ok", nullptr}, {"error", nullptr}};
    ordered_json& slot = out[kind][status];
    const auto text = [](const ordered_json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
    if (slot.is_null() || text(rec["taken_at"]) > text(slot["taken_at"])) slot = std::move(rec);
  }
  return out;
}

ordered_json state(SQLite::Database& con) {
  const fs::path dir = watch_dir(con);
  const auto stored = store::setting(con, DIR_KEY);
  const auto last = store::setting(con, AT_KEY);
  ordered_json kinds = ordered_json::object();
  for (const auto& k : KINDS) kinds[std::string(k.kind)] = k.label;
  return ordered_json{{"dir", core::path_text(dir)},
                      {"exists", is_dir(dir)},
                      {"default", !stored || core::strip(*stored).empty()},
                      {"last_at", last ? ordered_json(*last) : ordered_json(nullptr)},
                      {"files", recent(con)},
                      {"kinds", std::move(kinds)},
                      {"latest", latest_by_kind(con)},
                      {"handlers", handler_kinds()}};
}

// --- developer command line -------------------------------------------------------------------

int cli(const std::vector<std::string>& args) {
  std::optional<std::string> profile;
  std::optional<std::string> dir;
  bool file_plan = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--profile" && i + 1 < args.size()) {
      profile = args[++i];
    } else if (args[i] == "--file-plan") {
      file_plan = true;
    } else {
      std::cerr << "使い方: fetch files [--dir フォルダ] [--file-plan] [--profile P]\n"
                   "  --dir       見張るフォルダとして覚えさせてから見る（空の文字でダウンロードフォルダに戻す）\n"
                   "  --file-plan 注文・在庫・広告をすべてファイルから読むプランにする\n";
      return 2;
    }
  }
  CliContext ctx(profile);
  auto& con = ctx.con();
  auto log = stdout_log();
  if (file_plan) store::save(con, nlohmann::json{{"sp", "file"}, {"ads", "file"}});
  if (dir) set_dir(con, *dir);
  const fs::path folder = watch_dir(con);
  log(fmt::format("=== 見張るフォルダのレポートを取り込み: {} ===", core::shown_path(folder)));
  const Result r = intake(con, log);
  log(fmt::format("  新しく見た {}件・取り込み {}件・見送り {}件・これから {}件・失敗 {}件・再試行 {}件", r.found, r.taken,
                  r.skipped, r.later, r.errors, r.retried));
  log("=== 最近の記録 ===");
  for (const auto& row : recent(con, 12)) {
    const auto text = [&](const char* k) { return row[k].is_null() ? std::string() : row[k].dump(); };
    log(fmt::format("  {} {} {} {} {}", row["taken_at"].get<std::string>(), row["status"].get<std::string>(),
                    row["kind"].is_null() ? "-" : row["kind"].get<std::string>(), core::shown_name(row["name"].get<std::string>()),
                    row["message"].is_null() ? "" : row["message"].get<std::string>() +
                                                       (row["rows"].is_null() ? "" : " rows=" + text("rows"))));
  }
  return 0;
}

}  // namespace ingest::intake
