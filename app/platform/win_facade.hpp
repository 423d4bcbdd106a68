// The Windows facilities the start-up needs, behind one facade: named mutexes, the message box,
// the shell's opener and the top-level window functions. On this machine the facade is a stand-in
// that offers none of them, except the window functions, which X11 answers in the same shape.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

using WindowId = std::uintptr_t;

// What finding and raising another process's window needs (EnumWindows and friends on Windows).
// Every call but top_level concerns one window and throws when that window cannot be looked at.
class WindowFunctions {
 public:
  virtual ~WindowFunctions() = default;
  // The top-level windows in enumeration order; throws when they cannot be listed.
  virtual std::vector<WindowId> top_level() = 0;
  virtual long process_id(WindowId w) = 0;
  virtual bool visible(WindowId w) = 0;
  virtual bool has_owner(WindowId w) = 0;
  // At most `max_chars` characters of the title, UTF-8.
  virtual std::string title(WindowId w, size_t max_chars) = 0;
  virtual bool minimised(WindowId w) = 0;
  // Asks the window to restore itself, the way the taskbar button does (posted, not waited for).
  virtual void restore(WindowId w) = 0;
  // Brings the window to the foreground; false when the system refused.
  virtual bool to_front(WindowId w) = 0;
};

// The X11 window functions of the display named by DISPLAY; nullptr when there is no display or
// the build has no X11.
std::unique_ptr<WindowFunctions> x11_window_functions();

// A scripted table of windows; records restore and to_front calls as "restore:{id}", "front:{id}".
class FakeWindowTable final : public WindowFunctions {
 public:
  struct Entry {
    WindowId id = 0;
    long pid = 0;
    std::string title;
    bool visible = true;
    bool owned = false;
    bool minimised = false;
    bool broken = false;    // every question about it throws
    bool front_ok = true;   // to_front answer
  };
  std::vector<Entry> entries;
  bool list_fails = false;

  std::vector<WindowId> top_level() override;
  long process_id(WindowId w) override;
  bool visible(WindowId w) override;
  bool has_owner(WindowId w) override;
  std::string title(WindowId w, size_t max_chars) override;
  bool minimised(WindowId w) override;
  void restore(WindowId w) override;
  bool to_front(WindowId w) override;
  std::vector<std::string> calls;

 private:
  const Entry& at(WindowId w) const;
};

// The answer of "clear the last error, create or open the named mutex, read the last error".
struct MutexAnswer {
  bool failed = false;         // the call itself failed
  std::uintptr_t handle = 0;   // 0: no handle
  unsigned long last_error = 0;
};

class WinFacade {
 public:
  virtual ~WinFacade() = default;
  // CreateMutexW without initial ownership, between SetLastError(0) and GetLastError().
  virtual MutexAnswer create_mutex(const std::string& name) = 0;
  virtual void close_handle(std::uintptr_t handle) = 0;
  // MessageBoxW without owner; throws when there is no message box.
  virtual int message_box(const std::string& text, const std::string& title, unsigned style) = 0;
  // ShellExecuteW "open" of an address; false when it could not be opened.
  virtual bool shell_open(const std::string& url) = 0;
  // The system's window functions, or nullptr.
  virtual WindowFunctions* windows() = 0;
};

// The facade of this build (a stand-in offering nothing unless a test installed another).
WinFacade& win_facade();
void set_win_facade(WinFacade* f);  // nullptr restores the real one; tests only

// Mutexes by name, message boxes and opened addresses recorded; its window functions are `table`.
class FakeWinFacade final : public WinFacade {
 public:
  MutexAnswer create_mutex(const std::string& name) override;
  void close_handle(std::uintptr_t handle) override;
  int message_box(const std::string& text, const std::string& title, unsigned style) override;
  bool shell_open(const std::string& url) override;
  WindowFunctions* windows() override { return &table; }

  struct Box {
    std::string text;
    std::string title;
    unsigned style;
  };
  bool mutex_call_fails = false;
  std::set<std::string> denied;  // names another user's process holds (no handle, access denied)
  bool box_fails = false;
  FakeWindowTable table;

  std::set<std::string> held() const;
  std::vector<Box> boxes() const;
  std::vector<std::string> opened() const;
  std::vector<std::uintptr_t> closed() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::uintptr_t>> handles_;  // open handles and their names
  std::uintptr_t next_ = 100;
  std::vector<Box> boxes_;
  std::vector<std::string> opened_;
  std::vector<std::uintptr_t> closed_;
};

}  // namespace platform
