// Export files placed whole: written under a temporary name of their own and renamed into
// place, past names held by folders, never through a link at the name.
#include "app/core/whole_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "app/core/sheet_text.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(PlaceFile, NamesHeldByFoldersArePassedAndLinksAreReplaced) {
  sorimo_test::TempDir t;
  const fs::path dir = t / "out";
  core::make_private_folder(dir);
  core::make_private_folder(dir);  // again: an existing folder is made private too
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  { std::ofstream(t / "elsewhere") << "keep"; }
  fs::create_directory(dir / "a");
  fs::create_symlink(t / "elsewhere", dir / "b");
  const std::vector<fs::path> names{dir / "a", dir / "b", dir / "c"};
  EXPECT_EQ(core::place_bytes(bytes_of("new"), names), 1u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "b")));
  EXPECT_EQ(file_text(dir / "b"), "new");
  EXPECT_EQ(file_text(t / "elsewhere"), "keep");
  EXPECT_EQ(fs::status(dir / "b").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Every name held: none taken, no temporary file left.
  EXPECT_EQ(core::place_bytes(bytes_of("x"), {dir / "a"}), std::nullopt);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b"}));
}

TEST(PlaceFile, TheNextWriteSweepsTheFoldersTemporariesOlderThanADay) {
  sorimo_test::TempDir t;
  const fs::path dir = t / "out";
  core::make_private_folder(dir);
  const auto old = fs::file_time_type::clock::now() - core::STALE_TEMP_AGE - std::chrono::hours(1);
  struct Case {
    const char* name;
    bool aged, stays;
  };
  const Case cases[] = {
      {".freee取引_2026-08.csv.4242.0a1b2c3d.tmp", true, false},  // a killed export's
      {".ぺるかろ_調査用.txt.7.ffffffff.tmp", true, false},        // a killed support report's
      {".原価表.csv.4242.0a1b2c3d.tmp", false, true},              // a write of today may still run
      {".notes.tmp", true, true},                                  // not a name this program gives
      {".a.csv.42.0a1b2c3.tmp", true, true},
      {".a.csv.4x2.0a1b2c3d.tmp", true, true},
      {"a.csv.4242.0a1b2c3d.tmp", true, true},  // not hidden: write_whole_file's, swept under its lock
  };
  for (const auto& c : cases) {
    { std::ofstream(dir / c.name) << "part"; }
    if (c.aged) fs::last_write_time(dir / c.name, old);
  }
  EXPECT_EQ(core::place_bytes(bytes_of("new"), {dir / "b.csv"}), 0u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
  EXPECT_EQ(file_text(dir / "b.csv"), "new");
}

// A write the disk has no room for says so in the seller's words and leaves nothing behind; any
// other failure stays what it is.
TEST(PlaceFile, NoRoomOnTheDiskIsDiskFullAndLeavesNothing) {
  sorimo_test::TempDir t;
  const fs::path dir = t / "out";
  core::make_private_folder(dir);
  { std::ofstream(dir / "a") << "old"; }
  const struct {
    int err;
    bool disk_full;
  } cases[] = {{ENOSPC, true}, {EDQUOT, true}, {EFBIG, true}, {EIO, false}};
  for (const auto& c : cases) {
    core::set_sync_for_tests([&](int) {
      errno = c.err;
      return -1;
    });
    std::string got = "placed";
    try {
      core::place_bytes(bytes_of("new"), {dir / "a"});
    } catch (const core::DiskFull& e) {
      got = e.what();
    } catch (const std::system_error& e) {
      got = "system_error";
    }
    core::set_sync_for_tests(nullptr);
    EXPECT_EQ(got, c.disk_full ? std::string(core::DISK_FULL) : "system_error") << c.err;
    EXPECT_EQ(file_text(dir / "a"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << c.err;
  }
}

TEST(CellText, TextsAreCutToACellsMostCharacters) {
  const std::size_t cap = core::CELL_CHARS_MAX;
  auto times = [](std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    std::string name, text, want;
    bool cut;
  };
  const std::vector<Case> cases{
      {"short", "abc", "abc", false},
      {"at the cap", std::string(cap, 'a'), std::string(cap, 'a'), false},
      {"one over", std::string(cap + 1, 'a'), std::string(cap - 1, 'a') + "…", true},
      {"wide characters at the cap", times("あ", cap), times("あ", cap), false},
      {"wide characters over", times("あ", cap + 5), times("あ", cap - 1) + "…", true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::fit_cell(c.text), c.cut);
    EXPECT_EQ(c.text, c.want);
  }
}

}  // namespace
