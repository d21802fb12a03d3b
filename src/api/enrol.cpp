/*
 * Enrols this machine with the web service. It splits the host name into a short name and a
 * domain, sends them with the agent's tag, version and platform to the register endpoint under the
 * normalised token, and stores the identity and keys from the answer through
 * ConfigCache::CreateConfig. Nothing is stored unless the request succeeds with status 200 and all
 * five members are text.
 */
#include "api/enrol.h"

#include "api/request.h"
#include "base/format.h"
#include "config/config.h"
#include "json/json.h"
#include "platform/network/http.h"
#include "runtime/identity.h"

namespace stelvik {

// Splits at the first dot: "db01.corp.example" gives {"db01", "corp.example"}. A name without a
// dot comes back whole with an empty domain, and a leading dot gives an empty short name.
std::pair<std::string, std::string> SplitHostName(std::string_view host) {
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos)
    return {std::string(host), ""};
  return {std::string(host.substr(0, dot)), std::string(host.substr(dot + 1))};
}

Status Register(ConfigCache& configs,
                std::string_view oldToken,
                std::string_view serviceUrl) {
  const std::string token = NormaliseToken(oldToken);

  auto host = platform::HostName();
  if (!host)
    return Fail(Errorf("failed to get hostname: %w", host.error()));
  // The domain goes to the service as the "entity" member of the body.
  auto [shortHostname, domain] = SplitHostName(*host);

  const json::Value body =
      json::Object{{"data", json::Object{{"hostname", shortHostname},
                                         {"entity", domain},
                                         {"tag", kTag},
                                         {"version", kVersion},
                                         {"platform", Platform()}}}};
  auto response =
      DoRequest(serviceUrl, token, "GET", endpoint::kRegister, &body);
  if (!response)
    return Fail(Errorf("failed to register: %w", response.error()));

  // Any status other than 200 fails, other 2xx codes included. The reason is the answer's
  // "message" when that is text, and empty otherwise.
  if (response->status != 200) {
    const json::Value* message = json::Find(response->object, "message");
    const json::String* text = message ? message->AsString() : nullptr;
    return Fail(Format("registration failed with status code %d: %s",
                       response->status, text ? text->str() : std::string()));
  }

  // Every member is checked before anything is stored.
  const char* const kMembers[] = {"id", "username", "tenant", "access_key",
                                  "signing_public_key"};
  std::string values[5];
  // The order of kMembers fixes the arguments below: the service URL goes between username and
  // tenant, and the tag goes last.
  for (size_t i = 0; i < 5; ++i) {
    const json::Value* v = json::Find(response->object, kMembers[i]);
    const json::String* s = v ? v->AsString() : nullptr;
    if (s == nullptr) {
      return Fail(
          Format("registration answer has no text member %q", kMembers[i]));
    }
    values[i] = s->str();
  }
  auto created =
      configs.CreateConfig(values[0], values[1], std::string(serviceUrl),
                           values[2], values[3], values[4], std::string(kTag));
  if (!created)
    return Fail(created.error().Wrap("failed to store configuration"));
  return {};
}

}  // namespace stelvik
