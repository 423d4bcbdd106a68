/*
 * Takes flock locks and hands each back as an object that owns its descriptor. A lock held
 * elsewhere gives nullptr, other failures throw. Callers reach the implementation through an
 * atomic pointer that falls back to the real one.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "app/platform/file_lock.hpp"

namespace platform {

namespace {

class FlockHeld final : public HeldLock {
 public:
  explicit FlockHeld(int fd) : fd_(fd) {}
  ~FlockHeld() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<HeldLock> PosixFileLock::try_lock(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; O_CLOEXEC keeps the descriptor,
  // and so the lock, out of programs started by exec.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot open lock file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return nullptr;
    // No locking here at all (ENOLCK on some network file systems): not "held elsewhere".
    throw std::filesystem::filesystem_error("cannot lock file", path, std::error_code(err, std::generic_category()));
  }
  return std::make_unique<FlockHeld>(fd);
}

namespace {
PosixFileLock& real_lock() {
  static auto* l = new PosixFileLock();
  return *l;
}
std::atomic<FileLock*> g_lock{nullptr};
}  // namespace

FileLock& file_lock() {
  FileLock* l = g_lock.load(std::memory_order_acquire);
  return l ? *l : real_lock();
}

void set_file_lock(FileLock* f) { g_lock.store(f, std::memory_order_release); }

}  // namespace platform
