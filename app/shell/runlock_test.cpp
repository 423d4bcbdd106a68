// The cross-process ingest lock: held by a child process, killed with SIGKILL, polled while
// being taken, and the stand-in when the run folder cannot be used.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/config.hpp"
#include "app/shell/runlock.hpp"
#include "app/platform/clock.hpp"
#include "app/platform/file_lock.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class Runlock : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() / ("sorimo_runlock_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::remove_all(root_);
    ::setenv("SORIMO_DATA_ROOT", root_.c_str(), 1);
    core::use_paths(core::AppPaths("main", root_));
  }
  void TearDown() override {
    platform::set_file_lock(nullptr);
    fs::remove_all(root_);
  }
  fs::path info() const { return core::paths().run() / "ingest.json"; }

  // A child process that takes the lock, reports, and then waits to be killed (by the guard at
  // the latest, whatever the test's outcome).
  sorimo_test::ForkGuard hold_in_child() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    sorimo_test::ForkGuard child(::fork());
    if (child.pid() == 0) {
      auto lock = shell::acquire(1, 0);
      char c = lock && !lock->lockless() ? 'y' : 'n';
      (void)!::write(fds[1], &c, 1);
      ::pause();
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(fds[0]);
    ::close(fds[1]);
    return child;
  }

  fs::path root_;
};

TEST_F(Runlock, OtherProcessHoldsUntilKilled) {
  auto child = hold_in_child();
  auto rec = shell::other_holder();
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (Json{{"kind", "準備中"}, {"pid", child.pid()}, {"profile", "main"}}));
  EXPECT_EQ(shell::holder(), rec);

  // acquire tries five times, 0.2 s apart, then gives up.
  {
    platform::FakeClock clock;
    platform::ScopedClock scoped(&clock);
    auto t0 = clock.monotonic();
    EXPECT_EQ(shell::acquire(), nullptr);
    EXPECT_EQ(clock.monotonic() - t0, std::chrono::milliseconds(800));
  }

  // A record that cannot be read still names a holder, one without pid.
  std::ofstream(info()) << "{broken";
  EXPECT_EQ(shell::other_holder(), Json::object());

  child.kill_now();
  EXPECT_TRUE(fs::exists(info()));  // left behind, and ignored
  EXPECT_FALSE(shell::holder());
  EXPECT_FALSE(shell::other_holder());
  auto mine = shell::acquire(1, 0);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->lockless());
}

TEST_F(Runlock, LooksAtOnceFromManyThreadsFindItFree) {
  // Request handlers look before writing; none may take another's look for a holder.
  std::atomic<int> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (shell::other_holder()) ++seen;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.load(), 0);
}

TEST_F(Runlock, OwnHoldIsNotAnotherHolder) {
  EXPECT_FALSE(shell::holder());
  {
    auto lock = shell::acquire();
    ASSERT_TRUE(lock);
    lock->publish(Json{{"kind", "full"}, {"pid", 1}, {"step", "orders"}});
    Json expect{{"kind", "full"}, {"pid", ::getpid()}, {"step", "orders"}, {"profile", "main"}};
    EXPECT_EQ(shell::holder(), expect);
    EXPECT_FALSE(shell::other_holder());
    // A second acquire in this process is refused as well: the lock belongs to an open file.
    EXPECT_EQ(shell::acquire(1, 0), nullptr);
  }  // leaving the scope releases
  EXPECT_FALSE(fs::exists(info()));
  EXPECT_FALSE(shell::holder());
}

// Wraps the real lock: refuses the first `refusals` tries (a status poll holding it for an
// instant) and notes whether the record was still there when the lock was let go.
class WatchingLock final : public platform::FileLock {
 public:
  struct Held final : platform::HeldLock {
    Held(std::unique_ptr<platform::HeldLock> real, fs::path info, bool* record_at_unlock,
         const std::function<void()>* after)
        : real_(std::move(real)), info_(std::move(info)), out_(record_at_unlock), after_(after) {}
    ~Held() override {
      *out_ = fs::exists(info_);
      real_.reset();
      if (*after_) (*after_)();
    }
    std::unique_ptr<platform::HeldLock> real_;
    fs::path info_;
    bool* out_;
    const std::function<void()>* after_;
  };
  WatchingLock(int refusals, fs::path info) : refusals_(refusals), info_(std::move(info)) {}
  std::unique_ptr<platform::HeldLock> try_lock(const fs::path& path) override {
    ++tries;
    if (refusals_-- > 0) return nullptr;
    auto real = platform::PosixFileLock().try_lock(path);
    if (!real) return nullptr;
    return std::make_unique<Held>(std::move(real), info_, &record_at_unlock, &after_unlock);
  }
  int tries = 0;
  bool record_at_unlock = true;
  std::function<void()> after_unlock;  // run the instant the lock is let go

 private:
  int refusals_;
  fs::path info_;
};

TEST_F(Runlock, ShortHoldsDuringAcquireAndReleaseOrder) {
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  WatchingLock watch(3, info());
  platform::set_file_lock(&watch);
  auto lock = shell::acquire();
  ASSERT_TRUE(lock);
  EXPECT_EQ(watch.tries, 4);
  // A new holder takes the lock the instant it is let go and publishes its record.
  watch.after_unlock = [this] {
    auto next = platform::PosixFileLock().try_lock(core::paths().run() / "ingest.lock");
    EXPECT_TRUE(next);
    std::ofstream(info()) << R"({"kind": "full", "pid": 1})";
  };
  lock->release();
  // The record was gone before the lock was let go, so the new holder's record stays.
  EXPECT_FALSE(watch.record_at_unlock);
  ASSERT_TRUE(fs::exists(info()));
  EXPECT_EQ(Json::parse(std::ifstream(info()))["pid"], 1);
  lock->release();  // a second release does nothing
  EXPECT_TRUE(fs::exists(info()));
}

// While this process holds the lock, its looks never report another process, whatever the record
// says at that instant: not published yet, empty, or a stale one of an ended holder.
TEST_F(Runlock, OwnLockIsRecognisedWhateverTheRecordSays) {
  auto lock = shell::acquire(1, 0);
  ASSERT_TRUE(lock);
  const std::pair<const char*, std::optional<std::string>> records[] = {
      {"missing", std::nullopt}, {"empty", ""}, {"stale", R"({"kind": "full", "pid": 1})"}, {"broken", "{\"ki"}};
  for (const auto& [what, text] : records) {
    SCOPED_TRACE(what);
    fs::remove(info());
    if (text) std::ofstream(info()) << *text;
    EXPECT_FALSE(shell::other_holder());
    const auto h = shell::holder();
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)["pid"], ::getpid());
  }
  // A record that is a new holder's by the time this one is released stays.
  std::ofstream(info()) << R"({"kind": "full", "pid": 1})";
  lock->release();
  EXPECT_TRUE(fs::exists(info()));
  EXPECT_FALSE(shell::holder());
}

TEST_F(Runlock, UnusableRunFolderGivesALocklessStandIn) {
  fs::remove_all(core::paths().run());
  std::ofstream(core::paths().run()) << "a file where the folder should be";
  auto lock = shell::acquire(1, 0);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->lockless());
  lock->publish(Json{{"kind", "full"}});  // ignored
  EXPECT_FALSE(shell::holder());
  EXPECT_FALSE(shell::other_holder());
  lock->release();
}

}  // namespace
