/*
 * Decides which proxy a request's URL goes through, or none. The environment path picks
 * HTTPS_PROXY or HTTP_PROXY by scheme, then lets loopback hosts and NO_PROXY entries bypass it.
 * The machine path picks a tagged or untagged entry from the system setting, then applies its
 * bypass list with wildcards and "<local>". Both paths compare hosts in lower case and turn IP
 * literals into a 16-byte form in which IPv4 and IPv4-mapped IPv6 are equal. The three-argument
 * ProxyForUrl chooses between the paths, and MachineProxySetting caches the machine setting under
 * a mutex.
 */
#include "api/proxy.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/hex.h"
#include "platform/network/http.h"

namespace stelvik {
namespace {

using Bytes16 = std::array<uint8_t, 16>;

// An address in its 16-byte form; `v4` for IPv4 and IPv4-mapped IPv6
// addresses, which compare equal to each other.
struct Ip {
  // IPv4 sits in bytes 12 to 15, with bytes 10 and 11 set to 0xFF, which is the ::ffff:a.b.c.d
  // form.
  Bytes16 bytes{};
  bool v4 = false;
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Dotted decimal, four parts of 0 to 255 without leading zeros.
bool ParseIPv4(std::string_view s, uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.')
        return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && IsDigit(s[n])) {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      // A fourth digit fails at once, so "1234.0.0.1" is rejected and value never exceeds 999.
      if (++n > 3)
        return false;
    }
    if (n == 0 || value > 255 || (n > 1 && s[0] == '0'))
      return false;
    out[part] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  // Text after the fourth part, such as ":80", rejects the whole address.
  return s.empty();
}

// RFC 4291 text forms: eight groups, one "::" for a run of at least one
// zero group, and an optional dotted IPv4 tail.
bool ParseIPv6(std::string_view s, Bytes16& ip) {
  ip.fill(0);
  int j = 0;
  int ellipsis = -1;
  // A leading "::" puts the ellipsis at byte 0, and "::" alone is the all-zero address.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty())
      return true;
  }
  while (j < 16) {
    size_t n = 0;
    unsigned value = 0;
    // Reads at most five hex digits. A fifth one leaves n at 5, which is rejected below.
    while (n < s.size() && HexValue(s[n]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexValue(s[n]));
      if (++n > 4)
        break;
    }
    // A dot means the digits just scanned begin an IPv4 tail, which ParseIPv4 reparses as decimal.
    // Without "::" the tail must start at byte 12; with "::" it needs room for four bytes.
    if (n < s.size() && s[n] == '.') {
      if ((ellipsis < 0 && j != 12) || j + 4 > 16)
        return false;
      if (!ParseIPv4(s, &ip[j]))
        return false;
      j += 4;
      s = {};
      break;
    }
    if (n == 0 || n > 4)
      return false;
    ip[j] = static_cast<uint8_t>(value >> 8);
    ip[j + 1] = static_cast<uint8_t>(value);
    j += 2;
    s.remove_prefix(n);
    if (s.empty())
      break;
    // A lone trailing ":" is rejected, as in "1::2:". This also guarantees a character after the
    // colon for the check below.
    if (s[0] != ':' || s.size() == 1)
      return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" is rejected.
      if (ellipsis >= 0)
        return false;
      ellipsis = j;
      s.remove_prefix(1);
      if (s.empty())
        break;
    }
  }
  if (!s.empty())
    return false;
  // Moves the groups after the ellipsis to the end and zeroes the gap. For "1::2", j is 4 and
  // ellipsis is 2, so n is 12: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13 become zero.
  // Copying from the high end first keeps unread bytes from being overwritten.
  if (j < 16) {
    if (ellipsis < 0)
      return false;
    const int n = 16 - j;
    for (int k = j - 1; k >= ellipsis; --k)
      ip[k + n] = ip[k];
    for (int k = ellipsis; k < ellipsis + n; ++k)
      ip[k] = 0;
  } else if (ellipsis >= 0) {
    // Eight full groups plus "::" is rejected, because "::" must stand for at least one zero
    // group.
    return false;
  }
  return true;
}

