/*
 * Opens addresses in the user's default browser and decides which addresses may go there. Calls go
 * through the shared opener from browser(), whose three operations start as system_open;
 * install_browser_guard swaps each for a wrapper that asks external_ok first, so the guard must be
 * installed before the first address that needs checking. harden_window routes the window's
 * outgoing links into that same opener. open_launch_page takes another path: it writes the address
 * into an owner-only page and opens the page's file address instead.
 */
#include "app/shell/browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <iostream>

#include "app/core/build_facts.hpp"
#include "app/core/build_info.hpp"
#include "app/core/errors.hpp"
#include "app/core/osplat.hpp"
#include "app/platform/process_runner.hpp"
#include "app/platform/win_facade.hpp"
#include "app/platform/window_host.hpp"

namespace shell {

using core::APP_TITLE;
using core::IS_RELEASE;
using core::LogFn;
using core::OsError;
using core::env;
using core::is_mac;
using core::is_windows;
using core::kind_of;
using core::relay_base;
using core::strip;

namespace {

constexpr std::string_view UNKNOWN_SCHEME = "形の分からない行き先";

// Whitespace in the Unicode sense: the separators and every character whose bidirectional class
// is whitespace, segment or paragraph separator (tab, line feed, U+0085, U+3000 ...).
bool is_unicode_space(utf8proc_int32_t c) {
  // The category alone would miss tab and line feed, which Unicode classes as control characters;
  // their bidirectional class catches them.
  const utf8proc_property_t* p = utf8proc_get_property(c);
  switch (p->category) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: break;
  }
  return p->bidi_class == UTF8PROC_BIDI_CLASS_WS || p->bidi_class == UTF8PROC_BIDI_CLASS_B ||
         p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

// False for text that is not UTF-8 or holds whitespace or control characters.
bool clean_text(std::string_view s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // A negative count means malformed UTF-8. Stopping at zero as well keeps the loop from
    // standing still.
    if (n <= 0) return false;
    if (c < 32 || c == 127 || is_unicode_space(c)) return false;
    p += n;
    left -= n;
  }
  return true;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// $BROWSER entries in order: an entry with "%s" is a command line (split at blanks, "%s" replaced
// by the address); any other entry is a program that gets the address as its one argument.
std::vector<std::vector<std::string>> browser_commands(const std::string& var, const std::string& url) {
  std::vector<std::vector<std::string>> cmds;
  size_t start = 0;
  while (start <= var.size()) {
    size_t end = var.find(':', start);
    if (end == std::string::npos) end = var.size();
    std::string entry = strip(std::string_view(var).substr(start, end - start));
    if (!entry.empty()) {
      std::vector<std::string> argv;
      if (entry.find("%s") != std::string::npos) {
        for (auto& part : split_blanks(entry)) {
          // Splitting came first, so an address holding a blank still stays one argument. The
          // search resumes behind the inserted address, so a "%s" inside the address itself is not
          // expanded again and the loop ends.
          for (size_t pos = part.find("%s"); pos != std::string::npos; pos = part.find("%s", pos + url.size()))
            part.replace(pos, 2, url);
          argv.push_back(std::move(part));
        }
      } else {
        argv = {entry, url};
      }
      cmds.push_back(std::move(argv));
    }
    start = end + 1;
  }
  return cmds;
}

void say_line(const LogFn& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    std::cout << line << std::endl;
  }
}

}  // namespace

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a&b" gives "a&amp;b".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::filesystem::path write_launch_page(const std::filesystem::path& run_dir, const std::string& url) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(run_dir, ec);
  if (ec) throw OsError("起動用のページの置き場所を作れませんでした");
  // The folder holds the owner's records alone: nobody else may list or open it.
  if (::chmod(run_dir.c_str(), 0700) != 0) throw OsError("起動用のページの置き場所を閉じられませんでした");
  const std::string address = html_escape(url);
  const std::string page =
      "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"
      "<title>" + std::string(APP_TITLE) + "</title></head>\n<body><p><a href=\"" + address + "\">" +
      std::string(APP_TITLE) + "を開く</a></p></body></html>\n";
  const fs::path target = run_dir / LAUNCH_PAGE;
  const fs::path tmp = run_dir / (std::string(LAUNCH_PAGE) + ".tmp");
  ::unlink(tmp.c_str());
  // O_EXCL demands a file created here, which is why any leftover temporary file is unlinked
  // first; O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw OsError("起動用のページを書けませんでした");
  // The mode given to open is narrowed by the umask; fchmod sets exactly 0600 whatever the umask
  // is.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take only part of the page, so `at` advances by what was accepted. An interrupted
  // call is repeated; a zero or any other error ends the loop with ok false.
  for (size_t at = 0; ok && at < page.size();) {
    ssize_t n = ::write(fd, page.data() + at, page.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  // close stands on the left so that it runs even after a failed write; its own failure also
  // counts, since a late write error can surface there.
  ok = ::close(fd) == 0 && ok;
  // The rename replaces an earlier page in one step, so a browser sees either the old page or the
  // whole new one.
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw OsError("起動用のページを書けませんでした");
  }
  return target;
}

