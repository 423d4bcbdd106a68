// Randomness seam: the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `n` random bytes; throws platform::OsError when the source fails.
  virtual void fill(uint8_t* out, size_t n) = 0;
};

// OpenSSL's RAND_bytes (seeded from the OS).
class SystemRandom final : public Random {
 public:
  void fill(uint8_t* out, size_t n) override;
};

// Repeatable bytes for tests (a counter stream; not random at all).
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(uint8_t seed = 1) : next_(seed) {}
  void fill(uint8_t* out, size_t n) override;

 private:
  uint8_t next_;
};

Random& random();
void set_random(Random* r);  // nullptr restores the system source; tests only

std::vector<uint8_t> random_bytes(size_t n);
// `n` random bytes as URL-safe base64 without padding.
std::string token_urlsafe(size_t n);
// `n` random bytes as lower-case hex.
std::string token_hex(size_t n);

}  // namespace platform
