/*
 * Turns a stored Ed25519 seed into a key and uses it to sign requests and arm messages. For a
 * request, build_envelope encodes the payload, takes or draws a nonce, has signing_message join
 * the parts line by line, and signs the result; the host in that text is meant to come from
 * relay_host_from_url, which reduces different spellings of an address to one. The shape checks
 * guard the joined parts, since a line break inside one would shift the lines after it. Malformed
 * input throws UserError and an OpenSSL failure throws runtime_error, while ed25519_verify answers
 * false to both. The code keeps no mutable shared state.
 */
#include "app/link/devicekey.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/random.hpp"

namespace linking {

using core::UserError;
using core::env;
using core::relay_base;

namespace {

constexpr std::string_view B64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The parameter is unsigned because std::isalnum is undefined for the negative values that a plain
// char can hold.
bool is_b64url_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// True for empty text, so callers that need at least one character test for that themselves.
bool all_of(std::string_view s, bool (*pred)(unsigned char)) {
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

// 'A' is 0, 'a' is 26, '0' is 52. b64d checks the alphabet first, so the -1 never reaches its
// accumulator.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Returns the 32 raw bytes, not hex. The buffer has the size of OpenSSL's largest digest, and len
// tells how much was filled.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

// --- shapes ------------------------------------------------------------------------------------

bool is_token43(std::string_view s) { return s.size() == 43 && all_of(s, is_b64url_char); }
// 16 bytes are 128 bits, which need 22 characters of 6 bits; 32 bytes need 43 in the same way.
// Only the shape is tested: text that passes can still fail b64d over its spare bits.
bool is_nonce(std::string_view s) { return s.size() == 22 && all_of(s, is_b64url_char); }

bool is_h1(std::string_view s) {
  // substr shortens to what is there, so text under three characters simply fails the comparison.
  if (s.size() > HANDOFF_MAX || s.substr(0, 3) != "h1.") return false;
  std::string_view rest = s.substr(3);
  size_t dot = rest.find('.');
  // dot is also the length of the middle part. For "h1.ab.Xy_", rest is "ab.Xy_", dot is 2 and the
  // tail is "Xy_". A further dot in the tail fails the alphabet test.
  if (dot == std::string_view::npos || dot < 1 || dot > 8) return false;
  auto lower_alnum = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!all_of(rest.substr(0, dot), +lower_alnum)) return false;
  std::string_view tail = rest.substr(dot + 1);
  return !tail.empty() && all_of(tail, is_b64url_char);
}

// Splits at the first colon, so a second one falls into the port and fails the digit test. Upper
// case is refused, which leaves one spelling per host. Only the form of the port is judged here;
// its range is checked in relay_host_from_url.
bool is_relay_host(std::string_view s) {
  size_t colon = s.find(':');
  std::string_view host = s.substr(0, colon);
  auto host_char = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  };
  if (host.empty() || host.size() > 253 || !all_of(host, +host_char)) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = s.substr(colon + 1);
  auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  return !port.empty() && port.size() <= 5 && all_of(port, +digit);
}

bool is_sign_path(std::string_view s) {
  auto path_char = [](unsigned char c) { return std::isalnum(c) || c == '/' || c == '_' || c == '-'; };
  // The size test comes first so that s[0] exists. With '?', '.' and '%' outside the set, a path
  // with a query or escapes does not pass.
  return s.size() >= 2 && s.size() <= 65 && s[0] == '/' && all_of(s.substr(1), +path_char);
}

bool is_sign_method(std::string_view s) {
  auto upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
  return s.size() >= 3 && s.size() <= 7 && all_of(s, +upper);
}

// --- base64url, thumbprint, nonce ----------------------------------------------------------

std::string b64e(std::string_view bytes) {
  std::string out;
  // Rounds 4/3 of the size up: 16 bytes give 22 characters, 32 give 43 and 64 give 86.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Goes through unsigned char because a negative char would be sign-extended and overwrite the
  // neighbouring bytes in v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 2 < size because size - 2 would wrap round for input shorter than two bytes.
  // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += B64_ALPHABET[(v >> 18) & 63];
    out += B64_ALPHABET[(v >> 12) & 63];
    out += B64_ALPHABET[(v >> 6) & 63];
    out += B64_ALPHABET[v & 63];
  }
  size_t left = bytes.size() - i;
  // One byte left gives two characters, the last four bits being zero: "M" becomes "TQ". Two bytes
  // left give three characters: "Ma" becomes "TWE".
  if (left == 1) {
    uint32_t v = at(i) << 16;
    out += B64_ALPHABET[(v >> 18) & 63];
    out += B64_ALPHABET[(v >> 12) & 63];
  } else if (left == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += B64_ALPHABET[(v >> 18) & 63];
    out += B64_ALPHABET[(v >> 12) & 63];
    out += B64_ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string b64d(std::string_view text) {
  // A remainder of one character would carry 6 bits, too few for a byte. Empty text passes and
  // decodes to nothing.
  if (text.size() % 4 == 1 || !all_of(text, is_b64url_char)) throw UserError("bad_b64");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    // Old bits are pushed out at the top of the unsigned accumulator without harm, as no more than
    // the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(b64_value(c));
    bits += 6;
    // For "TWE", T and W make 12 bits: the upper 8 are 'M' and 4 stay. E brings the count to 10,
    // which yields 'a' and leaves 2 zero bits.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Spare bits must be zero; re-encoding is the final word on canonical form.
  if (b64e(out) != text) throw UserError("bad_b64");
  return out;
}

// Expects the raw key bytes; the text from dpk() would give a different value.
std::string thumbprint(std::string_view dpk_raw) { return b64e(sha256(dpk_raw).substr(0, 16)); }

std::string new_nonce() {
  auto b = platform::random_bytes(16);
  return b64e(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// --- addresses -------------------------------------------------------------------------------

std::optional<UrlParts> split_url(std::string_view url) {
  // Runs before any splitting, so no part returned can hold a line break, and the later steps can
  // work byte by byte.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  UrlParts u;
  size_t colon = url.find(':');
  // Empty text has no colon and is caught by the first test, so url[0] exists when it is read.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  for (unsigned char c : url.substr(0, colon))
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  u.scheme = std::string(url.substr(0, colon));
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(colon + 1);
  // Without "//" the netloc stays empty and the remainder is treated as path, query and fragment.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    u.netloc = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  // The fragment is cut off before the query, because a '?' after '#' belongs to the fragment:
  // "/p#a?b" has no query. The has_ flags tell "/p?" from "/p".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

// Scheme, host and port decide the result; path, query and fragment are ignored. With https,
// "Host:0443" gives "host" and "Host:8443" gives "host:8443".
std::string relay_host_from_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") ||
      parts->netloc.find('@') != std::string::npos)
    throw UserError("中継の URL の形が違う");
  std::string_view netloc = parts->netloc;
  std::string host;
  std::string_view port;
  bool has_port = false;
  if (netloc.find('[') != std::string_view::npos || netloc.find(']') != std::string_view::npos) {
    // An IPv6 literal: never a valid relay host, but its port is still judged first.
    size_t open = netloc.find('['), close = netloc.find(']');
    // find returns npos for a missing '[', so a lone ']' fails the first test as well.
    if (open != 0 || close == std::string_view::npos) throw UserError("中継の URL の形が違う");
    host = std::string(netloc.substr(1, close - 1));
    std::string_view after = netloc.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw UserError("中継の URL の形が違う");
      port = after.substr(1);
      has_port = !port.empty();
    }
  } else {
    size_t c = netloc.find(':');
    host = std::string(netloc.substr(0, c));
    if (c != std::string_view::npos) {
      port = netloc.substr(c + 1);
      // A colon with nothing after it counts as no port, so "host:" gives "host".
      has_port = !port.empty();
    }
  }
  int port_no = 0;
  if (has_port) {
    auto digit = [](unsigned char ch) { return ch >= '0' && ch <= '9'; };
    if (!all_of(port, +digit)) throw UserError("中継の URL のポートの形が違う");
    size_t first = port.find_first_not_of('0');
    // Leading zeros go before the length test, so "00443" reads as 443. The limit of five digits
    // then keeps the value at 99999 or below, which std::stoi can always take.
    std::string_view significant = first == std::string_view::npos ? "0" : port.substr(first);
    if (significant.size() > 5) throw UserError("中継の URL のポートの形が違う");
    port_no = std::stoi(std::string(significant));
    if (port_no > 65535) throw UserError("中継の URL のポートの形が違う");
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  int default_port = parts->scheme == "https" ? 443 : 80;
  // The default port is dropped so that "host" and "host:443" under https lead to the same signed
  // text. Under http, 443 is not the default and stays.
  if (has_port && port_no != default_port) host += ":" + std::to_string(port_no);
  // Judged last, on the finished text, so an empty host or one with an underscore is refused here.
  if (!is_relay_host(host)) throw UserError("中継の URL のホストの形が違う");
  return host;
}

std::string relay_host() { return relay_host_from_url(relay_base()); }

// --- signed texts ----------------------------------------------------------------------------

std::string encode_payload(const nlohmann::ordered_json& payload) {
  // An indent of -1 gives JSON without line breaks or padding. ordered_json keeps the insertion
  // order, so reordering members changes the text that is signed. nlohmann's dump throws on
  // strings that are not valid UTF-8.
  return b64e(payload.dump(-1, ' ', /*ensure_ascii=*/true));
}

std::string signing_message(std::string_view method, std::string_view relay_host,
                            std::string_view path, int64_t ts, std::string_view n,
                            std::string_view p) {
  // None of the three shapes admits a line break, so each part keeps to its own line.
  if (!is_sign_method(method) || !is_relay_host(relay_host) || !is_sign_path(path) || ts < 0)
    throw UserError("署名する文の部品の形が違う");
  std::string out;
  // The extra 32 cover the six line breaks and the at most 19 digits of ts.
  out.reserve(SIG_CONTEXT.size() + method.size() + relay_host.size() + path.size() + n.size() +
              p.size() + 32);
  out.append(SIG_CONTEXT).append("\n");
  out.append(method).append("\n");
  out.append(relay_host).append("\n");
  out.append(path).append("\n");
  out.append(std::to_string(ts)).append("\n");
  out.append(n).append("\n");
  out.append(p);
  return out;
}

nlohmann::ordered_json build_envelope(const DeviceKey& key, std::string_view method,
                                      std::string_view relay_host, std::string_view path,
                                      const nlohmann::ordered_json& payload, int64_t ts,
                                      std::optional<std::string> n) {
  // Encoded once: the same p is signed and sent, so the receiver can check the signature without
  // rebuilding the JSON. Method, host and path are signed but not part of the body, so a verifier
  // has to supply them itself.
  std::string p = encode_payload(payload);
  std::string nonce = (n && !n->empty()) ? std::move(*n) : new_nonce();
  std::string sig = b64e(key.sign(signing_message(method, relay_host, path, ts, nonce, p)));
  nlohmann::ordered_json env;
  env["v"] = ENVELOPE_VERSION;
  env["p"] = p;
  env["ts"] = ts;
  env["n"] = nonce;
  env["sig"] = sig;
  return env;
}

std::string arm_message(std::string_view rid, std::string_view k) {
  if (!is_token43(rid) || !is_token43(k)) throw UserError("rid・k の形が違う");
  // Opens with its own label, so an arm signature never covers the same text as an envelope
  // signature.
  std::string out(ARM_CONTEXT);
  out.append("\n").append(rid).append("\n").append(k);
  return out;
}

std::string sign_arm(const DeviceKey& key, std::string_view rid, std::string_view k) {
  return b64e(key.sign(arm_message(rid, k)));
}

// --- the key ---------------------------------------------------------------------------------

struct DeviceKey::Impl {
  // Set before the DeviceKey is constructed and const from then on, which is what allows copies to
  // share it.
  Pkey pkey;
};

// Needs an impl whose key is already set. The public key is derived from the private one, and both
// texts are computed once here, so dpk() and dkt() only return stored strings.
DeviceKey::DeviceKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {
  unsigned char pub[32];
  // Holds the buffer size on the way in and the number of bytes written on the way out.
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(impl_->pkey.get(), pub, &len) != 1 || len != 32)
    throw std::runtime_error("ed25519 public key unavailable");
  std::string raw(reinterpret_cast<const char*>(pub), len);
  dpk_ = b64e(raw);
  dkt_ = thumbprint(raw);
}

std::string DeviceKey::generate_b64() {
  auto seed = platform::random_bytes(32);
  std::string out = b64e(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again. The returned text is still the secret key, only encoded.
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

DeviceKey DeviceKey::from_b64(std::string_view text) {
  std::string seed = b64d(text);
  // b64d has already refused text that is not canonical; this catches well-formed text of another
  // length. The decoded bytes are wiped on this path too.
  if (seed.size() != 32) {
    OPENSSL_cleanse(seed.data(), seed.size());
    throw UserError("端末鍵の形が違う");
  }
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  // OpenSSL keeps its own copy of the seed, so this one can go at once, ahead of the null check
  // that may throw.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!raw) throw std::runtime_error("ed25519 key rejected");
  auto impl = std::make_shared<Impl>();
  impl->pkey.reset(raw);
  return DeviceKey(std::move(impl));
}

// Each call makes its own context and shares only the const key with other calls.
std::string DeviceKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only
  // through the one-shot EVP_DigestSign, with no update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("ed25519 signing failed");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

DeviceKey DeviceKey::load_or_create(SecretStore* store) {
  // Keeps a store opened here alive until the key text has been fetched; the returned key does not
  // refer to it.
  std::unique_ptr<SecretStore> own;
  if (!store) {
    own = std::make_unique<SecretStore>();
    store = own.get();
  }
  // The text from the store passes the same checks as any other, so a damaged entry throws instead
  // of giving a key.
  return from_b64(store->get_or_create_device_key(&DeviceKey::generate_b64));
}

bool ed25519_verify(std::string_view public_raw, std::string_view message,
                    std::string_view signature) {
  // Wrong sizes, an unusable key and a mismatch all give false, so a caller cannot tell them
  // apart.
  if (public_raw.size() != 32 || signature.size() != 64) return false;
  Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(public_raw.data()),
                                      public_raw.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pk || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1)
    return false;
  // Compared with 1 because OpenSSL may also return a negative value for an error, which would
  // count as true in a plain test.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace linking
