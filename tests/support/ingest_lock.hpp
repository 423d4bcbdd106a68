// A child process that holds the profile's ingest lock, for tests of what another process's run
// blocks. The guard kills the child at the latest when it leaves its scope.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/shell/runlock.hpp"
#include "tests/support/test_env.hpp"

namespace sorimo_test {

// Forks a child that takes the lock, reports, and waits to be killed; `held` says whether it got it.
inline ForkGuard hold_ingest_lock(bool* held) {
  int fds[2];
  *held = false;
  if (::pipe(fds) != 0) return ForkGuard();
  ForkGuard child(::fork());
  if (child.pid() == 0) {
    auto lock = shell::acquire(1, 0);
    char c = lock && !lock->lockless() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    ::pause();
    _exit(0);
  }
  char c = 0;
  *held = ::read(fds[0], &c, 1) == 1 && c == 'y';
  ::close(fds[0]);
  ::close(fds[1]);
  return child;
}

}  // namespace sorimo_test
