/*
 * Turns the bytes of a credential file into a protected blob and back; reading and writing that
 * file is left to the caller. protect_file and unprotect_file pick the scheme by system: Windows
 * data protection takes the bytes as they are, while elsewhere the file's path names a keychain
 * account whose key seals them. On that second route mac_backend supplies the keychain,
 * account_for the account, and wrap or unwrap fetches the key before any cipher work. The key is
 * stored before anything is sealed under it, so a failed store leaves no blob that nobody can
 * open.
 */
#include "app/link/protect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/config.hpp"
#include "app/core/osplat.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/keychain.hpp"
#include "app/platform/protector.hpp"
#include "app/platform/random.hpp"

namespace linking {

using core::IS_RELEASE;
using core::KeychainDenied;
using core::KeychainError;
using core::OsError;
using core::env;
using core::is_windows;
using core::path_text;
using core::paths;
using core::remove_leftover_temps;
using core::strip;
using core::u8path;
using core::write_whole_file;

namespace {

constexpr std::string_view DPAPI_ONLY_TEXT = "DPAPI は Windows でのみ使えます";

// Wipes a key buffer when it goes out of scope.
struct Wipe {
  // A reference, so the destructor wipes the buffer the vector holds at that moment. Declare it
  // after the vector; a buffer dropped earlier by an assignment has to be wiped by hand, as wrap
  // does.
  Bytes& b;
  ~Wipe() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// A view, not a copy: the text must outlive the span, which is why edit keeps its dump in a named
// string.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// --- standard base64 ---------------------------------------------------------------------------

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit digits. Bytes ff 00 10 give 63, 48, 0, 16,
// which is "/wAQ".
std::string b64_encode(const Bytes& in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    for (int s : {18, 12, 6, 0}) out += B64[(v >> s) & 63];
  }
  // One byte left gives two digits and two pads: 0x65 becomes 25 and 16, "ZQ==".
  if (in.size() - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: wrong length, misplaced padding or a foreign character gives absent, while empty
// text gives empty bytes.
std::optional<Bytes> b64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding may stand only in the last two positions.
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    // A digit after a pad, as in "ab=c", is refused.
    if (pad) return std::nullopt;
    // The search covers 64 characters and so leaves out the array's closing NUL, which would
    // otherwise match as a digit.
    const char* p = std::find(B64, B64 + 64, c);
    if (p == B64 + 64) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - B64);
    bits += 6;
    // For "ZQ==" acc is 25 * 64 + 16 = 1616 with 12 bits; shifting by 4 yields 0x65, and the four
    // spare bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

// --- AES-256-GCM ------------------------------------------------------------------------------

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// Returns ciphertext followed by the tag. GCM does not pad, so the ciphertext is as long as the
// plain bytes.
Bytes seal(std::span<const uint8_t> plain, const Bytes& key, const Bytes& nonce) {
  auto ctx = new_ctx();
  auto aad = as_bytes(MAC_AAD);
  Bytes out(plain.size() + MAC_TAG_LEN);
  int n = 0, total = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the associated data (null
  // output), then the content. The chain stops at the first failure, and n ends as the length of
  // the ciphertext.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, MAC_NONCE_LEN, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &n) == 1;
  total += n;
  // The tag exists only once the final step has run.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, MAC_TAG_LEN, out.data() + total) == 1;
  if (!ok || static_cast<size_t>(total) != plain.size()) throw std::runtime_error("AES-GCM encryption failed");
  return out;
}

// The plain bytes, or absent when the tag does not authenticate.
std::optional<Bytes> open_sealed(std::span<const uint8_t> nonce, std::span<const uint8_t> body, const Bytes& key) {
  auto ctx = new_ctx();
  auto aad = as_bytes(MAC_AAD);
  // The subtraction needs a body of at least 16 bytes; unwrap ensures that with its MAC_MIN_BLOB
  // check.
  size_t clen = body.size() - MAC_TAG_LEN;
  Bytes tag(body.end() - MAC_TAG_LEN, body.end());
  Bytes out(clen);
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, MAC_NONCE_LEN, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out.data(), &n, body.data(), static_cast<int>(clen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, MAC_TAG_LEN, tag.data()) == 1;
  int fin = 0;
  // The final step compares the tag. Until it succeeds the bytes in out are unauthenticated, so on
  // failure they are wiped and not handed back.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// These statuses become KeychainDenied, whose text asks the user to try again and allow access.
bool is_denied(int status) {
  return status == platform::KC_INTERACTION_NOT_ALLOWED || status == platform::KC_NO_DEFAULT_KEYCHAIN ||
         status == platform::KC_AUTH_FAILED || status == platform::KC_USER_CANCELED;
}

}  // namespace

// --- keychain errors ---------------------------------------------------------------------------

KeychainDenied keychain_denied(long status) {
  return KeychainDenied(
      "キーチェーンの使用が許可されませんでした。もう一度お試しください（許可を求める画面が出たら［常に許可］を押してください）。",
      status);
}

KeychainError keychain_error(long status) {
  return KeychainError("キーチェーンを使えませんでした（" + std::to_string(status) + "）", status);
}

void raise_keychain_status(int status) {
  if (is_denied(status)) throw keychain_denied(status);
  throw keychain_error(status);
}

// --- login keychain ------------------------------------------------------------------------------

std::optional<Bytes> LoginKeychain::get(const std::string& account) {
  Bytes out;
  int st = api_.find(std::string(KEYCHAIN_SERVICE), account, out);
  if (st == platform::KC_SUCCESS) return out;
  if (st == platform::KC_ITEM_NOT_FOUND) return std::nullopt;
  // Declared [[noreturn]], so no return value is needed on this path.
  raise_keychain_status(st);
}

bool LoginKeychain::add(const std::string& account, const Bytes& value) {
  int st = api_.add(std::string(KEYCHAIN_SERVICE), account, std::string(KEYCHAIN_LABEL), value);
  if (st == platform::KC_SUCCESS) return true;
  // Not an error: wrap relies on false to learn that another writer's key is already there.
  if (st == platform::KC_DUPLICATE_ITEM) return false;
  raise_keychain_status(st);
}

void LoginKeychain::replace(const std::string& account, const Bytes& value) {
  // Update comes first because add leaves an existing item alone. If the item is missing and add
  // then finds one, another writer created it in between, so the update is tried once more; a
  // second not-found is raised.
  int st = api_.update(std::string(KEYCHAIN_SERVICE), account, value);
  if (st == platform::KC_ITEM_NOT_FOUND) {
    if (add(account, value)) return;
    st = api_.update(std::string(KEYCHAIN_SERVICE), account, value);
  }
  if (st != platform::KC_SUCCESS) raise_keychain_status(st);
}

// --- file keychain -------------------------------------------------------------------------------

namespace {

// The file keychain holds the keys of every profile, and only a missing file starts empty: a file
// that cannot be opened, read or parsed would otherwise be rewritten without the other profiles'
// keys, and their credentials would be lost for good.
KeychainError keychain_file_error(const std::filesystem::path& file, int status) {
  return KeychainError("鍵の保管ファイル " + path_text(file) +
                           " を読めませんでした。このファイルは消さずに、読めるように元に戻してからもう一度お試しください"
                           "（すべてのプロファイルの鍵が入っています）。",
                       status);
}

// The ordered object keeps the other accounts' entries in their stored order when edit writes the
// file back.
nlohmann::ordered_json read_keychain_file(const std::filesystem::path& file) {
  // Opening a folder read-only can succeed; the read below then fails and raises the error.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return nlohmann::ordered_json::object();
    throw keychain_file_error(file, errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      throw keychain_file_error(file, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // With exceptions off, bad JSON comes back as a discarded value. An empty file is bad JSON too,
  // so it raises the error below, with status 0 because no system call failed.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw keychain_file_error(file, 0);
  return j;
}

}  // namespace

std::optional<Bytes> FileKeychain::get(const std::string& account) {
  auto j = read_keychain_file(file_);
  auto it = j.find(account);
  if (it == j.end()) return std::nullopt;
  // Empty rather than absent: wrap then sees a key of the wrong length and does not take the
  // account for a new one.
  if (!it->is_string()) return Bytes{};
  return b64_decode(it->get_ref<const std::string&>()).value_or(Bytes{});
}

bool FileKeychain::edit(const std::function<bool(nlohmann::ordered_json&)>& fn) {
  // Held until the function returns, so reading, changing and writing form one step. Reading
  // before taking the lock could drop an entry that another profile had just added.
  auto held = SecretStore::file_lock(file_);
  auto j = read_keychain_file(file_);
  // Nothing has been written yet, so a refusal by fn, or an error while reading, leaves the file
  // as it was.
  if (!fn(j)) return false;
  remove_leftover_temps(file_);
  std::string text = j.dump(2);
  write_whole_file(file_, as_bytes(text));
  return true;
}

bool FileKeychain::add(const std::string& account, const Bytes& value) {
  return edit([&](nlohmann::ordered_json& j) {
    if (j.contains(account)) return false;
    j[account] = b64_encode(value);
    return true;
  });
}

void FileKeychain::replace(const std::string& account, const Bytes& value) {
  edit([&](nlohmann::ordered_json& j) {
    j[account] = b64_encode(value);
    return true;
  });
}

void FileKeychain::forget(const std::string& account) {
  // The callback answers true even when the account had no entry, so the file is rewritten in that
  // case too.
  edit([&](nlohmann::ordered_json& j) {
    j.erase(account);
    return true;
  });
}

// --- sealing ------------------------------------------------------------------------------------

std::string account_for(const std::filesystem::path& path) {
  // A relative path is resolved against the working folder. Normalising works on the text alone:
  // "x/../main" becomes "main", but links are not followed.
  std::string text = path_text(std::filesystem::absolute(path).lexically_normal());
  // Makes spellings that differ in case or slash share one account: "C:/Data" becomes "c:\data".
  if (is_windows()) {
    for (char& c : text) {
      if (c == '/') c = '\\';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* H = "0123456789abcdef";
  std::string out(ACCOUNT_PREFIX);
  // Eight digest bytes give 16 digits, high half first: 0x0f becomes "0f".
  for (int i = 0; i < 8; ++i) {
    out += H[digest[i] >> 4];
    out += H[digest[i] & 15];
  }
  return out;
}

Bytes wrap(std::span<const uint8_t> plain, const std::string& account, Keychain& keychain,
           const Unreadable& unreadable, bool replace_bad_key) {
  std::optional<Bytes> found = keychain.get(account);
  if (!found) {
    Bytes fresh = platform::random_bytes(MAC_KEY_LEN);
    Wipe wipe_fresh{fresh};
    // Stored before use, and the stored key wins. Sealing under a key that lost the race would
    // give a blob nobody could open.
    if (keychain.add(account, fresh)) {
      found = fresh;
    } else {
      found = keychain.get(account);  // another writer was first: use its key
      if (!found) throw unreadable();
    }
  }
  // Moving hands over the buffer, so no second copy of the key stays behind in found.
  Bytes key = std::move(*found);
  Wipe wipe_key{key};
  if (key.size() != MAC_KEY_LEN) {
    if (!replace_bad_key) throw unreadable();
    // No credential file depends on this key, and leaving it would refuse every write for good.
    Bytes fresh = platform::random_bytes(MAC_KEY_LEN);
    keychain.replace(account, fresh);
    // The move below frees the old buffer, and wipe_key would then see only the new key, so the
    // old one is wiped here.
    OPENSSL_cleanse(key.data(), key.size());
    key = std::move(fresh);
  }
  // GCM must not use a nonce twice under one key, and the key stays the same between writes.
  Bytes nonce = platform::random_bytes(MAC_NONCE_LEN);
  Bytes body = seal(plain, key, nonce);
  // For the two bytes "{}" the result is 7 + 12 + 2 + 16 = 37 bytes.
  Bytes out(MAC_MAGIC.begin(), MAC_MAGIC.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes unwrap(std::span<const uint8_t> blob, const std::string& account, Keychain& keychain,
             const Unreadable& unreadable) {
  // The size test runs first, so the magic comparison and the slices below stay inside the blob.
  if (blob.size() < MAC_MIN_BLOB || !std::equal(MAC_MAGIC.begin(), MAC_MAGIC.end(), blob.begin())) {
    throw unreadable();
  }
  std::optional<Bytes> found = keychain.get(account);
  if (!found) throw unreadable();
  Bytes key = std::move(*found);
  Wipe wipe_key{key};
  // The cipher is given a bare pointer and reads 32 bytes from it, so a shorter key must not get
  // that far.
  if (key.size() != MAC_KEY_LEN) throw unreadable();
  auto nonce = blob.subspan(MAC_MAGIC.size(), MAC_NONCE_LEN);
  auto body = blob.subspan(MAC_MAGIC.size() + MAC_NONCE_LEN);
  auto plain = open_sealed(nonce, body, key);
  if (!plain) throw unreadable();
  // Moved explicitly because the contents of a local optional are not moved on return by
  // themselves.
  return std::move(*plain);
}

std::unique_ptr<Keychain> mac_backend() {
  if (!IS_RELEASE) {
    if (auto v = env("PELKARO_FAKE_KEYCHAIN")) {
      std::string s = strip(*v);
      if (!s.empty()) return std::make_unique<FileKeychain>(u8path(s));
    }
  }
  // The backend keeps a reference to the api, which therefore has to outlive it.
  if (auto* api = platform::keychain_api()) return std::make_unique<LoginKeychain>(*api);
  return std::make_unique<FileKeychain>(paths().root() / u8path(FILE_KEYCHAIN_NAME));
}

Bytes mac_wrap(const std::filesystem::path& path, std::span<const uint8_t> plain) {
  std::error_code ec;
  // If the check itself fails, ec is set and the file counts as present, so a malformed key is
  // then left alone.
  bool file_absent = !std::filesystem::exists(path, ec) && !ec;
  auto keychain = mac_backend();
  return wrap(plain, account_for(path), *keychain, [] { return secrets_unreadable(); }, file_absent);
}

Bytes mac_unwrap(const std::filesystem::path& path, std::span<const uint8_t> blob) {
  auto keychain = mac_backend();
  return unwrap(blob, account_for(path), *keychain, [] { return secrets_unreadable(); });
}

// --- Windows data protection -------------------------------------------------------------------------

Bytes dpapi_encrypt(std::span<const uint8_t> data) {
  auto& p = platform::protector();
  if (!p.available()) throw std::runtime_error(std::string(DPAPI_ONLY_TEXT));
  // The entropy has to be the same here and in dpapi_decrypt. The flag makes the call fail instead
  // of showing a prompt.
  auto r = p.protect(data, DPAPI_DESCRIPTION, as_bytes(DPAPI_ENTROPY), platform::PROTECT_UI_FORBIDDEN);
  if (!r.ok()) throw OsError("CryptProtectData に失敗しました", r.error);
  return std::move(r.data);
}

Bytes dpapi_decrypt(std::span<const uint8_t> data) {
  auto& p = platform::protector();
  if (!p.available()) throw std::runtime_error(std::string(DPAPI_ONLY_TEXT));
  auto r = p.unprotect(data, as_bytes(DPAPI_ENTROPY), platform::PROTECT_UI_FORBIDDEN);
  // Carries the system's number, unlike the error from unwrap's own checks.
  if (!r.ok()) throw secrets_unreadable(r.error);
  return std::move(r.data);
}

// The path counts only outside Windows, where it selects the key: a blob moved to another path
// looks under another account.
Bytes protect_file(const std::filesystem::path& path, std::span<const uint8_t> plain) {
  if (is_windows()) return dpapi_encrypt(plain);
  return mac_wrap(path, plain);
}

Bytes unprotect_file(const std::filesystem::path& path, std::span<const uint8_t> blob) {
  if (is_windows()) return dpapi_decrypt(blob);
  return mac_unwrap(path, blob);
}

}  // namespace linking
