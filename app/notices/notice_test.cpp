/*
 * Checks the rules a notice feed passes through, from signed envelope to what the user is shown,
 * without network, files or the real clock. verify_envelope() turns the raw text into the signed
 * body, validate_feed() turns a body into notices, and select() picks those that fit a given time,
 * version, system and set of read marks. The tests are mostly tables: each row changes one thing
 * in a valid envelope, item or feed and names the expected error code, message or result. Messages
 * are compared word for word, so a changed text in the module needs the same change here.
 */
#include "app/notices/notice.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "app/core/base64.hpp"
#include "app/link/devicekey.hpp"
#include "app/platform/os_kind.hpp"

namespace {

using nlohmann::json;
using notices::NoticeError;

// A key pair made for the test and the envelopes it signs.
struct Signer {
  // A new key for each Signer, so a second Signer gives signatures that the first one's keys must
  // refuse.
  linking::DeviceKey key = linking::DeviceKey::from_b64(linking::DeviceKey::generate_b64());
  notices::Keys keys() const { return {{"n1", linking::b64d(key.dpk())}}; }
  std::string sig(const std::string& feed, bool prefixed = true) const {
    // What is signed is SIGN_PREFIX followed by the feed text, not its base64 form. With
    // `prefixed` false the bare text is signed, which makes a genuine signature over the wrong
    // bytes.
    return core::base64_encode(key.sign(prefixed ? std::string(notices::SIGN_PREFIX) + feed : feed));
  }
  nlohmann::ordered_json envelope(const std::string& feed, bool prefixed = true) const {
    return {{"format", "pelkaro-notice"}, {"kid", "n1"}, {"body", core::base64_encode(feed)}, {"sig", sig(feed, prefixed)}};
  }
};

// The code of the NoticeError `fn` raises ("" when it raises none) and its text.
std::pair<std::string, std::string> error_of(const std::function<void()>& fn) {
  // Only NoticeError is turned into a code. Another exception type passes through and fails the
  // test instead of looking like an expected refusal.
  try {
    fn();
  } catch (const NoticeError& e) {
    return {e.code(), e.what()};
  }
  return {"", ""};
}

TEST(NoticeEnvelope, ChecksRunInOrderAndNothingOfTheBodyIsReadBeforeTheSignature) {
  Signer s;
  const std::string feed = R"({"schema":1})";
  auto base = s.envelope(feed);
  // Returns the valid envelope with one member replaced, or removed when the value is null. The
  // signature is not made again, so a changed body no longer matches it.
  auto with = [&](const char* name, json value) {
    auto e = base;
    if (value.is_null()) {
      e.erase(name);
    } else {
      e[name] = value;
    }
    return e.dump();
  };
  // Measures the envelope with an empty pad member and then fills it. Each "x" adds one byte, so
  // the text is exactly n bytes long; n must not be below the length measured first, or the
  // subtraction wraps around.
  auto sized = [&](size_t n) {
    auto e = base;
    e["pad"] = "";
    std::string text = e.dump();
    e["pad"] = std::string(n - text.size(), 'x');
    return e.dump();
  };
  // Another key's signature, a 63-byte signature.
  Signer other;
  // Cut after signing and encoded again, so the base64 is valid and the length of the signature is
  // the only fault.
  std::string sig63 = core::base64_encode(s.key.sign(std::string(notices::SIGN_PREFIX) + feed).substr(0, 63));
  std::string body_b64 = core::base64_encode(feed);  // "eyJzY2hlbWEiOjF9" needs no padding
  // 13 bytes leave one over after four groups of three, so the text ends in "==" and gives the
  // padding cases something to damage.
  std::string padded_b64 = core::base64_encode(R"({"schema":11})");
  ASSERT_EQ(padded_b64.back(), '=');

  struct Case {
    const char* name;
    std::string raw;
    // Nearly always the signer's own keys; the last case stores a key of 31 bytes under n1 to show
    // that it ends in "bad_sig".
    notices::Keys keys;
    std::string code;  // "" = verified
    std::string text = {};
  };
  // The rows follow the order of the checks: size, JSON, members, key id, base64, signature.
  // 262145 opening braces would be "bad_json" if they were parsed, so "too_big" shows that the
  // size is checked first. For the unused bits, the last group "fQ==" becomes "fQB=": three
  // characters carry 18 bits for two bytes, and the B leaves the last of the two spare bits set. A
  // lenient decoder would take that text, so the same bytes could be written in several ways.
  const Case cases[] = {
      {"valid", base.dump(), s.keys(), ""},
      {"exactly the limit", sized(262144), s.keys(), ""},
      {"one byte over", sized(262145), s.keys(), "too_big"},
      {"over the limit is never parsed", std::string(262145, '{'), s.keys(), "too_big"},
      {"not JSON", "{\"format\":", s.keys(), "bad_json"},
      {"not UTF-8", "{\"format\":\"pelkaro-notice\xff\"}", s.keys(), "bad_json"},
      {"format repeated", R"({"format":"x","format":"pelkaro-notice","kid":"n1","body":"","sig":""})", s.keys(),
       "bad_json", "同じ名前が2回あります: format"},
      {"name repeated deep inside an ignored member", R"({"extra":[{"a":1,"a":2}],"format":"pelkaro-notice"})",
       s.keys(), "bad_json", "同じ名前が2回あります: a"},
      {"same name in sibling objects is fine", with("extra", json::parse(R"([{"a":1},{"a":2}])")), s.keys(), ""},
      {"not an object", "[1]", s.keys(), "bad_format"},
      {"other format", with("format", "pelkaro-news"), s.keys(), "bad_format"},
      {"kid missing", with("kid", nullptr), s.keys(), "bad_format"},
      {"sig not text", with("sig", 5), s.keys(), "bad_format"},
      {"untrusted kid before any base64", with("kid", "n9"), s.keys(), "unknown_key", "n9"},
      {"untrusted kid with broken base64", [&] {
         // Two faults at once: the code must name the unknown key, which shows that the body is
         // not decoded before the key id is looked up.
         auto e = base;
         e["kid"] = "n9";
         e["body"] = "***";
         return e.dump();
       }(), s.keys(), "unknown_key", "n9"},
      {"url-safe alphabet", with("body", body_b64.substr(0, body_b64.size() - 1) + "_"), s.keys(), "bad_format"},
      {"padding left out", with("body", padded_b64.substr(0, padded_b64.size() - 1)), s.keys(), "bad_format"},
      {"padding doubled", with("body", padded_b64 + "=="), s.keys(), "bad_format"},
      {"unused bits set", with("body", padded_b64.substr(0, padded_b64.size() - 2) + "B="), s.keys(), "bad_format"},
      {"blank inside", with("body", body_b64.substr(0, 4) + " " + body_b64.substr(4)), s.keys(), "bad_format"},
      {"63-byte signature", with("sig", sig63), s.keys(), "bad_sig"},
      {"signed without the prefix", s.envelope(feed, false).dump(), s.keys(), "bad_sig"},
      {"signed by another key", with("sig", other.sig(feed)), s.keys(), "bad_sig"},
      {"body changed after signing", with("body", core::base64_encode(R"({"schema":2})")), s.keys(), "bad_sig"},
      {"stored key unusable", base.dump(), {{"n1", std::string(31, 'k')}}, "bad_sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    auto [code, text] = error_of([&] { body = notices::verify_envelope(c.raw, c.keys); });
    EXPECT_EQ(code, c.code);
    // The text is compared only where the row gives one, so the wording of the JSON parser's own
    // messages is not fixed here.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    if (c.code.empty()) {
      // The result is the decoded body itself, without the signing prefix.
      EXPECT_EQ(body, feed);
    }
  }
}

// --- the feed ---------------------------------------------------------------------------------

json base_item(const std::string& id = "n-1") {
  // A valid notice lasting 31 days, well within the limit for a warning, so a row that changes one
  // member meets only the rule it is about.
  return {{"id", id},
          {"rev", 1},
          {"severity", "warning"},
          {"title", "更新のお願い"},
          {"start_at", "2026-01-01T00:00:00+09:00"},
          {"end_at", "2026-02-01T00:00:00+09:00"}};
}

json feed_of(json items) {
  // The seq is the same moment as issued_at, in seconds since 1970.
  return {{"schema", 1}, {"seq", 1767225600}, {"issued_at", "2026-01-01T00:00:00Z"}, {"items", std::move(items)}};
}

TEST(NoticeFeed, EachItemRuleLeavesOutOnlyItsNoticeWithItsMessage) {
  const std::string drop = "<drop>";
  struct Case {
    const char* name;
    // A marker text is needed because null is itself a value under test: a null link_path or
    // min_app is accepted and means that none is given.
    json patch;           // members set on the base item ("<drop>" removes one)
    std::string message;  // "" = accepted
    std::function<void(const notices::Notice&)> check = {};
  };
  // The limits on the showing period count whole days. From January 1 to March 3 is 31 + 28 + 2 =
  // 61 days, too long for a critical notice, while an end one hour earlier leaves 60 days and 23
  // hours, which count as 60. May 2 is day 121 and too long for a warning. Start and end are
  // compared as instants: 15:00 UTC on December 31 is midnight in Japan, so that period is empty.
  // Where a row has two faults, the message is that of the first check.
  const Case cases[] = {
      {"valid", json::object(), "", [](const notices::Notice& n) {
         EXPECT_EQ(n.key, "n-1#1");
         EXPECT_FALSE(n.link);
         EXPECT_FALSE(n.os);
       }},
      {"bad id", {{"id", "Bad_ID"}}, R"(id の形がおかしい: "Bad_ID")"},
      {"id of 41 characters", {{"id", std::string(41, 'a')}}, "id の形がおかしい: \"" + std::string(41, 'a') + "\""},
      {"no id", {{"id", drop}}, "id の形がおかしい: null"},
      {"rev 0", {{"rev", 0}}, "n-1: rev は1以上の整数です"},
      {"rev true", {{"rev", true}}, "n-1: rev は1以上の整数です"},
      {"rev a fraction", {{"rev", 1.5}}, "n-1: rev は1以上の整数です"},
      {"rev 1 000 000 cannot be named by a read mark", {{"rev", 1000000}}, "n-1: rev は1以上の整数です"},
      {"rev 999 999", {{"rev", 999999}}, "", [](const notices::Notice& n) {
         EXPECT_EQ(n.key, "n-1#999999");
         // The key joins id and rev, and a read mark takes at most six digits after the "#". A
         // seventh digit would make a notice that could never be marked as read.
         EXPECT_TRUE(notices::is_notice_key(n.key));
       }},
      {"severity", {{"severity", "notice"}}, "n-1: severity は critical/warning/info です"},
      {"title of control characters only", {{"title", "\x01\u200b\u202e\t \u3000"}}, "n-1: 題名がありません"},
      {"title missing", {{"title", drop}}, "n-1: 題名がありません"},
      {"title of 61 characters is refused, not cut", {{"title", std::string(61, 'a')}}, "n-1: 題名は60字までです"},
      {"title of 60 characters within blanks", {{"title", "  " + std::string(60, 'a') + "\u3000"}}, "",
       [](const notices::Notice& n) { EXPECT_EQ(n.title, std::string(60, 'a')); }},
      {"body of 601 characters", {{"body", std::string(601, 'b')}}, "n-1: 本文は600字までです"},
      {"body cleaned", {{"body", "一行目\r\n二行目\u200b"}}, "",
       [](const notices::Notice& n) { EXPECT_EQ(n.body, "一行目\n二行目"); }},
      {"start_at missing", {{"start_at", drop}}, "時刻がありません"},
      {"end_at not text", {{"end_at", 5}}, "時刻がありません"},
      {"time without offset", {{"start_at", "2026-01-01T00:00:00"}}, "時差の無い時刻です: 2026-01-01T00:00:00"},
      {"not a time", {{"end_at", "next week"}}, "時刻の形が読めません: next week"},
      {"end equal to start", {{"end_at", "2025-12-31T15:00:00Z"}}, "n-1: end_at は start_at より後にしてください"},
      {"critical of 61 days", {{"severity", "critical"}, {"end_at", "2026-03-03T00:00:00+09:00"}},
       "n-1: critical は60日までです"},
      {"critical of 60 days and 23 hours counts as 60",
       {{"severity", "critical"}, {"end_at", "2026-03-02T23:00:00+09:00"}}, ""},
      {"warning of 61 days", {{"end_at", "2026-03-03T00:00:00+09:00"}}, ""},
      {"warning of 121 days", {{"end_at", "2026-05-02T00:00:00+09:00"}}, "n-1: warning は120日までです"},
      {"link to another site", {{"link_path", "https://evil.example/"}}, "n-1: link_path は / から始まる英数字などだけです"},
      {"link with a blank", {{"link_path", "/a b"}}, "n-1: link_path は / から始まる英数字などだけです"},
      {"link of 201 characters after the slash", {{"link_path", "/" + std::string(201, 'a')}},
       "n-1: link_path は / から始まる英数字などだけです"},
      {"link on the maker's site", {{"link_path", "/docs/update_1.0~x"}}, "",
       [](const notices::Notice& n) { EXPECT_EQ(n.link, std::string(core::SITE) + "/docs/update_1.0~x"); }},
      {"link null", {{"link_path", nullptr}}, ""},
      {"five version groups", {{"min_app", "1.0.0.0.0"}}, R"(版の形がおかしい: "1.0.0.0.0")"},
      {"version as a number", {{"fixed_in", 12}}, "版の形がおかしい: 12"},
      {"version of five digits", {{"max_app", "10000"}}, R"(版の形がおかしい: "10000")"},
      {"versions null", {{"min_app", nullptr}, {"max_app", "2"}}, "", [](const notices::Notice& n) {
         // A null limit is no limit, and the missing groups of "2" are filled with zeros.
         EXPECT_FALSE(n.min_app);
         EXPECT_EQ(n.max_app, (notices::Version{2, 0, 0, 0}));
       }},
      {"unknown os", {{"os", "linux"}}, "n-1: os は windows・mac か、その並びです"},
      {"empty os list", {{"os", json::array()}}, "n-1: os は windows・mac か、その並びです"},
      {"os list", {{"os", {"windows", "mac", "mac"}}}, "", [](const notices::Notice& n) {
         // The list comes back sorted and without repeats, whatever order the feed used.
         EXPECT_EQ(n.os, (std::vector<std::string>{"mac", "windows"}));
       }},
      {"first fault wins", {{"rev", 0}, {"severity", "bad"}}, "n-1: rev は1以上の整数です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json item = base_item();
    for (const auto& [k, v] : c.patch.items()) {
      if (v == drop) {
        item.erase(k);
      } else {
        item[k] = v;
      }
    }
    // A good second item goes along with the patched one, so a fault that refused the whole feed
    // or spilled over to its neighbour would show.
    auto feed = notices::validate_feed(feed_of({item, base_item("other")}).dump());
    if (c.message.empty()) {
      ASSERT_EQ(feed.items.size(), 2u);
      EXPECT_TRUE(feed.skipped.empty());
      if (c.check) c.check(feed.items[0]);
    } else {
      // The only message is that of the patched item, which has no place among the accepted ones.
      EXPECT_EQ(feed.skipped, std::vector<std::string>{c.message});
      ASSERT_EQ(feed.items.size(), 1u);
      EXPECT_EQ(feed.items[0].id, "other");
      // Strict mode stops at the same fault.
      EXPECT_EQ(error_of([&] { notices::validate_feed(feed_of(json::array({item})).dump(), true); }),
                std::make_pair(std::string("bad_feed"), c.message));
    }
  }
  // An entry that is no object is left out like another bad item, and the empty code shows that
  // nothing was raised. json::array is written out because a brace list of one value may be taken
  // as a copy of that value, not as a list.
  EXPECT_EQ(error_of([] { notices::validate_feed(feed_of(json::array({5})).dump()); }).first, "");
  EXPECT_EQ(notices::validate_feed(feed_of(json::array({5})).dump()).skipped, std::vector<std::string>{"お知らせの形がおかしい"});
}

TEST(NoticeFeed, FeedFaultsRefuseTheWholeFeed) {
  // Here null removes the member, which is how the row without items is made.
  auto with = [](const char* name, json v) {
    json f = feed_of(json::array());
    if (v.is_null()) {
      f.erase(name);
    } else {
      f[name] = v;
    }
    return f.dump();
  };
  struct Case {
    const char* name;
    std::string text;
    std::string code;
    std::string message = {};
  };
  // A feed fault raises even without strict mode. The value true is refused for schema and seq
  // although it could be converted to the number 1, and the list fails at the first member asked
  // for, the schema.
  const Case cases[] = {
      {"not JSON", "{", "bad_json"},
      {"seq repeated", R"({"schema":1,"seq":5,"seq":9,"issued_at":"2026-01-01T00:00:00Z","items":[]})", "bad_json",
       "同じ名前が2回あります: seq"},
      {"a list", "[]", "bad_feed", "schema は 1 です"},
      {"schema 2", with("schema", 2), "bad_feed", "schema は 1 です"},
      {"schema true", with("schema", true), "bad_feed", "schema は 1 です"},
      {"seq 0", with("seq", 0), "bad_feed", "seq は1以上の整数です"},
      {"seq true", with("seq", true), "bad_feed", "seq は1以上の整数です"},
      {"seq as text", with("seq", "5"), "bad_feed", "seq は1以上の整数です"},
      {"issued_at without offset", with("issued_at", "2026-01-01 00:00:00"), "bad_feed",
       "時差の無い時刻です: 2026-01-01 00:00:00"},
      {"items missing", with("items", nullptr), "bad_feed", "items がありません"},
      {"items not a list", with("items", json::object()), "bad_feed", "items がありません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, text] = error_of([&] { notices::validate_feed(c.text); });
    EXPECT_EQ(code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(text, c.message);
    }
  }
}

TEST(NoticeFeed, LenientKeepsTheFirstTwentyAndLeavesOutRepeatsStrictRefuses) {
  json items = json::array();
  // 25 items against a limit of 20, the second of them bad.
  for (int i = 0; i < 25; ++i) items.push_back(base_item("n" + std::to_string(i)));
  items[1]["id"] = "BAD";
  auto feed = notices::validate_feed(feed_of(items).dump());
  // The cut comes before the item checks: n0 to n19 are looked at and one of them is refused,
  // which leaves 19. n20 does not move up into the free place.
  EXPECT_EQ(feed.items.size(), 19u);
  EXPECT_EQ(feed.skipped, std::vector<std::string>{R"(id の形がおかしい: "BAD")"});
  EXPECT_EQ(feed.items.back().id, "n19");
  // Strict mode reports the number of items and not the bad id, so the count is checked before the
  // items are.
  EXPECT_EQ(error_of([&] { notices::validate_feed(feed_of(items).dump(), true); }),
            std::make_pair(std::string("bad_feed"), std::string("お知らせは20件までです")));

  // A repeated id is a fault only against an accepted earlier item.
  json bad_first = base_item("twice");
  // The first "twice" is refused for its rev and does not occupy the id. The second is accepted,
  // and only the third is a repeat.
  bad_first["rev"] = 0;
  auto repeats = notices::validate_feed(feed_of({bad_first, base_item("twice"), base_item("twice")}).dump());
  ASSERT_EQ(repeats.items.size(), 1u);
  EXPECT_EQ(repeats.skipped, (std::vector<std::string>{"twice: rev は1以上の整数です", "twice: 同じ id が2つあります"}));

  // Strict mode keeps an os limit away from old Windows versions that do not know it.
  json mac_only = base_item();
  mac_only["os"] = {"mac"};
  // A reader accepts the notice limited to the Mac; only strict mode asks for min_app as well.
  EXPECT_EQ(notices::validate_feed(feed_of(json::array({mac_only})).dump()).items.size(), 1u);
  EXPECT_EQ(error_of([&] { notices::validate_feed(feed_of(json::array({mac_only})).dump(), true); }).second,
            "n-1: os が Windows を含まないときは min_app も付けてください（os を知らない古い Windows の版に出さないため）");
  mac_only["min_app"] = "1.1";
  EXPECT_EQ(notices::validate_feed(feed_of(json::array({mac_only})).dump(), true).items.size(), 1u);
}

// --- small rules ------------------------------------------------------------------------------

TEST(NoticeRules, CleanTextTimesAndVersions) {
  struct Clean {
    std::string in;
    size_t limit;
    std::string out;
  };
  // The limit counts characters, not bytes: three kana stay although they take nine bytes. Blanks
  // at the ends go before the cut, otherwise "  ab  " cut to 1 would leave nothing. Line breaks
  // become "\n" and an inner tab stays, while other control, direction and private-use characters
  // vanish without leaving a blank.
  const Clean cleans[] = {
      {"a\r\nb\rc", 60, "a\nb\nc"},
      {"\u202e右から\u200b\ufeff", 60, "右から"},
      {" \t x\ty \u3000\n", 60, "x\ty"},
      {"a\u2028b\u2029c\ue000d\x7f", 60, "abcd"},
      {"あいうえお", 3, "あいう"},
      {"  ab  ", 1, "a"},
  };
  for (const auto& c : cleans) EXPECT_EQ(notices::clean_text(c.in, c.limit), c.out) << c.in;
  // A value that is not text gives an empty string and no error.
  EXPECT_EQ(notices::clean_text(json(5), 60), "");

  auto z = notices::parse_time("2026-01-01T00:00:00Z");
  auto jst = notices::parse_time("2026-01-01T09:00:00+09:00");
  // The instants are equal, yet the offset of 9 hours is kept beside the instant so that the time
  // can be shown as it was written.
  EXPECT_EQ(z.utc, jst.utc);
  EXPECT_EQ(jst.offset, std::chrono::minutes(540));
  for (const char* bad : {"2026-01-01T00:00:00", "2026-01-01", "soon", "2026-13-01T00:00:00Z"})
    EXPECT_EQ(error_of([&] { notices::parse_time(bad); }).first, "bad_feed") << bad;

  using V = std::optional<notices::Version>;
  // One to four groups of one to four digits, filled with zeros on the right, so "0.9" equals
  // "0.9.0". Nothing is trimmed: the blank after "1.0" is enough to refuse it.
  const std::pair<const char*, V> versions[] = {
      {"1", notices::Version{1, 0, 0, 0}}, {"0.9", notices::Version{0, 9, 0, 0}},
      {"0.9.0", notices::Version{0, 9, 0, 0}}, {"1.2.3.4", notices::Version{1, 2, 3, 4}},
      {"9999.0", notices::Version{9999, 0, 0, 0}}, {"1.2.3.4.5", std::nullopt}, {"12345", std::nullopt},
      {"", std::nullopt}, {"1..2", std::nullopt}, {"1.", std::nullopt}, {".1", std::nullopt},
      {"v1", std::nullopt}, {"1.0 ", std::nullopt},
  };
  for (const auto& [text, want] : versions) EXPECT_EQ(notices::parse_version(text), want) << text;

  // An accepted path is appended to SITE, so a notice cannot name a host of its own. A query is
  // refused too.
  EXPECT_EQ(notices::safe_link("/"), std::string(core::SITE) + "/");
  EXPECT_FALSE(notices::safe_link("//evil.example\\x"));
  EXPECT_FALSE(notices::safe_link("docs"));
  EXPECT_FALSE(notices::safe_link("/a?b"));
  for (const char* key : {"a#1", "n-1#999999"}) EXPECT_TRUE(notices::is_notice_key(key)) << key;
  // The last key checks that a line break at the end is not overlooked.
  for (const char* key : {"a#1234567", "A#1", "a#", "#1", "a#1\n"}) EXPECT_FALSE(notices::is_notice_key(key)) << key;
}

// --- selection --------------------------------------------------------------------------------

TEST(NoticeSelect, ShowsWhatFitsThisInstallationInSeverityThenNewestOrder) {
  json items = json::array();
  // Adds an item to the feed under test. `extra` is applied last, so it could also replace the
  // severity or the times; the common end is February 10.
  auto item = [&](const std::string& id, const std::string& sev, const std::string& start, json extra = json::object()) {
    json i = base_item(id);
    i["severity"] = sev;
    i["start_at"] = start;
    i["end_at"] = "2026-02-10T00:00:00Z";
    for (const auto& [k, v] : extra.items()) i[k] = v;
    items.push_back(i);
  };
  item("info-old", "info", "2026-01-01T00:00:00Z");
  item("warn-old", "warning", "2026-01-02T00:00:00Z");
  item("crit", "critical", "2026-01-03T00:00:00Z");
  item("warn-new", "warning", "2026-01-05T00:00:00Z");
  item("warn-tie", "warning", "2026-01-05T09:00:00+09:00");  // same instant as warn-new
  item("fixed", "info", "2026-01-01T00:00:00Z", {{"fixed_in", "1.0"}});
  item("min", "info", "2026-01-01T00:00:00Z", {{"min_app", "1.0.2"}});
  item("max", "info", "2026-01-01T00:00:00Z", {{"max_app", "1.0"}});
  item("mac", "info", "2026-01-01T00:00:00Z", {{"os", {"mac"}}});
  item("later", "info", "2026-01-20T00:00:00Z");
  auto feed = notices::validate_feed(feed_of(items).dump());
  // An item dropped by validation would look like one hidden by selection, so this is ruled out
  // first.
  ASSERT_TRUE(feed.skipped.empty());
  const auto now = notices::parse_time("2026-01-10T00:00:00Z").utc;

  struct Case {
    const char* name;
    platform::OsKind os;
    std::string version;
    std::map<std::string, notices::ReadMark> read;
    std::vector<std::string> ids;  // shown, in order
    int unread_n, new_n;
  };
  const std::string at = "2026-01-09T00:00:00+00:00";
  // The version limits include their own value: "1.0" as max_app still shows on 1.0.0 and no
  // longer on 1.0.2, while fixed_in "1.0" hides from 1.0.0 on. warn-tie starts at the same instant
  // as warn-new and keeps its place after it. unread_n counts the shown notices without a read
  // mark, new_n only the critical and warning ones among them. In the last row five are shown,
  // crit and info-old are read, which leaves 3 unread, and without "min" 2 new.
  const Case cases[] = {
      {"0.9.9 on Windows", platform::OsKind::windows, "0.9.9", {},
       {"crit", "warn-new", "warn-tie", "warn-old", "info-old", "fixed", "max"}, 7, 4},
      {"1.0.0: fixed in \"1.0\" is hidden", platform::OsKind::windows, "1.0.0", {},
       {"crit", "warn-new", "warn-tie", "warn-old", "info-old", "max"}, 6, 4},
      {"1.0.2 on the Mac", platform::OsKind::mac, "1.0.2", {},
       {"crit", "warn-new", "warn-tie", "warn-old", "info-old", "min", "mac"}, 7, 4},
      {"an os limit never matches other systems", platform::OsKind::other, "1.0.2", {},
       {"crit", "warn-new", "warn-tie", "warn-old", "info-old", "min"}, 6, 4},
      {"dismissed warning leaves, dismissed critical stays", platform::OsKind::other, "1.0.2",
       {{"warn-old#1", {at, at}}, {"crit#1", {at, at}}, {"info-old#1", {at, std::nullopt}}},
       {"crit", "warn-new", "warn-tie", "info-old", "min"}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row and undone at its end; select() takes the version as an argument but
    // not the system.
    platform::ScopedOsKind os(c.os);
    auto sel = notices::select(&feed, now, c.version, c.read);
    std::vector<std::string> ids;
    // Cuts "#1" off the key to compare bare ids.
    for (const auto& v : sel.items) ids.push_back(v.key.substr(0, v.key.find('#')));
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(sel.unread_n, c.unread_n);
    EXPECT_EQ(sel.new_n, c.new_n);
    // The critical notice is the only banner in each row, even in the one where it carries a
    // dismissal mark.
    ASSERT_EQ(sel.banner.size(), 1u);
    EXPECT_EQ(sel.banner[0].key, "crit#1");
    EXPECT_FALSE(sel.banner[0].dismissible);
    // The feed wrote this time with "Z"; the view writes the offset out as +00:00.
    EXPECT_EQ(sel.items[0].start_at, "2026-01-03T00:00:00+00:00");
  }
  // The showing period: from start (included) to end (excluded).
  platform::ScopedOsKind os(platform::OsKind::windows);
  auto count_at = [&](const char* t) { return notices::select(&feed, notices::parse_time(t).utc, "1.0.2", {}).items.size(); };
  // On Windows with 1.0.2 six notices fit: crit, the three warnings, info-old and min. One second
  // later "later" makes seven, and at the common end none is left.
  EXPECT_EQ(count_at("2026-01-19T23:59:59Z"), 6u);
  EXPECT_EQ(count_at("2026-01-20T00:00:00Z"), 7u);
  EXPECT_EQ(count_at("2026-02-10T00:00:00Z"), 0u);
  // Without a feed the selection is empty, so a caller with nothing cached needs no special case.
  EXPECT_EQ(notices::select(nullptr, now, "1.0.2", {}).items.size(), 0u);

  auto sel = notices::select(&feed, now, "1.0.2", {});
  // warn-tie keeps the offset of its own text although it is the same instant as warn-new.
  EXPECT_EQ(sel.items[2].start_at, "2026-01-05T09:00:00+09:00");
  // Comparing the dumped text also fixes the order of the members and the null for a missing link,
  // which a comparison of parsed JSON objects would not do for the order.
  EXPECT_EQ(notices::view_json(sel.items[1]).dump(),
            R"({"key":"warn-new#1","severity":"warning","title":"更新のお願い","body":"","link":null,)"
            R"("dismissible":true,"start_at":"2026-01-05T00:00:00+00:00","read":false})");
}

}  // namespace