std::string file_address(const std::filesystem::path& file) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes are taken as unsigned so that c >> 4 stays within 0-15 as an index into HEX. A space
  // (0x20) becomes "%20", and "あ" (E3 81 82) becomes "%E3%81%82".
  for (unsigned char c : std::filesystem::absolute(file).lexically_normal().string()) {
    if (ascii_alpha(static_cast<char>(c)) || ascii_digit(static_cast<char>(c)) || c == '/' || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

bool open_launch_page(const std::filesystem::path& run_dir, const std::string& url, const OpenFn& open,
                      const LogFn& log) {
  std::filesystem::path page;
  try {
    page = write_launch_page(run_dir, url);
  } catch (const std::exception& e) {
    say_line(log, std::string("  ブラウザを開けませんでした（起動用のページを書けません: ") + kind_of(e) + "）");
    return false;
  }
  const std::string address = file_address(page);
  // external_ok refuses a file address, so once the guard is on browser() the default route
  // answers false; pass `open` in that case.
  return open ? open(address) : browser().open(address);
}

// Returns a copy, so the lock is released before the operation runs: a slow opener does not block
// set, and replacing an operation leaves a call in progress intact.
Opener BrowserOpener::get(Op op) const {
  std::lock_guard lock(mu_);
  return ops_[op];
}

void BrowserOpener::set(Op op, Opener o) {
  std::lock_guard lock(mu_);
  ops_[op] = std::move(o);
}

BrowserOpener& browser() {
  // The opener is allocated once and never deleted, so threads still running while static objects
  // are destroyed can go on using it.
  static BrowserOpener* b = [] {
    auto* o = new BrowserOpener();
    for (auto op : {BrowserOpener::open_op, BrowserOpener::new_window_op, BrowserOpener::new_tab_op})
      o->set(op, Opener{&system_open, false, {}});
    return o;
  }();
  return *b;
}

bool system_open(const std::string& url) {
  auto& runner = platform::process_runner();
  if (is_windows()) return platform::win_facade().shell_open(url);
  if (is_mac()) return runner.spawn({"open", url});
  // A blank BROWSER counts as unset and falls through to xdg-open. Once it is not blank, the first
  // command that spawns wins, and if none does the answer is false without trying xdg-open.
  if (auto var = env("BROWSER"); var && !strip(*var).empty()) {
    for (const auto& argv : browser_commands(*var, url))
      if (runner.spawn(argv)) return true;
    return false;
  }
  return runner.spawn({"xdg-open", url});
}

std::optional<std::string> _dev_relay_prefix() {
  if (IS_RELEASE) return std::nullopt;
  std::string base = relay_base();
  for (auto host : DEV_RELAY_HOSTS)
    if (base.starts_with(host)) return base + "/";
  return std::nullopt;
}

bool external_ok(std::string_view url) {
  if (url.empty() || !clean_text(url)) return false;
  if (url.size() >= EXTERNAL_PREFIX.size()) {
    std::string head(url.substr(0, EXTERNAL_PREFIX.size()));
    for (auto& c : head)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head == EXTERNAL_PREFIX) return true;
  }
  auto dev = _dev_relay_prefix();
  return dev && url.starts_with(*dev);
}

// Only the scheme is returned, so the rest of a refused address stays out of the log. The colon
// may stand at index 20 at most: "search-ms:query" has it at index 9 and gives "search-ms:", while
// a longer or malformed scheme gives UNKNOWN_SCHEME.
std::string _scheme_of(std::string_view url) {
  if (url.empty() || !ascii_alpha(url[0])) return std::string(UNKNOWN_SCHEME);
  for (size_t i = 1; i < url.size() && i <= 20; ++i) {
    char c = url[i];
    if (c == ':') return std::string(url.substr(0, i + 1));
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '.' || c == '-')) break;
  }
  return std::string(UNKNOWN_SCHEME);
}

Opener guard_opener(OpenFn inner, LogFn log) {
  Opener o;
  o.pelkaro_guard = true;
  // This copy must come before the capture below, which moves `inner` away.
  o.inner = inner;
  o.call = [inner = std::move(inner), log = std::move(log)](const std::string& url) {
    if (!external_ok(url)) {
      std::string line = "  https 以外の行き先は開きませんでした（" + _scheme_of(url) + "）";
      if (log) {
        log(line);
      } else {
        std::cout << line << std::endl;
      }
      return false;
    }
    return inner && inner(url);
  };
  return o;
}

void install_browser_guard(BrowserOpener& opener, LogFn log) {
  for (auto op : {BrowserOpener::open_op, BrowserOpener::new_window_op, BrowserOpener::new_tab_op}) {
    Opener cur = opener.get(op);
    // Skipping guarded operations makes a repeated install harmless: nothing is wrapped twice, so
    // a refusal is logged once. An empty operation stays empty and keeps answering false.
    if (!cur.call || cur.pelkaro_guard) continue;
    opener.set(op, guard_opener(cur.call, log));
  }
}

void harden_window(platform::WindowHost& host, const LogFn& log) {
  auto say = [&](const std::string& line) {
    if (log) {
      log(line);
    } else {
      std::cout << line << std::endl;
    }
  };
  for (auto [name, on] : {std::pair{platform::WindowHost::FILE_URLS, false},
                          std::pair{platform::WindowHost::EXTERNAL_LINKS, true}}) {
    // An option the window host does not accept is only logged; the remaining option and the link
    // opener are still set.
    if (!host.set_option(name, on)) {
      say("  ウィンドウ部品に設定「" + std::string(name) + "」がありません。ウィンドウ部品の版を確かめてください");
    }
  }
  // The link opener checks nothing itself: refusal of other schemes comes from
  // install_browser_guard on browser(). As the lookup happens per link, a guard installed after
  // this call still applies.
  host.set_link_opener([](const std::string& url) { return browser().open(url); });
}

}  // namespace shell
