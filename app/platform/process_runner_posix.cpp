#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "app/platform/clock.hpp"
#include "app/platform/process_runner.hpp"

extern char** environ;

namespace platform {

namespace {

constexpr size_t OUTPUT_CAP = 1 << 20;

// What every child gets, whatever this process holds: no descriptor beyond 0, 1 and 2 (the HTTP
// library's listening and connection sockets are inheritable, and a browser started from here
// would otherwise keep the application's port bound after it ends), and SIGPIPE back at its
// default (this process ignores it for the log's console).
void child_hygiene(posix_spawn_file_actions_t& fa, posix_spawnattr_t& attr, short flags) {
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF));
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  v.reserve(argv.size() + 1);
  for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

}  // namespace

ProcessResult PosixProcessRunner::run(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) {
  ProcessResult res;
  if (argv.empty()) return res;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return res;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_hygiene(fa, attr, 0);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& dst = i == 0 ? res.out : res.err;
      if (dst.size() < OUTPUT_CAP) dst.append(buf, std::min<size_t>(got, OUTPUT_CAP - dst.size()));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit_code = (!res.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return res;
}

bool PosixProcessRunner::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // A detached program's chatter is not ours: kept out of the log, which must never hold the
  // addresses handed to it (they can carry a token or a hand-off value).
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_hygiene(fa, attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Give a program that cannot run (exec failure shows as exit 127) a moment to say so.
  int status = 0;
  for (int i = 0; i < 20; ++i) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) && WEXITSTATUS(status) != 127;
    if (w < 0) return true;
    ::usleep(10'000);
  }
  // Still running (a browser, say): a detached waiter collects it whenever it ends, so that
  // opened addresses leave no zombies behind. It touches nothing but the child's id.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child is collected when this process ends.
  }
  return true;
}

ProcessResult FakeProcessRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  calls_.push_back(argv);
  if (!script_.empty()) {
    ProcessResult r = std::move(script_.front());
    script_.erase(script_.begin());
    return r;
  }
  return answer_;
}

bool FakeProcessRunner::spawn(const std::vector<std::string>& argv) {
  std::lock_guard lock(mu_);
  calls_.push_back(argv);
  return answer_.exit_code == 0;
}

std::vector<std::vector<std::string>> FakeProcessRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeProcessRunner::answer(ProcessResult r) {
  std::lock_guard lock(mu_);
  answer_ = std::move(r);
}

void FakeProcessRunner::script(std::vector<ProcessResult> next) {
  std::lock_guard lock(mu_);
  script_ = std::move(next);
}

namespace {
PosixProcessRunner& real_runner() {
  static auto* r = new PosixProcessRunner();
  return *r;
}
std::atomic<ProcessRunner*> g_runner{nullptr};
}  // namespace

ProcessRunner& process_runner() {
  ProcessRunner* r = g_runner.load(std::memory_order_acquire);
  return r ? *r : real_runner();
}

void set_process_runner(ProcessRunner* p) { g_runner.store(p, std::memory_order_release); }

}  // namespace platform
