#include "channel/reply.h"

#include <string>
#include <utility>

#include "runtime/log.h"

namespace stelvik {

void SendMessage(json::Object data, const ReplyChan& replyChan) {
  Result<std::string> text =
      json::Write(json::Value(std::move(data)), json::Form::kWire);
  if (!text) {
    Stderr("Failed to marshal reply: %v", text.error());
    return;
  }
  Log(kDebug, "Reply: %s", *text);
  if (replyChan)
    replyChan->Offer(std::move(*text));
}

}  // namespace stelvik
