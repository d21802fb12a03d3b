#include "net/http_head.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"

namespace stelvik::net {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F)
    return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// The next CRLF-ended line of `rest`, taken off it; the last line may lack
// its CRLF.
std::string_view NextLine(std::string_view& rest) {
  const size_t eol = rest.find("\r\n");
  const std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
  return line;
}

}  // namespace

std::string FirstHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCaseAscii(n, name))
      return v;
  }
  return {};
}

std::string JoinedHeader(const HttpHeaders& headers, std::string_view name) {
  std::string out;
  for (const auto& [n, v] : headers) {
    if (!EqualsIgnoreCaseAscii(n, name))
      continue;
    if (!out.empty())
      out += ", ";
    out += v;
  }
  return out;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualsIgnoreCaseAscii(TrimBlanks(value.substr(0, comma)), token))
      return true;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> ParseHeaderLine(
    std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && IsBlank(name.back()))
    name.remove_suffix(1);
  if (name.empty())
    return std::nullopt;
  return std::make_pair(std::string(name),
                        std::string(TrimBlanks(line.substr(colon + 1))));
}

Result<ResponseHead> ParseResponseHead(std::string_view block) {
  ResponseHead head;
  std::string_view line = NextLine(block);
  head.status_line = line;
  const size_t space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos)
    return Fail(Format("malformed HTTP status line %q", line));
  const std::string_view code = line.substr(space + 1, 3);
  if (code.size() != 3 || !IsDigit(code[0]) || !IsDigit(code[1]) ||
      !IsDigit(code[2])) {
    return Fail(Format("malformed HTTP status line %q", line));
  }
  head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  while (!block.empty()) {
    line = NextLine(block);
    if (line.empty())
      continue;
    std::optional<std::pair<std::string, std::string>> header =
        ParseHeaderLine(line);
    if (!header)
      return Fail(Format("malformed HTTP header line %q", line));
    head.headers.push_back(std::move(*header));
  }
  return head;
}

HttpHeaders HeadersOfCheckedHead(std::string_view block) {
  HttpHeaders headers;
  NextLine(block);  // the status line
  while (!block.empty()) {
    if (std::optional<std::pair<std::string, std::string>> header =
            ParseHeaderLine(NextLine(block))) {
      headers.push_back(std::move(*header));
    }
  }
  return headers;
}

std::optional<size_t> HeadEnd(std::string_view received) {
  const size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return std::nullopt;
  return end + 4;
}

Status CheckRequestHeader(std::string_view name, std::string_view value) {
  if (name.empty())
    return Fail(Format("invalid header field name %q", name));
  for (unsigned char c : name) {
    if (!IsTokenChar(c))
      return Fail(Format("invalid header field name %q", name));
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0')
      return Fail(Format("invalid header field value for %q", name));
  }
  return {};
}

std::string BracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos)
    return std::string(host);
  std::string out = "[";
  out += host;
  out += ']';
  return out;
}

std::string HostPort(std::string_view host, uint16_t port) {
  return BracketedHost(host) + ":" + std::to_string(port);
}

std::string ConnectRequest(std::string_view target,
                           const std::optional<ProxyCredentials>& credentials) {
  std::string request = "CONNECT ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += target;
  request += "\r\n";
  if (credentials) {
    request += "Proxy-Authorization: Basic ";
    request += Base64Encode(credentials->user + ":" + credentials->password);
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace stelvik::net
