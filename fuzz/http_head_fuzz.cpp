// The HTTP answer-head parser and the upgrade check over arbitrary text:
// never crashes; a parsed head has a three-digit status and header names
// and values without line breaks or outer blanks, the same headers as the
// lenient reading of an already checked head; the request-header check
// lets no line break through into a CONNECT request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_head.h"
#include "net/websocket_handshake.h"

namespace {

namespace net = stelvik::net;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_head_fuzz: %s\n", what);
    std::abort();
  }
}

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<size_t> end = net::HeadEnd(text)) {
    Check(*end >= 4 && *end <= text.size() &&
              text.substr(*end - 4, 4) == "\r\n\r\n",
          "head end");
  }

  const net::HttpHeaders lenient = net::HeadersOfCheckedHead(text);
  for (const auto& [name, value] : lenient)
    Check(!name.empty() && !Blank(name.back()), "lenient header name");

  stelvik::Result<net::ResponseHead> head = net::ParseResponseHead(text);
  if (head) {
    Check(head->headers == lenient, "the two readings differ");
    Check(head->status >= 0 && head->status <= 999, "status");
    Check(head->status_line.find("\r\n") == std::string::npos, "status line");
    for (const auto& [name, value] : head->headers) {
      Check(!name.empty() && name.find("\r\n") == std::string::npos &&
                !Blank(name.back()),
            "header name");
      Check(value.find("\r\n") == std::string::npos &&
                (value.empty() ||
                 (!Blank(value.front()) && !Blank(value.back()))),
            "header value");
      Check(net::FirstHeader(head->headers, name).size() <= text.size(),
            "first header");
    }
    const std::string accept =
        net::JoinedHeader(head->headers, "Sec-WebSocket-Accept");
    stelvik::Status upgraded = net::CheckUpgradeAnswer(*head, accept);
    Check(upgraded.has_value() ==
              (head->status == 101 &&
               net::HasToken(net::JoinedHeader(head->headers, "Upgrade"),
                             "websocket") &&
               net::HasToken(net::JoinedHeader(head->headers, "Connection"),
                             "upgrade")),
          "upgrade check");
  }

  // The first line as a header name, the rest as its value.
  const size_t eol = text.find('\n');
  const std::string_view name = text.substr(0, eol);
  const std::string_view value =
      eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  if (net::CheckRequestHeader(name, value)) {
    Check(value.find_first_of(std::string_view("\r\n\0", 3)) ==
              std::string_view::npos,
          "line break in a header value");
    const std::string request = net::ConnectRequest(
        name, net::ProxyCredentials{std::string(value), std::string(name)});
    Check(request.find("\r\n\r\n") == request.size() - 4, "CONNECT request");
  }
  return 0;
}
