/*
 * Checks, through tables, how a proxy is chosen for a URL. ProxyForUrl reads the HTTPS_PROXY,
 * HTTP_PROXY and NO_PROXY values of a ProxyEnv, and MachineProxyForUrl reads a machine proxy
 * string and its bypass list. When they are combined, an environment that names any proxy decides
 * alone. MachineProxySetting is driven by a scripted reader at chosen clock times, which pins how
 * often it reads again and which failures it reports. ReadProxyEnv gets a fake variable lookup
 * that pins the order in which upper-case and lower-case names are tried. Each failing row prints
 * its inputs, so it can be found in its table.
 */
#include "api/proxy.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stelvik {
namespace {

// Two different proxies show which variable won. The loop below passes kHttps as HTTPS_PROXY and
// kHttp as HTTP_PROXY.
constexpr char kHttp[] = "http://web-proxy:3128";
constexpr char kHttps[] = "http://tls-proxy:8080";

TEST(ProxyForUrlTest, Table) {
  // An empty optional means "connect directly". http and https are the two answers a case can
  // expect when a proxy is used.
  const std::optional<std::string> none;
  const std::optional<std::string> http = kHttp;
  const std::optional<std::string> https = kHttps;
  // Each row gives a URL and a NO_PROXY list. The environment always names both proxies, so only
  // the scheme and the list decide the result.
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
  // ProxyEnv takes its fields in the order https_proxy, http_proxy, no_proxy. The same order is
  // seen in the ReadProxyEnv cases, where {"S", "H", "N"} comes from HTTPS_PROXY, HTTP_PROXY and
  // NO_PROXY.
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
  // Each value is tried as HTTP_PROXY for an http URL and as HTTPS_PROXY for an https URL, so both
  // variables must normalise a value the same way.
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyForUrl("http://example.com/", ProxyEnv{"", c.value, ""}),
              c.want)
        << c.value;
    EXPECT_EQ(ProxyForUrl("https://example.com/", ProxyEnv{c.value, "", ""}),
              c.want)
        << c.value;
  }
}

