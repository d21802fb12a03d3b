// HTTP client on WinHTTP. One session per proxy setting (normally just
// one) serves the whole process, so connections that a server keeps alive
// are reused by every client object.
// Redirects are followed here rather than by WinHTTP, which knows neither
// the limit of ten nor which requests keep their body.
#include "platform/network/http.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "net/http_head.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

namespace stelvik::platform {
namespace {

constexpr int kConnectTimeoutMs = 30 * 1000;
// WinHTTP has no time-out for the TLS handshake itself; the handshake's
// reads and writes are bounded by the send and receive time-outs, which are
// lifted once the connection is ready (see OnStatus).
constexpr int kHandshakeTimeoutMs = 10 * 1000;
constexpr ULONG kKeepAliveMs = 30 * 1000;
// WINHTTP_OPTION_TCP_KEEPALIVE (Windows 10 2004 and later) takes the
// layout of mstcpip.h's tcp_keepalive; MinGW's winhttp.h lacks the option.
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};
constexpr DWORD kReadChunk = 64 * 1024;
// A redirect's body is read (to keep its connection) only up to this much.
constexpr uint64_t kDrainLimit = 64 * 1024;

constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

// Words for the codes a request commonly ends with, for systems whose
// winhttp.dll carries no message texts (Wine's, for one).
const char* KnownText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or ended abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's response is not valid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "TLS channel error";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS certificate check failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "certificate signed by an untrusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "certificate is not valid for the host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "certificate has expired or is not yet valid";
    case WSAETIMEDOUT:
      return "the connection timed out";
    default:
      return nullptr;
  }
}

// WinHTTP's codes (12000 to 12999) have their texts in winhttp.dll.
Error WinHttpError(DWORD code) {
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
  }
  std::string text = SystemError("", code, module).Text();
  // SystemError falls back to "error N" when the system has no text.
  if (const char* known = KnownText(code);
      known != nullptr && text == Format("error %d", code)) {
    text = known;
  }
  ErrorKind kind = ErrorKind::kNone;
  // Wine reports a socket time-out with the socket's own code.
  if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT)
    kind = ErrorKind::kTimeout;
  if (code == ERROR_WINHTTP_OPERATION_CANCELLED)
    kind = ErrorKind::kCancelled;
  return Error::Os(std::move(text), code, kind);
}

// For calls that report failure through GetLastError: take it first.
Error LastWinHttpError() {
  return WinHttpError(GetLastError());
}

// "Get", "Put": the method as the first word of a transport error.
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = ToLowerAscii(op[i]);
  return op;
}

// Transport errors name the request: Get "https://host/path": cause.
Error RequestError(std::string_view method,
                   std::string_view url,
                   const Error& cause) {
  return Errorf("%s %q: %w", Op(method), url, cause);
}

std::string CertificateProblem(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return "certificate signed by an untrusted authority";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return "certificate is not valid for the host name";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return "certificate has expired or is not yet valid";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    return "certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return "certificate is not valid for server authentication";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
    return "certificate is invalid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    return "certificate revocation could not be checked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR)
    return "TLS channel error";
  return {};
}

// What the status callback learns about one request, and what it needs.
struct RequestState {
  DWORD secure_failure = 0;
  // The request's idle limit in milliseconds, never 0 (WinHTTP's "none").
  int idle_ms = 0;
};

int IdleMilliseconds(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      limit.count(), 1, std::numeric_limits<int>::max()));
}

void CALLBACK OnStatus(HINTERNET request,
                       DWORD_PTR context,
                       DWORD status,
                       LPVOID info,
                       DWORD info_length) {
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && context != 0) {
    // The connection is ready, TLS included: the handshake's limit ends
    // here. From now on WinHTTP's send and receive time-outs bound each
    // wait for the peer, not the exchange, so they are the idle limit: an
    // answer that keeps coming has no time-out, a stalled peer does.
    const int idle = reinterpret_cast<RequestState*>(context)->idle_ms;
    WinHttpSetTimeouts(request, 0, kConnectTimeoutMs, idle, idle);
    DWORD idle_option = static_cast<DWORD>(idle);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                     &idle_option, sizeof idle_option);
  } else if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 &&
             info != nullptr && info_length >= sizeof(DWORD)) {
    reinterpret_cast<RequestState*>(context)->secure_failure =
        *static_cast<DWORD*>(info);
  }
}

