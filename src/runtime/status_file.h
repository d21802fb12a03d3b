// The running service's own account of itself, "status.json" beside its
// executables: what only the service knows (its channel, its last key
// renewal and update check), for `Stelvik.exe -status` and the support
// bundle, which read it without administrator rights. It holds no secret:
// addresses lose their credentials, query strings and paths in free text,
// and every text is cut to a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik {

inline constexpr std::string_view kStatusFileName = "status.json";

// Bounds: each text member is cut to kMaxStatusText bytes (at a UTF-8
// character's start), so a whole file stays below kMaxStatusFileSize, which
// is also the most a reader takes.
inline constexpr size_t kMaxStatusText = 512;
inline constexpr size_t kMaxStatusFileSize = 16 * 1024;

// Times are seconds since 1970 (UTC); 0 is never.
struct ServiceStatus {
  std::string version;
  uint32_t processId = 0;
  int64_t startedAt = 0;
  std::string agentId;
  std::string serviceUrl;  // as RedactAddress leaves it
  std::string proxy;       // the proxy for the web service; empty: direct
  bool channelOpen = false;
  int64_t channelOpenedAt = 0;  // the last open, kept after it closed
  int64_t channelFailedAt = 0;
  std::string channelError;  // why it last failed or closed
  int64_t keyRenewedAt = 0;
  int64_t updateCheckedAt = 0;
  std::string updateOutcome;  // "up to date", "update available: V", ...
  int64_t writtenAt = 0;
};

// `text` cut to at most `max` bytes, never inside a UTF-8 sequence; "..."
// marks a cut (within the bound).
std::string CutText(std::string_view text, size_t max);

// An address as far as it says where: scheme, host and port, and the path
// when `keep_path`; user information, query string and fragment are
// dropped (a pre-signed address carries its signature in its query, a
// proxy address its password before the host). A text that is no
// "scheme://" address comes back unchanged.
std::string RedactAddress(std::string_view address, bool keep_path = true);

// Free text (an error's) with each "scheme://" address in it reduced to
// scheme, host and port (a channel address carries its token in its path),
// and each of `secrets` (non-empty texts) replaced by "[redacted]"; then
// cut to kMaxStatusText.
std::string RedactText(std::string_view text,
                       std::span<const std::string> secrets = {});

// The file's text: one JSON object, every text cut to kMaxStatusText.
std::string FormatStatusFile(const ServiceStatus& status);

// Reads what FormatStatusFile wrote; missing members keep their defaults,
// so an older or newer service's file still reads. Fails on a text that is
// no JSON object or is longer than kMaxStatusFileSize.
Result<ServiceStatus> ParseStatusFile(std::string_view text);

// "2026-12-17T17:20:05Z"; empty for 0.
std::string FormatUtcTime(int64_t seconds);

}  // namespace stelvik
