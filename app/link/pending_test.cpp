/*
 * Exercises the attempt store on real files in a fresh temporary folder per test. Times are passed
 * in as offsets from a fixed start, so expiry and retention are checked to the second without
 * waiting. Many checks compare the returned records with the raw JSON on disk, because reads prune
 * only in memory while edits write the result back. The lock and failed-write tests cover what a
 * caller sees when an edit cannot go through.
 */
#include "app/link/pending.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/core/errors.hpp"
#include "app/link/secrets.hpp"
#include "app/platform/clock.hpp"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// A whole number of seconds that a double holds exactly, as it does the sums made from it, so
// EXPECT_EQ on times is sound.
constexpr double T0 = 1'780'000'000.0;

// Pads to 43 characters: 1 gives "rid1" and 39 times "x". The digits end at the first "x", so
// different numbers give different rids.
std::string rid_of(int i) {
  std::string s = "rid" + std::to_string(i);
  s.resize(43, 'x');
  return s;
}

class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pending_test_XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, which is why the template is a
    // modifiable string.
    dir = fs::path(::mkdtemp(tmpl.data()));
    ::setenv("SORIMO_DATA_ROOT", dir.c_str(), 1);
    file = dir / "run" / "oauth_pending.json";
    secrets = dir / "secrets.dat";
    // Built only now because the paths are not known earlier; the lock and the clock keep their
    // defaults.
    p.emplace(file, secrets);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }
  void write_raw(const std::string& text) {
    // A test may write raw text before any edit has run, so the folder may not exist yet.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  ojson read_raw() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Throws on malformed text, so a broken file fails the test instead of passing as empty.
    return ojson::parse(ss.str());
  }
  // Lists whatever lies beside the record file, which is how a leftover temporary file would show.
  std::vector<fs::path> stray_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path() != file) out.push_back(e.path());
    return out;
  }

  fs::path dir, file, secrets;
  std::optional<linking::Pending> p;
};

TEST_F(PendingTest, BeginRecordsAnOpenedAttemptAndSupersedesTheLiveOne) {
  p->begin(rid_of(1), "link", 8765, "dkt-one", T0, 4242);
  // Moves the first attempt on to "armed", so the next begin has to supersede a live state other
  // than "opened".
  p->transition(rid_of(1), "armed", "", T0 + 1, std::array<std::string_view, 1>{"opened"});
  auto second = p->begin(rid_of(2), "reauth", 8770, "dkt-two", T0 + 5);

  auto all = p->all(T0 + 6);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, "cancelled");
  EXPECT_EQ(all[0].note, "superseded");
  EXPECT_EQ(all[0].updated, T0 + 5);
  EXPECT_EQ(all[0].pid, 4242);
  EXPECT_EQ(all[1].rid, rid_of(2));
  EXPECT_EQ(all[1].state, "opened");
  EXPECT_EQ(all[1].expires, T0 + 5 + linking::TTL);
  EXPECT_EQ(all[1].pid, 0);
  EXPECT_EQ(second.rid, rid_of(2));
  EXPECT_EQ(p->live_entry(T0 + 6)->rid, rid_of(2));
  EXPECT_EQ(p->live_port(T0 + 6), 8770);

  // The file: a JSON array of records with the members in their order, and nothing beside it.
  ojson doc = read_raw();
  ASSERT_TRUE(doc.is_array());
  std::vector<std::string> members;
  // ordered_json yields the keys as they stand in the file; the plain json type would sort them
  // and hide a changed order.
  for (auto it = doc[1].begin(); it != doc[1].end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"rid", "purpose", "port", "dkt", "state", "created", "expires",
                                                "updated", "note", "h_seen", "pid"}));
  EXPECT_EQ(doc[1]["purpose"], "reauth");
  EXPECT_EQ(doc[1]["port"], 8770);
  EXPECT_EQ(doc[1]["h_seen"], 0);
  EXPECT_TRUE(doc[1]["created"].is_number());
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(PendingTest, ExpiryAndKeepingOfFinishedRecords) {
  p->begin(rid_of(1), "link", 8765, "d", T0);
  double expired_at = T0 + linking::TTL;
  // Pruned 600 s after the expiry: failed "expired", changed at the moment of expiry.
  auto rec = p->get(rid_of(1), expired_at + 600);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, "failed");
  EXPECT_EQ(rec->note, "expired");
  EXPECT_EQ(rec->updated, expired_at);
  EXPECT_FALSE(p->live_entry(expired_at + 600));
  // Reads do not write the pruning back; the next edit does.
  EXPECT_EQ(read_raw()[0]["state"], "opened");
  // The attempt has already expired at this time, so cancel_all finds nothing live and its write
  // only carries the pruning to disk.
  p->cancel_all("cancelled", expired_at + 600);
  EXPECT_EQ(read_raw()[0]["state"], "failed");

  // A finished record stays exactly KEEP_FINAL seconds after its last change, and goes one later.
  EXPECT_TRUE(p->get(rid_of(1), expired_at + linking::KEEP_FINAL));
  EXPECT_FALSE(p->get(rid_of(1), expired_at + linking::KEEP_FINAL + 1));
  // A live record at its expiry second is still live.
  p->begin(rid_of(2), "link", 8765, "d", T0);
  // Time has gone back to T0 here. The first record was last changed 1560 s later, so its age is
  // negative and it is kept, which does not affect this check.
  EXPECT_EQ(p->get(rid_of(2), T0 + linking::TTL)->state, "opened");
}

