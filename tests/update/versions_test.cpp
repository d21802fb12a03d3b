#include "update/versions.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "update/service_control.h"

namespace stelvik {
namespace {

using V = std::array<int64_t, 4>;

TEST(VersionsTest, ReadVersion) {
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},
      {"10.0.0.1", {10, 0, 0, 1}},
      {"1.2", {1, 2, 0, 0}},
      {"1.2.", {1, 2, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"v1.2.3.4", {0, 0, 0, 0}},
      {"1.2.3.4-beta", {1, 2, 3, 4}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"1.2.3.4 extra", {1, 2, 3, 4}},
      {" 1. 2.\t3.  4", {1, 2, 3, 4}},
      {"1 .2.3.4", {1, 0, 0, 0}},
      {"+1.-2.+3.-4", {1, -2, 3, -4}},
      {"-0.0.0.0", {0, 0, 0, 0}},
      {"1.+.3.4", {1, 0, 0, 0}},
      {"1.--2.3.4", {1, 0, 0, 0}},
      {"01.002.3.4", {1, 2, 3, 4}},
      {"1,2,3,4", {1, 0, 0, 0}},
      {"1.2a.3.4", {1, 2, 0, 0}},
      {"9223372036854775807.1.1.1", {9223372036854775807, 1, 1, 1}},
      {"-9223372036854775808.1.1.1", {INT64_MIN, 1, 1, 1}},
      // A number too large ends the reading and counts as 0.
      {"1.9223372036854775808.3.4", {1, 0, 0, 0}},
      {"99999999999999999999.2.3.4", {0, 0, 0, 0}},
      {"1.2.3.-9223372036854775809", {1, 2, 3, 0}},
      {"1.2.3.4\n", {1, 2, 3, 4}},
      {"\n1.2.3.4", {0, 0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadVersion(c.text), c.want) << Quote(c.text);
}

TEST(VersionsTest, CompareVersions) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 0},  {"1.2.3.4", "1.2.3.5", -1},
      {"1.2.3.10", "1.2.3.9", 1}, {"0.0.0.0", "0.0.0.1", -1},
      {"2.0.0.0", "1.9.9.9", 1},  {"1.2", "1.2.0.0", 0},
      {"", "0.0.0.1", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " " << c.a;
  }
}

TEST(VersionsTest, FloorRefusesOnlyStepsBelowIt) {
  struct Case {
    std::string release, running, floor;
    bool refused;
  } cases[] = {
      // An agent at or above the floor takes nothing below it.
      {"0.9.9.9", "1.0.0.0", "1.0.0.0", true},
      {"0.0.0.0", "1.2.0.0", "1.0.0.0", true},
      {"1.1.9.9", "1.4.0.0", "1.2.0.0", true},
      // Stepping back to the floor or above stays allowed, and so does
      // stepping forward.
      {"1.0.0.0", "1.4.0.0", "1.0.0.0", false},
      {"1.2.0.0", "1.4.0.0", "1.0.0.0", false},
      {"1.5.0.0", "1.4.0.0", "1.0.0.0", false},
      // An agent below its own floor is not held by it (a development
      // build, 0.0.0.0): any release passes.
      {"0.0.0.1", "0.0.0.0", "1.0.0.0", false},
      {"0.5.0.0", "0.9.0.0", "1.0.0.0", false},
      // Versions compare as numbers, as the check reads them.
      {"1.0", "1.0.0.0", "1.0.0.0", false},
      {"0.99.0.0", "1.0.0.0", "1.0.0.0", true},
      {"1.0.0.10", "1.0.0.10", "1.0.0.9", false},
      {"1.0.0.8", "1.0.0.10", "1.0.0.9", true},
      // A key that reads as nothing is 0.0.0.0.
      {"v2", "1.0.0.0", "1.0.0.0", true},
      // A floor of 0.0.0.0 holds nothing back.
      {"0.0.0.0", "1.0.0.0", "0.0.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBelowFloor(c.release, c.running, c.floor), c.refused)
        << c.release << " " << c.running << " " << c.floor;
  }
}

TEST(VersionsTest, FindVersionStamp) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {"MZ\0\0stelvik-version=1.4.0.12\0more"s, "1.4.0.12"},
      {"stelvik-version=0.0.0.0"s, "0.0.0.0"},
      // The prefix alone, as the reader's own text holds it, is skipped.
      {"stelvik-version=\0x stelvik-version=2.3.4.5\0"s, "2.3.4.5"},
      {"stelvik-version=1.2.3\0"s, std::nullopt},
      {"stelvik-version=1.2.3.4.5\0"s, std::nullopt},
      {"stelvik-version=1.2.3.4x\0"s, std::nullopt},
      {"stelvik-version=1..3.4\0"s, std::nullopt},
      {"stelvik-version=1234567890123456789.0.0.0\0"s, std::nullopt},
      {"no stamp at all"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindVersionStamp(c.bytes), c.want) << Quote(c.bytes);
}

TEST(VersionsTest, ChooseVersion) {
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"only"}, "only"},
      {{""}, ""},
      {{"1.9.0.0", "1.10.0.0"}, "1.10.0.0"},
      {{"1.10.0.0", "1.9.0.0"}, "1.10.0.0"},
      {{"2.0.0.0", "10.0.0.0", "9.9.9.9"}, "10.0.0.0"},
      {{"1.2", "1.1.9.9"}, "1.2"},
      // Keys that read as the same numbers: the one visited first stays.
      {{"1.2.3.4", "1.2.3.4-rc", "01.2.3.4"}, "1.2.3.4"},
      {{"1.2.3.4-rc", "1.2.3.4"}, "1.2.3.4-rc"},
      // An empty choice is replaced without comparison; later, the empty
      // key reads as four zeros.
      {{"", "0.0.0.0"}, "0.0.0.0"},
      {{"", "-1.0.0.0"}, "-1.0.0.0"},
      {{"-1.0.0.0", ""}, ""},
      {{"0.0.0.0", ""}, "0.0.0.0"},
      {{"abc", "0.0.0.1"}, "0.0.0.1"},
      {{"abc", "def"}, "abc"},
      {{"-5.0.0.0", "-4.0.0.0"}, "-4.0.0.0"},
      {{"1.99999999999999999999.0.0", "1.0.0.1"}, "1.0.0.1"},
  };
  for (const Case& c : cases) {
    std::string keys;
    for (const auto& k : c.keys)
      keys += Quote(k) + " ";
    EXPECT_EQ(ChooseVersion(c.keys), c.want) << keys;
  }
}

