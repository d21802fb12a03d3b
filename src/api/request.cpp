#include "api/request.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "base/format.h"

namespace stelvik {
namespace {

constexpr std::string_view kMaxRetries = "maximum retry attempts exceeded";
constexpr int64_t kMaxAttempt = 3;
constexpr std::chrono::seconds kServerErrorWait{2};
// The access-key header in the canonical form an HTTP/1.1 client writes:
// each dash-separated word capitalised, the rest lower case.
constexpr std::string_view kAccessKeyHeader = "Secureauth-Accesskey";

bool IsRetriedServerError(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504 ||
         status == 507;
}

}  // namespace

std::optional<int64_t> ParseRetryAfter(std::string_view value) {
  size_t i = 0;
  while (i < value.size() &&
         (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' ||
          value[i] == '\v' || value[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  const size_t first_digit = i;
  // Accumulated as a negative number so that INT64_MIN fits too.
  int64_t n = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const int digit = value[i] - '0';
    if (n < (kMin + digit) / 10)
      return std::nullopt;
    n = n * 10 - digit;
  }
  if (i == first_digit)
    return std::nullopt;
  if (negative)
    return n;
  if (n == kMin)
    return std::nullopt;
  return -n;
}

void SleepFor(std::chrono::milliseconds wait) {
  if (wait > std::chrono::milliseconds::zero())
    std::this_thread::sleep_for(wait);
}

std::chrono::milliseconds RetryAfterWait(int64_t seconds, uint64_t random) {
  using std::chrono::milliseconds;
  if (seconds <= 0)
    return milliseconds::zero();
  // The base leaves room for the spread below the limit: 4 minutes and a
  // quarter more is 5 minutes.
  constexpr int64_t kBaseLimitMs =
      std::chrono::duration_cast<milliseconds>(kRetryAfterLimit).count() * 4 /
      5;
  const int64_t base =
      seconds >= kBaseLimitMs / 1000 ? kBaseLimitMs : seconds * 1000;
  // The top 53 bits as a fraction in [0, 1), as the reconnect waits draw.
  const double fraction =
      static_cast<double>(random >> 11) * (1.0 / 9007199254740992.0);
  const auto extra =
      static_cast<int64_t>(fraction * static_cast<double>(base) / 4);
  return milliseconds(base + extra);
}

Result<ServiceResponse> DoRequest(const RequestEnv& env,
                                  std::string_view serviceUrl,
                                  std::string_view accessKey,
                                  std::string_view method,
                                  std::string_view endpoint,
                                  const json::Value* data,
                                  int64_t attempt) {
  std::unique_ptr<platform::HttpClient> client = env.new_client();
  return DoRequestWithClient(env, *client, serviceUrl, accessKey, method,
                             endpoint, data, attempt);
}

Result<ServiceResponse> DoRequestWithClient(const RequestEnv& env,
                                            platform::HttpClient& client,
                                            std::string_view serviceUrl,
                                            std::string_view accessKey,
                                            std::string_view method,
                                            std::string_view endpoint,
                                            const json::Value* data,
                                            int64_t attempt) {
  // Retries are made with the endpoint as the caller gave it, so that an
  // endpoint with two leading slashes keeps its second one every time.
  std::string_view path = endpoint;
  if (path.starts_with('/'))
    path.remove_prefix(1);
  if (attempt > kMaxAttempt)
    return Fail(std::string(kMaxRetries));

  platform::HttpRequest request;
  request.method = method;
  if (data != nullptr) {
    ASSIGN_OR_RETURN(request.body, json::Write(*data, json::Form::kWire));
    request.has_body = true;
  }
  request.url = std::string(serviceUrl) + std::string(path);
  request.headers.emplace_back(kAccessKeyHeader, accessKey);
  // Redirects elsewhere (or to another scheme or port) never see the key.
  request.origin_only.emplace_back(kAccessKeyHeader);
  if (data != nullptr)
    request.headers.emplace_back("Content-Type", "application/json");

  Result<platform::HttpResponse> sent = client.Send(request);
  if (!sent)
    return Fail(std::move(sent).error());
  // The answer is held by value: leaving this scope (or moving on to a
  // retry) releases its body.
  platform::HttpResponse response = std::move(*sent);
  const int status = response.status;

  if ((status >= 200 && status <= 299) || status == 429) {
    Result<json::Value> value = json::Parse(response.body);
    if (!value)
      return Fail(Errorf("failed to parse JSON: %w", value.error()));
    if (status == 429) {
      // The answer and its value are dropped before the wait.
      const std::string try_after = response.Header("Retry-After");
      response = {};
      *value = json::Value();
      if (!try_after.empty()) {
        if (std::optional<int64_t> seconds = ParseRetryAfter(try_after);
            seconds && *seconds > 0) {
          env.sleep(RetryAfterWait(*seconds, env.random ? env.random() : 0));
        }
      }
      return DoRequest(env, serviceUrl, accessKey, method, endpoint, data,
                       attempt + 1);
    }
    json::Object* object = value->AsObject();
    if (object == nullptr) {
      return Fail(
          Errorf("failed to parse JSON: %w",
                 Error("response is not a JSON object", ErrorKind::kParse)));
    }
    return ServiceResponse{status, std::move(*object)};
  }

  response = {};
  if (IsRetriedServerError(status)) {
    env.sleep(kServerErrorWait);
    return DoRequestWithClient(env, client, serviceUrl, accessKey, method,
                               endpoint, data, attempt + 1);
  }
  return Fail(Format("request failed with status code %d", status));
}

}  // namespace stelvik
