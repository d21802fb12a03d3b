// The request layer on the system's HTTP client. Kept apart from
// service.cpp so that the portable library (and its native tests) does not
// need a transport.
#include "api/request.h"

#include "api/network.h"

namespace stelvik {
namespace {

const RequestEnv& AgentRequestEnv() {
  static const RequestEnv env{
      [] { return platform::NewHttpClient(AgentNetworkSettings()); },
      SleepSeconds};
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
