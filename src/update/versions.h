// Release versions as the update check reads them, the choice among the
// published ones, the version test of a new release's executable, and the
// age rules of the updater copy. Portable.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stelvik {

// Four numbers read from `text` with the pattern "%d.%d.%d.%d" from its
// start: before each number blanks (space, tab) are skipped and one "+" or
// "-" is taken, then a run of decimal digits; each dot of the pattern must
// match a dot. Reading stops at the first character that does not fit, at
// the end, after the fourth number, or at a number too large for 64 bits;
// every number not read by then (the too-large one too) is 0. Never fails.
std::array<int64_t, 4> ReadVersion(std::string_view text);

// The newest of `keys`, visited in the order given: the first key is taken
// as it is; each later key replaces the choice only when it reads as
// greater (ReadVersion, compared number by number from the first). An empty
// choice is replaced without comparison. Empty when `keys` is.
std::string ChooseVersion(std::span<const std::string> keys);

// -1, 0 or 1 as `a` reads (ReadVersion) as older than, equal to or newer
// than `b`, number by number from the first.
int CompareVersions(std::string_view a, std::string_view b);

// Whether a release at `release` is refused by the version floor `floor`
// built into the running agent at `running` (all read with ReadVersion):
// the release is older than the floor while the running agent is not.
// Stepping back to any version at or above the floor stays allowed, and an
// agent that is itself below the floor (a build from before it, a
// development build) is not held by it.
bool IsBelowFloor(std::string_view release,
                  std::string_view running,
                  std::string_view floor);

// The one rule for "is this that release": `a` and `b` read (ReadVersion)
// as the same four numbers, so "1.4.0" is "1.4.0.0" and "01.4" is "1.4".
// A published release is an update when it is not the running version by
// this rule; the staged executable and the new service are the release
// when the version they report is the release's by it.
bool SameVersion(std::string_view a, std::string_view b);

// The version stamped into an executable's bytes: the first
// kVersionStampPrefix followed by a version of four dot-separated decimal
// numbers (each of at most 18 digits). Nothing when there is none, as in
// builds made before executables carried the stamp.
std::optional<std::string> FindVersionStamp(std::string_view bytes);

// The version that an executable reported in `output` (its `-v` output,
// log lines first, or the health mark it left): the last line that, with
// blanks and carriage returns around it trimmed, is a version alone, one
// to four dot-separated decimal numbers of at most 18 digits. Nothing when
// no line is.
std::optional<std::string_view> ReportedVersion(std::string_view output);

// Whether an executable that reported `output` is the release `version`:
// it reported a version (ReportedVersion) that is `version` by SameVersion.
bool VersionOutputMatches(std::string_view output, std::string_view version);

// The update check is skipped while the updater copy is younger than
// this: an update handed off recently is not tried again.
inline constexpr std::chrono::seconds kUpdaterCopyMaxAge{12 * 3600};

// How far ahead of the clock a time of the agent's own files may lie and
// still count as the time it says. Clocks of one network differ by up to
// about this much (Windows domains refuse logons beyond 5 minutes), and a
// time sync steps the clock back by as much. A time further ahead was
// written while the clock ran wrong (a restored virtual machine, a bad
// battery): it counts as long past, or it would hold back updates until
// the clock catches up, years perhaps.
inline constexpr std::chrono::minutes kClockAheadTolerance{5};

// The updater copy just written must have been modified no longer ago than
// this, or the hand-off refuses to start it.
inline constexpr std::chrono::seconds kUpdaterCopyFreshness{60};

// True when the check is to be skipped: `age` (now minus the updater
// copy's modification time) below 12 hours and not further in the future
// than kClockAheadTolerance.
bool UpdaterCopyIsRecent(std::chrono::nanoseconds age);

// True when the updater copy just written is not what was just written:
// `age` above 60 seconds, or further in the future than
// kClockAheadTolerance. Exactly 60 seconds passes, and so does a time
// less far ahead (the clock stepped back by a time sync since).
bool UpdaterCopyIsStale(std::chrono::nanoseconds age);

// A release that was rolled back is not applied again for this long, so
// that a bad release cannot put a fleet in a loop.
inline constexpr std::chrono::hours kRolledBackHold{24};

// The record of a rolled-back release kept beside the agent: the version,
// and when it was rolled back (seconds since 1970).
struct RollbackRecord {
  std::string version;
  int64_t at = 0;
};

// "<version>\n<seconds>\n".
std::string FormatRollbackRecord(const RollbackRecord& record);

// Reads what FormatRollbackRecord wrote; nothing for any other text.
std::optional<RollbackRecord> ParseRollbackRecord(std::string_view text);

// True when `version` is the record's (SameVersion) and `now` (seconds
// since 1970) lies less than kRolledBackHold after it was rolled back. A
// record up to kClockAheadTolerance in the future counts as now; one
// further ahead as long past.
bool IsHeldBack(const RollbackRecord& record,
                std::string_view version,
                int64_t now);

// A running service asks again once a day, spread over the following
// `kUpdateCheckSpread` by `random` so that a fleet does not ask at once.
inline constexpr std::chrono::hours kUpdateCheckEvery{24};
inline constexpr std::chrono::hours kUpdateCheckSpread{4};

// The wait before the next check while running, from 24 hours up to (not
// including) 28 hours.
std::chrono::seconds NextUpdateCheckDelay(uint64_t random);

}  // namespace stelvik
