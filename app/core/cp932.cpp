#include "app/core/cp932.hpp"

#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/core/pages.hpp"

namespace core {

// --- --------------------------------------------------------------------------------

bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    if (b == 0xE0 && p[i + 1] < 0xA0) return false;  // overlong
    if (b == 0xED && p[i + 1] > 0x9F) return false;  // surrogates
    if (b == 0xF0 && p[i + 1] < 0x90) return false;  // overlong
    if (b == 0xF4 && p[i + 1] > 0x8F) return false;  // above U+10FFFF
    i += len;
  }
  return true;
}

namespace {

struct IconvHandle {
  iconv_t cd;
  IconvHandle() : cd(iconv_open("UTF-8", "CP932")) {
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: CP932 is not available");
  }
  ~IconvHandle() { iconv_close(cd); }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
};

bool cp932_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// The CP932 mapping of glibc's iconv, asked once per code and kept as a table: entry = UTF-8
// bytes in the low 24 bits, their count in the high 8 (0: not a character). Single bytes at
// [b], double-byte codes at [lead << 8 | trail].
class Cp932Table {
 public:
  static const Cp932Table& get() {
    static const Cp932Table t;
    return t;
  }
  std::uint32_t operator[](size_t code) const { return map_[code]; }

 private:
  Cp932Table() : map_(65536, 0) {
    IconvHandle h;
    auto ask = [&](const char* in, size_t len) -> std::uint32_t {
      iconv(h.cd, nullptr, nullptr, nullptr, nullptr);
      char buf[8];
      char* ip = const_cast<char*>(in);
      size_t il = len;
      char* op = buf;
      size_t ol = sizeof buf;
      if (iconv(h.cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return 0;
      const size_t n = sizeof buf - ol;
      if (n == 0 || n > 3) return 0;
      std::uint32_t v = 0;
      std::memcpy(&v, buf, n);
      return v | static_cast<std::uint32_t>(n) << 24;
    };
    for (unsigned b = 0; b < 0x100; ++b) {
      if (cp932_lead(static_cast<unsigned char>(b))) continue;
      const char c = static_cast<char>(b);
      map_[b] = ask(&c, 1);
    }
    for (unsigned lead = 0x81; lead <= 0xFC; ++lead) {
      if (!cp932_lead(static_cast<unsigned char>(lead))) continue;
      for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
        const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        map_[lead << 8 | trail] = ask(pair, 2);
      }
    }
  }
  std::vector<std::uint32_t> map_;
};

// Walks CP932 text: `ascii(from, length)` for each run of ASCII bytes (CP932 maps 0x00-0x7F to
// themselves), `other(entry, end)` for every other character (`end`: the offset just past it), an
// undecodable byte as U+FFFD. Every byte of a run or a character is read before its call, and
// none after it but those past its end.
template <class Ascii, class Other>
void walk_cp932(const unsigned char* p, size_t n, const Cp932Table& table, Ascii&& ascii, Other&& other) {
  constexpr std::uint32_t REPLACEMENT = 0xBDBFEF | 3u << 24;  // U+FFFD
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + j, 8);
      if (w & 0x8080808080808080ULL) break;
      j += 8;
    }
    while (j < n && p[j] < 0x80) ++j;
    if (j > i) {
      ascii(p + i, j - i);
      i = j;
    }
    while (i < n && p[i] >= 0x80) {
      std::uint32_t v;
      if (cp932_lead(p[i]) && i + 1 < n && (v = table[static_cast<size_t>(p[i]) << 8 | p[i + 1]]) != 0) {
        i += 2;
      } else {
        v = cp932_lead(p[i]) ? 0 : table[p[i]];
        if (v == 0) v = REPLACEMENT;  // one byte replaced; decoding goes on after it
        i += 1;
      }
      other(v, i);
    }
  }
}

// What decoding CP932 bytes gives: the text's size, and its furthest lead over the input (how
// far the text written up to a character's end runs past that end; 0 when never).
struct Measure {
  size_t size = 0, lead = 0;
};

Measure measure(std::string_view in, const Cp932Table& table) {
  Measure m;
  walk_cp932(reinterpret_cast<const unsigned char*>(in.data()), in.size(), table,
             [&](const unsigned char*, size_t len) { m.size += len; },
             [&](std::uint32_t v, size_t end) {
               m.size += v >> 24;
               if (m.size > end) m.lead = std::max(m.lead, m.size - end);
             });
  return m;
}

