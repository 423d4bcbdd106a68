// Where and how large the window opens, and the small record window.json that carries its last
// restore rectangle to the next launch. The rules are pure: measured monitors and saved text in,
// a placement out; only load_saved_text and save_atomic touch the disk.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// Whole logical pixels (physical pixels divided by the scale); coordinates may be negative.
struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  Rect bounds;  // the whole monitor
  Rect work;    // the monitor without the taskbar
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The launch instruction for the window. When maximized, position and size are those the window
// takes when the user restores it. No x and y: the window system chooses the position.
struct Placement {
  std::optional<int> x;
  std::optional<int> y;
  int width = 0;
  int height = 0;
  bool maximized = false;
  Size min_size;
  std::string reason;  // "first", "restored", "clamped", "offscreen", "fallback", "dpi_unknown", "mac"
  bool operator==(const Placement&) const = default;
};

inline constexpr Size PREFERRED{1400, 900};
inline constexpr Size MIN_SIZE{1000, 600};
inline constexpr int MARGIN = 16;
inline constexpr int EDGE_TOL = 8;
inline constexpr Size FALLBACK{1000, 540};
inline constexpr Size FALLBACK_MIN{200, 100};
inline constexpr int FORMAT_VERSION = 1;

// Area of the intersection; 0 when the rectangles do not overlap or only touch.
long long overlap_area(const Rect& a, const Rect& b);
// The minimum size limited to the work area.
Size effective_min_size(const Rect& work, Size min_size = MIN_SIZE);
// The first monitor whose bounds overlap `r` most; absent when none overlaps.
std::optional<Monitor> pick_monitor(const Rect& r, const std::vector<Monitor>& monitors);

Placement first_launch_placement(const Monitor& launch, Size preferred = PREFERRED, Size min_size = MIN_SIZE,
                                 int margin = MARGIN, const std::string& reason = "first");
// `record` is a record parse_saved accepted.
Placement restore_placement(const nlohmann::ordered_json& record, const std::vector<Monitor>& monitors,
                            const Monitor& launch, Size min_size = MIN_SIZE, int tol = EDGE_TOL);
// For a launch without measured monitors; `work` is the primary work area when one is known.
Placement fallback_placement(const std::optional<Rect>& work = std::nullopt);
// The launch placement from the saved text; never fails.
Placement choose_placement(const std::optional<std::string>& saved, const std::vector<Monitor>& monitors,
                           const std::optional<Monitor>& launch);

// Logical value of a physical one, the exact inverse of "logical times scale, truncated".
// Throws UserError "倍率がおかしい: {scale}" for a scale that is 0, negative or not finite.
int to_logical(double physical, double scale);
// The logical rectangle inside a physical one (left, top, right, bottom), rounded inwards.
Rect rect_to_logical(double left, double top, double right, double bottom, double scale);
// A rectangle measured from the work area's top-left (Windows' restore rectangle) in screen
// coordinates.
Rect workspace_to_screen(const Rect& r, int monitor_left, int monitor_top, int work_left, int work_top);

// The window.json record to save at closing, from the restore rectangle in physical pixels;
// absent when there is nothing usable to save (a minimised window's parking place, a bad scale, a
// record the reader would refuse). `saved` is the local time text.
std::optional<nlohmann::ordered_json> capture_placement(double x, double y, double width, double height,
                                                        double scale, bool maximized, bool minimised,
                                                        bool restore_maximized, const std::string& saved);
// The validated record, or absent.
std::optional<nlohmann::ordered_json> parse_saved(const std::optional<std::string>& text);
// The file's text; absent when it cannot be read or is not valid UTF-8.
std::optional<std::string> load_saved_text(const std::filesystem::path& path);
// Writes the record whole (temporary file beside it, then one replace); failures reach the caller.
void save_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& record);

// "first 1400x900+260+70 maximized=0 min=1000x600" (no position: "None"), for logs and tests.
std::ostream& operator<<(std::ostream& out, const Placement& p);

// Local time of this moment, "2026-09-14T10:22:33" (the clock seam's time).
std::string local_time_text();

}  // namespace shell
