/*
 * Checks the device key code from the outside: Ed25519 keys and signatures, the unpadded base64url
 * text they are stored in, the relay host taken from a URL, and the texts that get signed. A key
 * is built from its 43-character stored text, a message is assembled line by line, and
 * build_envelope joins payload, time, nonce and signature, which the tests verify again with the
 * public key. Refusals are compared by their exact error text. The test with threads is the one
 * that writes files, and it also changes process-wide paths and environment variables.
 */
#include "app/link/devicekey.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/link/secrets.hpp"

namespace linking {

using core::AppPaths;
using core::UserError;
using core::use_paths;
namespace {

using ojson = nlohmann::ordered_json;

// Takes two hex digits per byte. The bound i + 1 < size makes an empty text give an empty string,
// which the first signature vector uses as its message, and leaves out a last unpaired digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Repeatable test data: each byte is 37 more than the one before, modulo 256, so bytes(3) is 0,
// 37, 74. Since 37 is odd, no value repeats within the first 256 bytes.
std::string bytes(size_t n, unsigned char start = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(start + i * 37);
  return s;
}

// Turns a refusal into a value that can be compared. A UserError is caught here; an exception of
// another type passes through and fails the test. A call that does not throw gives a text that
// matches no expected error.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const UserError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DeviceKey, Rfc8032TestVectors) {
  struct Vector {
    const char* seed;
    const char* pub;
    const char* msg;
    const char* sig;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // Ed25519 signing uses no random input, so the signature can be compared byte for byte with the
  // published one and not just verified.
  for (const auto& v : vectors) {
    DeviceKey key = DeviceKey::from_b64(b64e(unhex(v.seed)));
    EXPECT_EQ(key.dpk(), b64e(unhex(v.pub)));
    EXPECT_EQ(key.dkt(), thumbprint(unhex(v.pub)));
    // 22 characters is the unpadded base64url length of 16 bytes: 128 bits need 22 characters of 6
    // bits, with 4 bits spare.
    EXPECT_EQ(key.dkt().size(), 22u);
    std::string sig = key.sign(unhex(v.msg));
    EXPECT_EQ(sig, unhex(v.sig));
    EXPECT_TRUE(ed25519_verify(unhex(v.pub), unhex(v.msg), sig));
    EXPECT_FALSE(ed25519_verify(unhex(v.pub), unhex(v.msg) + "x", sig));
  }
}

TEST(DeviceKey, StoredFormsAreCanonicalAndRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string k = DeviceKey::generate_b64();
    // 32 bytes are 256 bits, and 43 characters carry 258, so the last character has two spare
    // bits.
    EXPECT_EQ(k.size(), 43u);
    EXPECT_EQ(b64d(k).size(), 32u);
    seen.insert(k);
    DeviceKey key = DeviceKey::from_b64(k);
    EXPECT_TRUE(is_token43(key.dpk()));
  }
  // The set drops duplicates, so a size of 4 means that no generated key came twice.
  EXPECT_EQ(seen.size(), 4u);
  // One byte too few, one too many, and a padded form of a key with the right length. Refusing the
  // last keeps a single stored text for each key.
  EXPECT_THROW(DeviceKey::from_b64(b64e(bytes(31))), UserError);
  EXPECT_THROW(DeviceKey::from_b64(b64e(bytes(33))), UserError);
  EXPECT_THROW(DeviceKey::from_b64(b64e(bytes(32)) + "="), UserError);
}

TEST(DeviceKey, Base64UrlRoundTripsEveryLengthAndRefusesOtherForms) {
  // Lengths from 0 to 70 pass through all three remainders modulo 3, where the encoded text ends
  // differently. The start value n also varies the content from one length to the next.
  for (size_t n = 0; n <= 70; ++n) {
    std::string raw = bytes(n, static_cast<unsigned char>(n));
    std::string text = b64e(raw);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(b64d(text), raw) << n;
  }
  EXPECT_EQ(b64e(bytes(32)).size(), 43u);
  EXPECT_EQ(b64e(bytes(16)).size(), 22u);
  EXPECT_EQ(b64e(bytes(64)).size(), 86u);
  // The 16 bits split into 111110, 111111 and 1111 filled up with 00, which are 62, 63 and 60.
  // That covers both characters in which base64url differs from the standard alphabet.
  EXPECT_EQ(b64e("\xfb\xff"), "-_8");

  std::string k43 = b64e(std::string(32, '\0'));  // "AAAA…A": the last character has spare bits
  const std::string refused[] = {
      k43 + "=",                       // padding
      "ab+c",                          // standard alphabet
      "ab/c",
      k43.substr(0, 42) + "B",         // non-zero spare bits
      "QQ=",                           // padding
      "QR",                            // "A" with a spare bit set
      "Q",                             // impossible length
      "ab c",                          // outside the alphabet
      "abcd\n",                        // trailing line break
  };
  // A decoder that accepted one of these would let two texts stand for the same bytes, or take
  // text that is not base64url at all.
  for (const auto& t : refused) EXPECT_EQ(error_text([&] { b64d(t); }), "bad_b64") << t;
}

TEST(DeviceKey, RelayHostFromUrl) {
  // A port is dropped when it is the default of its own scheme, so 80 vanishes after http but
  // stays after https. It is compared as a number, which is why 0443 counts as 443, and an empty
  // port counts as none. 65536 is one above the highest port.
  struct Case {
    const char* url;
    const char* want;  // the host, or the error text
  } cases[] = {
      {"HTTPS://Link.Pelkaro.JP:443/some/path?q=1#f", "link.pelkaro.jp"},
      {"https://link.pelkaro.jp", "link.pelkaro.jp"},
      {"http://relay.example:8080", "relay.example:8080"},
      {"http://relay.example:80/", "relay.example"},
      {"https://relay.example:0443", "relay.example"},
      {"http://127.0.0.1:5000", "127.0.0.1:5000"},
      {"https://relay.example:80", "relay.example:80"},
      {"https://relay.example:", "relay.example"},
      {"https://user@relay.example", "中継の URL の形が違う"},
      {"https://user:pw@relay.example", "中継の URL の形が違う"},
      {"ftp://relay.example", "中継の URL の形が違う"},
      {"relay.example", "中継の URL の形が違う"},
      {"https://relay.example:65536", "中継の URL のポートの形が違う"},
      {"https://relay.example:8x", "中継の URL のポートの形が違う"},
      {"https://[::1]:8443", "中継の URL のホストの形が違う"},
      {"https://[::1]", "中継の URL のホストの形が違う"},
      {"https:///path", "中継の URL のホストの形が違う"},
      {"https://relay_host.example", "中継の URL のホストの形が違う"},
  };
  for (const auto& c : cases) {
    std::string got;
    // A host and an error text both land in got, so one table can hold the accepted and the
    // refused URLs.
    try {
      got = relay_host_from_url(c.url);
    } catch (const UserError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST(DeviceKey, SigningMessageHasSevenLinesAndChecksItsParts) {
  std::string m = signing_message("POST", "link.pelkaro.jp", "/oauth/begin", 1700000000, "nonce", "cA");
  EXPECT_EQ(m, std::string(SIG_CONTEXT) + "\nPOST\nlink.pelkaro.jp\n/oauth/begin\n1700000000\nnonce\ncA");
  // Six line breaks separate seven lines; there is none after the last, so the payload text ends
  // the message.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 6);
  EXPECT_EQ(m.find('\r'), std::string::npos);

  // Each row spoils one part and leaves the others valid: case or length of the method, case of
  // the host, a port of six digits, or a path without its slash, with nothing after it, too long,
  // or with a query.
  struct Bad {
    const char* method;
    const char* host;
    std::string path;
  } bad[] = {
      {"post", "link.pelkaro.jp", "/oauth/begin"},
      {"PO", "link.pelkaro.jp", "/oauth/begin"},
      {"POSTPOST", "link.pelkaro.jp", "/oauth/begin"},
      {"POST", "Link.pelkaro.jp", "/oauth/begin"},
      {"POST", "link.pelkaro.jp:123456", "/oauth/begin"},
      {"POST", "link.pelkaro.jp", "oauth/begin"},
      {"POST", "link.pelkaro.jp", "/"},
      {"POST", "link.pelkaro.jp", "/" + std::string(65, 'a')},
      {"POST", "link.pelkaro.jp", "/oauth/begin?x"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(error_text([&] { signing_message(b.method, b.host, b.path, 1, "n", "p"); }),
              "署名する文の部品の形が違う")
        << b.method << " " << b.host << " " << b.path;
  // The accepted edge: 64 characters after the slash, one fewer than the refused row above. Time
  // 0, an empty nonce and an empty payload also pass, so their shape is not checked at this step.
  EXPECT_NO_THROW(signing_message("POST", "h", "/" + std::string(64, 'a'), 0, "", ""));
}

TEST(DeviceKey, PayloadEncodingIsCompactOrderedAndAscii) {
  // ordered_json keeps the order of insertion, so z stays before a. A plain json object would sort
  // the keys and the expected text would change.
  ojson payload;
  payload["z"] = "店舗 ü";
  payload["a"] = 8765;
  // Quote, backslash, line break and DEL must come out escaped, while the slash stays as it is.
  payload["q"] = "\"/\\\n\x7f";
  std::string text = b64d(encode_payload(payload));
  EXPECT_EQ(text, R"({"z":"\u5e97\u8217 \u00fc","a":8765,"q":"\"/\\\n\u007f"})");
  ojson emoji;
  emoji["e"] = "\xF0\x9F\x98\x80";
  EXPECT_EQ(b64d(encode_payload(emoji)), R"({"e":"\ud83d\ude00"})");
}

TEST(DeviceKey, EnvelopeIsRepeatableAndVerifies) {
  DeviceKey key = DeviceKey::from_b64(DeviceKey::generate_b64());
  ojson payload;
  payload["dpk"] = key.dpk();
  payload["port"] = 8765;
  const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAA";
  ojson a = build_envelope(key, "POST", "link.pelkaro.jp", "/oauth/begin", payload, 1700000123, nonce);
  ojson b = build_envelope(key, "POST", "link.pelkaro.jp", "/oauth/begin", payload, 1700000123, nonce);
  // With time and nonce given, nothing in the envelope is left to chance, so two builds must match
  // to the last character.
  EXPECT_EQ(a.dump(), b.dump());
  std::vector<std::string> members;
  for (const auto& [k, v] : a.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"v", "p", "ts", "n", "sig"}));
  EXPECT_EQ(a["v"], 2);
  EXPECT_TRUE(a["ts"].is_number_integer());
  EXPECT_EQ(a["sig"].get<std::string>().size(), 86u);
  // The message is rebuilt from the envelope's own p, as a receiver would do, so the signature is
  // checked against the text that is really sent.
  std::string message = signing_message("POST", "link.pelkaro.jp", "/oauth/begin", 1700000123, nonce,
                                        a["p"].get<std::string>());
  EXPECT_TRUE(ed25519_verify(b64d(key.dpk()), message, b64d(a["sig"].get<std::string>())));

  // Leaving the nonce out and passing an empty one both lead to a fresh nonce. The nonce is part
  // of the signed text, so the signatures differ too, while payload and time stay equal.
  ojson c = build_envelope(key, "POST", "link.pelkaro.jp", "/oauth/begin", payload, 1700000123);
  ojson d = build_envelope(key, "POST", "link.pelkaro.jp", "/oauth/begin", payload, 1700000123, "");
  EXPECT_TRUE(is_nonce(c["n"].get<std::string>()));
  EXPECT_NE(c["n"], d["n"]);
  EXPECT_NE(c["sig"], d["sig"]);
  EXPECT_EQ(c["p"], d["p"]);
  EXPECT_EQ(c["ts"], d["ts"]);
}

TEST(DeviceKey, ArmSignature) {
  DeviceKey key = DeviceKey::from_b64(DeviceKey::generate_b64());
  std::string rid(43, 'r'), k(43, 'k');
  EXPECT_EQ(arm_message(rid, k), std::string(ARM_CONTEXT) + "\n" + rid + "\n" + k);
  std::string s = sign_arm(key, rid, k);
  EXPECT_EQ(s.size(), 86u);
  EXPECT_TRUE(ed25519_verify(b64d(key.dpk()), arm_message(rid, k), b64d(s)));
  // The two kinds of signed text can never stand for each other.
  EXPECT_NE(arm_message(rid, k).substr(0, SIG_CONTEXT.size()), SIG_CONTEXT);
  // The rows are one character short, one too long, a trailing line break, and the right length in
  // the wrong alphabet. The init-captures are there because C++17 lambdas cannot capture
  // structured bindings by name.
  for (const auto& [r, kk] : std::vector<std::pair<std::string, std::string>>{
           {std::string(42, 'r'), k}, {std::string(44, 'r'), k}, {rid, k + "\n"}, {rid, std::string(43, '+')}})
    EXPECT_EQ(error_text([&r = r, &kk = kk] { arm_message(r, kk); }), "rid・k の形が違う");
}

TEST(DeviceKey, OneKeyPerProfileEvenWhenCreatedAtOnce) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / ("devicekey_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("SORIMO_DATA_ROOT", root.c_str(), 1);
  ::unsetenv("PELKARO_FAKE_KEYCHAIN");
  use_paths(AppPaths("main", root));
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so no lock is needed around it.
  std::vector<std::string> dpks(4);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < dpks.size(); ++i)
      threads.emplace_back([&dpks, i] {
        SecretStore store;  // one store object per window
        dpks[i] = DeviceKey::load_or_create(&store).dpk();
      });
    // The results may be read only after the joins, and destroying a thread that is still joinable
    // would end the process.
    for (auto& t : threads) t.join();
  }
  for (const auto& d : dpks) EXPECT_EQ(d, dpks[0]);
  SecretStore fresh;
  // A new store object reads the key back, which shows that the threads agreed on the saved key
  // and not just on one held in memory.
  EXPECT_EQ(DeviceKey::from_b64(fresh.get("OAUTH_DEVICE_KEY").value_or("")).dpk(), dpks[0]);
  EXPECT_EQ(DeviceKey::load_or_create().dpk(), dpks[0]);
  fs::remove_all(root);
}

// The shapes are tested at their edges. The middle part of an h1 value takes eight lowercase
// characters but not nine, and neither it nor the tail may be empty.
TEST(DeviceKey, ValueShapes) {
  std::string h_tail(10, 'x');
  EXPECT_TRUE(is_h1("h1.v1." + h_tail));
  EXPECT_TRUE(is_h1("h1.abcdefgh.x"));
  EXPECT_FALSE(is_h1("h1.abcdefghi.x"));
  EXPECT_FALSE(is_h1("h1..x"));
  EXPECT_FALSE(is_h1("h1.V1.x"));
  EXPECT_FALSE(is_h1("h1.v1."));
  EXPECT_FALSE(is_h1("h1.v1.x\n"));
  // The prefix "h1.v1." has 6 characters, so this value is exactly HANDOFF_MAX long and the next
  // one is a single character over.
  EXPECT_TRUE(is_h1("h1.v1." + std::string(HANDOFF_MAX - 6, 'a')));
  EXPECT_FALSE(is_h1("h1.v1." + std::string(HANDOFF_MAX - 5, 'a')));
  EXPECT_TRUE(is_token43(std::string(43, '-')));
  // 42 characters and a line break make 43, so the length fits and the alphabet has to refuse it.
  EXPECT_FALSE(is_token43(std::string(42, 'a') + "\n"));
  EXPECT_TRUE(is_nonce(std::string(22, '_')));
  EXPECT_FALSE(is_nonce(std::string(23, '_')));
  // The 253-character limit applies to the name alone: a colon and five port digits may follow it.
  EXPECT_TRUE(is_relay_host(std::string(253, 'a') + ":12345"));
  EXPECT_FALSE(is_relay_host(std::string(254, 'a')));
  EXPECT_FALSE(is_relay_host("a:"));
}

}  // namespace
}  // namespace linking
