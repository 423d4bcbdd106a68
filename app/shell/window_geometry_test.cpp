/*
 * Checks the launch rules, the pixel conversions, the capture at closing and the file round trip
 * without opening a window. The placement and capture tests run tables of named rows through one
 * call each, so a failure prints its row's name. Monitors and records come from small builders and
 * shared constant layouts, and expected placements are compared in every field, including the
 * reason. The last test works in a temporary directory and replaces the rename function, which it
 * must put back before it ends.
 */
#include "app/shell/window_geometry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/core/errors.hpp"
#include "app/core/whole_file.hpp"
#include "tests/support/test_env.hpp"

using shell::Monitor;
using shell::Placement;
using shell::Rect;

namespace {

Monitor mon(Rect bounds, Rect work, bool primary = false) { return {bounds, work, primary}; }

// Sets every field, because Placement's comparison covers them all and one left out would be
// compared at its default.
Placement at(int x, int y, int w, int h, bool max, shell::Size min, const char* reason) {
  Placement p;
  p.x = x;
  p.y = y;
  p.width = w;
  p.height = h;
  p.maximized = max;
  p.min_size = min;
  p.reason = reason;
  return p;
}

// An absent position is not equal to 0, 0, so the optionals must be reset for the comparison to
// hold.
Placement nowhere(int w, int h, bool max, shell::Size min, const char* reason) {
  Placement p = at(0, 0, w, h, max, min, reason);
  p.x.reset();
  p.y.reset();
  return p;
}

// Does no checking, so rows can build records the reader refuses, such as a width of 99. Scale and
// saved are left out because parse_saved does not require them.
std::string rec(int x, int y, int w, int h, bool max = false) {
  return nlohmann::ordered_json{{"v", 1}, {"x", x}, {"y", y}, {"width", w}, {"height", h}, {"maximized", max}}
      .dump();
}

// A 1920 x 1080 primary monitor with a 40-pixel taskbar at the bottom.
const Monitor FHD = mon({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true);
// A second monitor left of the primary one.
const Monitor LEFT = mon({-1280, 0, 1280, 1024}, {-1280, 0, 1280, 984});
// 1920 x 1080 at 125 % with a 40-pixel taskbar, in logical pixels.
const Monitor SCALED = mon({0, 0, 1536, 864}, {0, 0, 1536, 832}, true);
// The work area is wide enough for the minimum width of 1000 but lower than the minimum height of
// 600, so only the height of the minimum is cut, to 582.
const Monitor SMALL = mon({0, 0, 1092, 622}, {0, 0, 1092, 582}, true);
// Taskbar at the top.
const Monitor TOPBAR = mon({0, 0, 1920, 1080}, {0, 40, 1920, 1040}, true);

// An absent launch leaves the choice of monitor to the primary flag and the list order; absent
// saved text means no record.
struct Case {
  const char* name;
  std::vector<Monitor> monitors;
  std::optional<Monitor> launch;
  std::optional<std::string> saved;
  Placement want;
};

}  // namespace

// The launch rules as one table of monitor layouts and saved records.
TEST(WindowGeometry, LaunchPlacementByMonitorLayout) {
  const shell::Size M = shell::MIN_SIZE;
  // Refused records expect the first-launch placement on FHD: x is (1920 - 1400) / 2 = 260 and y
  // is (1040 - 900) / 2 = 70. On LEFT, 1400 + 32 exceeds 1280, so the width becomes 1248 and x is
  // -1280 + 16 = -1264. In the row mostly on the left monitor, 900 of 1200 columns lie on LEFT,
  // and x may be at most 0 + 8 - 1200 = -1192.
  const Case cases[] = {
      {"first launch fits", {FHD}, std::nullopt, std::nullopt, at(260, 70, 1400, 900, false, M, "first")},
      {"first launch at 125 %", {SCALED}, std::nullopt, std::nullopt, at(68, 16, 1400, 800, true, M, "first")},
      {"first launch, work area below the minimum", {SMALL}, std::nullopt, "", at(16, 0, 1060, 582, true, {1000, 582}, "first")},
      {"first launch, top taskbar", {TOPBAR}, std::nullopt, std::nullopt, at(260, 110, 1400, 900, false, M, "first")},
      {"first launch on the cursor's monitor", {FHD, LEFT}, LEFT, std::nullopt, at(-1264, 42, 1248, 900, true, M, "first")},
      {"no launch monitor: the first primary", {LEFT, FHD}, std::nullopt, std::nullopt, at(260, 70, 1400, 900, false, M, "first")},
      {"no launch monitor, no primary: the first", {mon({0, 0, 1920, 1080}, {0, 0, 1920, 1040}), LEFT}, std::nullopt,
       std::nullopt, at(260, 70, 1400, 900, false, M, "first")},
      {"restored at the left tolerance", {FHD}, FHD, rec(-8, 0, 1400, 900), at(-8, 0, 1400, 900, false, M, "restored")},
      {"one pixel beyond the left tolerance", {FHD}, FHD, rec(-9, 0, 1400, 900), at(-8, 0, 1400, 900, false, M, "clamped")},
      {"above the top edge", {FHD}, FHD, rec(100, -1, 1400, 900), at(100, 0, 1400, 900, false, M, "clamped")},
      {"beyond the right edge", {FHD}, FHD, rec(1000, 100, 1400, 900), at(528, 100, 1400, 900, false, M, "clamped")},
      {"bottom may pass by the tolerance", {FHD}, FHD, rec(0, 148, 1400, 900), at(0, 148, 1400, 900, false, M, "restored")},
      {"too large: work area plus borders", {FHD}, FHD, rec(-50, 0, 3000, 2000, true), at(-8, 0, 1936, 1048, true, M, "clamped")},
      {"too small: the minimum", {FHD}, FHD, rec(10, 10, 300, 200), at(10, 10, 1000, 600, false, M, "clamped")},
      {"monitor left of the primary", {FHD, LEFT}, FHD, rec(-1200, 50, 1100, 700, true), at(-1200, 50, 1100, 700, true, M, "restored")},
      {"mostly on the left monitor", {FHD, LEFT}, FHD, rec(-900, 10, 1200, 800), at(-1192, 10, 1200, 800, false, M, "clamped")},
      {"monitor gone: centred on the launch monitor", {FHD}, FHD, rec(2500, 100, 1200, 700, true), at(360, 170, 1200, 700, true, M, "offscreen")},
      {"monitor gone, size fitted", {SCALED}, SCALED, rec(-3000, 0, 1900, 1000), at(0, 0, 1536, 832, false, M, "offscreen")},
      {"only touching is no overlap", {FHD}, FHD, rec(1920, 0, 1000, 700), at(460, 170, 1000, 700, false, M, "offscreen")},
      {"saved at another scale, used as it is", {FHD}, FHD, rec(100, 100, 1003, 602), at(100, 100, 1003, 602, false, M, "restored")},
      {"version 2 ignored", {FHD}, FHD, R"({"v":2,"x":0,"y":0,"width":1200,"height":700,"maximized":false})", at(260, 70, 1400, 900, false, M, "first")},
      {"width 99 ignored", {FHD}, FHD, rec(0, 0, 99, 700), at(260, 70, 1400, 900, false, M, "first")},
      {"width with a point ignored", {FHD}, FHD, R"({"v":1,"x":0,"y":0,"width":1400.5,"height":700,"maximized":false})", at(260, 70, 1400, 900, false, M, "first")},
      {"width 1400.0 ignored", {FHD}, FHD, R"({"v":1,"x":0,"y":0,"width":1400.0,"height":700,"maximized":false})", at(260, 70, 1400, 900, false, M, "first")},
      {"maximized 1 ignored", {FHD}, FHD, R"({"v":1,"x":0,"y":0,"width":1200,"height":700,"maximized":1})", at(260, 70, 1400, 900, false, M, "first")},
      {"x beyond 100000 ignored", {FHD}, FHD, rec(100001, 0, 1200, 700), at(260, 70, 1400, 900, false, M, "first")},
      {"no maximized key ignored", {FHD}, FHD, R"({"v":1,"x":0,"y":0,"width":1200,"height":700})", at(260, 70, 1400, 900, false, M, "first")},
      {"a boolean coordinate ignored", {FHD}, FHD, R"({"v":1,"x":true,"y":0,"width":1200,"height":700,"maximized":false})", at(260, 70, 1400, 900, false, M, "first")},
      {"not JSON", {FHD}, FHD, "{\"v\":1,", at(260, 70, 1400, 900, false, M, "first")},
      {"not an object", {FHD}, FHD, "[1,2]", at(260, 70, 1400, 900, false, M, "first")},
      {"other keys carried along", {FHD}, FHD, R"({"v":1,"x":5,"y":6,"width":1200,"height":700,"maximized":false,"scale":1.25,"saved":"x","new":[]})", at(5, 6, 1200, 700, false, M, "restored")},
      {"no monitors", {}, std::nullopt, rec(0, 0, 1200, 700), nowhere(1000, 540, true, shell::FALLBACK_MIN, "fallback")},
  };
  // EXPECT rather than ASSERT keeps the loop going, so one run shows all failing rows.
  for (const auto& c : cases) {
    EXPECT_EQ(shell::choose_placement(c.saved, c.monitors, c.launch), c.want) << c.name;
  }
}

TEST(WindowGeometry, FallbackUsesAKnownWorkArea) {
  EXPECT_EQ(shell::fallback_placement(Rect{0, 0, 1920, 1040}), at(260, 70, 1400, 900, false, shell::MIN_SIZE, "fallback"));
  // A width of 0 makes the area unusable, so the fixed size without a position is expected.
  EXPECT_EQ(shell::fallback_placement(Rect{0, 0, 0, 1040}), nowhere(1000, 540, true, shell::FALLBACK_MIN, "fallback"));
  EXPECT_EQ(shell::pick_monitor({5000, 5000, 10, 10}, {FHD, LEFT}), std::nullopt);
  // Equal overlap: the first monitor stays.
  Monitor twin = mon({1920, 0, 1920, 1080}, {1920, 0, 1920, 1040});
  // The rectangle spans 1820 to 2020 and the monitors meet at 1920, so each gets 100 x 100 pixels.
  EXPECT_EQ(shell::pick_monitor({1820, 0, 200, 100}, {FHD, twin}), FHD);
}

// Logical pixels: the exact inverse of "logical times scale, truncated", and inward rounding.
TEST(WindowGeometry, LogicalPixelsRoundTripAtEveryScale) {
  // Negative coordinates need the opposite rounding: -3 at 1.25 is -3.75, truncated to -3, and -3
  // / 1.25 = -2.4 must go down to -3 again.
  for (double scale : {1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 3.0}) {
    for (int logical = -2000; logical <= 4000; ++logical) {
      int physical = static_cast<int>(std::trunc(logical * scale));
      ASSERT_EQ(shell::to_logical(physical, scale), logical) << scale << " " << logical;
    }
  }
  EXPECT_EQ(shell::to_logical(1003, 1.25), 803);
  // -1 / 1.25 = -0.8 rounds up to 0, while 1921 / 1.25 = 1536.8 and 1081 / 1.25 = 864.8 round down
  // to 1536 and 864.
  EXPECT_EQ(shell::rect_to_logical(-1, -1, 1921, 1081, 1.25), (Rect{0, 0, 1536, 864}));
  EXPECT_EQ(shell::rect_to_logical(0, 0, 1920, 1040, 1.25), (Rect{0, 0, 1536, 832}));
  for (double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    EXPECT_THROW(shell::to_logical(10, bad), core::UserError);
  }
  // Only the message is checked here; the loop above already requires a scale of 0 to throw. The
  // number is printed with %g, so 0.0 reads 0.
  try {
    shell::to_logical(10, 0);
  } catch (const core::UserError& e) {
    EXPECT_EQ(std::string(e.what()), "倍率がおかしい: 0");
  }
  EXPECT_EQ(shell::workspace_to_screen({100, 50, 800, 600}, 0, 0, 0, 40), (Rect{100, 90, 800, 600}));
  // The work area starts 80 pixels right of the monitor's edge, so x moves from 100 to 180; the
  // monitor's own -1280 is not added.
  EXPECT_EQ(shell::workspace_to_screen({100, 50, 800, 600}, -1280, 0, -1200, 0), (Rect{180, 50, 800, 600}));
}

TEST(WindowGeometry, CaptureAtClosing) {
  // An absent expected text means nothing may be saved; otherwise the last of its five values is 0
  // or 1.
  struct Cap {
    const char* name;
    double x, y, w, h, scale;
    bool maximized, minimised, restore_max;
    std::optional<std::string> want;  // x,y,width,height,maximized
  };
  // Input is in physical pixels: at 1.25, 125 becomes 100, 1003 becomes 803 and 750 becomes 600.
  // The absent rows each meet a different condition: the parking place, the zero width, the
  // reader's lower limit of 100, the scale check and the finiteness check.
  const Cap cases[] = {
      {"normal window", 100, 50, 1400, 900, 1.0, false, false, false, "100,50,1400,900,0"},
      {"maximized", 0, 0, 1400, 900, 1.0, true, false, true, "0,0,1400,900,1"},
      {"minimised from maximized", 10, 20, 1400, 900, 1.0, false, true, true, "10,20,1400,900,1"},
      {"minimised from normal", 10, 20, 1400, 900, 1.0, false, true, false, "10,20,1400,900,0"},
      {"at 125 % the width stays 803", 125, 0, 1003, 750, 1.25, false, false, false, "100,0,803,600,0"},
      {"parked minimised window", -32000, -32000, 160, 28, 1.0, false, true, false, std::nullopt},
      {"no width", 10, 10, 0, 500, 1.0, false, false, false, std::nullopt},
      {"too narrow to read back", 10, 10, 99, 500, 1.0, false, false, false, std::nullopt},
      {"bad scale", 10, 10, 1000, 500, 0.0, false, false, false, std::nullopt},
      {"not a number", NAN, 10, 1000, 500, 1.0, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = shell::capture_placement(c.x, c.y, c.w, c.h, c.scale, c.maximized, c.minimised, c.restore_max,
                                     "2026-09-14T10:22:33");
    if (!c.want) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    std::string got = std::to_string((*r)["x"].get<int>()) + "," + std::to_string((*r)["y"].get<int>()) + "," +
                      std::to_string((*r)["width"].get<int>()) + "," + std::to_string((*r)["height"].get<int>()) +
                      "," + ((*r)["maximized"].get<bool>() ? "1" : "0");
    EXPECT_EQ(got, *c.want) << c.name;
  }
  // Here 93.75, 752.25 and 562.5 all round up, to 94, 753 and 563. Comparing the whole dump also
  // fixes the key order and the four decimals of the scale.
  auto r = shell::capture_placement(125, 0, 1003, 750, 4.0 / 3.0, false, false, false, "2026-09-14T10:22:33");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(), R"({"v":1,"x":94,"y":0,"width":753,"height":563,"maximized":false,"scale":1.3333,"saved":"2026-09-14T10:22:33"})");
}

// window.json on disk: written whole in the key order, read back as saved; unreadable or broken
// files count as none.
TEST(WindowGeometry, RecordFileWrittenWholeAndReadBack) {
  sorimo_test::TempDir tmp;
  // The test does not create profiles or main itself, so the save has to.
  auto path = tmp / "profiles" / "main" / "window.json";
  auto record = shell::capture_placement(-1200, 40, 1100, 700, 1.0, true, false, false, "2026-09-14T10:22:33");
  ASSERT_TRUE(record);
  (*record)["note"] = "ぺるかろ";
  shell::save_atomic(path, *record);
  std::string text = sorimo_test::read_text(path);
  EXPECT_NE(text.find("ぺるかろ"), std::string::npos);  // written as it is, not escaped
  EXPECT_LT(text.find("\"v\""), text.find("\"x\""));
  EXPECT_LT(text.find("\"maximized\""), text.find("\"scale\""));
  EXPECT_LT(text.find("\"scale\""), text.find("\"saved\""));
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "window.json");  // no temporary file left
  auto back = shell::load_saved_text(path);
  // The rectangle lies wholly on LEFT, so it is restored there although FHD is the launch monitor,
  // and the added note key does no harm.
  EXPECT_EQ(shell::choose_placement(back, {FHD, LEFT}, FHD),
            at(-1200, 40, 1100, 700, true, shell::MIN_SIZE, "restored"));

  EXPECT_FALSE(shell::load_saved_text(tmp / "none.json"));
  {
    // In UTF-8 the byte E9 starts a sequence that the closing quote cuts short. The inner scope
    // closes the stream, so the bytes are on disk before the read.
    std::ofstream(tmp / "latin1.json", std::ios::binary) << "{\"v\":1,\"note\":\"\xE9\"}";
  }
  EXPECT_FALSE(shell::load_saved_text(tmp / "latin1.json"));

  // A refused replace leaves the old file and no temporary file.
  core::set_rename_for_tests([](const std::filesystem::path&, const std::filesystem::path&) {
    throw std::filesystem::filesystem_error("held", std::make_error_code(std::errc::io_error));
  });
  // save_atomic does not validate the record, so this incomplete one still reaches the replace.
  EXPECT_THROW(shell::save_atomic(path, nlohmann::ordered_json{{"v", 1}}), std::filesystem::filesystem_error);
  // The replacement would otherwise stay active for later tests in the same process.
  core::set_rename_for_tests(nullptr);
  EXPECT_EQ(sorimo_test::read_text(path), text);
  // Counting the entries finds a leftover temporary file under any name.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}
