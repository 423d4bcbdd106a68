#include "app/shell/applog.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/whole_file.hpp"

namespace shell {

using core::APP_VERSION;
using core::AppPaths;
using core::IS_RELEASE;
using core::env;
using core::make_private_dir;
using core::strip;

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::optional<fs::path> g_log_path;

// The tee: a pipe whose write end is standard output and standard error; one thread copies what
// arrives to the log file and to the console. The thread moves data only while it holds the tee
// lock, so flush_log, once it holds that lock, knows that nothing taken out of the pipe is still
// unwritten, and moves the rest itself.
int g_pipe_read = -1;  // non-blocking
int g_file_fd = -1;
std::atomic<int> g_console_fd{-1};

std::timed_mutex& tee_mu() {
  static auto* mu = new std::timed_mutex();  // never destroyed: the tee thread outlives main
  return *mu;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

enum class Moved { some, none, end };

// The console never holds up the file: its descriptor does not block, and what it cannot take at
// once is dropped. A real failure drops the console for good.
void write_console(const char* p, size_t n) {
  int con = g_console_fd.load();
  if (con < 0) return;
  while (n > 0) {
    ssize_t w = ::write(con, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) g_console_fd = -1;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One read from the pipe, written to the file and the console. Call with the tee lock held.
Moved move_once() {
  char buf[8192];
  ssize_t n = ::read(g_pipe_read, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR ? Moved::none : Moved::end;
  if (n == 0) return Moved::end;
  write_all(g_file_fd, buf, static_cast<size_t>(n));  // a failing file write is dropped
  write_console(buf, static_cast<size_t>(n));
  return Moved::some;
}

// A descriptor for the console that never blocks. Pipes, terminals and other devices are opened
// afresh without blocking (their own open file description, so the shell's stays as it was);
// regular files never block and keep the inherited one. -1 when there is no console.
int open_console(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    int extra = flags >= 0 && (flags & O_APPEND) ? O_APPEND : 0;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int again = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra);
    if (again >= 0) {
      int high = ::fcntl(again, F_DUPFD_CLOEXEC, 3);
      ::close(again);
      return high;
    }
  }
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup >= 0 && !S_ISREG(st.st_mode)) ::fcntl(dup, F_SETFL, ::fcntl(dup, F_GETFL) | O_NONBLOCK);
  return dup;
}

// A descriptor moved to 3 or above (closing the original), so that standard output and standard
// error never share it.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

void tee_loop() {
  install_signal_stack();
  for (;;) {
    pollfd p{g_pipe_read, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(tee_mu());
    if (move_once() == Moved::end) return;
  }
}

void crash_handler(int sig) {
  // Only async-signal-safe calls here. Lines printed before the crash still wait in the pipe:
  // they go into the file first, so that the record comes after them.
  if (g_pipe_read >= 0 && g_file_fd >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(g_pipe_read, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      write_all(g_file_fd, buf, static_cast<size_t>(n));
    }
  }
  const char head[] = "\n===== 異常終了 (signal ";
  char num[16];
  int len = 0;
  int s = sig;
  char rev[16];
  do {
    rev[len++] = static_cast<char>('0' + s % 10);
    s /= 10;
  } while (s && len < 15);
  for (int i = 0; i < len; ++i) num[i] = rev[len - 1 - i];
  int fd = g_file_fd >= 0 ? g_file_fd : 2;
  (void)!::write(fd, head, sizeof head - 1);
  (void)!::write(fd, num, static_cast<size_t>(len));
  (void)!::write(fd, ") =====\n", 8);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool install_crash_report() {
  void* frames[1];
  ::backtrace(frames, 1);  // loads libgcc now, not inside a signal handler
  struct sigaction sa {};
  sa.sa_handler = crash_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

// The alternate signal stack of one thread, given back when the thread ends.
struct SignalStack {
  void* base = nullptr;
  size_t size = 0;
  ~SignalStack() {
    if (!base) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base, size);
  }
};

}  // namespace

bool install_signal_stack() {
  thread_local SignalStack stack;
  if (stack.base) return true;
  size_t size = 64 * 1024;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  stack_t ss{};
  ss.ss_sp = base;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(base, size);
    return false;
  }
  stack.base = base;
  stack.size = size;
  return true;
}

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) ::close(got);
  }
}

