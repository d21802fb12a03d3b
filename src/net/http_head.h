// The head of an HTTP/1.1 exchange as the clients write and read it: an
// answer's status line and headers, header lists, and the proxy CONNECT
// request. Plain functions over text; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace stelvik::net {

// Header lines in order, names as received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive), or empty.
std::string FirstHeader(const HttpHeaders& headers, std::string_view name);

// All values of the headers named `name` (case-insensitive), joined with
// ", " as HTTP allows; empty when there is none.
std::string JoinedHeader(const HttpHeaders& headers, std::string_view name);

// Whether the comma-separated list `value` has `token` (any case).
bool HasToken(std::string_view value, std::string_view token);

// One header line "name: value": the name without the blanks before the
// colon, the value without those around it. Nothing for a line without a
// colon or without a name.
std::optional<std::pair<std::string, std::string>> ParseHeaderLine(
    std::string_view line);

// Status line and headers of an answer.
struct ResponseHead {
  int status = 0;
  std::string status_line;
  HttpHeaders headers;
};

// Parses an answer's head: the status line ("HTTP/" ..., a space, three
// digits), then header lines "name: value", each line ended by CRLF, the
// blank line that ends the head optional. Blank lines are skipped; names
// lose the blanks before the colon, values those around them; a line that
// begins with a blank (an obsolete folded continuation) is read as a line
// of its own. Fails with "malformed HTTP status line %q" or "malformed
// HTTP header line %q" (a line without a colon, or with no name before
// it).
Result<ResponseHead> ParseResponseHead(std::string_view block);

// The headers of a head that the system's HTTP client has already read
// and accepted: the lines after the status line, as ParseResponseHead
// reads them, but a line that does not parse is left out rather than
// failing the answer that the client took.
HttpHeaders HeadersOfCheckedHead(std::string_view block);

// The end of a head in `received`: the offset just past its blank line
// ("\r\n\r\n"), or nothing while it has not arrived.
std::optional<size_t> HeadEnd(std::string_view received);

// Fails when `name` is not an HTTP token ("invalid header field name %q")
// or `value` holds CR, LF or NUL ("invalid header field value for %q"):
// either could smuggle a header or a request into the exchange.
Status CheckRequestHeader(std::string_view name, std::string_view value);

// `host` as a URL writes it: an IPv6 literal (with a colon) in brackets.
std::string BracketedHost(std::string_view host);

// "host:port" as the Host header and CONNECT want it; an IPv6 literal in
// brackets.
std::string HostPort(std::string_view host, uint16_t port);

// A proxy's user name and password, as Basic authentication sends them.
struct ProxyCredentials {
  std::string user;
  std::string password;
};

// The request that asks an HTTP proxy for a tunnel to `target`
// ("host:port"), with Basic credentials when given, up to and including its
// blank line.
std::string ConnectRequest(std::string_view target,
                           const std::optional<ProxyCredentials>& credentials);

}  // namespace stelvik::net
