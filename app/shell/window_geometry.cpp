/*
 * Turns measured monitors and saved text into a launch placement, and a closing window's rectangle
 * back into a record. At launch, choose_placement settles on a launch monitor and asks parse_saved
 * for a record; with one it goes to restore_placement, without one to first_launch_placement, and
 * an empty monitor list or an exception ends in fallback_placement. At closing, capture_placement
 * converts physical to logical pixels and keeps only what parse_saved would read back, ready for
 * save_atomic. The functions share no state.
 */
#include "app/shell/window_geometry.hpp"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <ostream>
#include <iterator>
#include <sstream>

#include "app/core/errors.hpp"
#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"

namespace shell {

using core::UserError;
using core::write_whole_file;

namespace {

using Json = nlohmann::ordered_json;

// Absorbs the rounding error of a division: a quotient that should be whole but lands a hair above
// it would otherwise be lifted a full pixel by ceil.
constexpr double NUDGE = 1e-9;
constexpr int PARKED = -30000;  // a minimised window sits at about -32000

// The larger of lo and the smaller of v and hi: lo wins when it exceeds hi.
int clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

int floor_half(int v) { return static_cast<int>(std::floor(v / 2.0)); }

// The minimum wins over the work area, so callers first limit it with effective_min_size; then the
// result cannot exceed the work area.
Size fit(Size s, const Rect& work, Size min) {
  return {clamp(s.width, min.width, work.w), clamp(s.height, min.height, work.h)};
}

Placement centred(Size s, const Rect& work) {
  Placement p;
  p.x = work.x + floor_half(work.w - s.width);
  p.y = work.y + floor_half(work.h - s.height);
  p.width = s.width;
  p.height = s.height;
  return p;
}

std::string scale_repr(double scale) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", scale);
  return buf;
}

// The finiteness test is needed beside the comparison, because NaN <= 0 is false.
void check_scale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) throw UserError("倍率がおかしい: " + scale_repr(scale));
}

// An integer member (not a boolean, not a number written with a point or an exponent).
std::optional<long long> int_member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) {
    auto v = it->get<unsigned long long>();
    if (v > 1'000'000'000ULL) return 1'000'000'000LL;  // out of every range below
    return static_cast<long long>(v);
  }
  return std::nullopt;
}