TEST(VersionsTest, ReportedVersion) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3.4\n", "1.2.3.4"},
      {" \t1.2.3.4 \r\r\n", "1.2.3.4"},
      {"1.4.0\n", "1.4.0"},
      {"7\n", "7"},
      {"[INFO] Log initialized at C:\\log\\log.txt\n1.2.3.4\n", "1.2.3.4"},
      // The last version alone wins; log lines after it do not matter.
      {"1.2.3.4\n1.2.3.5\n", "1.2.3.5"},
      {"1.2.3.4\n[ERROR] late\n", "1.2.3.4"},
      // Not a version alone.
      {"", std::nullopt},
      {"\n\r\n \n", std::nullopt},
      {"version 1.2.3.4\n", std::nullopt},
      {"1.2.3.4 ready\n", std::nullopt},
      {"v1.2.3.4\n", std::nullopt},
      {"1.2.3.4.5\n", std::nullopt},
      {"1.2.3.\n", std::nullopt},
      {"1..3.4\n", std::nullopt},
      {"-1.2.3.4\n", std::nullopt},
      {"1. 2.3.4\n", std::nullopt},
      {"1234567890123456789.0.0.0\n", std::nullopt},
      {"123456789012345678.0.0.0\n", "123456789012345678.0.0.0"},
      {std::string("1.2.3.4\0", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = ReportedVersion(c.output);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want)
        << Quote(c.output);
  }
}

