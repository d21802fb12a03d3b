#include "api/rotate.h"

#include <chrono>

#include "api/request.h"
#include "base/format.h"
#include "config/config.h"
#include "json/json.h"
#include "runtime/log.h"

namespace stelvik {
namespace {
constexpr int64_t kKeyLifetimeSeconds = 60 * 24 * 60 * 60;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Status RotateAccessKey(ConfigCache& configs) {
  auto loaded = configs.LoadConfig();
  if (!loaded)
    return Fail(Errorf("failed to load config: %w", loaded.error()));
  // Tasks of a running agent may read the record meanwhile: the new key
  // goes into a copy that then replaces it.
  Config config = **loaded;

  ASSIGN_OR_RETURN(ServiceResponse list,
                   DoRequest(config.serviceUrl, config.accessKey, "GET",
                             endpoint::kTokens, nullptr));
  if (list.status != 200) {
    return Fail(Format("failed to list tokens: status code %d", list.status));
  }
  const json::Value* tokens = json::Find(list.object, "tokens");
  const json::Array* existingTokens = tokens ? tokens->AsArray() : nullptr;
  if (existingTokens == nullptr || existingTokens->empty()) {
    return Fail(Format("no tokens found for user %s", config.username));
  }

  const json::Value body = json::Object{
      {"data", json::Object{{"name", config.username},
                            {"expiry", UnixNow() + kKeyLifetimeSeconds}}}};
  auto created = DoRequest(config.serviceUrl, config.accessKey, "PUT",
                           endpoint::kToken, &body);
  if (!created)
    return Fail(Errorf("failed to create new token: %w", created.error()));
  if (created->status != 200) {
    return Fail(
        Format("failed to create new token: status code %d", created->status));
  }
  const json::Value* token = json::Find(created->object, "token");
  const json::String* newKey = token ? token->AsString() : nullptr;
  if (newKey == nullptr) {
    return Fail("failed to create new token: no token returned in response");
  }

  config.accessKey = newKey->str();
  configs.PublishConfig(config);
  if (auto s = config.Update(); !s) {
    return Fail(Errorf("failed to update config: %w", s.error()));
  }

  // The list predates the new key, so the key in use before is deleted too.
  for (const json::Value& item : *existingTokens) {
    const json::Value* id = item.Find("id");
    const json::String* text = id ? id->AsString() : nullptr;
    if (text == nullptr || text->empty())
      continue;
    const json::Value del =
        json::Object{{"data", json::Object{{"token", *text}}}};
    auto r = DoRequest(config.serviceUrl, config.accessKey, "DELETE",
                       endpoint::kToken, &del);
    if (!r)
      Log(kWarn, "failed to delete token %s: %v\n", *text, r.error());
  }
  return {};
}

bool RenewAccessKey(ConfigCache& configs) {
  if (auto s = RotateAccessKey(configs); !s) {
    Log(kError, "Failed to rotate access key: %v", s.error());
    return false;
  }
  Log(kInfo, "Access key rotated successfully");
  return true;
}

void RenewAccessKeyIfDue(ConfigCache& configs,
                         RenewalSchedule& schedule,
                         std::chrono::steady_clock::time_point now) {
  if (!schedule.Due(now))
    return;
  schedule.Tried(now, RenewAccessKey(configs));
}

}  // namespace stelvik
