#include "update/publisher_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace stelvik {
namespace {

using platform::FileSignature;
using platform::SignatureState;

TEST(PublisherRuleTest, ReleaseMustComeFromTheRunningAgentsPublisher) {
  const std::string ours = "CN=Stelvik Release, O=Halvane";
  struct Case {
    const char* name;
    std::optional<std::string> running;
    FileSignature release;
    // Empty: accepted; otherwise a part of the refusal's text.
    std::string refusal;
  } cases[] = {
      {"same publisher", ours, {SignatureState::kValid, ours, ""}, ""},
      {"unsigned release",
       ours,
       {SignatureState::kUnsigned, "", ""},
       "the release is not signed (the running agent is signed by \"" + ours +
           "\")"},
      {"invalid signature",
       ours,
       {SignatureState::kInvalid, ours, "digest mismatch"},
       "the release's signature is not valid: digest mismatch"},
      {"other publisher",
       ours,
       {SignatureState::kValid, "CN=Other, O=Halvane", ""},
       "the release is signed by another publisher: \"CN=Other, O=Halvane\", "
       "not \"" +
           ours + "\""},
      // One more attribute is another subject, not a match by prefix.
      {"longer subject",
       ours,
       {SignatureState::kValid, ours + ", OU=Builds", ""},
       "another publisher"},
      {"case differs",
       ours,
       {SignatureState::kValid, "CN=stelvik release, O=Halvane", ""},
       "another publisher"},
      {"unsigned agent, unsigned release",
       std::nullopt,
       {SignatureState::kUnsigned, "", ""},
       ""},
      {"unsigned agent, invalid release",
       std::nullopt,
       {SignatureState::kInvalid, "", "untrusted root"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = JudgeReleaseSignature(c.running, c.release);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.refusal), std::string::npos)
          << s.error().Text();
    }
  }
}

}  // namespace
}  // namespace stelvik