TEST(VersionsTest, VersionOutputMatches) {
  struct Case {
    std::string output, version;
    bool want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4\n", "1.2.3.4", true},
      {"1.2.3.4\r\n", "1.2.3.4", true},
      {"log line\n1.2.3.4\n", "1.2.3.4", true},
      {"1.2.3.4.0\n", "1.2.3.4", false},
      {"1.2.3.45\n", "1.2.3.4", false},
      {"1.2.3.4\n", "1.2.3.45", false},
      {"1.2.3.5\n", "1.2.3.4", false},
      {"1.4.0.0\n", "1.4.0", true},
      {"1.4.0\n", "1.4.0.0", true},
      {"01.04.0.0\n", "1.4", true},
      {"", "1.2.3.4", false},
      {"", "", false},
      {"\n", "", false},
      {"0.0.0.0\n", "", true},  // the empty key reads as four zeros
      {"1.2.3", "1.2.3.4", false},
      {"release 1.2.3.4\n", "1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionOutputMatches(c.output, c.version), c.want)
        << Quote(c.output) << " " << Quote(c.version);
  }
}

// The three decisions of an update, by one rule: the check (is the newest
// release an update of the running version?), the updater's test of the
// staged executable's `-v` output, and its health watch of the mark that
// the new service leaves.
TEST(VersionsTest, UpdateDecisions) {
  const std::string log =
      "2026/12/17 13:52:52 [INFO] Log initialized at C:\\Program "
      "Files\\Halvane\\update-staging\\log\\log.txt\n"
      "2026/12/17 13:52:52 [INFO] Log level updated to 1\n";
  struct Case {
    std::string key, running, probe, mark;
    bool available, staged, healthy;
  } cases[] = {
      // Published shorter than the executable says: applied, and it stays.
      {"1.4.0", "1.3.9.9", log + "1.4.0.0\n", "1.4.0.0", true, true, true},
      {"0.0.1", "0.0.0.0", log + "0.0.1.0\n", "0.0.1.0", true, true, true},
      {"1.4.0.12", "1.4.0.1", log + "1.4.0.12\r\n", "1.4.0.12", true, true,
       true},
      // A key that only starts what the executable prints is another
      // release: never applied.
      {"1.4.0.1", "1.4.0.0", log + "1.4.0.12\n", "1.4.0.12", true, false,
       false},
      // Written differently, equal as numbers: nothing to do.
      {"0.0.0", "0.0.0.0", log + "0.0.0.0\n", "0.0.0.0", false, true, true},
      {"01.4.0.0", "1.4", log + "1.4.0.0\n", "1.4.0.0", false, true, true},
      // An older release differs too: a publisher may step a fleet back.
      {"1.4.0.0", "1.4.0.1", log + "1.4.0.0\n", "1.4.0.0", true, true, true},
      // Output without a version alone, or the wrong one last.
      {"1.4.0", "1.3.0.0", log, "", true, false, false},
      {"1.4.0", "1.3.0.0", log + "[INFO] at 1.4.0.0\n", "1.4.0.0 ", true, false,
       true},
      {"1.4.0", "1.3.0.0", "1.4.0.0\n1.3.0.0\n", "1.3.0.0", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " over " + c.running + ", probe " + Quote(c.probe) +
                 ", mark " + Quote(c.mark));
    EXPECT_EQ(!SameVersion(c.key, c.running), c.available);
    EXPECT_EQ(VersionOutputMatches(c.probe, c.key), c.staged);
    EXPECT_EQ(VersionOutputMatches(c.mark, c.key), c.healthy);
  }
}

TEST(VersionsTest, ContainsSubstring) {
  struct Case {
    std::string s, substr;
    bool want;
  } cases[] = {
      {"", "", false},
      {"abc", "", false},
      {"", "a", false},
      {"ab", "abc", false},
      {"abc", "abc", true},
      {"xxRUNNINGyy", "RUNNING", true},
      {"STATE : 4 RUNNING", "RUNNING", true},
      {"STATE : 4 running", "RUNNING", false},
      {"RUNNIN", "RUNNING", false},
      {"STATE : 2 START_PENDING", "RUNNING", false},
      {std::string("a\0RUNNING", 9), "RUNNING", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ContainsSubstring(c.s, c.substr), c.want)
        << Quote(c.s) << " " << Quote(c.substr);
}

TEST(VersionsTest, UpdaterCopyAgeRules) {
  using namespace std::chrono;
  struct Case {
    nanoseconds age;
    bool recent, stale;
  } cases[] = {
      {hours(11) + minutes(59), true, true},
      {hours(12) - nanoseconds(1), true, true},
      {hours(12), false, true},
      {hours(13), false, true},
      {-hours(1), false, true},  // a time beyond the tolerance ahead
      {seconds(0), true, false},
      {seconds(60), true, false},
      {seconds(60) + nanoseconds(1), true, true},
      {seconds(61), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdaterCopyIsRecent(c.age), c.recent) << c.age.count();
    EXPECT_EQ(UpdaterCopyIsStale(c.age), c.stale) << c.age.count();
  }
}

TEST(VersionsTest, RolledBackReleaseIsHeldBackForADay) {
  const int64_t at = 1'800'000'000;
  const std::optional<RollbackRecord> record =
      ParseRollbackRecord(FormatRollbackRecord({"1.2.3.4", at}));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->version, "1.2.3.4");
  EXPECT_EQ(record->at, at);
  const int64_t day = 24 * 3600;
  struct Case {
    std::string version;
    int64_t now;
    bool held;
  } cases[] = {
      {"1.2.3.4", at, true},
      {"1.2.3.4", at + day - 1, true},
      {"1.2.3.4", at + day, false},
      {"1.2.3.4", at - 3600, false},  // a clock set back, or ahead then
      {"01.2.3.4.0", at, true},
      {"1.2.3", at, false},
      {"1.2.3.5", at, false},
      {"", at, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHeldBack(*record, c.version, c.now), c.held)
        << c.version << " at " << c.now;
  }
  // Times far from now, as a damaged record may hold, are long past.
  for (const char* text :
       {"1.2.3.4\n-9223372036854775808\n", "1.2.3.4\n9223372036854775807\n"}) {
    const std::optional<RollbackRecord> far = ParseRollbackRecord(text);
    ASSERT_TRUE(far.has_value()) << text;
    EXPECT_FALSE(IsHeldBack(*far, "1.2.3.4", at)) << text;
  }
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4\n", "1.2.3.4\nx\n",
                          "1.2.3.4\n12", "1.2.3.4\n12x\n"}) {
    EXPECT_FALSE(ParseRollbackRecord(bad).has_value()) << bad;
  }
}

