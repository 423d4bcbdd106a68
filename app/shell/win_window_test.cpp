#include "app/shell/win_window.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"
#include "tests/support/test_env.hpp"

using platform::FakeDisplay;
using platform::MonitorInfo;
using platform::WinRect;

namespace {

// Installs a fake Windows for the test's life.
struct FakeWindows {
  FakeWindows() { platform::set_win_facade(&facade); }
  ~FakeWindows() { platform::set_win_facade(nullptr); }
  FakeDisplay& d() { return facade.screen; }
  platform::FakeWinFacade facade;
};

// A 1920 x 1080 primary monitor, taskbar at the top (40 px), and a 1280 x 1024 one to its right.
void two_monitors(FakeDisplay& d) {
  d.screens = {{11, MonitorInfo{{0, 0, 1920, 1080}, {0, 40, 1920, 1080}, platform::MONITORINFOF_PRIMARY}, false},
               {22, MonitorInfo{{1920, 0, 3200, 1024}, {1920, 0, 3200, 984}, 0}, false}};
}

std::vector<std::string>* g_lines = nullptr;
const core::LogFn LOG = [](const std::string& s) { g_lines->push_back(s); };

}  // namespace

TEST(WinWindow, DpiAwarenessOnlyWhenConfirmed) {
  FakeWindows win;
  EXPECT_TRUE(shell::enable_dpi_awareness());
  win.d().awareness = 2;  // the manifest asked for per-monitor awareness
  EXPECT_FALSE(shell::enable_dpi_awareness());
  win.d().dpi_functions_missing = true;
  EXPECT_FALSE(shell::enable_dpi_awareness());
  win.d().system_dpi = 120;
  EXPECT_EQ(shell::system_scale(), 1.25);
  win.d().system_dpi = 0;
  EXPECT_EQ(shell::system_scale(), 1.0);
  platform::set_win_facade(nullptr);
  EXPECT_FALSE(shell::enable_dpi_awareness());  // the stand-in of this machine has no Windows
}

