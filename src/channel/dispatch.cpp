#include "channel/dispatch.h"

#include <memory>
#include <string>
#include <utility>

#include "channel/agent_context.h"
#include "channel/envelope.h"
#include "channel/package.h"
#include "channel/reply.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "tools/osquery.h"

namespace stelvik {
namespace {

// A value as "%v" shows it: a string's own text, anything else its JSON.
std::string PlainText(const json::Value& value) {
  if (const json::String* s = value.AsString())
    return s->str();
  return json::Write(value, json::Form::kWire).value_or("");
}

void HandleQuery(AgentContext& ctx,
                 const json::Value& id,
                 const json::Value& data,
                 const ReplyChan& replyChan) {
  const json::Object* args = data.AsObject();
  if (args == nullptr) {
    Log(kError, "data not found or not a map");
    return;
  }
  auto query = args->find("query");
  if (query == args->end() || !query->second.IsString()) {
    Log(kError, "query not found or not a string");
    return;
  }
  Result<json::Array> rows = Osquery(ctx.binMgr, *query->second.AsString());
  if (!rows) {
    Log(kError, "Failed to execute osquery: %v", rows.error());
    return;
  }
  SendMessage(json::Object{{"cmd", kCmdQueryResult},
                           {"replyTo", id},
                           {"data", std::move(*rows)}},
              replyChan);
}

void HandlePackageList(AgentContext& ctx,
                       const json::Value& data,
                       const ReplyChan& replyChan) {
  const json::Object* args = data.AsObject();
  if (args == nullptr) {
    Log(kError, "data not found or not a map");
    return;
  }
  auto updated_at = args->find("package_updated_at");
  if (updated_at == args->end() || !updated_at->second.IsNumber()) {
    Log(kError, "package_updated_at not found or not a number");
    return;
  }
  // Stored before the packages are looked at, so a later check reports it
  // even when the list itself is unusable.
  ctx.packageLastModified.store(*updated_at->second.AsNumber());
  auto packages = args->find("packages");
  if (packages == args->end() || !packages->second.IsArray()) {
    Log(kError, "packages not found or not an array");
    return;
  }
  ProcessPackages(ctx, replyChan, *packages->second.AsArray());
}

}  // namespace

std::optional<MessageTask> AcceptMessage(AgentContext& ctx,
                                         std::string_view recvData,
                                         const ReplyChan& replyChan) {
  // Without a key every check fails.
  const std::optional<Ed25519PublicKey> key = ctx.agentPublicKey.Get();
  Result<json::Object> extracted =
      ExtractMessage(recvData, key ? std::span<const uint8_t>(*key)
                                   : std::span<const uint8_t>());
  if (!extracted) {
    Log(kError, "Failed to extract message: %v", extracted.error());
    return std::nullopt;
  }
  if (LogEnabled(kDebug)) {
    Log(kDebug, "Received message: %s",
        json::Write(json::Value(*extracted), json::Form::kWire).value_or(""));
  }
  json::Object& message = *extracted;

  // ExtractMessage guarantees these three.
  const json::Value& cmd = *json::Find(message, "cmd");
  const std::optional<double> code = cmd.AsNumber();
  if (!code) {
    Log(kError, "Failed to extract cmd: %v", PlainText(cmd));
    return std::nullopt;
  }
  // Compared as doubles: 5.0 is 5 and -0 is 0.
  if (*code == kCmdVersion) {
    SendMessage(json::Object{{"cmd", kCmdVersion},
                             {"replyTo", std::move(*json::Find(message, "id"))},
                             {"data", json::Object{{"tag", kTag},
                                                   {"version", kVersion}}}},
                replyChan);
    return std::nullopt;
  }
  if (*code != kCmdQuery && *code != kCmdPackageList)
    return std::nullopt;
  // The task owns the message; the reading loop goes on at once.
  const bool package_run = *code == kCmdPackageList;
  return MessageTask{
      [&ctx, message = std::make_shared<json::Object>(std::move(message)),
       package_run, replyChan] {
        const json::Value& data = *json::Find(*message, "data");
        if (package_run) {
          HandlePackageList(ctx, data, replyChan);
        } else {
          HandleQuery(ctx, *json::Find(*message, "id"), data, replyChan);
        }
      },
      package_run};
}

void HandleMessage(AgentContext& ctx,
                   std::string_view recvData,
                   const ReplyChan& replyChan) {
  if (std::optional<MessageTask> task = AcceptMessage(ctx, recvData, replyChan))
    task->run();
}

}  // namespace stelvik
