// The request layer on the system's HTTP client. Kept apart from
// service.cpp so that the portable library (and its native tests) does not
// need a transport.
#include "api/request.h"

#include <cstdint>
#include <mutex>
#include <random>

#include "api/network.h"

namespace stelvik {
namespace {

// Seeded from the system's random source, so that agents turned away
// together draw apart; requests come from several threads.
uint64_t SpreadDraw() {
  static std::mutex mu;
  static std::mt19937_64 generator = [] {
    std::random_device seed;
    return std::mt19937_64((uint64_t{seed()} << 32) | seed());
  }();
  std::lock_guard lock(mu);
  return generator();
}

const RequestEnv& AgentRequestEnv() {
  static const RequestEnv env{
      [] { return platform::NewHttpClient(AgentNetworkSettings()); }, SleepFor,
      SpreadDraw};
  return env;
}

}  // namespace

Result<ServiceResponse> DoRequest(std::string_view serviceUrl,
                                  std::string_view accessKey,
                                  std::string_view method,
                                  std::string_view endpoint,
                                  const json::Value* data,
                                  int64_t attempt) {
  return DoRequest(AgentRequestEnv(), serviceUrl, accessKey, method, endpoint,
                   data, attempt);
}

Result<ServiceResponse> DoRequestWithClient(platform::HttpClient& client,
                                            std::string_view serviceUrl,
                                            std::string_view accessKey,
                                            std::string_view method,
                                            std::string_view endpoint,
                                            const json::Value* data,
                                            int64_t attempt) {
  return DoRequestWithClient(AgentRequestEnv(), client, serviceUrl, accessKey,
                             method, endpoint, data, attempt);
}

}  // namespace stelvik
