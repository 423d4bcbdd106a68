// The window on Linux: a GTK 3 window holding one WebKitGTK web view. The hardening lives in the
// navigation policy: file addresses are refused, addresses that leave the page's origin are handed
// to the link opener instead of being loaded. Only the programs that open a window link this
// source: it registers itself as their GUI toolkit when they start.
#include "app/platform/window_host_impl.hpp"

#ifdef SORIMO_HAVE_WEBKIT

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

#include "app/platform/errors.hpp"

namespace platform {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "scheme://host:port" of an absolute address, lower-cased; empty when it has none.
std::string origin_of(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return {};
  auto end = url.find_first_of("/?#", colon + 3);
  std::string o = lower(url.substr(0, end));
  // A default port written out is the same origin as none.
  if (o.starts_with("http://") && o.ends_with(":80")) o.resize(o.size() - 3);
  // Cuts the four characters of ":443". A written port such as :8443 stays, because the test
  // includes the colon.
  if (o.starts_with("https://") && o.ends_with(":443")) o.resize(o.size() - 4);
  return o;
}

std::string scheme_of(const std::string& url) {
  // Looks for a colon alone, so addresses without "//", such as about: and blob: ones, have a
  // scheme too.
  auto colon = url.find(':');
  return colon == std::string::npos ? std::string() : lower(url.substr(0, colon));
}

// The GTK and WebKit signals that need the host carry it as a bare pointer, so it must stay alive
// and in place while the window exists. create() connects the signals and starts the load, run()
// sits in gtk_main, and navigation goes through on_decide_policy to judge() and, where the view
// may not simply load, to follow(). Closing runs on_delete, then on_destroy, which ends run(). The
// state handlers keep the last normal rectangle for window_state(). Apart from close(), the
// methods belong to the event-loop thread.
class GtkWindowHost final : public WindowHost {
 public:
  ~GtkWindowHost() override {
    std::lock_guard lock(mu_);
    // A queued close still holds this pointer; removing it keeps the callback from running on a
    // destroyed host.
    if (close_source_) g_source_remove(close_source_);
  }

  bool set_option(std::string_view name, bool on) override {
    if (name == FILE_URLS) {
      file_urls_ = on;
      return true;
    }
    if (name == EXTERNAL_LINKS) {
      external_links_ = on;
      return true;
    }
    return false;
  }

  void set_link_opener(LinkFn fn) override { opener_ = std::move(fn); }

