// The support report route over real HTTP: the file in the export folder (byte-order mark, the
// sections, the per-launch token nowhere even where the page's error text carried it), and a
// folder that cannot be written answering 500 with the sentence.
#include "app/web/routes_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/core/whole_file.hpp"
#include "app/platform/clock.hpp"
#include "app/web/routes_testing.hpp"

namespace {

TEST(SupportRoutes, TheReportIsWrittenMaskedIntoTheExportFolder) {
  webtest::App app;
  const std::string token = web::TOKEN();
  auto a = app.post("/api/support/report",
                    nlohmann::json{{"last_error", "開けませんでした http://127.0.0.1:8765/?t=" + token}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  const auto j = app.json_of(a);
  const std::filesystem::path path = core::u8path(j["path"].get<std::string>());
  EXPECT_EQ(path.parent_path(), core::AppPaths().export_dir());
  EXPECT_TRUE(j["name"].get<std::string>().starts_with("ぺるかろ_調査用_")) << j;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_NE(text.find("■ 画面の直前のエラー\n  開けませんでした http://127.0.0.1:8765/?t=[伏せ字]"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// The file is named in Japan time on a computer in another zone.
TEST(SupportRoutes, TheFileIsNamedInJapanTime) {
  const char* tz = std::getenv("TZ");
  const std::string keep = tz ? tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-06-10 20:00 UTC, 05:00 on the 11th in Japan.
  platform::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1781121600)));
  platform::ScopedClock use(&clock);
  webtest::App app;
  auto a = app.post("/api/support/report", "{}");
  if (tz) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(app.json_of(a)["name"], "ぺるかろ_調査用_20260611_050000.txt");
}

TEST(SupportRoutes, AFolderThatCannotBeWrittenAnswers500) {
  webtest::App app;
  const auto dir = core::AppPaths().export_dir();
  std::filesystem::create_directories(dir.parent_path());
  std::ofstream(dir) << "a file where the folder should be";
  auto a = app.post("/api/support/report", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(app.json_of(a)["detail"].get<std::string>().starts_with("書き出せませんでした: ")) << a.body;
}

// A disk without room: the sentence that says so, and no report or temporary file left.
TEST(SupportRoutes, AFullDiskAnswersItsSentenceAndLeavesNothing) {
  webtest::App app;
  core::set_sync_for_tests([](int) {
    errno = ENOSPC;
    return -1;
  });
  auto a = app.post("/api/support/report", "{}");
  core::set_sync_for_tests(nullptr);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(app.json_of(a)["detail"], core::DISK_FULL) << a.body;
  const auto dir = core::AppPaths().export_dir();
  EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir));
}

}  // namespace