bool IsMappedV4(const Bytes16& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0)
      return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

std::optional<Ip> ParseIp(std::string_view s) {
  Ip ip;
  // IPv4 is tried first, and only text with a colon is tried as IPv6, so a host name never parses
  // as an address.
  if (ParseIPv4(s, &ip.bytes[12])) {
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    ip.v4 = true;
    return ip;
  }
  if (s.find(':') != std::string_view::npos && ParseIPv6(s, ip.bytes)) {
    ip.v4 = IsMappedV4(ip.bytes);
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4)
    return ip.bytes[12] == 127;
  // The only IPv6 loopback is ::1 exactly.
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0)
      return false;
  }
  return ip.bytes[15] == 1;
}

struct Cidr {
  Ip network;
  int bits = 0;  // prefix length over the 16-byte form

  bool Contains(const Ip& ip) const {
    // An IPv4 range never contains an IPv6 address, and the reverse holds too.
    if (ip.v4 != network.v4)
      return false;
    for (int i = 0; i < 16; ++i) {
      const int left = bits - i * 8;
      if (left <= 0)
        break;
      // For a partial byte, left = 4 gives the mask 0xF0.
      const uint8_t mask =
          left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
      if ((ip.bytes[i] & mask) != (network.bytes[i] & mask))
        return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos)
    return std::nullopt;
  std::string_view digits = s.substr(slash + 1);
  std::optional<Ip> ip = ParseIp(s.substr(0, slash));
  if (!ip || digits.empty() || digits.size() > 3)
    return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (!IsDigit(c))
      return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // Prefix lengths with a leading zero, such as "/08", are rejected.
  if (digits.size() > 1 && digits[0] == '0')
    return std::nullopt;
  // A dotted address counts its prefix over 32 bits, any other over 128.
  const bool dotted = s.substr(0, slash).find(':') == std::string_view::npos;
  if (dotted) {
    if (bits > 32)
      return std::nullopt;
    // The 96 bits cover the 12-byte mapped prefix, so "/24" becomes 120.
    bits += 96;
  } else if (bits > 128) {
    return std::nullopt;
  }
  return Cidr{*ip, bits};
}

// "host:port" or "[v6]:port"; false when there is no port part.
bool SplitHostPort(std::string_view s,
                   std::string_view* host,
                   std::string_view* port) {
  // The bracketed form needs "]:" and a port without brackets or colons. "[::1]" alone returns
  // false.
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() ||
        s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return port->find_first_of("[]:") == std::string_view::npos;
  }
  // Splits at the last colon and rejects hosts that still contain a colon. A bare IPv6 literal
  // like "::1" returns false and is then used whole as the host.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return host->find_first_of("[]:") == std::string_view::npos;
}

// True when the NO_PROXY list names `host` (lower case) on `port`.
bool Bypassed(std::string_view no_proxy,
              const std::string& host,
              std::string_view port,
              const std::optional<Ip>& ip) {
  size_t start = 0;
  // The comparison uses <= so that the item after the last comma is visited. An empty list yields
  // one empty entry, which is skipped.
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos)
      comma = no_proxy.size();
    const std::string entry =
        ToLowerAscii(TrimSpace(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty())
      continue;
    if (entry == "*")
      return true;
    // A range entry matches only hosts that are IP literals, and it ignores ports.
    if (std::optional<Cidr> cidr = ParseCidr(entry)) {
      if (ip && cidr->Contains(*ip))
        return true;
      continue;
    }
    std::string_view entry_host = entry;
    std::string_view entry_port;
    if (std::string_view h, p; SplitHostPort(entry, &h, &p)) {
      // A port without a name is a malformed entry.
      if (h.empty())
        continue;
      entry_host = h;
      entry_port = p;
    }
    const bool port_ok = entry_port.empty() || entry_port == port;
    if (std::optional<Ip> entry_ip = ParseIp(entry_host)) {
      if (ip && entry_ip->bytes == ip->bytes && port_ok)
        return true;
      continue;
    }
    // Names: "*.x" and ".x" match below x; "x" matches x too.
    std::string suffix(entry_host);
    // "example.com" becomes ".example.com" with match_self set, matching "a.example.com" by suffix
    // and "example.com" itself. "*.example.com" and ".example.com" match only below the name.
    if (suffix.starts_with("*."))
      suffix.erase(0, 1);
    const bool match_self = !suffix.starts_with('.');
    if (match_self)
      suffix.insert(0, 1, '.');
    const bool match = host.ends_with(suffix) ||
                       (match_self && std::string_view(host) ==
                                          std::string_view(suffix).substr(1));
    if (match && port_ok)
      return true;
  }
  return false;
}

