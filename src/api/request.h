// Requests to the web service's HTTP API: the access-key header, a JSON
// body, retries on rate limiting and server errors, and the decoded answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "platform/network/http.h"

namespace stelvik {

// Every request the agent sends to the web service.
namespace endpoint {
inline constexpr std::string_view kRegister = "agent/api/1.0/agent/register";
inline constexpr std::string_view kTokens = "auth/api/1.0/user/me/tokens";
inline constexpr std::string_view kToken = "auth/api/1.0/user/me/token";
inline constexpr std::string_view kConnect = "agent/api/1.0/agent/connect";
// Formats with platform, package id and key.
inline constexpr std::string_view kPackage =
    "agent/api/1.0/agent/package/%s/%s/%s";
inline constexpr std::string_view kUpdateCheck = "agent/api/1.0/agent/update";
// Formats with "windows", tag and version.
inline constexpr std::string_view kRelease =
    "agent/api/1.0/agent/update/%s/%s/%s";
}  // namespace endpoint

// A successful answer: a 2xx status and its JSON object.
struct ServiceResponse {
  int status = 0;
  json::Object object;
};

// One request to `serviceUrl` + `endpoint` (one leading "/" of the endpoint
// dropped), with the access key in the "Secureauth-Accesskey" header
// (also when empty) and `data` as the wire-form JSON body when given, with
// "Content-Type: application/json". 429 is retried on a new client after
// its Retry-After (bounded and spread: RetryAfterWait); 500, 502, 503, 504, 507
// on the same client after 2 s; both count towards one limit ("maximum retry
// attempts exceeded" after four requests from attempt 0). Every other status
// outside 2xx ("request failed with status code %d"), transport failures
// (unchanged), and a 2xx or 429 body that does not parse, or a 2xx body that is
// not a JSON object
// ("failed to parse JSON: %w"), are errors.
Result<ServiceResponse> DoRequest(std::string_view serviceUrl,
                                  std::string_view accessKey,
                                  std::string_view method,
                                  std::string_view endpoint,
                                  const json::Value* data,
                                  int64_t attempt = 0);

// The same on a given client, which server-error retries reuse.
Result<ServiceResponse> DoRequestWithClient(platform::HttpClient& client,
                                            std::string_view serviceUrl,
                                            std::string_view accessKey,
                                            std::string_view method,
                                            std::string_view endpoint,
                                            const json::Value* data,
                                            int64_t attempt = 0);

// What the request layer takes from its surroundings: a new client for the
// retry after a rate-limit answer, the wait, and uniformly distributed
// 64-bit numbers that spread a rate-limit answer's wait (RetryAfterWait).
// The two calls above use the system's HTTP client, SleepFor and a
// generator seeded from the system; tests pass their own.
struct RequestEnv {
  std::function<std::unique_ptr<platform::HttpClient>()> new_client;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<uint64_t()> random;
};

Result<ServiceResponse> DoRequest(const RequestEnv& env,
                                  std::string_view serviceUrl,
                                  std::string_view accessKey,
                                  std::string_view method,
                                  std::string_view endpoint,
                                  const json::Value* data,
                                  int64_t attempt = 0);

Result<ServiceResponse> DoRequestWithClient(const RequestEnv& env,
                                            platform::HttpClient& client,
                                            std::string_view serviceUrl,
                                            std::string_view accessKey,
                                            std::string_view method,
                                            std::string_view endpoint,
                                            const json::Value* data,
                                            int64_t attempt = 0);

// Blocks the calling thread for `wait` (nothing for zero or less).
void SleepFor(std::chrono::milliseconds wait);

// The longest wait before the retry of a rate-limit answer, its spread
// included: a Retry-After of hours (or a hostile one) holds the channel
// loop, or an installation that holds the install folder's lock, no longer.
inline constexpr std::chrono::seconds kRetryAfterLimit{5 * 60};

// The wait before the retry of a rate-limit answer whose Retry-After asked
// for `seconds`: the time asked for, bounded to four fifths of
// kRetryAfterLimit (4 minutes), and up to a quarter of it more, drawn
// uniformly with `random` (a uniformly distributed 64-bit number), so that
// agents turned away in the same second come back apart, never later than
// kRetryAfterLimit. Zero for `seconds` of zero or less.
std::chrono::milliseconds RetryAfterWait(int64_t seconds, uint64_t random);

// The wait a "Retry-After" value asks for: leading spaces, an optional sign
// and decimal digits; what follows the digits is ignored. Nothing when the
// value does not start that way (an HTTP-date, say) or does not fit in 64
// bits.
std::optional<int64_t> ParseRetryAfter(std::string_view value);

}  // namespace stelvik
