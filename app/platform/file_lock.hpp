// File-lock seam: exclusive, non-blocking locks on small files, held per open file handle and
// released by the operating system when the process dies. A lock is judged by trying it.
#pragma once

#include <filesystem>
#include <memory>

namespace platform {

// A held lock; releasing (destroying) it closes the handle.
class HeldLock {
 public:
  virtual ~HeldLock() = default;
};

class FileLock {
 public:
  virtual ~FileLock() = default;
  // Opens (creating with mode 0600 when absent) and tries to lock `path` without waiting.
  // Answers nullptr when another handle holds it; throws std::filesystem::filesystem_error when
  // the file cannot be opened or the system cannot lock it at all. Every call opens a fresh
  // handle, so it is never re-entrant.
  virtual std::unique_ptr<HeldLock> try_lock(const std::filesystem::path& path) = 0;
};

// flock(2) on a file descriptor opened for this call.
class PosixFileLock final : public FileLock {
 public:
  std::unique_ptr<HeldLock> try_lock(const std::filesystem::path& path) override;
};

FileLock& file_lock();
void set_file_lock(FileLock* f);  // nullptr restores the real one; tests only

}  // namespace platform
