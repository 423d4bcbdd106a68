/*
 * Hands out random bytes from one process-wide source and turns them into text tokens.
 * random_bytes asks random() for the source on each non-empty request, so one installed with
 * set_random serves the next call, and both token functions draw through it. The fallback source
 * is never destroyed, so it stays usable while statics are torn down.
 */
#include "app/platform/random.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <climits>

#include "app/platform/errors.hpp"

namespace platform {

void SystemRandom::fill(uint8_t* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so a larger request goes out in pieces of at most INT_MAX
    // bytes.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw platform::OsError("random source failed");
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

void FakeRandom::fill(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = next_++;
}

namespace {
SystemRandom& system_random() {
  static auto* r = new SystemRandom();
  return *r;
}
std::atomic<Random*> g_random{nullptr};
}  // namespace

Random& random() {
  Random* r = g_random.load(std::memory_order_acquire);
  return r ? *r : system_random();
}

void set_random(Random* r) { g_random.store(r, std::memory_order_release); }

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n) random().fill(out.data(), n);
  return out;
}

std::string token_urlsafe(size_t n) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto b = random_bytes(n);
  std::string out;
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
    out += A[v & 63];
  }
  // A leftover byte gives two characters, two give three: n = 16 is five full groups and one byte,
  // 22 characters.
  if (n - i == 1) {
    uint32_t v = uint32_t(b[i]) << 16;
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out += A[(v >> 18) & 63];
    out += A[(v >> 12) & 63];
    out += A[(v >> 6) & 63];
  }
  return out;
}

std::string token_hex(size_t n) {
  static const char* H = "0123456789abcdef";
  auto b = random_bytes(n);
  std::string out;
  out.reserve(2 * n);
  for (uint8_t c : b) {
    out += H[c >> 4];
    out += H[c & 15];
  }
  return out;
}

}  // namespace platform
