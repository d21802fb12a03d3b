#include "net/http_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace stelvik::net {
namespace {

TEST(ParseResponseHeadTest, StatusAndHeaders) {
  Result<ResponseHead> head = ParseResponseHead(
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade:websocket\r\n"
      "Connection : \t Upgrade \r\n"
      "\r\n"
      "Set-Cookie: a=1\r\n"
      "set-cookie: b=2\r\n"
      "Empty:\r\n");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->status_line, "HTTP/1.1 101 Switching Protocols");
  const HttpHeaders want = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Set-Cookie", "a=1"},
                            {"set-cookie", "b=2"},
                            {"Empty", ""}};
  EXPECT_EQ(head->headers, want);
  EXPECT_EQ(FirstHeader(head->headers, "SET-COOKIE"), "a=1");
  EXPECT_EQ(JoinedHeader(head->headers, "set-cookie"), "a=1, b=2");
  EXPECT_EQ(JoinedHeader(head->headers, "Missing"), "");
}

TEST(ParseResponseHeadTest, Malformed) {
  const struct {
    std::string_view block;
    std::string_view error;
  } cases[] = {
      {"", R"(malformed HTTP status line "")"},
      {"HTTP/1.1", R"(malformed HTTP status line "HTTP/1.1")"},
      {"HTTP/1.1 20", R"(malformed HTTP status line "HTTP/1.1 20")"},
      {"HTTP/1.1 2x0 OK\r\n",
       R"(malformed HTTP status line "HTTP/1.1 2x0 OK")"},
      {"ICY 200 OK\r\n", R"(malformed HTTP status line "ICY 200 OK")"},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n",
       R"(malformed HTTP header line "NoColon")"},
      {"HTTP/1.1 200 OK\r\n: value\r\n",
       R"(malformed HTTP header line ": value")"},
      {"HTTP/1.1 200 OK\r\n \t: value\r\n",
       R"(malformed HTTP header line " \t: value")"},
      // An obsolete folded continuation is a line of its own.
      {"HTTP/1.1 200 OK\r\nA: 1\r\n  more\r\n",
       R"(malformed HTTP header line "  more")"},
  };
  for (const auto& c : cases) {
    Result<ResponseHead> head = ParseResponseHead(c.block);
    ASSERT_FALSE(head.has_value()) << c.block;
    EXPECT_EQ(head.error().Text(), c.error);
  }
}

TEST(ParseResponseHeadTest, EdgesThatParse) {
  // No reason phrase, no final CRLF, a folded line that has a colon.
  Result<ResponseHead> head =
      ParseResponseHead("HTTP/1.0 404\r\nA: 1\r\n b: 2");
  ASSERT_TRUE(head.has_value()) << head.error().Text();
  EXPECT_EQ(head->status, 404);
  const HttpHeaders want = {{"A", "1"}, {" b", "2"}};
  EXPECT_EQ(head->headers, want);
}

// The system's client has taken the answer: what does not parse is left
// out, the rest read as ParseResponseHead reads it.
TEST(HeadersOfCheckedHeadTest, SkipsWhatDoesNotParse) {
  const HttpHeaders want = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(HeadersOfCheckedHead("HTTP/1.1 200 OK\r\nA : 1\r\nno colon\r\n"
                                 " : no name\r\n\r\nB:2\r\n\r\n"),
            want);
  EXPECT_EQ(HeadersOfCheckedHead("HTTP/1.1 204 No Content\r\n\r\n"),
            HttpHeaders{});
}

TEST(HeadEndTest, FindsTheBlankLine) {
  EXPECT_EQ(HeadEnd(""), std::nullopt);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\r\nA: 1\r\n"), std::nullopt);
  EXPECT_EQ(HeadEnd("HTTP/1.1 200 OK\r\n\r\nbody"), 19u);
}

TEST(HasTokenTest, CommaSeparatedAnyCase) {
  EXPECT_TRUE(HasToken("Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken("keep-alive, \tUPGRADE ", "upgrade"));
  EXPECT_FALSE(HasToken("upgrades", "upgrade"));
  EXPECT_FALSE(HasToken("", "upgrade"));
  EXPECT_FALSE(HasToken("up grade", "upgrade"));
}

TEST(CheckRequestHeaderTest, TokensAndValues) {
  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"Secureauth-Accesskey", "k", ""},
      {"X", "", ""},
      {"", "v", R"(invalid header field name "")"},
      {"Bad Name", "v", R"(invalid header field name "Bad Name")"},
      {"Bad:Name", "v", R"(invalid header field name "Bad:Name")"},
      {"X", "a\r\nInjected: 1", R"(invalid header field value for "X")"},
      {"X", std::string_view("a\0b", 3),
       R"(invalid header field value for "X")"},
  };
  for (const auto& c : cases) {
    Status s = CheckRequestHeader(c.name, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

TEST(ConnectRequestTest, TargetAndCredentials) {
  EXPECT_EQ(HostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(HostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(
      ConnectRequest("example.com:443", std::nullopt),
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  // RFC 7617's example pair.
  EXPECT_EQ(
      ConnectRequest("[::1]:80", ProxyCredentials{"Aladdin", "open sesame"}),
      "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n"
      "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

}  // namespace
}  // namespace stelvik::net
