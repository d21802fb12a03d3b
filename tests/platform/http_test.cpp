// The portable half of the HTTP client; the transport is tested end to end
// under Wine (tests/e2e/test_http.py).
#include "platform/network/http.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace stelvik::platform {
namespace {

TEST(ParseUrlTest, Parts) {
  const struct {
    const char* url;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    int port_or_default;
    const char* target;
  } cases[] = {
      {"http://example.com", "http", "", "example.com", "", 80, "/"},
      {"HTTPS://Example.com:8443/a/b?x=1#frag", "https", "", "Example.com",
       "8443", 8443, "/a/b?x=1"},
      {"http://[::1]:8080/p", "http", "", "::1", "8080", 8080, "/p"},
      {"https://[2001:db8::1]/", "https", "", "2001:db8::1", "", 443, "/"},
      {"http://u:p@h/", "http", "u:p", "h", "", 80, "/"},
      {"http://h/a b?c d", "http", "", "h", "", 80, "/a%20b?c%20d"},
      {"http://h/\xC3\xA9\"<>", "http", "", "h", "", 80, "/%C3%A9%22%3C%3E"},
      {"http://h/%41%2f", "http", "", "h", "", 80, "/%41%2f"},
      {"http://h?x", "http", "", "h", "", 80, "/?x"},
      {"http://h/p?", "http", "", "h", "", 80, "/p?"},
      {"http://h//double", "http", "", "h", "", 80, "//double"},
      {"http://h:/", "http", "", "h", "", 80, "/"},
      {"ws://h/c", "ws", "", "h", "", 80, "/c"},
      {"wss://h", "wss", "", "h", "", 443, "/"},
      {"ftp://h", "ftp", "", "h", "", 0, "/"},
      {"http://127.0.0.1:65535/x", "http", "", "127.0.0.1", "65535", 65535,
       "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Url> u = ParseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->PortOrDefault(), c.port_or_default);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseUrlTest, Refused) {
  const char* cases[] = {
      "",
      "example.com/path",
      "/path",
      "://h/",
      "1http://h/",
      "http:/h/",
      "http:h",
      "http://",
      "http:///path",
      "http://:80/",
      "http://h:99999/",
      "http://h:65536/",
      "http://h:8a/",
      "http://h:-1/",
      "http://h:1:2/",
      "http://h\n/",
      "http://h/\x7f",
      "http://[::1/",
      "http://[::1]x/",
      "http://[]/",
      "http://[fe80::1%25eth0]/",
      "http://h h/",
      "http://h%20/",
      "http://h/%zz",
      "http://h/%4",
  };
  for (const char* url : cases) {
    Result<Url> u = ParseUrl(url);
    EXPECT_FALSE(u.has_value()) << '"' << url << "\" gave host " << u->host;
    if (!u) {
      EXPECT_TRUE(u.error().Is(ErrorKind::kParse));
    }
  }
}

TEST(ResolveReferenceTest, Rfc3986Examples) {
  // RFC 3986, section 5.4; fragments are never sent, so they are dropped.
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x?z", "https://other:8443/x?z"},
  };
  for (const auto& [ref, want] : cases) {
    Result<std::string> got = ResolveReference(base, ref);
    ASSERT_TRUE(got.has_value()) << ref;
    EXPECT_EQ(*got, want) << '"' << ref << '"';
  }
  // A base without a path.
  EXPECT_EQ(ResolveReference("http://h:81", "x").value_or(""), "http://h:81/x");
  EXPECT_EQ(ResolveReference("http://h:81?q", "").value_or(""),
            "http://h:81?q");
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(RedirectRequestTest, NextRequest) {
  const Headers with_type = {{"Secureauth-Accesskey", "k"},
                             {"Content-Type", "application/json"}};
  const Headers without_type = {{"Secureauth-Accesskey", "k"}};
  const struct {
    const char* method;
    bool has_body;
    int status;
    const char* location;
    // Empty when no redirect follows.
    const char* next_method;
    const char* next_url;
    bool keeps_body;
    // Whether the access key, sent only to the origin, goes along.
    bool keeps_key;
  } cases[] = {
      {"PUT", true, 301, "/x", "GET", "http://h/x", false, true},
      {"PUT", true, 302, "x", "GET", "http://h/a/x", false, true},
      {"DELETE", true, 303, "https://o/y", "GET", "https://o/y", false, false},
      {"GET", true, 302, "/x", "GET", "http://h/x", false, true},
      {"HEAD", false, 301, "/x", "HEAD", "http://h/x", false, true},
      {"PUT", true, 307, "x", "PUT", "http://h/a/x", true, true},
      {"GET", true, 308, "//o:81/z?q", "GET", "http://o:81/z?q", true, false},
      {"GET", false, 302, "HTTP://H:80/x", "GET", "HTTP://H:80/x", false, true},
      {"GET", false, 302, "http://h:8080/x", "GET", "http://h:8080/x", false,
       false},
      {"GET", false, 302, "https://h/x", "GET", "https://h/x", false, false},
      {"GET", false, 302, "http://h.example/x", "GET", "http://h.example/x",
       false, false},
      {"PUT", true, 300, "/x", "", "", false, false},
      {"PUT", true, 304, "/x", "", "", false, false},
      {"PUT", true, 305, "/x", "", "", false, false},
      {"PUT", true, 200, "/x", "", "", false, false},
      {"PUT", true, 302, "", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " +
                 c.location);
    HttpRequest sent;
    sent.method = c.method;
    sent.url = "http://h/a/b";
    sent.headers = c.has_body ? with_type : without_type;
    sent.origin_only = {"secureauth-accesskey"};
    sent.body = c.has_body ? "{}" : "";
    sent.has_body = c.has_body;
    Result<std::optional<HttpRequest>> next =
        RedirectRequest(sent, c.status, c.location);
    ASSERT_TRUE(next.has_value()) << next.error().Text();
    if (*c.next_method == '\0') {
      EXPECT_FALSE(next->has_value());
      continue;
    }
    ASSERT_TRUE(next->has_value());
    const HttpRequest& r = **next;
    EXPECT_EQ(r.method, c.next_method);
    EXPECT_EQ(r.url, c.next_url);
    Headers want = c.keeps_body ? sent.headers : without_type;
    if (!c.keeps_key)
      std::erase(want, Headers::value_type{"Secureauth-Accesskey", "k"});
    EXPECT_EQ(r.headers, want);
    EXPECT_EQ(r.body, c.keeps_body ? sent.body : "");
    EXPECT_EQ(r.has_body, c.keeps_body && sent.has_body);
  }
}

TEST(RedirectRequestTest, KeyStaysDroppedAfterLeavingTheOrigin) {
  HttpRequest sent;
  sent.method = "GET";
  sent.url = "https://svc/a";
  sent.headers = {{"Secureauth-Accesskey", "k"}, {"X-Other", "v"}};
  sent.origin_only = {"Secureauth-Accesskey"};
  const Headers other_only = {{"X-Other", "v"}};
  Result<std::optional<HttpRequest>> away =
      RedirectRequest(sent, 302, "https://cdn/b");
  ASSERT_TRUE(away.has_value() && away->has_value());
  EXPECT_EQ((*away)->headers, other_only);
  Result<std::optional<HttpRequest>> back =
      RedirectRequest(**away, 302, "https://svc/c");
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((*back)->url, "https://svc/c");
  EXPECT_EQ((*back)->headers, other_only);
}

TEST(RedirectRequestTest, HttpsToHttpIsRefused) {
  const struct {
    const char* from;
    const char* location;
    bool refused;
  } cases[] = {
      {"https://h/a", "http://h/b", true},
      {"https://h/a", "HTTP://o:443/b?secret=1", true},
      {"HTTPS://h/a", "http://h/b", true},
      {"https://h/a", "https://o/b", false},
      {"http://h/a", "https://h/b", false},
      {"http://h/a", "http://o/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    HttpRequest sent;
    sent.method = "GET";
    sent.url = c.from;
    Result<std::optional<HttpRequest>> next =
        RedirectRequest(sent, 302, c.location);
    EXPECT_EQ(!next.has_value(), c.refused);
    if (!next) {
      const std::string& text = next.error().Text();
      EXPECT_EQ(text.rfind("refused redirect from https to http", 0), 0u)
          << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
  }
}

TEST(SameOriginTest, SchemeHostAndPort) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://h/a", "http://h/b?q", true},
      {"http://h", "HTTP://H:80/", true},
      {"https://h/", "https://h:443/x", true},
      {"http://u:p@h/", "http://h/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      {"http://h/", "https://h/", false},
      {"http://h:80/", "http://h:8080/", false},
      {"https://h/", "https://h:80/", false},
      {"http://h/", "http://h2/", false},
      {"http://h/", "http://h.example/", false},
      {"http://[::1]/", "http://[::2]/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Result<Url> a = ParseUrl(c.a);
    Result<Url> b = ParseUrl(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(SameOrigin(*a, *b), c.same);
    EXPECT_EQ(SameOrigin(*b, *a), c.same);
  }
}

TEST(RedirectRequestTest, BadLocation) {
  HttpRequest sent;
  sent.method = "GET";
  sent.url = "http://h/";
  for (const char* location :
       {"http://[bad/", "http://h:x/", "1a:/x", "mailto:a@b"}) {
    Result<std::optional<HttpRequest>> next =
        RedirectRequest(sent, 302, location);
    ASSERT_FALSE(next.has_value()) << location;
    EXPECT_EQ(next.error().Text().rfind("failed to parse Location header", 0),
              0u)
        << next.error().Text();
  }
}

TEST(HttpResponseTest, HeaderIgnoresCaseAndTakesTheFirst) {
  HttpResponse r;
  r.headers = {
      {"Content-Type", "a"}, {"retry-after", "3"}, {"Retry-After", "4"}};
  EXPECT_EQ(r.Header("Retry-After"), "3");
  EXPECT_EQ(r.Header("CONTENT-TYPE"), "a");
  EXPECT_EQ(r.Header("Location"), "");
}

// One reading of a proxy URL for the HTTP client and the channel alike.
TEST(ParseProxyServerTest, HostPortAndCredentials) {
  const struct {
    std::string_view url;
    std::string host;
    uint16_t port;
    std::optional<std::pair<std::string, std::string>> credentials;
  } cases[] = {
      {"http://proxy.example", "proxy.example", 80, std::nullopt},
      {"http://[::1]:3128", "::1", 3128, std::nullopt},
      {"HTTP://u%40corp:p%3Ass@proxy:8080", "proxy", 8080,
       std::pair<std::string, std::string>{"u@corp", "p:ss"}},
      {"http://user@proxy", "proxy", 80,
       std::pair<std::string, std::string>{"user", ""}},
      {"http://:@proxy", "proxy", 80,
       std::pair<std::string, std::string>{"", ""}},
  };
  for (const auto& c : cases) {
    Result<ProxyServer> p = ParseProxyServer(c.url);
    ASSERT_TRUE(p.has_value()) << c.url << ": " << p.error().Text();
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    ASSERT_EQ(p->credentials.has_value(), c.credentials.has_value()) << c.url;
    if (c.credentials) {
      EXPECT_EQ(p->credentials->user, c.credentials->first) << c.url;
      EXPECT_EQ(p->credentials->password, c.credentials->second) << c.url;
    }
  }

  Result<ProxyServer> socks = ParseProxyServer("socks5://proxy:1080");
  ASSERT_FALSE(socks.has_value());
  EXPECT_FALSE(socks.error().Is(ErrorKind::kParse));
  EXPECT_EQ(socks.error().Text(), R"(proxy scheme "socks5" is not supported)");

  Result<ProxyServer> garbage = ParseProxyServer("http://proxy:99999");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().Is(ErrorKind::kParse)) << garbage.error().Text();
}

}  // namespace
}  // namespace stelvik::platform
