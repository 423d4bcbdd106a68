/*
 * Checks the scheduled-task code against a fake process runner, comparing the exact argument lists
 * it would start and the exact Japanese sentences it returns. The fixture puts a dummy program on
 * disk and installs the fake. The table tests install a fresh runner per case, so recorded calls
 * never mix between cases. The system and the build kind are overridden by scoped objects, which
 * lets one machine run the Windows, Mac and release cases alike.
 */
#include "app/runs/schedule.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/os_kind.hpp"
#include "app/platform/process_runner.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace sch = runs::schedule;
using platform::OsKind;
using platform::ProcessResult;
using Argv = std::vector<std::string>;

const std::string CP932_ERROR = "\x83\x47\x83\x89\x81\x5B";  // "エラー"

// The builders are pure, so this test needs no fixture. The path and the profile hold spaces and
// Japanese text, which is why both must arrive quoted. The "main" profile keeps the bare task
// name, and "test" gets full-width brackets.
TEST(ScheduleCommand, QuotesThePathAndTheProfile) {
  EXPECT_EQ(sch::command("C:/Program Files/ぺるかろ/run_ingest.exe", "main"),
            "\"C:/Program Files/ぺるかろ/run_ingest.exe\" --profile \"main\" --if-needed");
  EXPECT_EQ(sch::command("/opt/p/run_ingest", "仕事 用", false), "\"/opt/p/run_ingest\" --profile \"仕事 用\"");
  EXPECT_EQ(sch::logon_argv("C"), (Argv{"schtasks", "/Create", "/TN", "ぺるかろ_取り残しの取得", "/TR", "C", "/SC",
                                       "ONLOGON", "/DELAY", "0005:00", "/F"}));
  EXPECT_EQ(sch::hourly_argv("C"), (Argv{"schtasks", "/Create", "/TN", "ぺるかろ_定期確認", "/TR", "C", "/SC", "HOURLY",
                                        "/MO", "4", "/F"}));
  EXPECT_EQ(sch::task_name(sch::HOURLY_TASK, "main"), "ぺるかろ_定期確認");
  EXPECT_EQ(sch::task_name(sch::HOURLY_TASK, "test"), "ぺるかろ_定期確認（test）");
}

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // apply() refuses an entry point that does not exist, so a file must stand at this path. Its
    // content does not matter.
    std::ofstream(entry) << "program";
    platform::set_process_runner(&fake);
  }
  // Uninstalls the fake before the fixture's members are destroyed.
  void TearDown() override { platform::set_process_runner(nullptr); }
  static Argv del(const std::string& name) { return {"schtasks", "/Delete", "/TN", name, "/F"}; }

  sorimo_test::TempDir dir;
  // Built from dir, so it must stay declared after it. The space in the name exercises the
  // quoting.
  std::filesystem::path entry = dir / "run ingest.exe";
  platform::FakeProcessRunner fake;
};

// Turning on deletes the three old names first, then creates the sign-in task and the four-hourly
// one. One successful creation is enough for true, and the message then names the failed half.
// Only when both fail is the result false.
TEST_F(Schedule, RegistersOneOrBothTasksAndSaysWhich) {
  const std::string cmd = sch::command(entry, "main");
  const Argv deletes[] = {del("ぺるかろ_取り残しの取得"), del("ぺるかろ_定期確認"), del("ぺるかろ_日次取得")};
  // Longer than the 80 characters a failure message keeps of the output, so the cut shows: 120 go
  // in and 80 are expected.
  const std::string long_out(120, 'x');
  struct Case {
    const char* name;
    std::vector<ProcessResult> logon_hourly;
    bool ok;
    std::string message;
  } cases[] = {
      {"both", {{0, "SUCCESS", "", false}, {0, "", "", false}}, true,
       "アプリを開いていなくても取り込みます（サインイン時 と 4時間ごとに確認）"},
      {"the hourly task fails, its output cut at 80",
       {{0, "", "", false}, {1, long_out, "", false}}, true,
       "アプリを開いていなくても取り込みます（サインイン時に確認）\u3000※4時間ごとは登録できませんでした（" +
           std::string(80, 'x') + "）"},
      {"both fail, CP932 output after standard output",
       {{1, "out ", CP932_ERROR, false}, {-1, "", "", true}}, false,
       "登録できませんでした: サインイン時は登録できませんでした（out エラー） / "
       "4時間ごとは登録できませんでした（schtasks が30秒で終わりませんでした）"},
      {"schtasks missing", {{-1, "", "", false}, {-1, "", "", false}}, false,
       "登録できませんでした: サインイン時は登録できませんでした（schtasks を起動できませんでした） / "
       "4時間ごとは登録できませんでした（schtasks を起動できませんでした）"},
  };
  platform::ScopedOsKind win(OsKind::windows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeProcessRunner fk;
    platform::set_process_runner(&fk);
    // The first three answers go to the deletions. They fail with exit code 1, as for tasks that
    // do not exist, and registration must continue regardless. The case's two answers follow for
    // the creations.
    std::vector<ProcessResult> script(3, ProcessResult{1, "", "タスクがありません", false});
    script.insert(script.end(), c.logon_hourly.begin(), c.logon_hourly.end());
    fk.script(script);
    EXPECT_EQ(sch::apply(true, "main", entry), std::make_pair(c.ok, c.message));
    EXPECT_EQ(fk.calls(), (std::vector<Argv>{deletes[0], deletes[1], deletes[2], sch::logon_argv(cmd),
                                               sch::hourly_argv(cmd)}));
  }
}