TEST(MachineProxyForUrlTest, Table) {
  const std::optional<std::string> none;
  const struct {
    const char* url;
    const char* proxy;
    const char* bypass;
    std::optional<std::string> want;
  } cases[] = {
      // One server for every scheme.
      {"http://example.com/", "proxy:3128", "", "http://proxy:3128"},
      {"https://example.com/", "proxy:3128", "", "http://proxy:3128"},
      {"wss://example.com/chan", "proxy:3128", "", "http://proxy:3128"},
      {"ftp://example.com/", "proxy:3128", "", none},
      {"not a url", "proxy:3128", "", none},
      {"http://example.com/", "", "", none},
      {"http://example.com/", " ; ", "", none},
      {"http://example.com/", "http://proxy:3128", "", "http://proxy:3128"},
      {"http://example.com/", "proxy", "", "http://proxy"},
      {"http://example.com/", "[fd00::1]:3128", "", "http://[fd00::1]:3128"},
      // Kept as written, so that the client reports a scheme it cannot use.
      {"http://example.com/", "socks://s:1080", "", "socks://s:1080"},
      // Tagged entries by scheme; untagged ones for the rest.
      {"http://example.com/", "http=web:3128;https=tls:8080", "",
       "http://web:3128"},
      {"https://example.com/", "http=web:3128;https=tls:8080", "",
       "http://tls:8080"},
      {"ws://example.com/", "HTTP=web:3128 HTTPS=tls:8080", "",
       "http://web:3128"},
      {"https://example.com/", "http=web:3128", "", none},
      {"https://example.com/", "http=web:3128;any:1", "", "http://any:1"},
      {"http://example.com/", "any:1;http=web:3128", "", "http://web:3128"},
      {"https://example.com/", "socks=s:1080;ftp=f:21", "", none},
      {"https://example.com/", "https=", "", none},
      {"https://example.com/", "https=http://tls:8080", "", "http://tls:8080"},
      {"http://example.com/", "a:1;b:2", "", "http://a:1"},
      {"http://example.com/", "a:1\tb:2", "", "http://a:1"},
      // Loopback is always direct.
      {"http://localhost:8080/", "proxy:3128", "", none},
      {"http://127.0.0.1/", "proxy:3128", "", none},
      {"http://[::1]/", "proxy:3128", "", none},
      // <local>: names without a dot.
      {"http://intranet/", "proxy:3128", "<local>", none},
      {"http://INTRANET:8080/", "proxy:3128", "<LOCAL>", none},
      {"http://intra.net/", "proxy:3128", "<local>", "http://proxy:3128"},
      {"http://10.1.2.3/", "proxy:3128", "<local>", "http://proxy:3128"},
      {"http://[fd00::1]/", "proxy:3128", "<local>", "http://proxy:3128"},
      {"http://intranet/", "proxy:3128", "", "http://proxy:3128"},
      // Patterns: whole names, "*" for any run of characters.
      {"http://example.com/", "proxy:3128", "example.com", none},
      {"http://a.example.com/", "proxy:3128", "example.com",
       "http://proxy:3128"},
      {"http://a.example.com/", "proxy:3128", "*.example.com", none},
      {"http://a.b.example.com/", "proxy:3128", "*.example.com", none},
      {"http://example.com/", "proxy:3128", "*.example.com",
       "http://proxy:3128"},
      {"http://badexample.com/", "proxy:3128", "*example.com", none},
      {"http://Example.COM/", "proxy:3128", "EXAMPLE.com", none},
      {"http://10.1.2.3/", "proxy:3128", "10.*", none},
      {"http://110.1.2.3/", "proxy:3128", "10.*", "http://proxy:3128"},
      {"http://web-01.corp/", "proxy:3128", "web-*.corp", none},
      {"http://example.com/", "proxy:3128", "*", none},
      {"http://example.com/", "proxy:3128", "**", none},
      {"http://example.com/", "proxy:3128", "ex*le*", none},
      {"http://example.com/", "proxy:3128", "ex*lx*", "http://proxy:3128"},
      {"http://[fd00::1]/", "proxy:3128", "fd00::1", none},
      {"http://[fd00::1]/", "proxy:3128", "[fd00::1]", none},
      {"http://[fd00::1]/", "proxy:3128", "fd00::*", none},
      // Lists: ";", "," or white space, empty items.
      {"http://b.org/", "proxy:3128", "a.org; b.org", none},
      {"http://b.org/", "proxy:3128", "a.org,b.org", none},
      {"http://b.org/", "proxy:3128", "a.org b.org", none},
      {"http://c.org/", "proxy:3128", ";;a.org;;b.org;", "http://proxy:3128"},
      // Ports and schemes in an entry.
      {"http://a.org:8080/", "proxy:3128", "a.org:8080", none},
      {"http://a.org/", "proxy:3128", "a.org:8080", "http://proxy:3128"},
      {"https://a.org/", "proxy:3128", "a.org:443", none},
      {"http://[fd00::1]:81/", "proxy:3128", "[fd00::1]:81", none},
      {"http://[fd00::1]/", "proxy:3128", "[fd00::1]:81", "http://proxy:3128"},
      {"https://a.org/", "proxy:3128", "https://a.org", none},
      {"wss://a.org/", "proxy:3128", "https://*.org", none},
      {"http://a.org/", "proxy:3128", "https://a.org", "http://proxy:3128"},
  };
  // MachineProxy is built as {proxy, bypass}, and the row prints all three inputs when it fails.
  for (const auto& c : cases) {
    EXPECT_EQ(MachineProxyForUrl(c.url, MachineProxy{c.proxy, c.bypass}),
              c.want)
        << c.url << " proxy=" << c.proxy << " bypass=" << c.bypass;
  }
}

