// HTTP over the system's client: process-wide sessions (one per
// User-Agent and proxy, normally just one) whose kept-alive connections
// every request shares. The User-Agent and the proxy come from the agent
// (NetworkSettings); certificates are checked against the system's store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/http_head.h"

namespace stelvik::platform {

// How long a request waits on a connection that delivers nothing before it
// fails with a time-out: far above any answer the web service or a
// download gives while it makes progress, so that only a stalled peer hits
// it.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout =
    std::chrono::minutes(5);

// What the agent above tells its network clients.
struct NetworkSettings {
  // The User-Agent that HTTP requests carry.
  std::string user_agent;
  // The proxy URL for a connection to `url`, or nothing for a direct one.
  // Unset: every connection is direct.
  std::function<std::optional<std::string>(std::string_view url)> proxy_for;
};

struct HttpRequest {
  std::string method;
  std::string url;
  // Sent in this order, names exactly as written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body is sent (with its exact Content-Length) only when set, with any
  // method; an empty body with has_body still says "Content-Length: 0".
  bool has_body = false;
  // Names of headers in `headers` that only the origin of `url` (scheme,
  // host and port) may see: a redirect to any other origin drops them for
  // the rest of the chain.
  std::vector<std::string> origin_only;
  // The longest time the connection may deliver no byte (and take none of
  // the request) before the request ends with a time-out. The exchange as
  // a whole has no limit while it makes progress.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

struct HttpResponse {
  int status = 0;
  net::HttpHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// A client: lightweight, over the shared session. Virtual so that tests of
// the request layer can answer from a script.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends the request and reads the whole answer. Transport failures (no
  // connection, TLS, time-outs, "stopped after 10 redirects", a body cut
  // short) are errors, worded `Get "url": cause`; any status is a
  // response. A header name that is not an HTTP token, or a value with a
  // line break, fails the request before anything is sent.
  virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;

  // Sends a plain GET and returns the answer's status. Only for a 200
  // answer is the body read: `start` runs first, then `sink` takes the body
  // in pieces; an error of either ends the exchange and comes back as it
  // is. Transport and read failures are worded like Send's but name the
  // address as RedactUrl gives it, since download links may carry
  // credentials. This version reads the body whole through Send; the
  // system's client streams it.
  virtual Result<int> Fetch(
      std::string_view url,
      const std::function<Status()>& start,
      const std::function<Status(std::string_view)>& sink);
};

// A new client on the process-wide sessions (one per User-Agent and proxy
// server): 30 s connect and 10 s TLS
// handshake time-outs, then the request's idle limit for every wait on the
// peer, and no limit on the exchange as a whole; TCP keep-alive
// every 30 s where the system supports setting it; up to 10 redirects
// followed; the proxy that `settings` names for each URL; certificates
// checked against the system's trusted roots. Safe to use from several
// threads, each with its own client.
std::unique_ptr<HttpClient> NewHttpClient(const NetworkSettings& settings);

// The host name the system reports for the machine (physical DNS name).
Result<std::string> HostName();

// Portable pieces of the client, shared by its implementation and tests.

// Redirects followed in a row before a request fails with
// "stopped after 10 redirects".
inline constexpr int kMaxRedirects = 10;

// An absolute URL split the way a client sends it.
struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // before "@", as written; empty when none
  std::string host;      // as written, an IPv6 literal without brackets
  std::string port;      // digits as written; empty when none
  // Path and query as sent on the request line: "/" for an empty path,
  // bytes outside the URL character set percent-encoded, no fragment.
  std::string target;

  // The port, or the scheme's default (80 for http and ws, 443 for https
  // and wss, 0 for others).
  uint16_t PortOrDefault() const;
};

// `url` without what may hold credentials (user information before "@",
// the query string and the fragment), for logs and error texts: pre-signed
// download links carry their signature in the query string.
std::string RedactUrl(std::string_view url);

// `s` with every "%XX" (two hex digits) replaced by its byte; other
// characters, and a "%" not followed by two hex digits, stay as they are.
std::string PercentDecode(std::string_view s);

// Splits an absolute URL ("scheme://[userinfo@]host[:port][/path][?query]
// [#fragment]"). Fails on control characters, a missing scheme or host, a
// port that is not a number up to 65535, and bad characters in the host or
// "%" escapes in the path.
Result<Url> ParseUrl(std::string_view url);

// The absolute URL that `reference` (a Location value) names when read
// relative to `base` (RFC 3986, section 5.2).
Result<std::string> ResolveReference(std::string_view base,
                                     std::string_view reference);

// An HTTP proxy as its URL names it.
struct ProxyServer {
  std::string host;  // an IPv6 literal without brackets
  uint16_t port = 0;
  // From the URL's user information, percent-decoded ("user:password", the
  // password empty without a colon); nothing when the URL has none.
  std::optional<net::ProxyCredentials> credentials;
};

// The proxy that `proxy_url` names. Fails with ParseUrl's error
// (ErrorKind::kParse) when it does not parse, and with "proxy scheme %q is
// not supported" for any scheme but http.
Result<ProxyServer> ParseProxyServer(std::string_view proxy_url);

// The machine's proxy setting for the system's HTTP client, which services
// follow (what an administrator sets with "netsh winhttp set proxy"), both
// lists as stored.
struct MachineProxy {
  // Entries "[<scheme>=][<scheme>://]<host>[:<port>]" separated by ";" or
  // white space: "proxy:3128", "http=web:3128;https=tls:8080".
  std::string proxy;
  // Host patterns separated by ";", "," or white space, "*" matching any
  // run of characters ("*.example.com", "10.*"), each optionally with a
  // "<scheme>://" before it and a ":<port>" after it; "<local>" matches
  // every name without a dot.
  std::string bypass;
};

// Reads the machine's proxy setting (WinHttpGetDefaultProxyConfiguration):
// nothing when the machine goes direct; an error when it cannot be read.
Result<std::optional<MachineProxy>> ReadMachineProxy();

// Whether two URLs share an origin: scheme and host compared without
// regard to case, a port left out equal to the scheme's default.
bool SameOrigin(const Url& a, const Url& b);

// The request that follows `sent` when it was answered with `status` and
// `location`: nothing when the status is not a redirect that is followed
// (301, 302, 303, 307, 308) or the Location is empty. 301, 302 and 303 turn
// any method but GET and HEAD into GET and drop the body and its
// Content-Type; 307 and 308 repeat method and body. Other headers are kept,
// except those named in `origin_only` when the next URL has another origin.
// Fails when the Location does not resolve to a URL, and when it leads from
// https to http (the error names the target without its query or user
// information).
Result<std::optional<HttpRequest>> RedirectRequest(const HttpRequest& sent,
                                                   int status,
                                                   std::string_view location);

}  // namespace stelvik::platform
