// The channel's floor for bench/channel_bench.py: the agent's WebSocket
// client answering every message at once with a fixed text, with no
// signature check, no JSON and no hand-off between threads.
//
//   ws_echo.exe ws://host:port/path
#include <string>

#include "api/network.h"
#include "platform/network/websocket.h"
#include "platform/processes/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    stelvik::platform::WriteStderr("usage: ws_echo URL\n");
    return 2;
  }
  auto ws = stelvik::platform::OpenWebSocket(argv[1],
                                             stelvik::AgentNetworkSettings());
  if (!ws) {
    stelvik::platform::WriteStderr(ws.error().Text() + "\n");
    return 1;
  }
  const std::string reply =
      R"({"cmd":0,"data":{"tag":"stable","version":"0.0.0.0"},"replyTo":0})";
  while ((*ws)->ReadMessage() && (*ws)->WriteText(reply)) {
  }
  return 0;
}
