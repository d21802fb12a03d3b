// Requests to the web service's HTTP API: the access-key header, a JSON
// body, retries on rate limiting and server errors, and the decoded answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "platform/http.h"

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
// its Retry-After; 500, 502, 503, 504, 507 on the same client after 2 s;
// both count towards one limit ("maximum retry attempts exceeded" after
// four requests from attempt 0). Every other status outside 2xx ("request
// failed with status code %d"), transport failures (unchanged), and a 2xx
// or 429 body that does not parse, or a 2xx body that is not a JSON object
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
// retry after a rate-limit answer, and the wait in whole seconds. The two
// calls above use the system's HTTP client and SleepSeconds; tests pass
// their own.
struct RequestEnv {
  std::function<std::unique_ptr<platform::HttpClient>()> new_client;
  std::function<void(int64_t seconds)> sleep;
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

// Blocks the calling thread for `seconds` (nothing for zero or less).
void SleepSeconds(int64_t seconds);

// The wait a "Retry-After" value asks for: leading spaces, an optional sign
// and decimal digits; what follows the digits is ignored. Nothing when the
// value does not start that way (an HTTP-date, say) or does not fit in 64
// bits.
std::optional<int64_t> ParseRetryAfter(std::string_view value);

}  // namespace stelvik