// The proxy a request goes through, as WinHTTP takes it.
struct ProxyChoice {
  std::string server;  // "host:port"; empty for a direct connection
  std::string user;
  std::string password;
};

std::mutex g_sessions_mu;
// One session per User-Agent and proxy server ("" for direct), each living
// as long as the process (normally just one). WinHTTP keeps connections per
// session; a proxy is set on the session because not every WinHTTP (Wine's)
// takes one per request.
std::map<std::pair<std::string, std::string>, HINTERNET> g_sessions;

Result<HINTERNET> SessionFor(const std::string& user_agent,
                             const std::string& proxy_server) {
  std::lock_guard<std::mutex> lock(g_sessions_mu);
  auto key = std::make_pair(user_agent, proxy_server);
  if (auto it = g_sessions.find(key); it != g_sessions.end())
    return it->second;
  const std::wstring agent = Wide(user_agent);
  const std::wstring proxy = Wide(proxy_server);
  UniqueInternet session(
      proxy_server.empty()
          ? WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
          : WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                        proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    return Fail(LastWinHttpError().Wrap("cannot open an HTTP session"));
  // Systems before Windows 10 2004 (and Wine) refuse the option; their own
  // keep-alive settings apply there.
  TcpKeepAlive keep_alive{1, kKeepAliveMs, kKeepAliveMs};
  WinHttpSetOption(session.get(), kOptionTcpKeepAlive, &keep_alive,
                   sizeof keep_alive);
  HINTERNET h = session.release();
  g_sessions.emplace(std::move(key), h);
  return h;
}

Status SetOption(HINTERNET handle,
                 DWORD option,
                 const void* value,
                 DWORD size) {
  if (!WinHttpSetOption(handle, option, const_cast<void*>(value), size)) {
    return Fail(LastWinHttpError());
  }
  return {};
}

// The proxy that `settings` names for `url`, if any.
Result<ProxyChoice> ChooseProxy(const NetworkSettings& settings,
                                std::string_view url) {
  std::optional<std::string> proxy =
      settings.proxy_for ? settings.proxy_for(url) : std::nullopt;
  if (!proxy)
    return ProxyChoice{};
  Result<ProxyServer> parsed = ParseProxyServer(*proxy);
  if (!parsed && parsed.error().Is(ErrorKind::kParse))
    return Fail(Errorf("invalid proxy address %q: %w", *proxy, parsed.error()));
  if (!parsed)
    return Fail(parsed.error());
  ProxyChoice choice;
  choice.server = net::HostPort(parsed->host, parsed->port);
  if (parsed->credentials) {
    choice.user = std::move(parsed->credentials->user);
    choice.password = std::move(parsed->credentials->password);
  }
  return choice;
}

// Credentials for a proxy that asks for them (407).
Status SetProxyCredentials(HINTERNET request, const ProxyChoice& proxy) {
  if (proxy.user.empty() && proxy.password.empty())
    return {};
  const std::wstring user = Wide(proxy.user);
  const std::wstring password = Wide(proxy.password);
  RETURN_IF_ERROR(SetOption(request, WINHTTP_OPTION_PROXY_USERNAME,
                            user.c_str(), static_cast<DWORD>(user.size())));
  return SetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, password.c_str(),
                   static_cast<DWORD>(password.size()));
}

// The answer's header lines after the status line, in order.
Result<net::HttpHeaders> ResponseHeaders(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                      WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &size, WINHTTP_NO_HEADER_INDEX);
  const DWORD code = GetLastError();
  if (code != ERROR_INSUFFICIENT_BUFFER)
    return Fail(WinHttpError(code));
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                           WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return Fail(LastWinHttpError());
  }
  raw.resize(size / sizeof(wchar_t));
  return net::HeadersOfCheckedHead(Narrow(raw));
}

// One request and its answer's head, before redirects are looked at. The
// state outlives the handles, whose callback writes to it.
struct Hop {
  std::unique_ptr<RequestState> state = std::make_unique<RequestState>();
  UniqueInternet connect;
  UniqueInternet request;
  std::string method;
  std::string url;
  HttpResponse head;  // status and headers; the body is still to be read

  // The length the answer announces, when its body is framed by it.
  std::optional<uint64_t> ContentLength() const {
    const int status = head.status;
    if (method == "HEAD" || status < 200 || status == 204 || status == 304)
      return 0;
    if (!head.Header("Transfer-Encoding").empty())
      return std::nullopt;
    const std::string text = head.Header("Content-Length");
    if (text.empty() || text.size() > 19)
      return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9')
        return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }
};

