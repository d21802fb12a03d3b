#include "runtime/status_file.h"

#include <string>

#include <gtest/gtest.h>

namespace stelvik {
namespace {

ServiceStatus Sample() {
  ServiceStatus st;
  st.version = "1.4.0.12";
  st.processId = 4242;
  st.startedAt = 1797000000;
  st.agentId = "agent-7";
  st.serviceUrl = "https://stelvik.example.com/";
  st.proxy = "http://proxy.corp:8080";
  st.channelOpen = true;
  st.channelOpenedAt = 1797000010;
  st.channelFailedAt = 1796999990;
  st.channelError = "failed to connect: connection refused";
  st.keyRenewedAt = 1797000005;
  st.updateCheckedAt = 1797000007;
  st.updateOutcome = "no update";
  st.writtenAt = 1797000011;
  return st;
}

void ExpectSame(const ServiceStatus& a, const ServiceStatus& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.processId, b.processId);
  EXPECT_EQ(a.startedAt, b.startedAt);
  EXPECT_EQ(a.agentId, b.agentId);
  EXPECT_EQ(a.serviceUrl, b.serviceUrl);
  EXPECT_EQ(a.proxy, b.proxy);
  EXPECT_EQ(a.channelOpen, b.channelOpen);
  EXPECT_EQ(a.channelOpenedAt, b.channelOpenedAt);
  EXPECT_EQ(a.channelFailedAt, b.channelFailedAt);
  EXPECT_EQ(a.channelError, b.channelError);
  EXPECT_EQ(a.keyRenewedAt, b.keyRenewedAt);
  EXPECT_EQ(a.updateCheckedAt, b.updateCheckedAt);
  EXPECT_EQ(a.updateOutcome, b.updateOutcome);
  EXPECT_EQ(a.writtenAt, b.writtenAt);
}

TEST(StatusFileTest, RoundTrip) {
  const ServiceStatus st = Sample();
  Result<ServiceStatus> back = ParseStatusFile(FormatStatusFile(st));
  ASSERT_TRUE(back) << back.error().Text();
  ExpectSame(*back, st);
}

TEST(StatusFileTest, MissingMembersKeepDefaultsAndOthersAreIgnored) {
  Result<ServiceStatus> st = ParseStatusFile(
      R"({"version":"2.0.0.0","channel_open":"yes","process_id":-5,)"
      R"("future_member":[1,2],"channel_opened_at":"soon"})");
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->version, "2.0.0.0");
  EXPECT_FALSE(st->channelOpen);
  EXPECT_EQ(st->processId, 0u);
  EXPECT_EQ(st->channelOpenedAt, 0);
  EXPECT_EQ(st->agentId, "");
}

TEST(StatusFileTest, RefusesWhatIsNoStatus) {
  for (const std::string& text :
       {std::string("[]"), std::string("not json"), std::string(""),
        "{\"version\":\"" + std::string(kMaxStatusFileSize, 'x') + "\"}"}) {
    EXPECT_FALSE(ParseStatusFile(text)) << text.substr(0, 40);
  }
}

TEST(StatusFileTest, EveryTextIsBoundedSoTheFileIs) {
  ServiceStatus st = Sample();
  // Each text far above its bound, with multi-byte characters at the cut.
  std::string accents;
  for (int i = 0; i < 50000; ++i)
    accents += "\xC3\xA9";  // U+00E9
  st.version = st.agentId = st.serviceUrl = st.proxy = accents;
  st.channelError = st.updateOutcome = accents;
  const std::string text = FormatStatusFile(st);
  EXPECT_LE(text.size(), kMaxStatusFileSize);
  Result<ServiceStatus> back = ParseStatusFile(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_LE(back->channelError.size(), kMaxStatusText);
  EXPECT_EQ(back->channelError.substr(back->channelError.size() - 3), "...");
  // Cut at a character's start: every é stays whole.
  const std::string body =
      back->channelError.substr(0, back->channelError.size() - 3);
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_EQ(body, accents.substr(0, body.size()));
}

TEST(StatusFileTest, CutText) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"0123456789abc", 10, "0123456..."},
      {"a\xE2\x82\xAC"
       "bcdef",
       6, "a..."},  // € not split
      {"a\xE2\x82\xAC"
       "bcdef",
       7, "a\xE2\x82\xAC..."},
      {"abcdef", 2, ".."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CutText(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(StatusFileTest, RedactAddress) {
  struct Case {
    std::string in;
    bool keep_path;
    std::string want;
  };
  const Case cases[] = {
      {"https://stelvik.example.com/", true, "https://stelvik.example.com/"},
      {"https://user:pw@proxy.corp:8080", true, "https://proxy.corp:8080"},
      {"http://a:b@c@proxy:3128/x", true, "http://proxy:3128/x"},
      {"https://bucket.example/pkg.zip?X-Sig=abc&Expires=1#frag", true,
       "https://bucket.example/pkg.zip"},
      {"wss://ch.example/acme/tok123?x=1", false, "wss://ch.example"},
      {"https://h.example?q=secret", true, "https://h.example"},
      {"proxy.corp:8080", true, "proxy.corp:8080"},
      {"", true, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RedactAddress(c.in, c.keep_path), c.want) << c.in;
}

TEST(StatusFileTest, RedactTextDropsSecretsAndAddressDetails) {
  const std::string secrets[] = {"KEY-0123456789", ""};
  const std::string out = RedactText(
      "failed to connect: open wss://ch.example:8443/acme/tok-99?sig=s3 "
      "(\"https://u:pw@dl.example/a.zip?X-Sig=zz\") with key KEY-0123456789 "
      "and no scheme ://x",
      secrets);
  EXPECT_EQ(out,
            "failed to connect: open wss://ch.example:8443 "
            "(\"https://dl.example\") with key [redacted] and no scheme ://x");
  for (const char* gone : {"tok-99", "s3", "pw", "zz", "a.zip", "KEY-01"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  EXPECT_LE(RedactText(std::string(5000, 'e')).size(), kMaxStatusText);
}

TEST(StatusFileTest, FormatUtcTime) {
  EXPECT_EQ(FormatUtcTime(0), "");
  EXPECT_EQ(FormatUtcTime(1), "1970-01-01T00:00:01Z");
  EXPECT_EQ(FormatUtcTime(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatUtcTime(1797528005), "2026-12-17T17:20:05Z");
}

}  // namespace
}  // namespace stelvik
