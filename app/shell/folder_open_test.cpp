// The file-browser commands per system on real files: folders opened, files and bundles only
// shown in their folder, the Mac's `open` waited for with its failures as errors.
#include "app/shell/folder_open.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/core/config.hpp"
#include "app/core/errors.hpp"
#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using platform::OsKind;

TEST(FolderOpen, FoldersAreOpenedAndEverythingElseIsShownInItsFolder) {
  sorimo_test::TempDir dir;
  const fs::path folder = dir.path() / "export";
  const fs::path file = folder / "start.bat";
  // An empty folder is enough here, since the extension alone decides that it is revealed rather
  // than opened.
  const fs::path bundle = folder / "Tool.app";
  // Creating the bundle creates "export" above it too, which the file below needs.
  fs::create_directories(bundle);
  std::ofstream(file) << "echo";
  const std::string f = core::path_text(folder), x = core::path_text(file), b = core::path_text(bundle);
  struct Case {
    OsKind os;
    fs::path place;
    std::vector<std::string> argv;
  } cases[] = {
      {OsKind::mac, folder, {"open", f}},
      {OsKind::mac, file, {"open", "-R", x}},
      {OsKind::mac, bundle, {"open", "-R", b}},
      {OsKind::windows, folder, {"explorer.exe", f}},
      {OsKind::windows, file, {"explorer.exe", "/select," + x}},
      {OsKind::other, folder, {"xdg-open", f}},
      {OsKind::other, file, {"xdg-open", f}},
  };
  for (const auto& c : cases) {
    // Only the reported system changes; the places are real ones on the host, because
    // folder_command looks at the disk to tell folders from files.
    platform::ScopedOsKind os(c.os);
    EXPECT_EQ(shell::folder_command(c.place), c.argv) << core::path_text(c.place);
  }
}

TEST(FolderOpen, TheMacsOpenIsWaitedForAndItsFailuresAreErrors) {
  sorimo_test::TempDir dir;
  platform::ScopedOsKind mac(OsKind::mac);
  platform::FakeProcessRunner runner;
  platform::set_process_runner(&runner);
  // The last two results share exit code -1 and differ only in the time-out flag, so they pin the
  // order of the checks. The 30 in the text comes from FOLDER_OPEN_LIMIT.
  struct Case {
    platform::ProcessResult result;
    std::string error;  // empty: opened
  } cases[] = {
      {{0, {}, {}, false}, ""},
      {{1, {}, "no such app", false}, "open が終了コード 1 で終わりました"},
      {{-1, {}, {}, true}, "open が30秒で終わりませんでした"},
      {{-1, {}, {}, false}, "open を起動できませんでした"},
  };
  for (const auto& c : cases) {
    runner.answer(c.result);
    if (c.error.empty()) {
      EXPECT_NO_THROW(shell::open_in_file_browser(dir.path()));
    } else {
      try {
        shell::open_in_file_browser(dir.path());
        // Reached only when nothing was thrown. It records a failure without throwing, so the
        // handler below does not swallow it.
        ADD_FAILURE() << "no error for " << c.error;
      } catch (const core::OsError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // Four cases and four calls: a failed open is not tried again.
  EXPECT_EQ(runner.calls().size(), 4u);
  platform::set_process_runner(nullptr);
}

}  // namespace