TEST_F(Schedule, AnotherProfileHasTasksOfItsOwn) {
  platform::ScopedOsKind win(OsKind::windows);
  const std::string cmd = sch::command(entry, "test");
  EXPECT_TRUE(sch::apply(true, "test", entry).first);
  // The old daily task carries no profile suffix, so it is deleted under its plain name whatever
  // the profile is.
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{del("ぺるかろ_取り残しの取得（test）"), del("ぺるかろ_定期確認（test）"),
                                             del("ぺるかろ_日次取得"),
                                             sch::logon_argv(cmd, "ぺるかろ_取り残しの取得（test）"),
                                             sch::hourly_argv(cmd, 4, "ぺるかろ_定期確認（test）")}));
}

// The Mac and release builds refuse to switch on but accept switching off. Other systems refuse
// both. A release build on Windows still runs the deletions, so tasks left by a development build
// can be cleared.
TEST_F(Schedule, RefusalsAndSwitchingOff) {
  const std::vector<Argv> three{del("ぺるかろ_取り残しの取得"), del("ぺるかろ_定期確認"), del("ぺるかろ_日次取得")};
  const std::string refused(sch::REFUSED_TEXT);
  struct Case {
    const char* name;
    OsKind os;
    bool release;
    bool on;
    bool ok;
    std::string message;
    std::vector<Argv> calls;
  } cases[] = {
      {"mac on", OsKind::mac, false, true, false, refused, {}},
      {"mac off calls nothing", OsKind::mac, false, false, true, "自動での取り込みを解除しました", {}},
      {"other system", OsKind::other, false, true, false, "Windows以外では設定できません", {}},
      {"other system off", OsKind::other, false, false, false, "Windows以外では設定できません", {}},
      {"release on", OsKind::windows, true, true, false, refused, {}},
      {"release off still deletes", OsKind::windows, true, false, true, "自動での取り込みを解除しました", three},
      {"off deletes all three", OsKind::windows, false, false, true, "自動での取り込みを解除しました", three},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeProcessRunner fk;
    platform::set_process_runner(&fk);
    fk.answer({1, "", "見つかりません", false});  // no task exists: still success
    platform::ScopedOsKind os(c.os);
    sch::ScopedRelease release(c.release);
    EXPECT_EQ(sch::apply(c.on, "main", entry), std::make_pair(c.ok, c.message));
    EXPECT_EQ(fk.calls(), c.calls);
  }
  platform::ScopedOsKind win(OsKind::windows);
  // The profile is placed between double quotes in the command line, so a quote inside it would
  // end that argument early and let the rest be read as further options.
  EXPECT_EQ(sch::apply(true, "a\" /F \"b", entry), std::make_pair(false, std::string("プロファイル名に「\"」が含まれているため登録できません")));
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(sch::apply(true, "main", dir / "gone.exe"),
            std::make_pair(false, "実行ファイルが見つかりません: " + (dir / "gone.exe").string()));
}

TEST_F(Schedule, RemoveJoinsTheOutputsWithinThreeHundredCharacters) {
  {
    platform::ScopedOsKind mac(OsKind::mac);
    EXPECT_EQ(sch::remove("main"), std::make_pair(true, std::string()));
  }
  platform::ScopedOsKind win(OsKind::windows);
  // The outputs are trimmed and the empty one is dropped, leaving two parts to join. The exit code
  // 1 does not turn the result to false.
  fake.script({{0, " SUCCESS ", "", false}, {1, "", "", false}, {1, "", CP932_ERROR, false}});
  EXPECT_EQ(sch::remove("main"), std::make_pair(true, std::string("SUCCESS / エラー")));
  // Each of the three deletions now yields 200 characters. With two separators of three
  // characters, the joined text is 606 long before the cut to 300.
  fake.answer({0, std::string(200, 'y'), "", false});
  EXPECT_EQ(sch::remove("main").second.size(), 300u);
}

}  // namespace