TEST(WinWindow, LaunchPlacementFromMeasuredMonitors) {
  sorimo_test::TempDir tmp;
  auto saved = tmp / "window.json";
  std::vector<std::string> lines;
  g_lines = &lines;
  FakeWindows win;
  auto& d = win.d();
  two_monitors(d);
  d.system_dpi = 120;

  // First launch with the mouse on the secondary monitor (1024 x 787 logical there).
  d.cursor = {{2500, 500}};
  auto [p, scale] = shell::launch_placement(true, saved, LOG);
  EXPECT_EQ(scale, 1.25);
  EXPECT_EQ(p.reason, "first");
  EXPECT_TRUE(p.maximized);
  EXPECT_EQ(p.x, 1548);  // centred on the secondary monitor (left edge 1536 logical)
  EXPECT_EQ(p.min_size, (shell::Size{1000, 600}));

  // The cursor cannot be read: the primary monitor, under its top taskbar.
  d.cursor.reset();
  d.system_dpi = 96;
  std::tie(p, scale) = shell::launch_placement(true, saved, LOG);
  EXPECT_EQ(p, (shell::Placement{260, 110, 1400, 900, false, {1000, 600}, "first"}));

  // A saved record is restored; without confirmed DPI awareness it is not read and no position is given.
  std::ofstream(saved) << R"({"v":1,"x":2000,"y":10,"width":1100,"height":700,"maximized":true})";
  std::tie(p, scale) = shell::launch_placement(true, saved, LOG);
  EXPECT_EQ(p, (shell::Placement{2000, 10, 1100, 700, true, {1000, 600}, "restored"}));
  std::tie(p, scale) = shell::launch_placement(false, saved, LOG);
  EXPECT_EQ(p, (shell::Placement{std::nullopt, std::nullopt, 1400, 900, false, {1000, 600}, "dpi_unknown"}));

  // A monitor whose information cannot be read is skipped.
  d.screens[0].info_fails = true;
  std::tie(p, scale) = shell::launch_placement(true, saved, LOG);
  EXPECT_EQ(p, (shell::Placement{2000, 10, 1100, 700, true, {1000, 600}, "restored"}));
  EXPECT_TRUE(lines.empty());

  // Enumeration fails: one log line, the primary work area at scale 1.0; without that too, the fixed fallback.
  d.enum_fails = true;
  d.system_dpi = 144;
  d.work_area = WinRect{0, 0, 1920, 1040};
  std::tie(p, scale) = shell::launch_placement(true, saved, LOG);
  EXPECT_EQ(scale, 1.0);
  EXPECT_EQ(p, (shell::Placement{260, 70, 1400, 900, false, {1000, 600}, "fallback"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "  モニターを測れませんでした: EnumDisplayMonitors failed");
  d.work_area.reset();
  std::tie(p, scale) = shell::launch_placement(true, saved, LOG);
  EXPECT_EQ(p, (shell::Placement{std::nullopt, std::nullopt, 1000, 540, true, {200, 100}, "fallback"}));
}

// Closing saves the restore rectangle in screen coordinates; reopening and closing again without
// moving the window saves the same rectangle, also with the taskbar at the top.
TEST(WinWindow, SaveOnClosingKeepsTheRestoreRectangle) {
  sorimo_test::TempDir tmp;
  auto saved = tmp / "window.json";
  std::vector<std::string> lines;
  g_lines = &lines;
  FakeWindows win;
  auto& d = win.d();
  two_monitors(d);
  d.cursor = {{10, 10}};

  struct Close {
    const char* name;
    bool zoomed, iconic;
    unsigned flags;
    bool want_max;
  };
  const Close closes[] = {{"maximized", true, false, platform::WPF_RESTORETOMAXIMIZED, true},
                          {"minimised from maximized", false, true, platform::WPF_RESTORETOMAXIMIZED, true},
                          {"minimised from normal", false, true, 0, false}};
  for (const auto& c : closes) {
    std::filesystem::remove(saved);
    // Windows keeps the normal position relative to the work area: 40 px above its screen place.
    d.windows = {{7, c.zoomed, c.iconic, platform::WindowPlacement{c.flags, 3, {100, 50, 1500, 950}}, WinRect{}, 11, 96}};
    for (int round = 0; round < 2; ++round) {
      shell::save_on_closing(7, saved, LOG);
      auto record = shell::parse_saved(shell::load_saved_text(saved));
      ASSERT_TRUE(record) << c.name;
      EXPECT_EQ((*record)["x"], 100) << c.name;
      EXPECT_EQ((*record)["y"], 90) << c.name;
      EXPECT_EQ((*record)["width"], 1400) << c.name;
      EXPECT_EQ((*record)["maximized"], c.want_max) << c.name;
      auto [p, scale] = shell::launch_placement(true, saved, LOG);
      EXPECT_EQ(p, (shell::Placement{100, 90, 1400, 900, c.want_max, {1000, 600}, "restored"})) << c.name;
    }
  }

  // A normal window at 125 %: its window rectangle, converted at the window's own scale.
  d.windows = {{8, false, false, std::nullopt, WinRect{125, 100, 1128, 850}, 11, 120}};
  shell::save_on_closing(8, saved, LOG);
  auto record = shell::parse_saved(shell::load_saved_text(saved));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["width"], 803);
  EXPECT_EQ((*record)["scale"], 1.25);

  // A minimised window parked far away saves nothing; the previous file stays.
  std::string before = sorimo_test::read_text(saved);
  d.windows = {{9, false, false, std::nullopt, WinRect{-32000, -32000, -31840, -31972}, 11, 96}};
  shell::save_on_closing(9, saved, LOG);
  d.windows = {{10, true, false, std::nullopt, std::nullopt, 11, 96}};  // GetWindowPlacement fails
  shell::save_on_closing(10, saved, LOG);
  EXPECT_EQ(sorimo_test::read_text(saved), before);
  EXPECT_TRUE(lines.empty());

  // The file is held open by another program: the replace is refused, one log line, the window closes.
  int renames = 0;
  core::set_rename_for_tests([&](const std::filesystem::path&, const std::filesystem::path& to) {
    ++renames;
    throw std::filesystem::filesystem_error("held", to, std::make_error_code(std::errc::permission_denied));
  });
  platform::FakeClock clock;
  platform::set_clock(&clock);
  d.windows = {{8, false, false, std::nullopt, WinRect{0, 0, 1200, 800}, 11, 96}};
  shell::save_on_closing(8, saved, LOG);
  platform::set_clock(nullptr);
  core::set_rename_for_tests(nullptr);
  EXPECT_GT(renames, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("  ウィンドウの大きさと位置を保存できませんでした: ", 0), 0u);
  EXPECT_EQ(sorimo_test::read_text(saved), before);
}