TEST_F(PendingTest, EveryWriteKeepsTheLastTwentyRecords) {
  // Each begin also cancels the one before. Writes 20 to 24 each push out the oldest record, so
  // rids 0 to 4 go and 5 to 24 remain.
  for (int i = 0; i < 25; ++i) p->begin(rid_of(i), "link", 8765, "d", T0 + i);
  auto all = p->all(T0 + 30);
  ASSERT_EQ(all.size(), linking::MAX_ENTRIES);
  EXPECT_EQ(all.front().rid, rid_of(5));
  EXPECT_EQ(all.back().rid, rid_of(24));
  EXPECT_EQ(read_raw().size(), linking::MAX_ENTRIES);
}

TEST_F(PendingTest, HandOffValuesAndTransitions) {
  p->begin(rid_of(1), "link", 8765, "d", T0);
  for (int i = 1; i <= 3; ++i) {
    auto r = p->accept_h(rid_of(1), T0 + i);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->h_seen, i);
    EXPECT_EQ(r->state, "handed");
    EXPECT_EQ(r->updated, T0 + i);
  }
  // The record is still live and in time; only the count of 3 refuses the fourth value.
  EXPECT_FALSE(p->accept_h(rid_of(1), T0 + 4));
  EXPECT_EQ(p->get(rid_of(1), T0 + 4)->h_seen, 3);
  EXPECT_FALSE(p->accept_h(rid_of(9), T0 + 4));  // no such attempt

  // A note is set only when given; a state outside allow_from changes nothing.
  auto moved = p->transition(rid_of(1), "handed", "net", T0 + 5, std::array<std::string_view, 1>{"handed"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->note, "net");
  // The empty note leaves "net" in place, and "failed" ends the attempt, so the cancel_all that
  // follows counts 0.
  EXPECT_EQ(p->transition(rid_of(1), "failed", "", T0 + 6)->note, "net");
  EXPECT_EQ(p->cancel_all("cancelled", T0 + 7), 0);  // nothing live any more

  p->begin(rid_of(2), "link", 8765, "d", T0 + 8);
  EXPECT_EQ(p->cancel_all("cancelled", T0 + 9), 1);
  // Refused because the record is no longer live, although its count is still 0.
  EXPECT_FALSE(p->accept_h(rid_of(2), T0 + 10));
  EXPECT_FALSE(p->transition(rid_of(2), "done", "linked", T0 + 10, std::array<std::string_view, 1>{"handed"}));
  auto rec = p->get(rid_of(2), T0 + 10);
  EXPECT_EQ(rec->state, "cancelled");
  EXPECT_EQ(rec->note, "cancelled");
  // The two refused calls at T0 + 10 must not touch the time set by the cancel.
  EXPECT_EQ(rec->updated, T0 + 9);
}

