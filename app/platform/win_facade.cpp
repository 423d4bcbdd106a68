#include "app/platform/win_facade.hpp"

#include <atomic>
#include <stdexcept>

#include "app/platform/errors.hpp"

namespace platform {

namespace {

// This build's facade: no Windows here, so every facility answers "not available".
class StandInWinFacade final : public WinFacade {
 public:
  MutexAnswer create_mutex(const std::string&) override { return {true, 0, 0}; }
  void close_handle(std::uintptr_t) override {}
  int message_box(const std::string&, const std::string&, unsigned) override {
    throw platform::OsError("メッセージボックスはこのシステムにありません");
  }
  bool shell_open(const std::string&) override { return false; }
  WindowFunctions* windows() override { return nullptr; }
};

StandInWinFacade& real_facade() {
  static auto* f = new StandInWinFacade();
  return *f;
}
std::atomic<WinFacade*> g_facade{nullptr};

}  // namespace

WinFacade& win_facade() {
  WinFacade* f = g_facade.load(std::memory_order_acquire);
  return f ? *f : real_facade();
}

void set_win_facade(WinFacade* f) { g_facade.store(f, std::memory_order_release); }

// --- fake window table -----------------------------------------------------------------------

const FakeWindowTable::Entry& FakeWindowTable::at(WindowId w) const {
  // The first entry with the id wins. The reference points into entries, so it is good only until
  // that vector changes.
  for (const auto& e : entries) {
    if (e.id == w) {
      if (e.broken) throw std::runtime_error("window cannot be looked at");
      return e;
    }
  }
  throw std::runtime_error("no such window");
}

std::vector<WindowId> FakeWindowTable::top_level() {
  if (list_fails) throw std::runtime_error("windows cannot be listed");
  std::vector<WindowId> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

long FakeWindowTable::process_id(WindowId w) { return at(w).pid; }
bool FakeWindowTable::visible(WindowId w) { return at(w).visible; }
bool FakeWindowTable::has_owner(WindowId w) { return at(w).owned; }
std::string FakeWindowTable::title(WindowId w, size_t max_chars) {
  const std::string& t = at(w).title;
  // Characters, not bytes: cut after `max_chars` UTF-8 sequences.
  size_t chars = 0, i = 0;
  // Each turn takes a lead byte and then its continuation bytes (10xxxxxx), so no character is
  // split: for "あb" and max_chars 1, i goes from 0 to 3 and the result is "あ".
  while (i < t.size() && chars < max_chars) {
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return t.substr(0, i);
}
bool FakeWindowTable::minimised(WindowId w) { return at(w).minimised; }
void FakeWindowTable::restore(WindowId w) {
  // Called for its throw alone: an unknown or broken window must leave no record in calls.
  at(w);
  calls.push_back("restore:" + std::to_string(w));
}
bool FakeWindowTable::to_front(WindowId w) {
  // Looked up before recording, so a throw leaves no record while a refusal still does.
  bool ok = at(w).front_ok;
  calls.push_back("front:" + std::to_string(w));
  return ok;
}

// --- fake display ----------------------------------------------------------------------------

bool FakeDisplay::set_process_dpi_aware() {
  if (dpi_functions_missing) throw std::runtime_error("SetProcessDPIAware is missing");
  return dpi_aware_ok;
}

int FakeDisplay::thread_dpi_awareness() {
  if (dpi_functions_missing) throw std::runtime_error("GetThreadDpiAwarenessContext is missing");
  return awareness;
}

std::vector<MonitorId> FakeDisplay::enum_display_monitors() {
  if (enum_fails) throw std::runtime_error("EnumDisplayMonitors failed");
  std::vector<MonitorId> ids;
  for (const auto& s : screens) ids.push_back(s.id);
  return ids;
}

std::optional<MonitorInfo> FakeDisplay::get_monitor_info(MonitorId m) {
  for (const auto& s : screens)
    if (s.id == m && !s.info_fails) return s.info;
  return std::nullopt;
}

MonitorId FakeDisplay::monitor_from_point(long x, long y, unsigned long flags) {
  for (const auto& s : screens) {
    const auto& r = s.info.monitor;
    // Right and bottom are exclusive, so neighbours do not overlap: with screens 0 to 1920 and
    // 1920 to 3840, x = 1920 belongs to the second.
    if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return s.id;
  }
  if (flags == MONITOR_DEFAULTTOPRIMARY)
    for (const auto& s : screens)
      if (s.info.flags & MONITORINFOF_PRIMARY) return s.id;
  return 0;
}

// Null for an unknown id, which the callers turn into false, 0 or nullopt instead of a throw. The
// pointer goes stale when windows changes.
const FakeDisplay::Window* FakeDisplay::window(WindowId w) const {
  for (const auto& win : windows)
    if (win.id == w) return &win;
  return nullptr;
}

bool FakeDisplay::is_zoomed(WindowId w) {
  auto* win = window(w);
  return win && win->zoomed;
}

bool FakeDisplay::is_iconic(WindowId w) {
  auto* win = window(w);
  return win && win->iconic;
}

std::optional<WindowPlacement> FakeDisplay::get_window_placement(WindowId w) {
  auto* win = window(w);
  return win ? win->placement : std::nullopt;
}

MonitorId FakeDisplay::monitor_from_window(WindowId w, unsigned long) {
  auto* win = window(w);
  return win ? win->monitor : 0;
}

std::optional<WinRect> FakeDisplay::get_window_rect(WindowId w) {
  auto* win = window(w);
  return win ? win->rect : std::nullopt;
}

unsigned FakeDisplay::dpi_for_window(WindowId w) {
  auto* win = window(w);
  return win ? win->dpi : 0;
}

// --- fake facade -----------------------------------------------------------------------------

MutexAnswer FakeWinFacade::create_mutex(const std::string& name) {
  std::lock_guard lock(mu_);
  // The scripted failures come first and return before a handle is used up or stored.
  if (mutex_call_fails) return {true, 0, 0};
  if (denied.count(name)) return {false, 0, 5};
  bool exists = false;
  for (const auto& [n, h] : handles_) exists = exists || n == name;
  std::uintptr_t h = next_++;
  // Each call stores its own handle, even for a name already held: the first two calls for one
  // name give 100 with error 0 and 101 with error 183, and the name stays in held() until both are
  // closed.
  handles_.emplace_back(name, h);
  return {false, h, exists ? 183UL : 0UL};
}

void FakeWinFacade::close_handle(std::uintptr_t handle) {
  std::lock_guard lock(mu_);
  // Recorded even when no such handle is open, so a double close shows up twice in closed().
  closed_.push_back(handle);
  std::erase_if(handles_, [&](const auto& p) { return p.second == handle; });
}

int FakeWinFacade::message_box(const std::string& text, const std::string& title, unsigned style) {
  std::lock_guard lock(mu_);
  if (box_fails) throw std::runtime_error("no message box");
  boxes_.push_back({text, title, style});
  return 1;
}

bool FakeWinFacade::shell_open(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  return true;
}

std::set<std::string> FakeWinFacade::held() const {
  std::lock_guard lock(mu_);
  std::set<std::string> s;
  for (const auto& [n, h] : handles_) s.insert(n);
  return s;
}

std::vector<FakeWinFacade::Box> FakeWinFacade::boxes() const {
  // The copy is made under the lock, so the caller can read it while other threads go on
  // recording.
  std::lock_guard lock(mu_);
  return boxes_;
}

std::vector<std::string> FakeWinFacade::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::uintptr_t> FakeWinFacade::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace platform