Status SendHop(const HttpRequest& request,
               const NetworkSettings& settings,
               Hop& hop) {
  hop.method = request.method;
  hop.url = request.url;
  hop.state->idle_ms = IdleMilliseconds(request.idle_timeout);
  ASSIGN_OR_RETURN(Url url, ParseUrl(request.url));
  const bool secure = url.scheme == "https";
  if (!secure && url.scheme != "http") {
    return Fail(Format("unsupported protocol scheme %q", url.scheme));
  }
  for (const auto& [name, value] : request.headers)
    RETURN_IF_ERROR(net::CheckRequestHeader(name, value));
  if (request.body.size() > MAXDWORD)
    return Fail("request body too large");
  ASSIGN_OR_RETURN(ProxyChoice proxy, ChooseProxy(settings, request.url));
  ASSIGN_OR_RETURN(HINTERNET session,
                   SessionFor(settings.user_agent, proxy.server));

  hop.connect.reset(
      WinHttpConnect(session, Wide(url.host).c_str(), url.PortOrDefault(), 0));
  if (!hop.connect)
    return Fail(LastWinHttpError());
  // The target is already escaped as it must go on the wire.
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (secure ? WINHTTP_FLAG_SECURE : 0);
  hop.request.reset(WinHttpOpenRequest(
      hop.connect.get(), Wide(request.method).c_str(), Wide(url.target).c_str(),
      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!hop.request)
    return Fail(LastWinHttpError());
  HINTERNET h = hop.request.get();

  const DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  RETURN_IF_ERROR(
      SetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features));
  if (!WinHttpSetTimeouts(h, 0, kConnectTimeoutMs, kHandshakeTimeoutMs,
                          kHandshakeTimeoutMs)) {
    return Fail(LastWinHttpError());
  }
  const DWORD handshake = kHandshakeTimeoutMs;
  RETURN_IF_ERROR(SetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                            &handshake, sizeof handshake));
  const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(hop.state.get());
  RETURN_IF_ERROR(
      SetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context));
  if (WinHttpSetStatusCallback(h, OnStatus,
                               WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                   WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return Fail(LastWinHttpError());
  }
  RETURN_IF_ERROR(SetProxyCredentials(h, proxy));

  for (const auto& [name, value] : request.headers) {
    const std::wstring line = Wide(name) + L": " + Wide(value);
    if (!WinHttpAddRequestHeaders(h, line.c_str(),
                                  static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return Fail(LastWinHttpError());
    }
  }
  const DWORD length = static_cast<DWORD>(request.body.size());
  if (request.has_body && length == 0) {
    const wchar_t kEmpty[] = L"Content-Length: 0";
    if (!WinHttpAddRequestHeaders(h, kEmpty,
                                  static_cast<DWORD>(std::size(kEmpty) - 1),
                                  WINHTTP_ADDREQ_FLAG_ADD_IF_NEW)) {
      return Fail(LastWinHttpError());
    }
  }
  void* body = request.has_body && length > 0
                   ? const_cast<char*>(request.body.data())
                   : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length,
                          length, 0) ||
      !WinHttpReceiveResponse(h, nullptr)) {
    const DWORD code = GetLastError();
    Error e = WinHttpError(code);
    if (code == ERROR_WINHTTP_SECURE_FAILURE &&
        hop.state->secure_failure != 0) {
      const std::string problem = CertificateProblem(hop.state->secure_failure);
      if (!problem.empty())
        e = Error::Os(e.Text() + " (" + problem + ")", code);
    }
    return Fail(e);
  }

  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(
          h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
          WINHTTP_NO_HEADER_INDEX)) {
    return Fail(LastWinHttpError());
  }
  hop.head.status = static_cast<int>(status);
  ASSIGN_OR_RETURN(hop.head.headers, ResponseHeaders(h));
  return {};
}

// Reads the body of `hop` in pieces. Read failures name the request;
// errors of `sink` come back as they are.
Status ReadBody(Hop& hop,
                const std::function<Status(std::string_view)>& sink,
                uint64_t limit = UINT64_MAX) {
  std::string buffer(kReadChunk, '\0');
  uint64_t total = 0;
  while (total < limit) {
    DWORD n = 0;
    if (!WinHttpReadData(hop.request.get(), buffer.data(), kReadChunk, &n)) {
      return Fail(RequestError(hop.method, hop.url, LastWinHttpError()));
    }
    if (n == 0) {
      // WinHTTP ends a body cut short by the server as if it were whole.
      std::optional<uint64_t> expected = hop.ContentLength();
      if (expected && total < *expected) {
        return Fail(RequestError(hop.method, hop.url, Error("unexpected EOF")));
      }
      return {};
    }
    total += n;
    RETURN_IF_ERROR(sink(std::string_view(buffer.data(), n)));
  }
  return {};
}