TEST_F(PendingTest, UnusableFilesReadAsEmptyAndAreReplacedByTheNextEdit) {
  // Expires is created plus 1560 s, so the record is live at T0 + 1 and pruning cannot be what
  // changes the counts below.
  const std::string rec = R"({"rid":")" + rid_of(1) + R"(","purpose":"link","port":8765,"dkt":"d","state":"opened",)"
                          R"("created":1780000000,"expires":1780001560,"updated":1780000000,"note":"","h_seen":0,"pid":0})";
  struct Case {
    const char* name;
    std::string text;
    size_t records;
  } cases[] = {
      {"object", R"({"rid":"x"})", 0},
      {"broken", "[{\"rid\":", 0},
      {"empty", "", 0},
      {"not utf-8", "\xff\xfe[", 0},
      {"entries that are not objects", "[1, \"x\", null, " + rec + "]", 1},
  };
  for (const auto& c : cases) {
    write_raw(c.text);
    EXPECT_EQ(p->all(T0 + 1).size(), c.records) << c.name;
    // Used for its write: edit saves even when nothing is cancelled, so an unusable file becomes
    // an empty array and entries that are not objects disappear.
    p->cancel_all("cancelled", T0 + 2);
    ojson doc = read_raw();
    ASSERT_TRUE(doc.is_array()) << c.name;
    EXPECT_EQ(doc.size(), c.records) << c.name;
  }
  fs::remove(file);
  // A missing file has no records at any time, so the default clock can be used here.
  EXPECT_TRUE(p->all().empty());
}

TEST_F(PendingTest, EditsShareTheCredentialLockWhichIsNotReEntrant) {
  platform::FakeClock clock;
  platform::ScopedClock use(&clock);  // the lock's 50 pauses pass at once
  EXPECT_TRUE(p->shares_lock_with(secrets));
  // The detour through ".." is resolved before comparing, so two spellings of one path match.
  EXPECT_TRUE(p->shares_lock_with(dir / "run" / ".." / "secrets.dat"));
  EXPECT_FALSE(p->shares_lock_with(dir / "other.dat"));

  auto held = linking::SecretStore::file_lock(secrets);
  // The lock is held by this same process, and taking it a second time still fails instead of
  // passing through.
  EXPECT_THROW(p->begin(rid_of(1), "link", 8765, "d", T0), core::SecretsBusy);
  EXPECT_THROW(p->all(T0), core::SecretsBusy);
  // A caller that holds the lock says so.
  EXPECT_TRUE(p->all(T0, true).empty());
  write_raw("[]");
  // With `held` the edit goes ahead under the caller's lock; the result is absent only because the
  // array has no such rid.
  EXPECT_FALSE(p->transition(rid_of(1), "done", "linked", T0, linking::LIVE, true));
  // Destroying the handle releases the lock, so the same begin that threw above now succeeds.
  held.reset();
  p->begin(rid_of(1), "link", 8765, "d", T0);
  EXPECT_TRUE(p->get(rid_of(1), T0));
}

TEST_F(PendingTest, AFailedWriteLeavesTheFileAndNoTemporaryFile) {
  p->begin(rid_of(1), "link", 8765, "d", T0);
  // The target becomes a non-empty folder: the replace fails, the error is raised and the
  // temporary file goes.
  fs::remove(file);
  fs::create_directories(file / "inside");
  // A folder in the file's place reads as no records, so begin gets as far as the write and the
  // error comes from there.
  EXPECT_THROW(p->begin(rid_of(2), "link", 8765, "d", T0 + 1), std::filesystem::filesystem_error);
  EXPECT_EQ(stray_files().size(), 0u);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