namespace {

std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Decodes UTF-8 into code points, replacing invalid bytes with U+FFFD.
std::u32string decode_utf8(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
               (cp >= 0xd800 && cp <= 0xdfff)))
      ok = false;
    if (!ok) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += cp;
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

}  // namespace

void rotate_log(const fs::path& log) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return;
  auto size = fs::file_size(log, ec);
  if (ec || size <= LOG_MAX) return;
  fs::path old = log;
  old += ".1";
  fs::rename(log, old, ec);
  if (!ec) return;
  try {
    std::ifstream in(log, std::ios::binary);
    if (!in) return;  // unreadable: left as it is, never emptied
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    in.close();
    std::u32string cps = decode_utf8(text);
    size_t keep = LOG_MAX / 2;
    if (cps.size() > keep) cps.erase(0, cps.size() - keep);
    core::write_file_no_follow(log, encode_utf8(cps));
  } catch (...) {
  }
}

std::string build_line() {
  return "v" + std::string(APP_VERSION) + "・" + (IS_RELEASE ? "販売版" : "開発版");
}

std::optional<std::string> data_root_note() {
  if (!IS_RELEASE) return std::nullopt;
  auto v = env("SORIMO_DATA_ROOT");
  if (!v || strip(*v).empty()) return std::nullopt;
  return "  保存先が環境変数 SORIMO_DATA_ROOT で変えられています: " + *v;
}

std::optional<fs::path> start_log(std::string_view profile) {
  // Closed standard descriptors would be taken by the log's own files below; with standard
  // output missing there is no console.
  bool had_console = ::fcntl(1, F_GETFD) != -1;
  open_standard_descriptors();
  try {
    ::signal(SIGPIPE, SIG_IGN);
    AppPaths where{std::string(profile)};
    make_private_dir(where.profile_dir());
    fs::path dir = where.logs();
    make_private_dir(dir);
    fs::path log = dir / "app.log";
    rotate_log(log);
    int file_fd = above_standard(core::open_no_follow(log, O_WRONLY | O_CREAT | O_APPEND));
    if (file_fd < 0) return std::nullopt;
    ::fchmod(file_fd, 0600);  // a log left readable by an older run is closed to other users
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ::close(file_fd);
      return std::nullopt;
    }
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
      for (int fd : {fds[0], fds[1], file_fd})
        if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The console is the standard output the process had, when it has one.
    int console = had_console ? open_console(1) : -1;
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    g_file_fd = file_fd;
    g_pipe_read = fds[0];
    g_console_fd = console;
    // The reader first: standard output must never point into a pipe that nobody empties.
    try {
      std::thread(tee_loop).detach();
    } catch (...) {
      g_pipe_read = g_file_fd = g_console_fd = -1;
      for (int fd : {fds[0], fds[1], file_fd, console})
        if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    {
      std::lock_guard lock(g_mu);
      g_log_path = log;
    }
    std::atexit(flush_log);
    if (!install_signal_stack() || !install_crash_report()) std::cout << "  落ちたときの記録を有効にできませんでした: OSError" << std::endl;
    std::cout << "\n===== 起動 " << local_stamp() << " (pid=" << ::getpid() << "・" << build_line() << ") ====="
              << std::endl;
    if (auto note = data_root_note()) std::cout << *note << std::endl;
    return log;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> log_path() {
  std::lock_guard lock(g_mu);
  return g_log_path;
}

void console_line(const std::string& line) {
  std::string text = line + "\n";
  if (g_pipe_read < 0) {
    std::cout << text << std::flush;
    return;
  }
  flush_log();  // what was printed before comes first
  std::unique_lock lock(tee_mu(), std::chrono::seconds(1));
  if (lock.owns_lock()) write_console(text.data(), text.size());
}

void flush_log() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_pipe_read < 0) return;
  // A console that stopped reading can hold the tee thread (and its lock): give up after a while.
  std::unique_lock lock(tee_mu(), std::chrono::seconds(1));
  if (!lock.owns_lock()) return;
  // Whatever is still in the pipe, up to a bound in case other threads keep writing.
  for (int i = 0; i < 256; ++i)
    if (move_once() != Moved::some) return;
}

void exit_now(int code) {
  flush_log();
  ::_exit(code);
}

}  // namespace shell