  // GDK's monitors and work areas are in application (logical) pixels already.
  std::optional<Screens> screens() override {
    if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    Screens out;
    int n = gdk_display_get_n_monitors(display);
    GdkMonitor* under = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        int px = 0, py = 0;
        gdk_device_get_position(pointer, nullptr, &px, &py);
        under = gdk_display_get_monitor_at_point(display, px, py);
      }
    }
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      GdkRectangle g{}, w{};
      gdk_monitor_get_geometry(m, &g);
      gdk_monitor_get_workarea(m, &w);
      if (m == under) {
        // Taken before the push, this is the index the entry is about to get. It can differ from
        // i, since null monitors are skipped: if monitor 0 is null and the pointer is on monitor
        // 1, launch is 0.
        out.launch = out.monitors.size();
        out.scale = gdk_monitor_get_scale_factor(m);
      }
      out.monitors.push_back({{g.x, g.y, g.width, g.height}, {w.x, w.y, w.width, w.height}, gdk_monitor_is_primary(m) != 0});
    }
    if (!out.launch && n > 0) {
      if (GdkMonitor* first = gdk_display_get_monitor(display, 0)) out.scale = gdk_monitor_get_scale_factor(first);
    }
    return out;
  }

  std::optional<WindowState> window_state() const override {
    if (!window_) return std::nullopt;
    WindowState s;
    s.maximized = maximized_;
    s.minimised = iconified_;
    s.restore_maximized = maximized_before_iconify_;
    s.scale = gtk_widget_get_scale_factor(window_);
    // Only a normal window can be measured live; in the other states its current size is not what
    // it restores to, so the remembered rectangle is used.
    if (!maximized_ && !iconified_ && !fullscreen_) {
      GtkWindow* w = GTK_WINDOW(window_);
      gtk_window_get_position(w, &s.restore.x, &s.restore.y);
      gtk_window_get_size(w, &s.restore.width, &s.restore.height);
    } else {
      s.restore = normal_;
    }
    return s;
  }

  void create(const WindowSpec& spec) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      throw platform::OsError("ウィンドウを開けませんでした（画面に接続できません）");
    }
    spec_ = spec;
    origin_ = origin_of(spec.url);
    // Until the window reports a normal state of its own, it restores to what it was created with.
    normal_ = {spec.x.value_or(0), spec.y.value_or(0), std::max(spec.width, 1), std::max(spec.height, 1)};
    // A window that opens maximized reports its maximized size before its state: its normal
    // rectangle is known only once it has been seen restored.
    normal_known_ = !spec.maximized;

    WebKitWebsiteDataManager* data = nullptr;
    if (!spec.data_dir.empty()) {
      std::string base = (spec.data_dir / "data").string();
      std::string cache = (spec.data_dir / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    }
    WebKitWebContext* context =
        data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    // The context holds its own reference to the manager, so this one is given up; the view does
    // the same for the three objects released below.
    if (data) g_object_unref(data);

    WebKitSettings* settings = webkit_settings_new();
    // Even when file pages may load, their scripts get no access to other files or to other
    // origins.
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // window.open reaches the navigation policy, which keeps it in this view or hands it out.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!spec.text_select) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
          "* { -webkit-user-select: none; user-select: none; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content, sheet);
      webkit_user_style_sheet_unref(sheet);
    }

    // Built with g_object_new because the context and the content manager can be set only while
    // the view is constructed.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(settings);
    g_object_unref(content);
    view_ = WEBKIT_WEB_VIEW(view);
    // Connected before the address is loaded, so that even the first navigation passes through the
    // policy.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindowHost::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkWindowHost::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWindowHost::on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkWindowHost::on_load_failed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), std::max(spec.width, 1), std::max(spec.height, 1));
    if (spec.min_width > 0 || spec.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = spec.min_width;
      hints.min_height = spec.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(window_), *spec.x, *spec.y);
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (!spec.icon.empty()) {
      std::error_code ec;
      // The error_code form reports a failed lookup as false instead of throwing. An icon that
      // cannot be read is dropped too, since the window is usable without it.
      if (std::filesystem::is_regular_file(spec.icon, ec)) {
        GError* err = nullptr;
        if (!gtk_window_set_icon_from_file(GTK_WINDOW(window_), spec.icon.c_str(), &err)) g_clear_error(&err);
      }
    }
    // The window takes over the view's floating reference, so view_ is only borrowed and goes away
    // with the window.
    gtk_container_add(GTK_CONTAINER(window_), view);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowHost::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowHost::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkWindowHost::on_window_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowHost::on_configure), this);

    webkit_web_view_load_uri(view_, spec.url.c_str());
    gtk_widget_show_all(window_);
  }

  void run() override {
    // Without a window nothing would call gtk_main_quit, and gtk_main would not return.
    if (!window_) return;
    gtk_main();
  }

  void close() override {
    // Only the event-loop thread may touch the window.
    std::lock_guard lock(mu_);
    if (close_source_) return;
    // g_idle_add may be called from any thread and runs the callback in the main loop. mu_ is held
    // until the id is stored, so a callback that starts at once waits and cannot clear
    // close_source_ before it is set.
    close_source_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* host = static_cast<GtkWindowHost*>(self);
          {
            std::lock_guard lock(host->mu_);
            // The source ends with this callback, so the destructor must not try to remove its id
            // afterwards. The lock is dropped before the window is touched.
            host->close_source_ = 0;
          }
          if (host->window_) gtk_window_close(GTK_WINDOW(host->window_));
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  enum class Verdict { load, refuse, hand_out };

  // Decides by the order of its tests. File addresses follow their own setting first, whatever
  // EXTERNAL_LINKS says; with EXTERNAL_LINKS off, everything else loads. With it on, only the
  // page's own origin, its blobs and the two about: addresses load. For a page on port 8000 of a
  // host, a link to port 9000 of the same host is handed out.
  Verdict judge(const std::string& url) const {
    std::string scheme = scheme_of(url);
    if (scheme == "file") return file_urls_ ? Verdict::load : Verdict::refuse;
    if (!external_links_) return Verdict::load;
    // These have no "://" and so no origin; without this line they would be handed out.
    if (url == "about:blank" || url == "about:srcdoc") return Verdict::load;
    // A blob address wraps its creator's origin after the five characters "blob:". A foreign one
    // is refused, not handed out, since it means nothing outside the browser that made it.
    if (scheme == "blob") return origin_of(url.substr(5)) == origin_ ? Verdict::load : Verdict::refuse;
    // The empty check matters: mailto: and the like have no origin and would otherwise match a
    // page that has none either.
    if (!origin_.empty() && origin_of(url) == origin_) return Verdict::load;
    return Verdict::hand_out;
  }

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // the library's default for answers
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // An allowed address in a new window is not used either, because that would ask for a second
    // window; follow() loads it in this view instead.
    if (host->judge(raw ? raw : "") == Verdict::load && !new_window) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      host->follow(view, raw ? raw : "", new_window);
    }
    return TRUE;
  }

  // Acts on an address the view was not allowed to load itself: a page of our own asked for in a
  // new window opens in this one (there is only one window), an address of another origin goes to
  // the link opener, anything else is dropped.
  void follow(WebKitWebView* view, const std::string& url, bool new_window) {
    switch (judge(url)) {
      case Verdict::load:
        // This load comes back through on_decide_policy as an ordinary navigation, where judge()
        // lets it pass.
        if (new_window) webkit_web_view_load_uri(view, url.c_str());
        return;
      case Verdict::refuse: return;
      case Verdict::hand_out:
        if (!opener_) return;
        // Caught here because the call comes from a C signal handler, and an exception must not
        // unwind through GTK's frames.
        try {
          opener_(url);
        } catch (const std::exception& e) {
          std::cout << "  外部の行き先を開けませんでした: " << platform::kind_of(e) << std::endl;
        }
        return;
    }
  }

  // window.open: no second window; the address is judged like a link that opens a new window.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    host->follow(view, raw ? raw : "", true);
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    if (event == WEBKIT_LOAD_FINISHED && !host->shown_) {
      host->shown_ = true;
      std::cout << "  ページを表示しました" << std::endl;
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    // The address holds the access token: only the reason is logged.
    if (error && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      std::cout << "  ページを読み込めませんでした: " << error->message << std::endl;
    }
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    // The window still exists here, so on_closing can call window_state() and get an answer.
    if (host->spec_.on_closing) {
      try {
        host->spec_.on_closing();
      } catch (const std::exception& e) {
        std::cout << "  閉じるときの処理に失敗しました: " << platform::kind_of(e) << std::endl;
      }
    }
    return FALSE;  // go on and destroy the window
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    auto st = event->new_window_state;
    bool iconified = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
    // Taken only on the change to minimised and before maximized_ is overwritten below; later
    // events while minimised would otherwise replace the remembered value.
    if (iconified && !host->iconified_) host->maximized_before_iconify_ = host->maximized_;
    host->iconified_ = iconified;
    host->maximized_ = (st & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    host->fullscreen_ = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // Stays true from here on: one normal state is enough for on_configure to start recording
    // sizes.
    if (!host->maximized_ && !host->iconified_ && !host->fullscreen_) host->normal_known_ = true;
    return FALSE;
  }

  // The last normal rectangle is what a maximized or minimised window restores to.
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    auto st = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    bool normal = !(st & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN |
                          GDK_WINDOW_STATE_TILED));
    // GDK's live state and the flags from on_window_state must both say normal, since the size
    // event can arrive before the state event. A tiled window fails the first test, so its
    // rectangle is not remembered.
    if (normal && host->normal_known_ && !host->maximized_ && !host->iconified_ && !host->fullscreen_) {
      ScreenRect r;
      gtk_window_get_position(GTK_WINDOW(widget), &r.x, &r.y);
      gtk_window_get_size(GTK_WINDOW(widget), &r.width, &r.height);
      host->normal_ = r;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* host = static_cast<GtkWindowHost*>(self);
    // Cleared so that window_state(), run() and a queued close see that the window is gone.
    host->window_ = nullptr;
    host->view_ = nullptr;
    gtk_main_quit();
  }

  bool file_urls_ = true;
  bool external_links_ = false;
  LinkFn opener_;
  WindowSpec spec_;
  std::string origin_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool shown_ = false;
  bool maximized_ = false;
  bool iconified_ = false;
  bool fullscreen_ = false;
  bool maximized_before_iconify_ = false;
  ScreenRect normal_;
  bool normal_known_ = true;
  // Guards close_source_ alone, the one field that close() touches from other threads.
  std::mutex mu_;
  guint close_source_ = 0;
};

std::unique_ptr<WindowHost> make_gtk_window_host() { return std::make_unique<GtkWindowHost>(); }

bool open_display() {
  // GTK opens its display once and keeps it.
  static const bool open = gtk_init_check(nullptr, nullptr);
  return open;
}

bool make_window() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w) return false;
  gtk_widget_destroy(w);
  return true;
}

int web_view_major() { return static_cast<int>(webkit_get_major_version()); }

bool web_view_settings() {
  WebKitSettings* s = webkit_settings_new();
  if (!s) return false;
  webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
  g_object_unref(s);
  return true;
}

// The order must match GuiToolkit's fields: three of these functions have the same type, so
// swapping two would still compile.
const GuiToolkit GTK_TOOLKIT{make_gtk_window_host, open_display, make_window, web_view_major, web_view_settings};
[[maybe_unused]] const bool REGISTERED = (register_gui_toolkit(&GTK_TOOLKIT), true);

}  // namespace

}  // namespace platform

#endif