// The items of a list separated by any of `separators`, empty ones left
// out.
std::vector<std::string_view> SplitList(std::string_view list,
                                        std::string_view separators) {
  std::vector<std::string_view> items;
  size_t start = 0;
  // The comparison uses <, so a trailing separator adds no item.
  while (start < list.size()) {
    size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos)
      end = list.size();
    if (end > start)
      items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

// `text` against `pattern`, where "*" stands for any run of characters
// (none too); both lower case. Backs up only to the last star, so at
// most pattern length times text length steps, never exponential.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    // A star records where it is and where the text stands. On a later mismatch the pattern
    // restarts after the star and the text one character further, so "*.corp" matches "a.b.corp".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Stars left at the end of the pattern match the empty rest of the text.
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// ws and wss follow the rules of http and https.
std::string_view BaseScheme(std::string_view scheme) {
  if (scheme == "ws")
    return "http";
  if (scheme == "wss")
    return "https";
  return scheme;
}

// True when the machine's bypass list names `host` (lower case, an IPv6
// literal without brackets) for `scheme` ("http" or "https") on `port`.
bool MachineBypassed(std::string_view bypass,
                     const std::string& host,
                     std::string_view scheme,
                     std::string_view port) {
  // Spaces and commas separate entries here as well as semicolons.
  for (std::string_view item : SplitList(bypass, "; ,\t\r\n")) {
    const std::string entry = ToLowerAscii(item);
    if (entry == "<local>") {
      // Intranet names: no dot, and not an address (IPv6 has no dot).
      if (host.find('.') == std::string::npos &&
          host.find(':') == std::string::npos) {
        return true;
      }
      continue;
    }
    std::string_view rest = entry;
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
      if (BaseScheme(rest.substr(0, sep)) != scheme)
        continue;
      rest.remove_prefix(sep + 3);
    }
    std::string_view pattern = rest;
    std::string_view entry_port;
    if (std::string_view h, p; SplitHostPort(rest, &h, &p)) {
      pattern = h;
      entry_port = p;
    } else if (rest.starts_with('[') && rest.ends_with(']')) {
      pattern = rest.substr(1, rest.size() - 2);
    }
    if (pattern.empty() || (!entry_port.empty() && entry_port != port))
      continue;
    if (WildcardMatch(pattern, host))
      return true;
  }
  return false;
}

bool IsLoopbackHost(const std::string& host, const std::optional<Ip>& ip) {
  return host == "localhost" || (ip && IsLoopback(*ip));
}

}  // namespace

std::optional<std::string> ProxyForUrl(std::string_view url,
                                       const ProxyEnv& env) {
  Result<platform::Url> parsed = platform::ParseUrl(url);
  if (!parsed)
    return std::nullopt;
  const std::string* proxy = nullptr;
  if (parsed->scheme == "https" || parsed->scheme == "wss") {
    proxy = &env.https_proxy;
  } else if (parsed->scheme == "http" || parsed->scheme == "ws") {
    proxy = &env.http_proxy;
  } else {
    // Schemes other than http, https, ws and wss always connect directly.
    return std::nullopt;
  }
  if (proxy->empty())
    return std::nullopt;

  const std::string host = ToLowerAscii(parsed->host);
  const std::optional<Ip> ip = ParseIp(host);
  if (IsLoopbackHost(host, ip))
    return std::nullopt;
  // Ports compare as text, using the scheme's default when the URL names none (443 for https).
  const std::string port = std::to_string(parsed->PortOrDefault());
  if (Bypassed(env.no_proxy, host, port, ip))
    return std::nullopt;

  if (proxy->find("://") == std::string::npos)
    return "http://" + *proxy;
  return *proxy;
}

