/*
 * Answers which system the program runs on and rewords Windows phrases for the Mac. The questions
 * ask platform::os_kind() at each call, and no answer is stored here. for_os copies its text, then
 * sends it through the phrase pairs in table order when is_mac holds.
 */
#include "app/core/osplat.hpp"

#include <array>
#include <utility>

#include "app/platform/os_kind.hpp"

namespace core {

namespace {

// Windows wording and Mac wording, applied in this order (2 and 3 differ only by a blank).
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> MAC_WORDS{{
    {"Windows の［日付と時刻］で「時刻を自動的に設定する」",
     "Mac の［システム設定］→［一般］→［日付と時刻］で「日付と時刻を自動的に設定」"},
    {"Windows のアカウント", "Mac のユーザー"},
    {"Windowsアカウント", "Macのユーザー"},
    {"Windowsの名前", "Macのユーザー名"},
    {"メモ帳", "テキストエディット"},
    {"Ctrl を押しながら", "⌘ を押しながら"},
}};

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains its own search
  // phrase cannot loop forever.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

bool is_mac() { return platform::os_kind() == platform::OsKind::mac; }
bool is_windows() { return platform::os_kind() == platform::OsKind::windows; }

std::string os_name() {
  switch (platform::os_kind()) {
    case platform::OsKind::mac: return "mac";
    case platform::OsKind::windows: return "windows";
    default: return "other";
  }
}

std::string for_os(std::string_view text) {
  std::string out(text);
  if (!is_mac()) return out;
  for (const auto& [win, mac] : MAC_WORDS) replace_all(out, win, mac);
  return out;
}

}  // namespace core
