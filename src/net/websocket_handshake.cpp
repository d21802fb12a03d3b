#include "net/websocket_handshake.h"

#include "base/format.h"

namespace stelvik::net {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string UpgradeRequest(std::string_view target,
                           std::string_view host,
                           std::string_view port,
                           std::string_view key) {
  std::string request = "GET ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += BracketedHost(host);
  if (!port.empty()) {
    request += ':';
    request += port;
  }
  request +=
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: ";
  request += key;
  request += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return request;
}

std::string AcceptHashInput(std::string_view key) {
  return std::string(key) + std::string(kAcceptGuid);
}

Status CheckUpgradeAnswer(const ResponseHead& head, std::string_view accept) {
  if (head.status != 101)
    return Fail(Format("websocket: bad handshake: status %d", head.status));
  if (!HasToken(JoinedHeader(head.headers, "Upgrade"), "websocket") ||
      !HasToken(JoinedHeader(head.headers, "Connection"), "upgrade") ||
      JoinedHeader(head.headers, "Sec-WebSocket-Accept") != accept) {
    return Fail("websocket: bad handshake: missing or wrong upgrade headers");
  }
  return {};
}

}  // namespace stelvik::net
