#include "update/publisher_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace stelvik {
namespace {

using platform::FileSignature;
using platform::SignatureState;
using platform::Signer;

// Public keys as the platform reads them (DER bytes); their text here is
// only a stand-in.
const std::string kRoot = "root-key";
const std::string kIntermediate = "intermediate-key";

TEST(PublisherRuleTest, ReleaseMustComeFromTheRunningAgentsPublisher) {
  const std::string ours = "CN=Stelvik Release, O=Halvane";
  const Signer signer{ours, {kRoot}};
  struct Case {
    const char* name;
    std::optional<Signer> running;
    FileSignature release;
    // Empty: accepted; otherwise a part of the refusal's text.
    std::string refusal;
  } cases[] = {
      {"same publisher",
       signer,
       {SignatureState::kValid, ours, "", {kRoot}},
       ""},
      {"unsigned release",
       signer,
       {SignatureState::kUnsigned, "", "", {}},
       "the release is not signed (the running agent is signed by \"" + ours +
           "\")"},
      {"invalid signature",
       signer,
       {SignatureState::kInvalid, ours, "digest mismatch", {}},
       "the release's signature is not valid: digest mismatch"},
      {"other publisher",
       signer,
       {SignatureState::kValid, "CN=Other, O=Halvane", "", {kRoot}},
       "the release is signed by another publisher: \"CN=Other, O=Halvane\", "
       "not \"" +
           ours + "\""},
      // One more attribute is another subject, not a match by prefix.
      {"longer subject",
       signer,
       {SignatureState::kValid, ours + ", OU=Builds", "", {kRoot}},
       "another publisher"},
      {"case differs",
       signer,
       {SignatureState::kValid, "CN=stelvik release, O=Halvane", "", {kRoot}},
       "another publisher"},
      {"unsigned agent, unsigned release",
       std::nullopt,
       {SignatureState::kUnsigned, "", "", {}},
       ""},
      // The same subject under another authority: no issuer shared.
      {"same subject, another authority",
       signer,
       {SignatureState::kValid, ours, "", {"stranger-root-key"}},
       "the release is signed by \"" + ours +
           "\" under another authority than this agent's"},
      // A renewal by the same authority, through an intermediate now.
      {"renewed under the same root",
       signer,
       {SignatureState::kValid, ours, "", {kIntermediate, kRoot}},
       ""},
      // The running agent's chain names no issuer: nothing is shared.
      {"running agent's chain unread",
       Signer{ours, {}},
       {SignatureState::kValid, ours, "", {kRoot}},
       "under another authority"},
      {"unsigned agent, other authority",
       std::nullopt,
       {SignatureState::kValid, ours, "", {"stranger-root-key"}},
       ""},
      {"unsigned agent, invalid release",
       std::nullopt,
       {SignatureState::kInvalid, "", "untrusted root", {}},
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

TEST(PublisherRuleTest, ChainsShareAnIssuerByPublicKey) {
  struct Case {
    const char* name;
    std::vector<std::string> a;
    std::vector<std::string> b;
    bool shared;
  } cases[] = {
      {"same root", {kRoot}, {kRoot}, true},
      {"shared intermediate", {kIntermediate, kRoot}, {kIntermediate}, true},
      {"root shared below different intermediates",
       {"int-a", kRoot},
       {"int-b", kRoot},
       true},
      {"nothing shared",
       {kIntermediate, kRoot},
       {"other", "other-root"},
       false},
      {"first empty", {}, {kRoot}, false},
      {"second empty", {kRoot}, {}, false},
      {"both empty", {}, {}, false},
      // An empty key is no key: two unread keys are not one issuer.
      {"empty keys", {""}, {""}, false},
      // Keys compare as whole byte strings.
      {"prefix of a key", {"root"}, {kRoot}, false},
      {"bytes with zeros",
       {std::string("k\0a", 3)},
       {std::string("k\0a", 3)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SharesIssuer(c.a, c.b), c.shared);
    EXPECT_EQ(SharesIssuer(c.b, c.a), c.shared);
  }
}

}  // namespace
}  // namespace stelvik
