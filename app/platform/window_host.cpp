/*
 * Chooses the window host for the running system and holds the fake one for tests.
 * make_window_host asks os_kind(): Windows and Mac get a host whose create() throws, other systems
 * get the registered toolkit's host or, without one, the same throwing host. FakeWindowHost keeps
 * its records under a mutex, and run() and close() meet on a condition variable, so close() may
 * come from another thread, before or during run().
 */
#include "app/platform/window_host.hpp"

#include <condition_variable>

#include "app/platform/errors.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/window_host_impl.hpp"

namespace platform {

namespace {

// Knows the global settings, cannot open a window.
class UnavailableHost final : public WindowHost {
 public:
  explicit UnavailableHost(std::string why) : why_(std::move(why)) {}
  bool set_option(std::string_view name, bool) override { return name == FILE_URLS || name == EXTERNAL_LINKS; }
  void set_link_opener(LinkFn) override {}
  void create(const WindowSpec&) override { throw platform::OsError("ウィンドウを開けませんでした（" + why_ + "）"); }
  void run() override {}
  void close() override {}

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<WindowHost> make_unavailable_host(std::string why) {
  return std::make_unique<UnavailableHost>(std::move(why));
}

std::unique_ptr<WindowHost> make_win_window_host() {
  return make_unavailable_host("Windows のウィンドウ部品はこの版に含まれていません");
}

std::unique_ptr<WindowHost> make_mac_window_host() {
  return make_unavailable_host("Mac のウィンドウ部品はこの版に含まれていません");
}

namespace {
// Set before main by the toolkit's own source, read after.
const GuiToolkit* g_gui_toolkit = nullptr;
}  // namespace

// Only the pointer is kept, so the kit must live as long as the program. g_gui_toolkit is
// constant-initialised, so a registration made by another source's static initialiser is not
// overwritten later.
void register_gui_toolkit(const GuiToolkit* kit) { g_gui_toolkit = kit; }

const GuiToolkit* gui_toolkit() { return g_gui_toolkit; }

std::unique_ptr<WindowHost> make_window_host() {
  switch (os_kind()) {
    case OsKind::windows: return make_win_window_host();
    case OsKind::mac: return make_mac_window_host();
    default:
      if (const GuiToolkit* kit = gui_toolkit()) return kit->make_host();
      return make_unavailable_host("この版はウィンドウ部品（WebKitGTK）なしで作られています");
  }
}

// --- fake --------------------------------------------------------------------------------------

namespace {
std::condition_variable& fake_cv() {
  // One variable serves every fake host, so close() must wake all waiters and each rechecks its
  // own closed_.
  static auto* cv = new std::condition_variable();
  return *cv;
}
}  // namespace

bool FakeWindowHost::set_option(std::string_view name, bool on) {
  std::lock_guard lock(mu_);
  for (const auto& k : known) {
    if (k == name) {
      // Appended, not replaced; the readers scan to the end, so the last value set for a name
      // counts.
      options_.emplace_back(std::string(name), on);
      return true;
    }
  }
  return false;
}

void FakeWindowHost::set_link_opener(LinkFn fn) {
  std::lock_guard lock(mu_);
  opener_ = std::move(fn);
}

void FakeWindowHost::create(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  spec_ = spec;
}

void FakeWindowHost::run() {
  std::function<void()> closing;
  {
    std::unique_lock lock(mu_);
    ran_ = true;
    if (!close_on_run) fake_cv().wait(lock, [&] { return closed_; });
    if (spec_) closing = spec_->on_closing;
  }
  // Run after the lock is released: mu_ is not recursive, so a closing event that calls
  // window_state() or another locking method here would otherwise deadlock.
  if (closing) closing();
}

void FakeWindowHost::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  fake_cv().notify_all();
}

std::optional<Screens> FakeWindowHost::screens() {
  std::lock_guard lock(mu_);
  return measured;
}

std::optional<WindowState> FakeWindowHost::window_state() const {
  std::lock_guard lock(mu_);
  return state;
}

std::optional<bool> FakeWindowHost::option(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::optional<bool> v;
  for (const auto& [k, on] : options_)
    if (k == name) v = on;
  return v;
}

std::optional<WindowSpec> FakeWindowHost::spec() const {
  std::lock_guard lock(mu_);
  return spec_;
}

bool FakeWindowHost::follow_external(const std::string& url) const {
  LinkFn fn;
  bool external = false;
  {
    std::lock_guard lock(mu_);
    fn = opener_;
    for (const auto& [k, on] : options_)
      if (k == EXTERNAL_LINKS) external = on;
  }
  // The opener is called without the lock, so it may use this host. EXTERNAL_LINKS counts as off
  // until it is set.
  return external && fn && fn(url);
}

bool FakeWindowHost::created() const {
  std::lock_guard lock(mu_);
  return spec_.has_value();
}

bool FakeWindowHost::ran() const {
  std::lock_guard lock(mu_);
  return ran_;
}

}  // namespace platform
