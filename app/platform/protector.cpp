/*
 * Imitates per-user data protection in memory, with blobs laid out as magic, SHA-256 tag and
 * masked data. protect() computes the tag over the plain bytes and then masks them; unprotect()
 * checks the magic, unmasks and recomputes the tag. User and entropy feed both the tag and the
 * mask, so a blob opens only under the same pair. One mutex guards the user, the scripted error
 * and the recorded call details.
 */
#include "app/platform/protector.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

namespace {

constexpr std::string_view FAKE_MAGIC = "FAKEDP1\n";

constexpr size_t DIGEST = 32;
using Digest = std::array<uint8_t, DIGEST>;

// SHA-256 over the length-prefixed `a` and `b`, then `c`.
Digest sha256(std::string_view a, std::span<const uint8_t> b, std::span<const uint8_t> c) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The lengths keep the boundary between a and b unambiguous: "ab" with "c" hashes differently
  // from "a" with "bc".
  uint64_t na = a.size(), nb = b.size();
  Digest d{};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), &na, sizeof na) != 1 || EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), &nb, sizeof nb) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), c.data(), c.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), d.data(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return d;
}

// XORs `data` with a stream drawn from the user and the entropy.
void apply_stream(std::string_view user, std::span<const uint8_t> entropy, std::span<uint8_t> data) {
  // Each 32-byte block is masked with the digest of its own counter: 70 bytes take three blocks,
  // the last using 6 digest bytes. Applying the same stream twice restores the data.
  for (size_t off = 0, block = 0; off < data.size(); off += DIGEST, ++block) {
    uint8_t counter[8];
    for (int i = 0; i < 8; ++i) counter[i] = static_cast<uint8_t>(block >> (8 * i));
    Digest d = sha256(user, entropy, counter);
    for (size_t i = 0; i < d.size() && off + i < data.size(); ++i) data[off + i] ^= d[i];
  }
}

}  // namespace

ProtectResult FakeProtector::protect(std::span<const uint8_t> data, std::string_view description,
                                     std::span<const uint8_t> entropy, uint32_t flags) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so a scripted failure still updates what last_description()
  // and last_flags() answer.
  description_ = std::string(description);
  flags_ = flags;
  if (fail_) return {{}, fail_};
  Digest tag = sha256(user_, entropy, data);
  size_t start = FAKE_MAGIC.size() + tag.size();
  std::vector<uint8_t> out(start + data.size());
  std::copy(FAKE_MAGIC.begin(), FAKE_MAGIC.end(), out.begin());
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(FAKE_MAGIC.size()));
  if (!data.empty()) std::memcpy(out.data() + start, data.data(), data.size());
  apply_stream(user_, entropy, std::span(out).subspan(start));
  return {std::move(out), 0};
}

ProtectResult FakeProtector::unprotect(std::span<const uint8_t> data, std::span<const uint8_t> entropy,
                                       uint32_t) {
  std::lock_guard lock(mu_);
  size_t head = FAKE_MAGIC.size() + DIGEST;
  // The size test must come first, as it keeps the comparison within the data. Exactly 40 bytes (8
  // magic, 32 tag) is a valid blob of empty data.
  if (data.size() < head || !std::equal(FAKE_MAGIC.begin(), FAKE_MAGIC.end(), data.begin())) {
    return {{}, PROTECT_ERR_INVALID_DATA};
  }
  std::vector<uint8_t> plain(data.begin() + static_cast<std::ptrdiff_t>(head), data.end());
  apply_stream(user_, entropy, plain);
  Digest tag = sha256(user_, entropy, plain);
  // Another user, other entropy and a changed tag or body all end here; a damaged magic is refused
  // earlier with a different error.
  if (CRYPTO_memcmp(tag.data(), data.data() + FAKE_MAGIC.size(), tag.size()) != 0) {
    return {{}, PROTECT_ERR_BAD_KEY_STATE};
  }
  return {std::move(plain), 0};
}

void FakeProtector::fail_protect(long error) {
  std::lock_guard lock(mu_);
  fail_ = error;
}

void FakeProtector::set_user(std::string user) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
}

std::string FakeProtector::last_description() const {
  std::lock_guard lock(mu_);
  return description_;
}

uint32_t FakeProtector::last_flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

}  // namespace platform