// The machine setting is used only while the environment names neither proxy. Once it names one, a
// scheme with no variable of its own goes direct. For example, HTTP_PROXY alone with an https URL
// gives nothing, not "machine:1".
TEST(ProxyForUrlTest, EnvironmentBeforeMachine) {
  // One machine setting for every row: a proxy, and one bypass name that shows the machine's own
  // list being applied.
  const MachineProxy machine{"machine:1", "skip.org"};
  const struct {
    ProxyEnv env;
    std::optional<MachineProxy> machine;
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {{"", "", ""}, std::nullopt, "http://a.org/", std::nullopt},
      {{"", "", ""}, machine, "http://a.org/", "http://machine:1"},
      {{"", "", ""}, machine, "http://skip.org/", std::nullopt},
      // NO_PROXY alone does not set a proxy, nor keep the machine's out.
      {{"", "", "a.org"}, machine, "http://a.org/", "http://machine:1"},
      {{"", "env:2", ""}, machine, "http://a.org/", "http://env:2"},
      // The environment decides alone once it names a proxy.
      {{"", "env:2", ""}, machine, "https://a.org/", std::nullopt},
      {{"env:3", "", "a.org"}, machine, "https://a.org/", std::nullopt},
      {{"env:3", "", ""}, machine, "https://skip.org/", "http://env:3"},
  };
  // The machine setting is passed as an optional third argument; std::nullopt stands for a machine
  // with no proxy.
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyForUrl(c.url, c.env, c.machine), c.want)
        << c.url << " HTTPS_PROXY=" << c.env.https_proxy
        << " HTTP_PROXY=" << c.env.http_proxy << " NO_PROXY=" << c.env.no_proxy;
  }
}

// Trace: reads happen at 0, 60, 120, 180, 240 and 300 seconds, and none at 59 or 61. So the
// setting is read again only once 60 seconds have passed since the last read, even a failed one. A
// failed read keeps the last good setting. A successful read of "none" gives "direct" until the
// next read.
TEST(MachineProxySettingTest, ReadsOncePerLifetimeAndReportsOnce) {
  using Clock = MachineProxySetting::Clock;
  const MachineProxy first{"first:1", ""};
  const MachineProxy second{"second:2", "<local>"};
  // What each read gives, in turn.
  std::vector<Result<std::optional<MachineProxy>>> answers = {
      first,        Fail("denied"), Fail("denied again"),
      std::nullopt, Fail("gone"),   second};
  size_t reads = 0;
  std::vector<std::string> reports;
  MachineProxySetting setting(
      [&]() -> Result<std::optional<MachineProxy>> {
        // answers.at throws std::out_of_range on a read the script did not plan for, so an extra
        // read breaks the test instead of repeating an answer.
        return answers.at(reads++);
      },
      [&](const Error& e) { reports.push_back(e.Text()); });

  // Time reaches the setting only through the argument to Get. The default time point makes each
  // step's offset exact, and no real clock is involved.
  const Clock::time_point t0{};
  const auto later = [&](int seconds) {
    return t0 + std::chrono::seconds(seconds);
  };
  // A missing setting prints as "direct", so each step can compare a single string.
  const auto proxy_of = [](const std::optional<MachineProxy>& m) {
    return m ? m->proxy : std::string("direct");
  };
  const struct {
    int at;           // seconds after the first call
    size_t reads;     // reads made by then
    const char* got;  // proxy handed out, "direct" for none
  } steps[] = {
      {0, 1, "first:1"},
      {59, 1, "first:1"},
      // A failed read keeps the last setting.
      {60, 2, "first:1"},
      {61, 2, "first:1"},
      {120, 3, "first:1"},
      {180, 4, "direct"},
      {240, 5, "direct"},
      {300, 6, "second:2"},
      {300, 6, "second:2"},
  };
  // The number of reads is checked at every step as well as the proxy, which catches both a
  // missing reread and an extra one.
  for (const auto& step : steps) {
    EXPECT_EQ(proxy_of(setting.Get(later(step.at))), step.got)
        << "at " << step.at << " s";
    EXPECT_EQ(reads, step.reads) << "at " << step.at << " s";
  }
  // Once per run of failures: "denied again" followed "denied" unreported.
  EXPECT_EQ(reports, (std::vector<std::string>{"denied", "gone"}));
}

// The upper-case name wins when it is set and not empty. Otherwise the lower-case one is used. For
// example, HTTP_PROXY="" with http_proxy="h" gives "h", while HTTPS_PROXY="S" with https_proxy="s"
// gives "S".
TEST(ReadProxyEnvTest, UpperCaseFirst) {
  const struct {
    // std::less<> allows find with the string_view the lookup receives, without building a
    // std::string first.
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
    // The lookup returns std::nullopt for an unset name, which ReadProxyEnv must tell apart from a
    // name set to an empty value.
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
