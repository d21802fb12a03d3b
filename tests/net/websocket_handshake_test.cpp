#include "net/websocket_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace stelvik::net {
namespace {

TEST(WebSocketHandshakeTest, UpgradeRequest) {
  EXPECT_EQ(UpgradeRequest("/channel/acme/t1?x=1", "example.com", "",
                           "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET /channel/acme/t1?x=1 HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
  const std::string v6 = UpgradeRequest("/", "::1", "8080", "k");
  EXPECT_NE(v6.find("\r\nHost: [::1]:8080\r\n"), std::string::npos) << v6;
}

TEST(WebSocketHandshakeTest, AcceptHashInputAddsTheProtocolGuid) {
  EXPECT_EQ(AcceptHashInput("dGhlIHNhbXBsZSBub25jZQ=="),
            "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
}

TEST(WebSocketHandshakeTest, CheckUpgradeAnswer) {
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const std::string bad_headers =
      "websocket: bad handshake: missing or wrong upgrade headers";
  const struct {
    const char* name;
    int status;
    HttpHeaders headers;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain",
       101,
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", accept}},
       ""},
      {"lists and cases",
       101,
       {{"upgrade", "WebSocket"},
        {"CONNECTION", "keep-alive, upgrade"},
        {"sec-websocket-accept", accept}},
       ""},
      {"refused", 403, {}, "websocket: bad handshake: status 403"},
      {"no Upgrade",
       101,
       {{"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", accept}},
       bad_headers},
      {"no Connection",
       101,
       {{"Upgrade", "websocket"}, {"Sec-WebSocket-Accept", accept}},
       bad_headers},
      {"wrong accept",
       101,
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", "x" + accept}},
       bad_headers},
      {"accept twice",
       101,
       {{"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Accept", accept},
        {"Sec-WebSocket-Accept", accept}},
       bad_headers},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    head.status = c.status;
    head.headers = c.headers;
    Status s = CheckUpgradeAnswer(head, accept);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace stelvik::net
