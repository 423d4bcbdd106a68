/*
 * Keeps a checked copy of the notice feed on disk and hands it out. current() takes the envelope
 * from a local file or starts a background download through ensure_fresh and fetch_once; both
 * routes lead to accept, which verifies it, refuses older feeds and stores it. The cached envelope
 * is verified again before its feed is returned. Meta files are rewritten under lock_, which is
 * not recursive, so accept and record_failure must be called without holding it.
 */
#include "app/notices/notice_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "app/core/base64.hpp"
#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/core/http_client.hpp"
#include "app/core/timez.hpp"
#include "app/ingest/fetch_records.hpp"
#include "app/platform/clock.hpp"

namespace notices {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using Meta = nlohmann::ordered_json;

namespace {

// Serialises every read-modify-write of a meta file and every write of a feed file.
std::mutex& lock_() {
  // Not freed, so a detached fetch thread still running at process exit does not lock a destroyed
  // mutex. keys() takes source_mu while accept holds this lock, so the two are taken in that
  // order.
  static auto* m = new std::mutex();
  return *m;
}

// At most one fetch thread per process; test and set are one step.
std::atomic<bool> fetching_{false};
// fetching_ is cleared under this mutex, so a waiter between its test and its sleep cannot miss
// the wake-up.
std::mutex& idle_mu() {
  static auto* m = new std::mutex();
  return *m;
}
std::condition_variable& idle_cv() {
  static auto* cv = new std::condition_variable();
  return *cv;
}

struct TestSource {
  std::optional<Keys> keys;
  std::optional<std::string> url;
};
std::mutex& source_mu() {
  static auto* m = new std::mutex();
  return *m;
}
TestSource& source() {
  static auto* s = new TestSource();
  return *s;
}

std::string feed_url() {
  std::lock_guard lock(source_mu());
  return source().url.value_or(std::string(NOTICE_URL));
}

// At most `cap` bytes of `path`; absent when it cannot be read.
std::optional<std::string> read_file(const fs::path& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(cap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap));
  // Reaching the end early sets the fail bit but not the bad bit, so a short file is no error. A
  // file longer than `cap` is cut without notice.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// `bytes` as the whole new content of `target`: written to "<target>.tmp", which then replaces
// the target; a refused replace is tried once more after 0.05 s, and a temporary file still
// there afterwards is removed.
void write_whole(const fs::path& target, std::string_view bytes) {
  fs::create_directories(target.parent_path());
  // Kept in the target's directory so that the rename stays on one file system. The name is fixed,
  // so two writers must not run at once; callers hold lock_.
  fs::path tmp = target;
  tmp += ".tmp";
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot write", tmp, std::error_code(errno, std::generic_category()));
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from `done`. The fsync afterwards
  // comes before the rename, so that the content goes to disk ahead of the name.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close and remove may change errno.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      cleanup();
      throw fs::filesystem_error("cannot write", tmp, ec);
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  try {
    try {
      fs::rename(tmp, target);
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied && e.code() != std::errc::operation_not_permitted) throw;
      platform::clock().sleep_for(chr::milliseconds(50));
      fs::rename(tmp, target);
    }
  } catch (...) {
    cleanup();
    throw;
  }
}

// The meta of a variant; a missing or unreadable file is an empty object.
Meta read_meta(const fs::path& path) {
  auto text = read_file(path, 1 << 16);
  if (!text) return Meta::object();
  Meta m = Meta::parse(*text, nullptr, /*allow_exceptions=*/false);
  return m.is_object() ? m : Meta::object();
}

void write_meta(const fs::path& path, const Meta& meta) { write_whole(path, meta.dump()); }

std::optional<std::string> text_of(const Meta& meta, const char* name) {
  auto it = meta.find(name);
  if (it == meta.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int64_t unix_seconds(core::Instant t) { return chr::floor<chr::seconds>(t).time_since_epoch().count(); }

// Records a failed attempt of a variant: `checked_at` now, `error` the code.
void record_failure(bool local, const std::string& code) {
  std::lock_guard lock(lock_());
  auto files = cache_files(local);
  // Changed in place, so last_seq, last_sha and last_kid survive a failed attempt and the rollback
  // check keeps its base. As checked_at moves too, a failure also delays the next unforced
  // download.
  Meta meta = read_meta(files.meta);
  meta["checked_at"] = core::iso_utc(core::now_utc());
  meta["error"] = code;
  write_meta(files.meta, meta);
}

// True when the last attempt recorded in `meta` is less than CHECK_HOURS old. A time in the
// future (the clock was moved back) or an unreadable one counts as old.
bool checked_recently(const Meta& meta) {
  auto text = text_of(meta, "checked_at");
  if (!text) return false;
  auto at = core::parse_iso(*text);
  if (!at) return false;
  auto now = core::now_utc();
  return at->utc <= now && now - at->utc < chr::hours(CHECK_HOURS);
}

// Stops a download from inside the transfer with the code of the reason.
struct Stop {
  std::string code;
};

std::string fail_code(const core::NetError& e) {
  switch (e.fail()) {
    case core::NetFail::timeout: return "timeout";
    case core::NetFail::tls: return "tls";
    default: return "network";
  }
}

// The key list of KEYS_ENV: "id=base64,id=base64".
Keys keys_from_text(std::string_view spec) {
  Keys out;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string item = core::strip(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    // Split at the first "=", so base64 padding stays in the value. Unusable entries are passed
    // over, and a repeated id keeps the last key.
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string id = core::strip(std::string_view(item).substr(0, eq));
    auto raw = core::base64_decode_strict(core::strip(std::string_view(item).substr(eq + 1)));
    if (!id.empty() && raw && raw->size() == 32) out[id] = *raw;
  }
  return out;
}

}  // namespace

std::optional<std::string_view> error_text(std::string_view code) {
  for (const auto& [c, text] : ERROR_TEXT)
    if (c == code) return text;
  return std::nullopt;
}

Keys keys() {
  {
    std::lock_guard lock(source_mu());
    // Test keys win over the environment, and that over the built-in list; the sources replace
    // each other and are not merged.
    if (source().keys) return *source().keys;
  }
  if constexpr (!core::IS_RELEASE) {
    if (auto spec = core::env(KEYS_ENV); spec && !core::strip(*spec).empty()) return keys_from_text(*spec);
  }
  Keys out;
  for (const auto& [id, b64] : PUBLIC_KEYS) {
    auto raw = core::base64_decode_strict(b64);
    if (raw && raw->size() == 32) out[std::string(id)] = *raw;
  }
  return out;
}

std::optional<fs::path> local_file() {
  if constexpr (core::IS_RELEASE) return std::nullopt;
  auto v = core::env(ENV_FILE);
  if (!v) return std::nullopt;
  std::string path = core::strip(*v);
  if (path.empty()) return std::nullopt;
  return core::u8path(path);
}

bool enabled() { return NOTICE_PUBLISHED || local_file().has_value(); }

CacheFiles cache_files(bool local) {
  // Local and downloaded feeds have separate files, so a high seq tried from a local file does not
  // make downloads look like a rollback.
  fs::path dir = core::paths().cache() / "notice";
  if (local) return {dir / "feed_local.json", dir / "meta_local.json"};
  return {dir / "feed_net.json", dir / "meta_net.json"};
}

FetchState state() {
  FetchState out;
  if (!enabled()) return out;
  out.enabled = true;
  // Read without lock_: the file is replaced by rename, so a reader gets the old or the new
  // content, not a mixture.
  Meta meta = read_meta(cache_files(local_file().has_value()).meta);
  out.checked_at = text_of(meta, "checked_at");
  out.error = text_of(meta, "error");
  return out;
}

std::string accept(std::string_view raw, bool local) {
  std::lock_guard lock(lock_());
  auto files = cache_files(local);
  Meta meta = read_meta(files.meta);
  auto now = core::now_utc();
  meta["checked_at"] = core::iso_utc(now);
  std::string result;
  try {
    Keys trusted = keys();
    std::string kid;
    std::string body = verify_envelope(raw, trusted, &kid);
    Feed feed = validate_feed(body);
    // Taken over the body, not the envelope, so the same body signed again still counts as "same".
    std::string sha = ingest::sha256_hex(body);
    // Ties seq to Unix seconds with some allowance. Without this bound, one accepted feed with a
    // huge seq would make its successors look like a rollback.
    if (feed.seq > unix_seconds(feed.issued_at.utc) + SEQ_AHEAD_OF_ISSUE ||
        feed.seq > unix_seconds(now) + SEQ_AHEAD_OF_NOW)
      throw NoticeError("bad_seq");
    // Zero lies below the smallest seq validate_feed lets through, so a first feed counts as
    // newer.
    int64_t last_seq = 0;
    if (auto it = meta.find("last_seq"); it != meta.end() && it->is_number_integer()) last_seq = it->get<int64_t>();
    std::optional<std::string> last_sha = text_of(meta, "last_sha");
    // A key no longer trusted: its sequence numbers no longer guard anything.
    if (auto last_kid = text_of(meta, "last_kid"); last_kid && !trusted.count(*last_kid)) {
      last_seq = 0;
      last_sha.reset();
    }
    // With last_seq 100: 99 is refused, 100 with the same hash is "same", 100 with another hash is
    // refused, and 101 is stored.
    if (feed.seq < last_seq || (feed.seq == last_seq && last_sha != sha)) throw NoticeError("rollback");
    if (feed.seq == last_seq) {
      result = "same";
    } else {
      // The feed goes before the meta. If the process stops in between, the next attempt stores it
      // again; in the other order the new seq would stand beside the old feed, and a retry would
      // end as "same".
      write_whole(files.feed, raw);
      meta["last_seq"] = feed.seq;
      meta["last_sha"] = sha;
      meta["last_kid"] = kid;
      result = "ok";
    }
    meta["error"] = nullptr;
  } catch (const NoticeError& e) {
    // last_seq, last_sha and last_kid stay as they were, and a refused envelope does not replace
    // the cached one.
    result = e.code();
    meta["error"] = e.code();
  }
  write_meta(files.meta, meta);
  return result;
}

std::string fetch_once(bool force) {
  if constexpr (!NOTICE_PUBLISHED) return "off";
  if (!force) {
    std::lock_guard lock(lock_());
    if (checked_recently(read_meta(cache_files(false).meta))) return "skipped";
  }
  platform::Clock& clock = platform::clock();
  const auto deadline = clock.monotonic() + chr::seconds(DEADLINE_SEC);
  core::HttpRequest req;
  req.url = feed_url();
  req.headers = {{"User-Agent", std::string(USER_AGENT)}};
  req.timeout = chr::seconds(DEADLINE_SEC);
  req.idle_timeout = chr::seconds(READ_SEC);
  req.connect_timeout = chr::seconds(CONNECT_SEC);
  req.follow_redirects = false;
  std::string body;
  std::string code;
  try {
    auto sink = [&](std::string_view data) {
      // Cut into pieces so that size and time are tested often even when a large block arrives.
      // The size test comes before the append, so `body` stays within MAX_BYTES.
      while (!data.empty()) {
        std::string_view piece = data.substr(0, READ_PIECE);
        data.remove_prefix(piece.size());
        if (body.size() + piece.size() > MAX_BYTES) throw Stop{"too_big"};
        body.append(piece);
        // Bounds the transfer as a whole, so a server that keeps sending a few bytes within the
        // idle limit is still stopped.
        if (clock.monotonic() > deadline) throw Stop{"timeout"};
      }
      return true;
    };
    auto head = [](const core::HttpResponse& r) {
      if (r.status != 200) throw Stop{"http"};  // a redirect too: its target is never asked
      return true;
    };
    core::http_stream(req, sink, head);
  } catch (const Stop& s) {
    code = s.code;
  } catch (const core::NetError& e) {
    code = fail_code(e);
  }
  if (!code.empty()) {
    record_failure(false, code);
    return code;
  }
  return accept(body, false);
}

void ensure_fresh() {
  if constexpr (!NOTICE_PUBLISHED) return;
  bool expected = false;
  if (!fetching_.compare_exchange_strong(expected, true)) return;
  auto done = [] {
    {
      std::lock_guard lock(idle_mu());
      fetching_ = false;
    }
    idle_cv().notify_all();
  };
  try {
    // An exception leaving a thread function would end the process, so both catches print it.
    // `done` is captured by value because the thread can outlive this call.
    std::thread([done] {
      try {
        fetch_once(false);
      } catch (const std::exception& e) {
        std::cout << "  お知らせの確認に失敗しました: " << core::kind_of(e) << std::endl;
      } catch (...) {
        std::cout << "  お知らせの確認に失敗しました: unknown" << std::endl;
      }
      done();
    }).detach();
  } catch (...) {
    // When no thread could start, nothing else would clear the flag, and later fetches would be
    // blocked.
    done();
    throw;
  }
}

Current current() {
  Current out;
  if (!enabled()) return out;
  out.enabled = true;
  auto file = local_file();
  if (file) {
    // One byte over the limit, so verify_envelope refuses an oversized file as too_big and does
    // not see a cut one.
    if (auto raw = read_file(*file, MAX_BYTES + 1)) {
      accept(*raw, true);
    } else {
      record_failure(true, "no_file");
    }
  } else {
    // Does not wait for the download, so this call normally answers from the cache and a later one
    // sees the new feed.
    ensure_fresh();
  }
  auto files = cache_files(file.has_value());
  // The cache itself is never trusted: checked again with the keys trusted now.
  if (auto raw = read_file(files.feed, MAX_BYTES + 1)) {
    try {
      // A refused cache leaves `feed` absent, while the status from the meta is still filled in.
      out.feed = validate_feed(verify_envelope(*raw, keys()));
    } catch (const NoticeError&) {
    }
  }
  Meta meta = read_meta(files.meta);
  out.checked_at = text_of(meta, "checked_at");
  out.error = text_of(meta, "error");
  return out;
}

void set_source_for_tests(std::optional<Keys> keys, std::optional<std::string> url) {
  std::lock_guard lock(source_mu());
  source() = TestSource{std::move(keys), std::move(url)};
}

void wait_fetch_idle_for_tests() {
  std::unique_lock lock(idle_mu());
  idle_cv().wait(lock, [] { return !fetching_.load(); });
}

}  // namespace notices