// utf8proc_iterate returns the byte length of one code point or a negative error, so n <= 0
// rejects bad and cut-off sequences. Empty text is valid.
bool valid_utf8(const std::string& s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

long long overlap_area(const Rect& a, const Rect& b) {
  long long w = std::min<long long>(a.right(), b.right()) - std::max(a.x, b.x);
  long long h = std::min<long long>(a.bottom(), b.bottom()) - std::max(a.y, b.y);
  // Each side must be positive on its own: for rectangles apart in both directions, two negative
  // gaps would multiply to a positive area.
  return w > 0 && h > 0 ? w * h : 0;
}

Size effective_min_size(const Rect& work, Size min_size) {
  return {std::min(min_size.width, work.w), std::min(min_size.height, work.h)};
}

std::optional<Monitor> pick_monitor(const Rect& r, const std::vector<Monitor>& monitors) {
  std::optional<Monitor> best;
  long long best_area = 0;
  for (const auto& m : monitors) {
    long long a = overlap_area(r, m.bounds);
    // Starting from 0 with a strict comparison skips monitors without overlap and keeps the
    // earlier one on a tie.
    if (a > best_area) {
      best = m;
      best_area = a;
    }
  }
  return best;
}

Placement first_launch_placement(const Monitor& launch, Size preferred, Size min_size, int margin,
                                 const std::string& reason) {
  const Rect& w = launch.work;
  Size m = effective_min_size(w, min_size);
  Size s;
  bool maximized = false;
  // The margin is needed on both sides: 900 + 32 fits a work height of 1040 but not one of 832,
  // where the window opens maximized.
  if (preferred.width + 2 * margin <= w.w && preferred.height + 2 * margin <= w.h) {
    s = preferred;
  } else {
    // The restore size gives up the margin before the minimum: a work height of 582 leaves 550
    // after the margin, and the minimum of 582 lifts it back.
    s = fit({std::min(preferred.width, w.w - 2 * margin), std::min(preferred.height, w.h - 2 * margin)}, w, m);
    maximized = true;
  }
  Placement p = centred(s, w);
  p.maximized = maximized;
  p.min_size = m;
  p.reason = reason;
  return p;
}

Placement restore_placement(const Json& record, const std::vector<Monitor>& monitors, const Monitor& launch,
                            Size min_size, int tol) {
  // parse_saved has bounded these values to 100000 and 20000, so narrowing to int loses nothing.
  Rect r{static_cast<int>(record.at("x").get<long long>()), static_cast<int>(record.at("y").get<long long>()),
         static_cast<int>(record.at("width").get<long long>()),
         static_cast<int>(record.at("height").get<long long>())};
  bool maximized = record.at("maximized").get<bool>();
  Placement p;
  auto on = pick_monitor(r, monitors);
  // The saved position is dropped here; only the size, fitted to the launch monitor, and the
  // maximized state are kept.
  if (!on) {
    const Rect& w = launch.work;
    Size m = effective_min_size(w, min_size);
    p = centred(fit({r.w, r.h}, w, m), w);
    p.min_size = m;
    p.reason = "offscreen";
  } else {
    const Rect& w = on->work;
    Size m = effective_min_size(w, min_size);
    // Size is clamped before position, because the limits for x and y use the final width and
    // height. At the largest width, the work area plus 2 * tol, the x range shrinks to the single
    // value w.x - tol, so its limits never cross.
    int width = clamp(r.w, m.width, w.w + 2 * tol);
    int height = clamp(r.h, m.height, w.h + tol);
    int x = clamp(r.x, w.x - tol, w.right() + tol - width);
    // No tolerance at the top: the title bar stays within reach.
    int y = clamp(r.y, w.y, w.bottom() + tol - height);
    p.x = x;
    p.y = y;
    p.width = width;
    p.height = height;
    p.min_size = m;
    p.reason = (Rect{x, y, width, height} == r) ? "restored" : "clamped";
  }
  p.maximized = maximized;
  return p;
}

Placement fallback_placement(const std::optional<Rect>& work) {
  // An empty work area counts as unknown. A known one serves as both bounds and work area of a
  // primary monitor, so the first-launch rules apply unchanged.
  if (work && work->w > 0 && work->h > 0) {
    return first_launch_placement(Monitor{*work, *work, true}, PREFERRED, MIN_SIZE, MARGIN, "fallback");
  }
  Placement p;
  p.width = FALLBACK.width;
  p.height = FALLBACK.height;
  p.maximized = true;
  p.min_size = FALLBACK_MIN;
  p.reason = "fallback";
  return p;
}

Placement choose_placement(const std::optional<std::string>& saved, const std::vector<Monitor>& monitors,
                           const std::optional<Monitor>& launch) {
  try {
    if (monitors.empty()) return fallback_placement();
    // The given launch monitor comes first, then the first primary, then the first listed; front()
    // relies on the empty check above. A restored window may still open on another monitor, the
    // one its saved rectangle overlaps most.
    Monitor on = monitors.front();
    if (launch) {
      on = *launch;
    } else {
      auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
      if (primary != monitors.end()) on = *primary;
    }
    if (auto record = parse_saved(saved)) return restore_placement(*record, monitors, on);
    return first_launch_placement(on);
  } catch (...) {
    return fallback_placement();
  }
}

// Truncation moved the physical value towards zero, so rounding away from zero undoes it: 803 at
// 1.25 is 1003.75, stored as 1003, and 1003 / 1.25 = 802.4 gives 803 again. This holds for scales
// of 1 and above.
int to_logical(double physical, double scale) {
  check_scale(scale);
  double q = physical / scale;
  return static_cast<int>(physical >= 0 ? std::ceil(q - NUDGE) : std::floor(q + NUDGE));
}

// Left and top round up, right and bottom down, whatever their sign, unlike to_logical. The size
// comes from the rounded edges: -1 to 1921 at 1.25 becomes 0 to 1536.
Rect rect_to_logical(double left, double top, double right, double bottom, double scale) {
  check_scale(scale);
  int l = static_cast<int>(std::ceil(left / scale - NUDGE));
  int t = static_cast<int>(std::ceil(top / scale - NUDGE));
  int r = static_cast<int>(std::floor(right / scale + NUDGE));
  int b = static_cast<int>(std::floor(bottom / scale + NUDGE));
  return {l, t, r - l, b - t};
}

Rect workspace_to_screen(const Rect& r, int monitor_left, int monitor_top, int work_left, int work_top) {
  return {r.x + (work_left - monitor_left), r.y + (work_top - monitor_top), r.w, r.h};
}

std::optional<Json> capture_placement(double x, double y, double width, double height, double scale,
                                      bool maximized, bool minimised, bool restore_maximized,
                                      const std::string& saved) {
  // Checked before the casts below, since converting NaN or an out-of-range double to an integer
  // is undefined behaviour.
  for (double v : {x, y, width, height})
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
  long long ix = static_cast<long long>(x), iy = static_cast<long long>(y);
  long long iw = static_cast<long long>(width), ih = static_cast<long long>(height);
  if (iw <= 0 || ih <= 0 || ix <= PARKED || iy <= PARKED) return std::nullopt;
  Json record;
  try {
    record["v"] = FORMAT_VERSION;
    record["x"] = to_logical(static_cast<double>(ix), scale);
    record["y"] = to_logical(static_cast<double>(iy), scale);
    record["width"] = to_logical(static_cast<double>(iw), scale);
    record["height"] = to_logical(static_cast<double>(ih), scale);
  } catch (const UserError&) {
    return std::nullopt;
  }
  // A minimised window never reopens minimised: it reopens as it would be restored.
  record["maximized"] = maximized || (minimised && restore_maximized);
  // Neither parse_saved nor restore_placement reads the scale; 4/3 is stored as 1.3333.
  record["scale"] = std::round(scale * 10000.0) / 10000.0;
  record["saved"] = saved;
  // The reader's own rules decide what may be saved: a width of 99 is refused here, so the caller
  // gets nothing to write.
  if (!parse_saved(record.dump())) return std::nullopt;
  return record;
}

std::optional<Json> parse_saved(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = int_member(j, "v");
  if (!v || *v != FORMAT_VERSION) return std::nullopt;
  auto x = int_member(j, "x"), y = int_member(j, "y");
  auto w = int_member(j, "width"), h = int_member(j, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  if (*w < 100 || *w > 20000 || *h < 100 || *h > 20000) return std::nullopt;
  if (std::llabs(*x) > 100000 || std::llabs(*y) > 100000) return std::nullopt;
  auto m = j.find("maximized");
  if (m == j.end() || !m->is_boolean()) return std::nullopt;
  return j;
}

std::optional<std::string> load_saved_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !valid_utf8(text)) return std::nullopt;
  return text;
}

void save_atomic(const std::filesystem::path& path, const Json& record) {
  // Non-ASCII text stays unescaped, and invalid UTF-8 is replaced instead of making dump throw.
  // The string must outlive the call below, because the span only points into it.
  std::string text = record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  write_whole_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::ostream& operator<<(std::ostream& out, const Placement& p) {
  out << p.reason << " " << p.width << "x" << p.height << "+";
  if (p.x) out << *p.x; else out << "None";
  out << "+";
  if (p.y) out << *p.y; else out << "None";
  return out << " maximized=" << p.maximized << " min=" << p.min_size.width << "x" << p.min_size.height;
}

std::string local_time_text() {
  // The time comes from platform::clock, so a test clock can fix it. The text carries no zone
  // offset.
  std::time_t t = std::chrono::system_clock::to_time_t(platform::clock().now_utc());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace shell