ProxyEnv ReadProxyEnv(
    const std::function<std::optional<std::string>(std::string_view)>&
        get_env) {
  auto read = [&](std::string_view upper, std::string_view lower) {
    std::optional<std::string> v = get_env(upper);
    // The lower-case name is used when the upper-case one is unset or empty.
    if (!v || v->empty())
      v = get_env(lower);
    return v.value_or(std::string());
  };
  ProxyEnv env;
  env.https_proxy = read("HTTPS_PROXY", "https_proxy");
  env.http_proxy = read("HTTP_PROXY", "http_proxy");
  env.no_proxy = read("NO_PROXY", "no_proxy");
  return env;
}

std::optional<std::string> MachineProxyForUrl(std::string_view url,
                                              const MachineProxy& machine) {
  Result<platform::Url> parsed = platform::ParseUrl(url);
  if (!parsed)
    return std::nullopt;
  const std::string_view scheme = BaseScheme(parsed->scheme);
  if (scheme != "http" && scheme != "https")
    return std::nullopt;

  std::optional<std::string_view> tagged;
  std::optional<std::string_view> untagged;
  for (std::string_view entry : SplitList(machine.proxy, "; \t\r\n")) {
    const size_t eq = entry.find('=');
    const size_t sep = entry.find("://");
    if (eq != std::string_view::npos &&
        (sep == std::string_view::npos || eq < sep)) {
      const std::string_view value = entry.substr(eq + 1);
      // The first non-empty value tagged for this scheme wins. "http=" with no value is ignored.
      if (!tagged && !value.empty() &&
          ToLowerAscii(entry.substr(0, eq)) == scheme) {
        tagged = value;
      }
    } else if (!untagged) {
      untagged = entry;
    }
  }
  // A tagged entry beats an untagged one.
  const std::optional<std::string_view> proxy = tagged ? tagged : untagged;
  if (!proxy)
    return std::nullopt;

  const std::string host = ToLowerAscii(parsed->host);
  if (IsLoopbackHost(host, ParseIp(host)))
    return std::nullopt;
  const std::string port = std::to_string(parsed->PortOrDefault());
  if (MachineBypassed(machine.bypass, host, scheme, port))
    return std::nullopt;

  if (proxy->find("://") == std::string_view::npos)
    return "http://" + std::string(*proxy);
  return std::string(*proxy);
}

std::optional<std::string> ProxyForUrl(
    std::string_view url,
    const ProxyEnv& env,
    const std::optional<MachineProxy>& machine) {
  // When the environment names any proxy, the machine's setting is never consulted. With only
  // HTTP_PROXY set, an https URL connects directly.
  if (env.NamesProxy() || !machine)
    return ProxyForUrl(url, env);
  return MachineProxyForUrl(url, *machine);
}

std::optional<MachineProxy> MachineProxySetting::Get(Clock::time_point now) {
  std::optional<Error> failure;
  std::optional<MachineProxy> setting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first call finds read_at_ empty and always reads.
    if (!read_at_ || now - *read_at_ >= kMachineProxyLifetime) {
      // A failed read waits out the lifetime too, so that a setting that
      // cannot be read costs one try per period, not one per connection.
      read_at_ = now;
      Result<std::optional<MachineProxy>> read = read_();
      if (read) {
        setting_ = std::move(*read);
        // A success clears failing_, so the next failure is reported again.
        failing_ = false;
      } else if (!failing_) {
        failing_ = true;
        failure = read.error();
      }
    }
    // The copy is taken under the lock, so callers never see a half-updated setting.
    setting = setting_;
  }
  // Reported outside the lock: the report may take its time (a log line).
  if (failure && on_failure_)
    on_failure_(*failure);
  return setting;
}

}  // namespace stelvik