// Sends `request` and follows redirects; returns the last answer with its
// body still to be read. With `redact`, errors name addresses as RedactUrl
// gives them, and texts that would quote an address in full are replaced.
Result<Hop> Open(HttpRequest request,
                 const NetworkSettings& settings,
                 bool redact = false) {
  auto shown = [redact](std::string_view url) {
    return redact ? RedactUrl(url) : std::string(url);
  };
  // Only address parsing quotes the address in its error texts.
  auto cause = [redact](const Error& e, std::string_view what) {
    return redact && e.Is(ErrorKind::kParse)
               ? Error::Wrapped(std::string(what), e)
               : e;
  };
  // A URL that does not parse names itself.
  if (Result<Url> parsed = ParseUrl(request.url); !parsed) {
    if (!redact)
      return Fail(parsed.error());
    return Fail(Error::Wrapped(Format("invalid URL %q", RedactUrl(request.url)),
                               parsed.error()));
  }
  const std::string first_method = request.method;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    if (Status sent = SendHop(request, settings, hop); !sent) {
      return Fail(RequestError(first_method, shown(request.url),
                               cause(sent.error(), "invalid URL")));
    }
    hop.url = shown(hop.url);
    Result<std::optional<HttpRequest>> next =
        RedirectRequest(request, hop.head.status, hop.head.Header("Location"));
    if (!next) {
      return Fail(RequestError(first_method, shown(request.url),
                               cause(next.error(), "invalid redirect")));
    }
    if (!next->has_value())
      return hop;
    if (redirects == kMaxRedirects) {
      return Fail(RequestError(first_method, shown((*next)->url),
                               Error(std::string(kTooManyRedirects))));
    }
    // A short body is read so that its connection can serve the next
    // request; a long one is cut off with the handle.
    (void)ReadBody(
        hop, [](std::string_view) { return Status{}; }, kDrainLimit);
    request = std::move(**next);
  }
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(NetworkSettings settings)
      : settings_(std::move(settings)) {}

  Result<HttpResponse> Send(const HttpRequest& request) override {
    ASSIGN_OR_RETURN(Hop hop, Open(request, settings_));
    std::string body;
    RETURN_IF_ERROR(ReadBody(hop, [&body](std::string_view piece) {
      body.append(piece);
      return Status{};
    }));
    HttpResponse response = std::move(hop.head);
    response.body = std::move(body);
    return response;
  }

  Result<int> Fetch(
      std::string_view url,
      const std::function<Status()>& start,
      const std::function<Status(std::string_view)>& sink) override {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    ASSIGN_OR_RETURN(Hop hop,
                     Open(std::move(request), settings_, /*redact=*/true));
    if (hop.head.status != 200)
      return hop.head.status;
    RETURN_IF_ERROR(start());
    RETURN_IF_ERROR(ReadBody(hop, sink));
    return 200;
  }

 private:
  const NetworkSettings settings_;
};

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const NetworkSettings& settings) {
  return std::make_unique<WinHttpClient>(settings);
}

Result<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  const DWORD code = GetLastError();
  if (code != ERROR_MORE_DATA)
    return Fail(SystemError("cannot get the host name", code));
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(),
                          &size)) {
    return Fail(LastError("cannot get the host name"));
  }
  name.resize(size);
  return Narrow(name);
}

Result<std::optional<MachineProxy>> ReadMachineProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) {
    return Fail(
        LastWinHttpError().Wrap("cannot read the machine's proxy setting"));
  }
  // Both strings are the caller's to free, whatever the access type.
  UniqueGlobalMemory proxy_memory(info.lpszProxy);
  UniqueGlobalMemory bypass_memory(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY ||
      info.lpszProxy == nullptr || *info.lpszProxy == L'\0') {
    return std::nullopt;
  }
  MachineProxy machine;
  machine.proxy = Narrow(info.lpszProxy);
  // Windows leaves an empty list null; Wine hands out "".
  if (info.lpszProxyBypass != nullptr)
    machine.bypass = Narrow(info.lpszProxyBypass);
  return machine;
}

}  // namespace stelvik::platform
