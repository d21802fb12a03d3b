// The portable half of the HTTP client: URL splitting, redirect targets and
// header lookup. The transport itself is in http_windows.cpp.
#include "platform/network/http.h"

#include <algorithm>
#include <cstddef>

#include "base/ascii.h"
#include "base/format.h"
#include "base/hex.h"

namespace stelvik::platform {
namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return HexValue(c) >= 0;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0]))
    return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

// Bytes that may not appear raw on a request line: they are sent
// percent-encoded. "%" itself is taken as the start of an escape.
bool NeedsEscape(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7F)
    return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (NeedsEscape(c)) {
      out += '%';
      AppendHexByte(out, c, /*upper=*/true);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The parts of a URI reference (RFC 3986, appendix B); a part that is
// absent differs from one that is present and empty.
struct Reference {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

Reference SplitReference(std::string_view s) {
  Reference r;
  if (size_t hash = s.find('#'); hash != std::string_view::npos)
    s = s.substr(0, hash);
  size_t colon = s.find_first_of(":/?");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    r.scheme = s.substr(0, colon);
    s.remove_prefix(colon + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find_first_of("/?");
    r.authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  size_t q = s.find('?');
  r.path = s.substr(0, q);
  if (q != std::string_view::npos)
    r.query = s.substr(q + 1);
  return r;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in =
          next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  return net::FirstHeader(headers, name);
}

uint16_t Url::PortOrDefault() const {
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port)
      value = value * 10 + static_cast<unsigned>(c - '0');
    return static_cast<uint16_t>(value);
  }
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  return 0;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
        HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<Url> ParseUrl(std::string_view s) {
  auto invalid = [&](std::string_view why) {
    return Fail(Format("invalid URL %q: %s", s, why), ErrorKind::kParse);
  };
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F)
      return invalid("invalid control character in URL");
  }
  Reference ref = SplitReference(s);
  if (!ref.scheme)
    return invalid("missing protocol scheme");
  if (!ValidScheme(*ref.scheme))
    return invalid("invalid protocol scheme");
  if (!ref.authority)
    return invalid("missing host");

  Url url;
  for (char c : *ref.scheme)
    url.scheme += ToLowerAscii(c);

  std::string_view hostport = *ref.authority;
  if (size_t at = hostport.rfind('@'); at != std::string_view::npos) {
    url.userinfo = hostport.substr(0, at);
    hostport.remove_prefix(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos)
      return invalid("missing ']' in host");
    std::string_view literal = hostport.substr(1, close - 1);
    for (char c : literal) {
      if (!IsHex(c) && c != ':' && c != '.')
        return invalid("invalid IPv6 host");
    }
    if (literal.empty())
      return invalid("missing host");
    url.host = literal;
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':')
        return invalid("invalid port");
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = hostport.find(':');
    url.host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      has_port = true;
    }
    if (url.host.empty())
      return invalid("missing host");
    for (unsigned char c : url.host) {
      if (c == '%' || c == '[' || c == ']' || (c < 0x80 && NeedsEscape(c))) {
        return invalid("invalid character in host name");
      }
    }
  }
  if (has_port) {
    if (port.size() > 5)
      return invalid("invalid port");
    unsigned value = 0;
    for (char c : port) {
      if (!IsDigit(c))
        return invalid("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
      return invalid("invalid port");
    url.port = port;
  }

  for (size_t i = 0; i < ref.path.size(); ++i) {
    if (ref.path[i] == '%' &&
        (i + 2 >= ref.path.size() || !IsHex(ref.path[i + 1]) ||
         !IsHex(ref.path[i + 2]))) {
      return invalid("invalid URL escape");
    }
  }
  if (ref.path.empty()) {
    url.target = "/";
  } else {
    AppendEscaped(url.target, ref.path);
  }
  if (ref.query) {
    url.target += '?';
    AppendEscaped(url.target, *ref.query);
  }
  return url;
}

Result<std::string> ResolveReference(std::string_view base,
                                     std::string_view reference) {
  Reference b = SplitReference(base);
  Reference r = SplitReference(reference);
  if (!b.scheme || !b.authority) {
    return Fail(Format("invalid base URL %q", base), ErrorKind::kParse);
  }
  if (r.scheme && !ValidScheme(*r.scheme)) {
    return Fail(Format("invalid URL %q: invalid protocol scheme", reference),
                ErrorKind::kParse);
  }

  std::string_view scheme = r.scheme ? *r.scheme : *b.scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query = r.query;
  if (r.scheme || r.authority) {
    authority = r.authority;
    path = RemoveDotSegments(r.path);
  } else {
    authority = *b.authority;
    if (r.path.empty()) {
      path = b.path;
      if (!r.query)
        query = b.query;
    } else if (r.path.starts_with('/')) {
      path = RemoveDotSegments(r.path);
    } else {
      // Merge: the reference replaces the last segment of the base path.
      std::string merged;
      if (b.path.empty()) {
        merged = "/";
      } else {
        size_t slash = b.path.rfind('/');
        merged = slash == std::string_view::npos
                     ? std::string()
                     : std::string(b.path.substr(0, slash + 1));
      }
      merged += r.path;
      path = RemoveDotSegments(merged);
    }
  }

  std::string out(scheme);
  out += ':';
  if (authority) {
    out += "//";
    out += *authority;
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

Result<ProxyServer> ParseProxyServer(std::string_view proxy_url) {
  ASSIGN_OR_RETURN(Url url, ParseUrl(proxy_url));
  // The clients speak to HTTP proxies only (CONNECT for every target).
  if (url.scheme != "http")
    return Fail(Format("proxy scheme %q is not supported", url.scheme));
  ProxyServer proxy{url.host, url.PortOrDefault(), std::nullopt};
  if (!url.userinfo.empty()) {
    const size_t colon = url.userinfo.find(':');
    net::ProxyCredentials credentials;
    credentials.user = PercentDecode(url.userinfo.substr(0, colon));
    if (colon != std::string::npos)
      credentials.password = PercentDecode(url.userinfo.substr(colon + 1));
    proxy.credentials = std::move(credentials);
  }
  return proxy;
}

bool SameOrigin(const Url& a, const Url& b) {
  return EqualsIgnoreCaseAscii(a.scheme, b.scheme) &&
         EqualsIgnoreCaseAscii(a.host, b.host) &&
         a.PortOrDefault() == b.PortOrDefault();
}

Result<std::optional<HttpRequest>> RedirectRequest(const HttpRequest& sent,
                                                   int status,
                                                   std::string_view location) {
  if (!IsFollowedRedirect(status) || location.empty())
    return std::nullopt;
  Result<std::string> next_url = ResolveReference(sent.url, location);
  Result<Url> target = next_url ? ParseUrl(*next_url) : Fail(next_url.error());
  if (!target) {
    return Fail(Errorf("failed to parse Location header %q: %w", location,
                       target.error()));
  }
  ASSIGN_OR_RETURN(Url from, ParseUrl(sent.url));
  if (from.scheme == "https" && target->scheme == "http") {
    return Fail(
        Format("refused redirect from https to http %q", RedactUrl(*next_url)));
  }

  HttpRequest next = sent;
  next.url = std::move(*next_url);
  if (!SameOrigin(from, *target)) {
    std::erase_if(next.headers, [&sent](const auto& h) {
      return std::ranges::any_of(sent.origin_only, [&h](const std::string& n) {
        return EqualsIgnoreCaseAscii(h.first, n);
      });
    });
  }
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD")
      next.method = "GET";
    next.body.clear();
    next.has_body = false;
    std::erase_if(next.headers, [](const auto& h) {
      return EqualsIgnoreCaseAscii(h.first, "Content-Type");
    });
  }
  return std::optional<HttpRequest>(std::move(next));
}

std::string RedactUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string(url);
  const size_t host = scheme_end + 3;
  const size_t path = std::min(url.find('/', host), url.size());
  const size_t at = url.substr(host, path - host).rfind('@');
  if (at == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, host)) +
         std::string(url.substr(host + at + 1));
}

Result<int> HttpClient::Fetch(
    std::string_view url,
    const std::function<Status()>& start,
    const std::function<Status(std::string_view)>& sink) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  Result<HttpResponse> response = Send(request);
  if (!response) {
    return Fail(Error::Wrapped(Format("Get %q: request failed", RedactUrl(url)),
                               response.error()));
  }
  if (response->status != 200)
    return response->status;
  RETURN_IF_ERROR(start());
  RETURN_IF_ERROR(sink(response->body));
  return 200;
}

}  // namespace stelvik::platform