// CP932 to UTF-8 into a new buffer of the text's measured `size`, each undecodable byte as
// U+FFFD. The input's pages are released as they are decoded: the caller owns the input and
// drops it unread afterwards.
std::string cp932_decode(std::string_view in, size_t size, const Cp932Table& table) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  // The output is reserved whole (pages untouched until sized into) and sized in steps, while
  // the consumed input is released in steps: the two together stay near the size of one of
  // them. Not marked for huge pages: there a fresh 390 MB text took 1.1-2.0 s to decode with
  // them against 0.5-0.8 s without (the kernel compacts memory for each huge page it faults in).
  constexpr size_t STEP = size_t(8) << 20;
  const size_t cap = size + 4;  // room for the last four-byte store
  std::string out;
  out.reserve(cap);
  char* o = out.data();
  const char* limit = o;
  auto room = [&](size_t len) {
    if (o + len <= limit) return;
    const size_t at = static_cast<size_t>(o - out.data());
    out.resize(std::min(cap, at + len + STEP));  // within the reserve: no reallocation
    o = out.data() + at;
    limit = out.data() + out.size();
  };
  const bool release = n >= 2 * STEP;
  const char* released = in.data();
  walk_cp932(
      p, n, table,
      [&](const unsigned char* from, size_t len) {
        room(len + 4);
        std::memcpy(o, from, len);
        o += len;
        const char* upto = reinterpret_cast<const char*>(from) + len;
        if (release && static_cast<size_t>(upto - released) >= STEP) {
          release_pages(released, upto);
          released = upto;
        }
      },
      [&](std::uint32_t v, size_t) {
        room(4);
        std::memcpy(o, &v, 4);  // the count byte is overwritten by what follows
        o += v >> 24;
      });
  out.resize(size);
  return out;
}

// CP932 to UTF-8 as cp932_decode, in the bytes' own buffer, whose capacity holds the measured
// text's lead over the input. The input is moved up by that lead and decoded from there to the
// buffer's start: the output then never passes the input not yet read. A large document so needs
// no second buffer, whose fresh pages cost more to touch than the decoding itself (a 390 MB text
// took 1.4 s to decode into a new buffer here, and 0.4 s in place).
void decode_in_place(std::string& bytes, const Measure& m, const Cp932Table& table) {
  const size_t n = bytes.size();
  bytes.resize(n + m.lead);  // within the capacity: the buffer stays where it is
  char* const base = bytes.data();
  std::memmove(base + m.lead, base, n);
  char* o = base;
  walk_cp932(
      reinterpret_cast<const unsigned char*>(base + m.lead), n, table,
      [&](const unsigned char* from, size_t len) {
        std::memmove(o, from, len);  // overlaps where the lead is short
        o += len;
      },
      [&](std::uint32_t v, size_t) {
        std::memcpy(o, &v, v >> 24);  // no further: the bytes after may be input still to read
        o += v >> 24;
      });
  bytes.resize(m.size);
}

// The text in the bytes' buffer when it has room, else in a new one (the bytes then dropped).
std::string decoded(std::string bytes) {
  const Cp932Table& table = Cp932Table::get();
  const Measure m = measure(bytes, table);
  if (bytes.size() + m.lead <= bytes.capacity()) {
    decode_in_place(bytes, m, table);
    return bytes;
  }
  std::string text = cp932_decode(bytes, m.size, table);
  std::string().swap(bytes);
  return text;
}

}  // namespace

std::string decode_report(std::string bytes) {
  if (is_utf8(bytes)) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
  }
  return decoded(std::move(bytes));
}

std::string decode_cp932(std::string bytes) { return decoded(std::move(bytes)); }

namespace {

// One strict conversion: absent when a sequence has no counterpart in the target.
std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: CP932 is not available");
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = out.data();
  size_t room = out.size();
  const size_t rc = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || left != 0) return std::nullopt;
  out.resize(out.size() - room);
  return out;
}

}  // namespace

std::optional<std::string> encode_cp932(std::string_view utf8) { return convert("CP932", "UTF-8", utf8); }

std::optional<std::string> decode_cp932_strict(std::string_view bytes) { return convert("UTF-8", "CP932", bytes); }

bool cp932_round_trips(std::string_view utf8) {
  auto enc = encode_cp932(utf8);
  if (!enc) return false;
  auto back = decode_cp932_strict(*enc);
  return back && *back == utf8;
}

}  // namespace core
