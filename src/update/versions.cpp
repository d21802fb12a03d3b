#include "update/versions.h"

#include <charconv>
#include <limits>

#include "runtime/identity.h"

namespace stelvik {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads one number at `pos`; false (and `pos` anywhere) when none is there
// or it does not fit in 64 bits.
bool ReadNumber(std::string_view text, size_t& pos, int64_t& out) {
  while (pos < text.size() && IsBlank(text[pos]))
    ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size() || !IsDigit(text[pos]))
    return false;
  // Accumulated as a negative number, whose range holds the lowest value.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    const int digit = text[pos] - '0';
    if (value < (kMin + digit) / 10)
      return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin)
      return false;
    value = -value;
  }
  out = value;
  return true;
}

// The length of the version written at the start of `text`: one to four
// decimal numbers of at most 18 digits each (so that each fits in 64
// bits), separated by dots; `numbers` gets how many. 0 when `text` does not
// start with a digit or a number is longer.
size_t ScanVersion(std::string_view text, int& numbers) {
  constexpr size_t kMaxDigits = 18;
  size_t end = 0;
  numbers = 0;
  for (size_t pos = 0; numbers < 4; ++numbers) {
    if (numbers > 0) {
      if (pos >= text.size() || text[pos] != '.')
        break;
      ++pos;
    }
    const size_t digits = pos;
    while (pos < text.size() && IsDigit(text[pos]))
      ++pos;
    if (pos == digits)
      break;
    if (pos - digits > kMaxDigits) {
      numbers = 0;
      return 0;
    }
    end = pos;
  }
  return end;
}

}  // namespace

std::array<int64_t, 4> ReadVersion(std::string_view text) {
  std::array<int64_t, 4> numbers{};
  size_t pos = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.')
        break;
      ++pos;
    }
    if (!ReadNumber(text, pos, numbers[i]))
      break;
  }
  return numbers;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::array<int64_t, 4> x = ReadVersion(a);
  const std::array<int64_t, 4> y = ReadVersion(b);
  return x < y ? -1 : y < x ? 1 : 0;
}

bool IsBelowFloor(std::string_view release,
                  std::string_view running,
                  std::string_view floor) {
  return CompareVersions(release, floor) < 0 &&
         CompareVersions(running, floor) >= 0;
}

bool SameVersion(std::string_view a, std::string_view b) {
  return ReadVersion(a) == ReadVersion(b);
}

std::optional<std::string> FindVersionStamp(std::string_view bytes) {
  for (size_t at = bytes.find(kVersionStampPrefix);
       at != std::string_view::npos;
       at = bytes.find(kVersionStampPrefix, at + 1)) {
    const std::string_view rest = bytes.substr(at + kVersionStampPrefix.size());
    int numbers = 0;
    const size_t length = ScanVersion(rest, numbers);
    // The stamp ends the array it is in; text that goes on is not one.
    if (numbers == 4 && (length == rest.size() || rest[length] == '\0'))
      return std::string(rest.substr(0, length));
  }
  return std::nullopt;
}

std::string ChooseVersion(std::span<const std::string> keys) {
  std::string chosen;
  for (const std::string& key : keys) {
    if (chosen.empty()) {
      chosen = key;
      continue;
    }
    // Lexicographic on the four numbers: the first difference decides, and
    // equal numbers keep the earlier key.
    if (ReadVersion(key) > ReadVersion(chosen))
      chosen = key;
  }
  return chosen;
}

std::optional<std::string_view> ReportedVersion(std::string_view output) {
  std::optional<std::string_view> reported;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view()
                                          : output.substr(nl + 1);
    while (!line.empty() && (IsBlank(line.front()) || line.front() == '\r'))
      line.remove_prefix(1);
    while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r'))
      line.remove_suffix(1);
    int numbers = 0;
    if (!line.empty() && ScanVersion(line, numbers) == line.size())
      reported = line;
  }
  return reported;
}

bool VersionOutputMatches(std::string_view output, std::string_view version) {
  const std::optional<std::string_view> reported = ReportedVersion(output);
  return reported && SameVersion(*reported, version);
}

bool UpdaterCopyIsRecent(std::chrono::nanoseconds age) {
  return age >= -kClockAheadTolerance && age < kUpdaterCopyMaxAge;
}

bool UpdaterCopyIsStale(std::chrono::nanoseconds age) {
  return age < -kClockAheadTolerance || age > kUpdaterCopyFreshness;
}

std::string FormatRollbackRecord(const RollbackRecord& record) {
  return record.version + "\n" + std::to_string(record.at) + "\n";
}

std::optional<RollbackRecord> ParseRollbackRecord(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.empty() || text.back() != '\n')
    return std::nullopt;
  const std::string_view digits = text.substr(nl + 1, text.size() - nl - 2);
  int64_t at = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), at);
  if (digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return RollbackRecord{std::string(text.substr(0, nl)), at};
}

bool IsHeldBack(const RollbackRecord& record,
                std::string_view version,
                int64_t now) {
  if (!SameVersion(record.version, version))
    return false;
  // Bounds around `now` rather than the difference, which a record's time
  // far from it would overflow.
  const int64_t hold =
      std::chrono::duration_cast<std::chrono::seconds>(kRolledBackHold).count();
  const int64_t ahead =
      std::chrono::duration_cast<std::chrono::seconds>(kClockAheadTolerance)
          .count();
  return record.at > now - hold && record.at <= now + ahead;
}

std::chrono::seconds NextUpdateCheckDelay(uint64_t random) {
  const auto spread =
      std::chrono::duration_cast<std::chrono::seconds>(kUpdateCheckSpread);
  return std::chrono::duration_cast<std::chrono::seconds>(kUpdateCheckEvery) +
         std::chrono::seconds(random % static_cast<uint64_t>(spread.count()));
}

}  // namespace stelvik
