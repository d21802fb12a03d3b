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

// The version stamped into an executable's bytes: the first
// kVersionStampPrefix followed by a version of four dot-separated decimal
// numbers (each of at most 18 digits). Nothing when there is none, as in
// builds made before executables carried the stamp.
std::optional<std::string> FindVersionStamp(std::string_view bytes);

// Whether a new release's executable, asked for its version, printed
// `version`: its whole output equals it, or equals it with one line feed,
// or holds it anywhere (ContainsSubstring: never for an empty version or
// an empty output).
bool VersionOutputMatches(std::string_view output, std::string_view version);

// The update check is skipped while the updater copy is younger than
// this: an update handed off recently is not tried again.
inline constexpr std::chrono::seconds kUpdaterCopyMaxAge{12 * 3600};

// The updater copy just written must have been modified no longer ago than
// this, or the hand-off refuses to start it.
inline constexpr std::chrono::seconds kUpdaterCopyFreshness{60};

// True when the check is to be skipped: `age` (now minus the updater
// copy's modification time) below 12 hours, a negative age (a time in the
// future) included.
bool UpdaterCopyIsRecent(std::chrono::nanoseconds age);

// True when the updater copy just written is too old to start: `age` above
// 60 seconds. Exactly 60 seconds and a future time pass.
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

// True when `version` is the record's and `now` (seconds since 1970) lies
// less than kRolledBackHold after it was rolled back. A time in the future
// counts as recent.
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
