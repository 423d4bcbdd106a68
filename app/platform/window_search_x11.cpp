// Window functions over X11, so that a second start here can find and raise the first process's
// window the way it does on Windows: top-level windows with their owner process, visibility, owner
// window, title and iconic state, and the window manager's activation request.
#include "app/platform/win_facade.hpp"

#ifdef SORIMO_HAVE_X11

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace platform {

namespace {

// Xlib ends the process on a protocol error unless a handler says otherwise; a window that vanished
// while being looked at must only fail that one question.
thread_local bool t_x_error = false;
int note_error(Display*, XErrorEvent*) {
  t_x_error = true;
  return 0;
}

class X11WindowFunctions final : public WindowFunctions {
 public:
  explicit X11WindowFunctions(Display* d) : d_(d), previous_(XSetErrorHandler(&note_error)) {}
  ~X11WindowFunctions() override {
    XCloseDisplay(d_);
    XSetErrorHandler(previous_);
  }

  std::vector<WindowId> top_level() override {
    Window root = DefaultRootWindow(d_);
    std::vector<WindowId> ids;
    // A window manager lists its client windows; without one they are the root's children.
    auto managed = property(root, atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!managed.empty()) {
      for (long w : managed) ids.push_back(static_cast<WindowId>(w));
      return ids;
    }
    Window root_out = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    begin();
    if (!XQueryTree(d_, root, &root_out, &parent, &children, &n)) throw std::runtime_error("XQueryTree failed");
    for (unsigned int i = 0; i < n; ++i) ids.push_back(children[i]);
    if (children) XFree(children);
    finish();
    return ids;
  }

  long process_id(WindowId w) override {
    auto v = property(static_cast<Window>(w), atom("_NET_WM_PID"), XA_CARDINAL);
    if (v.empty()) throw std::runtime_error("window without process id");
    return v[0];
  }

  bool visible(WindowId w) override {
    XWindowAttributes a{};
    begin();
    Status ok = XGetWindowAttributes(d_, static_cast<Window>(w), &a);
    finish();
    if (!ok) throw std::runtime_error("XGetWindowAttributes failed");
    return a.map_state == IsViewable || minimised(w);
  }

  bool has_owner(WindowId w) override {
    Window owner = 0;
    begin();
    Status has = XGetTransientForHint(d_, static_cast<Window>(w), &owner);
    finish();
    return has && owner != 0;
  }

  std::string title(WindowId w, size_t max_chars) override {
    std::string t = text_property(static_cast<Window>(w), atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (t.empty()) {
      char* name = nullptr;
      begin();
      if (XFetchName(d_, static_cast<Window>(w), &name) && name) {
        t = name;
        XFree(name);
      }
      finish();
    }
    size_t chars = 0, i = 0;
    while (i < t.size() && chars < max_chars) {
      ++i;
      while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    return t.substr(0, i);
  }

  bool minimised(WindowId w) override {
    Atom wm_state = atom("WM_STATE");
    auto state = property(static_cast<Window>(w), wm_state, wm_state);
    if (!state.empty() && state[0] == IconicState) return true;
    Atom hidden = atom("_NET_WM_STATE_HIDDEN");
    for (long a : property(static_cast<Window>(w), atom("_NET_WM_STATE"), XA_ATOM))
      if (static_cast<Atom>(a) == hidden) return true;
    return false;
  }

  void restore(WindowId w) override {
    // Mapping an iconic window asks the window manager to show it again.
    begin();
    XMapRaised(d_, static_cast<Window>(w));
    finish();
  }

  bool to_front(WindowId w) override {
    Window win = static_cast<Window>(w);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // the request comes from a pager-like tool, not the application
    ev.xclient.data.l[1] = CurrentTime;
    begin();
    Status sent = XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XRaiseWindow(d_, win);
    bool failed = !finish_quietly();
    return sent && !failed;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void begin() { t_x_error = false; }
  bool finish_quietly() {
    XSync(d_, False);
    return !t_x_error;
  }
  void finish() {
    if (!finish_quietly()) throw std::runtime_error("X11 error");
  }

  std::vector<long> property(Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    begin();
    int rc = XGetWindowProperty(d_, w, name, 0, 4096, False, type, &actual, &format, &count, &after, &data);
    bool failed = !finish_quietly();
    std::vector<long> out;
    if (rc == Success && !failed && data && format == 32 && actual == type) {
      auto* v = reinterpret_cast<long*>(data);  // format 32 arrives as longs
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    if (failed) throw std::runtime_error("X11 error");
    return out;
  }

  std::string text_property(Window w, Atom name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    begin();
    int rc = XGetWindowProperty(d_, w, name, 0, 4096, False, type, &actual, &format, &count, &after, &data);
    bool failed = !finish_quietly();
    std::string out;
    if (rc == Success && !failed && data && format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (failed) throw std::runtime_error("X11 error");
    return out;
  }

  Display* d_;
  XErrorHandler previous_;
};

}  // namespace

std::unique_ptr<WindowFunctions> x11_window_functions() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_unique<X11WindowFunctions>(d);
}

}  // namespace platform

#else

namespace platform {
std::unique_ptr<WindowFunctions> x11_window_functions() { return nullptr; }
}  // namespace platform

#endif