// A time in the future beyond a few minutes was written while the clock
// ran ahead: it counts as long past, for the updater copy's age (the check
// skipped for 12 hours, the hand-off's fresh copy) and for the hold of a
// rolled-back release (a day).
TEST(VersionsTest, TimesAheadOfTheClockCountAsOld) {
  using namespace std::chrono;
  const seconds fiveYears = hours(5 * 365 * 24);
  struct Case {
    const char* name;
    seconds ahead;  // of now; negative: ago
    bool recent, stale, held;
  } cases[] = {
      {"five years ahead", fiveYears, false, true, false},
      {"5 min 1 s ahead", minutes(5) + seconds(1), false, true, false},
      {"5 min ahead", minutes(5), true, false, true},
      {"one minute ahead", minutes(1), true, false, true},
      {"now", seconds(0), true, false, true},
      {"61 s ago", -seconds(61), true, true, true},
      {"11 h 59 min ago", -(hours(11) + minutes(59)), true, true, true},
      {"12 h ago", -hours(12), false, true, true},
      {"24 h ago", -hours(24), false, true, false},
      {"five years ago", -fiveYears, false, true, false},
  };
  const int64_t now = 1'800'000'000;
  for (const Case& c : cases) {
    EXPECT_EQ(UpdaterCopyIsRecent(-c.ahead), c.recent) << c.name;
    EXPECT_EQ(UpdaterCopyIsStale(-c.ahead), c.stale) << c.name;
    EXPECT_EQ(IsHeldBack({"1.2.3.4", now + c.ahead.count()}, "1.2.3.4", now),
              c.held)
        << c.name;
  }
}

TEST(VersionsTest, DailyUpdateCheckIsSpreadOverFourHours) {
  using std::chrono::hours;
  EXPECT_EQ(NextUpdateCheckDelay(0), hours(24));
  EXPECT_EQ(NextUpdateCheckDelay(UINT64_MAX),
            hours(24) + std::chrono::seconds(UINT64_MAX % (4 * 3600)));
  for (uint64_t r :
       {uint64_t{1}, uint64_t{14399}, uint64_t{14400}, uint64_t{123456789}}) {
    const auto d = NextUpdateCheckDelay(r);
    EXPECT_GE(d, hours(24));
    EXPECT_LT(d, hours(28));
  }
  EXPECT_NE(NextUpdateCheckDelay(1), NextUpdateCheckDelay(2));
}

TEST(VersionsTest, FormatZonedTime) {
  struct Case {
    int day, nanosecond, offset_minutes;
    const char* zone;
    const char* want;
  } cases[] = {
      {2, 0, 0, "UTC", "2026-12-02 03:04:05 +0000 UTC"},
      {31, 123000000, 60, "CET", "2026-12-31 03:04:05.123 +0100 CET"},
      {1, 1, -330, "X", "2026-12-01 03:04:05.000000001 -0530 X"},
      {1, 999999999, -480, "PST", "2026-12-01 03:04:05.999999999 -0800 PST"},
  };
  for (const Case& c : cases) {
    ZonedTime t;
    t.year = 2026;
    t.month = 12;
    t.day = c.day;
    t.hour = 3;
    t.minute = 4;
    t.second = 5;
    t.nanosecond = c.nanosecond;
    t.offset_minutes = c.offset_minutes;
    t.zone = c.zone;
    EXPECT_EQ(FormatZonedTime(t), c.want);
  }
}

}  // namespace
}  // namespace stelvik
