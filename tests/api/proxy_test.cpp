#include "api/proxy.h"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace stelvik {
namespace {

constexpr char kHttp[] = "http://web-proxy:3128";
constexpr char kHttps[] = "http://tls-proxy:8080";

TEST(ProxyForUrlTest, Table) {
  const std::optional<std::string> none;
  const std::optional<std::string> http = kHttp;
  const std::optional<std::string> https = kHttps;
  const struct {
    const char* url;
    const char* no_proxy;
    std::optional<std::string> want;
  } cases[] = {
      // The variable follows the scheme.
      {"http://example.com/", "", http},
      {"https://example.com/", "", https},
      {"ws://example.com/chan", "", http},
      {"wss://example.com:8443/chan", "", https},
      {"HTTP://Example.com/", "", http},
      {"ftp://example.com/", "", none},
      {"not a url", "", none},
      // Loopback hosts are always reached directly.
      {"http://localhost:8080/", "", none},
      {"http://LocalHost/", "", none},
      {"http://127.0.0.1/", "", none},
      {"https://127.8.9.10:1234/", "", none},
      {"http://[::1]:80/", "", none},
      {"http://[::ffff:127.0.0.1]/", "", none},
      {"http://[0:0:0:0:0:0:0:1]/", "", none},
      {"http://localhost.example.com/", "", http},
      {"http://128.0.0.1/", "", http},
      {"http://[::2]/", "", http},
      // "*" anywhere in the list.
      {"http://example.com/", "*", none},
      {"https://10.1.1.1/", "a.org, *", none},
      {"http://example.com/", "*.", http},
      // A name matches itself and what lies below it.
      {"http://example.com/", "example.com", none},
      {"http://a.b.example.com/", "example.com", none},
      {"http://notexample.com/", "example.com", http},
      {"http://example.com.evil.org/", "example.com", http},
      {"http://EXAMPLE.com/", "Example.COM", none},
      {"http://user:pw@example.com/", "example.com", none},
      // A leading "." or "*." matches only what lies below.
      {"http://example.com/", ".example.com", http},
      {"http://a.example.com/", ".example.com", none},
      {"http://example.com/", "*.example.com", http},
      {"http://a.example.com/", "*.example.com", none},
      // Ports: the URL's or its scheme's default.
      {"http://example.com:8080/", "example.com:8080", none},
      {"http://sub.example.com:8080/", "example.com:8080", none},
      {"http://example.com/", "example.com:8080", http},
      {"https://example.com/", "example.com:443", none},
      {"http://example.com/", "example.com:80", none},
      {"https://example.com/", "example.com:80", https},
      {"http://example.com:81/", ":81", http},
      // Addresses and ranges.
      {"http://192.168.1.5:81/", "192.168.1.5", none},
      {"http://192.168.1.6/", "192.168.1.5", http},
      {"http://192.168.1.5:81/", "192.168.1.5:81", none},
      {"http://192.168.1.5/", "192.168.1.5:81", http},
      {"http://10.1.2.3/", "10.0.0.0/8", none},
      {"http://11.0.0.1/", "10.0.0.0/8", http},
      {"http://[::ffff:10.0.0.1]/", "10.0.0.0/8", none},
      {"http://10.0.0.1/", "::ffff:10.0.0.1", none},
      {"http://172.16.5.4/", "172.16.0.0/12", none},
      {"http://172.32.0.1/", "172.16.0.0/12", http},
      {"http://1.2.3.4/", "0.0.0.0/0", none},
      {"http://[2001:db8::1]/", "2001:db8::/32", none},
      {"http://[2001:db9::1]/", "2001:db8::/32", http},
      {"http://[2001:db8::1]/", "10.0.0.0/8", http},
      {"http://[2001:db8::1]:1234/", "2001:db8::1", none},
      {"http://[2001:db8::1]:8080/", "[2001:db8::1]:8080", none},
      {"http://[2001:db8::1]/", "[2001:db8::1]:8080", http},
      {"http://[2001:DB8:0:0::1]/", "2001:db8::0:1", none},
      {"http://10.0.0.1/", "10.0.0.1/33", http},
      // Not an address (leading zero), so a name that does not match.
      {"http://10.0.0.1/", "010.0.0.1", http},
      // Lists: spaces around entries, empty entries.
      {"http://b.org/", " a.org ,  b.org ", none},
      {"http://c.org/", " a.org ,  b.org ", http},
      {"http://c.org/", ",,", http},
  };
  for (const auto& c : cases) {
    ProxyEnv env{kHttps, kHttp, c.no_proxy};
    EXPECT_EQ(ProxyForUrl(c.url, env), c.want)
        << c.url << " NO_PROXY=" << c.no_proxy;
  }
}

TEST(ProxyForUrlTest, ProxyValues) {
  const struct {
    const char* value;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"proxy:3128", "http://proxy:3128"},
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user:pw@proxy:3128/", "http://user:pw@proxy:3128/"},
      {"socks5://proxy:1080", "socks5://proxy:1080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyForUrl("http://example.com/", ProxyEnv{"", c.value, ""}),
              c.want)
        << c.value;
    EXPECT_EQ(ProxyForUrl("https://example.com/", ProxyEnv{c.value, "", ""}),
              c.want)
        << c.value;
  }
}

TEST(ReadProxyEnvTest, UpperCaseFirst) {
  const struct {
    std::map<std::string, std::string, std::less<>> vars;
    ProxyEnv want;
  } cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTPS_PROXY", "S"}, {"HTTP_PROXY", "H"}, {"NO_PROXY", "N"}},
       {"S", "H", "N"}},
      {{{"https_proxy", "s"}, {"http_proxy", "h"}, {"no_proxy", "n"}},
       {"s", "h", "n"}},
      {{{"HTTPS_PROXY", "S"},
        {"https_proxy", "s"},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {"S", "", "N"}},
      // Set but empty counts as unset.
      {{{"HTTP_PROXY", ""}, {"http_proxy", "h"}}, {"", "h", ""}},
  };
  for (const auto& c : cases) {
    ProxyEnv got =
        ReadProxyEnv([&](std::string_view name) -> std::optional<std::string> {
          auto it = c.vars.find(name);
          if (it == c.vars.end())
            return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.http_proxy, c.want.http_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

}  // namespace
}  // namespace stelvik
