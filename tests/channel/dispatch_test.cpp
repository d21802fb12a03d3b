/*
 * Drives HandleMessage with signed envelopes: each Signed constant holds a message text and its
 * signature under the test key, Envelope and Resent build payloads from them, and Dispatch runs
 * one payload on a fresh connection whose writer records the replies. A global environment points
 * the log at a folder of its own before it opens, and NewLogText hands each case only the lines
 * written since the previous read. The cases check replies, exact log lines, that ignored command
 * codes log only their receipt, the package stamp kept in the context, and SendMessage's wire text
 * and its return once a connection has ended.
 */
#include "channel/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/path.h"
#include "channel/agent_context.h"
#include "channel/envelope.h"
#include "channel/reply.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "runtime/log.h"

namespace stelvik {
namespace {

// The test key; its private half signed the messages below, each over its
// canonical text.
constexpr std::string_view kKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAIFV+iwh3/TYdTK96dSQuYcbTZ3b3kWtInwc9wugv3UI=\n"
    "-----END PUBLIC KEY-----\n";

// The replies show that reordered members, extra spaces and 17.0 for 17 still verify against the
// signature of the text, while an added member does not.
struct Signed {
  std::string_view text;
  std::string_view sig;
};

constexpr Signed kVersion17 = {
    R"({"cmd":0,"data":{},"id":17})",
    "888b9ebbcf5bf5aabf460fa48d03adf470e10480991a2bcfad90aab98b0f9056"
    "c0c446d3c85880f53e0f5e2ede1681ce046606da3c96046b1ccc3101d96fbb0f"};
constexpr Signed kVersionR17 = {
    R"({"cmd":0,"data":"text","id":"r-17"})",
    "5cd18e8032d06e893244ce58b78247ddf6351362d8c968edef488dc632ba0e83"
    "853bee74520cde9af067c5bbcf189742b6f2000e99492f5fa5e85c5d6fbd8f00"};
// Negative zero still selects the version command and is echoed as id 18.
constexpr Signed kVersionMinusZero = {
    R"({"cmd":-0,"data":{},"id":18})",
    "eccf356832f64d3dd315c3cff22ed3e271ae99ec72cb8772a1ffabbc1e3a5c37"
    "b5e215909f613b3a8016f4f16847c78fc46a5639c915b52e8002e85ea5a9ec0c"};
constexpr Signed kQuery19 = {
    R"({"cmd":5,"data":{"query":"select 1"},"id":19})",
    "812df5dfe587986714f7d2bd010ff9ef56e85b3986bb0521dce0b9cd74ee8e81"
    "83383bce829a36962e7e9e18e91c00eaf6f782750b03c9916180ef51b9049b08"};
constexpr Signed kCmd7 = {
    R"({"cmd":7,"data":{},"id":20})",
    "3b15468344e64cc3efe3c642e9acfb7fdde99aa1daf1910ab1f2af6971970ea9"
    "00297c7876d668da46c866db0b5eabaaf78bb6873fc8d89dfdf547a944ac2802"};
// Code 1 is what SendMessage writes for query results; coming in, it is ignored like 7 and 5.5,
// with no reply and no error.
constexpr Signed kCmd1 = {
    R"({"cmd":1,"data":{},"id":21})",
    "fed451c244be76d64783e698d8ad3999694fe7e9e03ab4b1b721d8798f919de7"
    "bb271ea0f524f7d3fb6cc9bbc64144f21da353e087f663cc998169c28b203f07"};
constexpr Signed kCmd5Point5 = {
    R"({"cmd":5.5,"data":{},"id":22})",
    "82cbd017f9c2a83b1798e1d4b8a972cfef335b901441835e5bd647e7a1de0326"
    "d2538b51b327213a4b6bf5a48c4c6fd1e055f2995cfe6b4cad77f3c5c1449e08"};
// A code given as text is refused with an error, unlike the ignored numbers.
constexpr Signed kCmdText = {
    R"({"cmd":"5","data":{},"id":23})",
    "2cd6d8bb729196ad84fc421cfe27fa5f2c03789f3896b8337d910b82f5cf08e4"
    "dc5d26311b057e68e3c77e3a0de0c28d72c784c2fb6126e29d02cbcac90ce800"};
constexpr Signed kQueryDataText = {
    R"({"cmd":5,"data":"x","id":24})",
    "322bf1e0af779f8576172d1d81430f4037a1de519955c0789179f3b575bc5217"
    "a5757e2539b65ae2f7ed5a4433bc50c7c78eab28d77e81db03ef3f81c8844106"};
constexpr Signed kQueryNumber = {
    R"({"cmd":5,"data":{"query":5},"id":25})",
    "34b70c803fb3945154afed39a18a9f2300389e7ca8d422af748db426572d1131"
    "0fd9fab6895f480bcdd26f5f49c4edf7d97b89f97d6b1f45de1b7ee0f20b9204"};
constexpr Signed kQueryMissing = {
    R"({"cmd":5,"data":{},"id":31})",
    "16ee69ebcaf8ab47920f00e33872bc940d560c283a36aaf7d8800f11925d9f0e"
    "36b24d69870a97794f163db4513990b28db754aeea66dbd35b790a90aaf6f407"};
// A fractional stamp with "packages" an object: the stamp is still stored while the packages
// member is reported as not an array.
constexpr Signed kPackagesObject = {
    R"({"cmd":6,"data":{"package_updated_at":1712345678.5,"packages":{}},"id":26})",
    "57c21dff91016e99d70e51aafb0afe8fdee17608d88bba8e08001831a7136fa5"
    "52a233d0259baaf68626127bf24006454d0eab242acbaeb310d1c932b205840f"};
constexpr Signed kPackagesNoStamp = {
    R"({"cmd":6,"data":{"packages":[]},"id":27})",
    "3b49c42ade8ea7338ec7e30d57152abbf4c7fc4ef9d214a64b246df05386d2db"
    "e286c0d615cf74121489d1d4244525e0a21d685000039d4209a0a411542a1900"};
constexpr Signed kPackagesDataArray = {
    R"({"cmd":6,"data":[],"id":28})",
    "ceded3d50becd4ad2e0bf1001b370cc499091af4641f7b0b785240338a9adfe9"
    "9d612e2b50374af05b7bf145126d6fbfa59fc382f037c849a37833ce33913e02"};
constexpr Signed kVersionHtmlId = {
    R"({"cmd":0,"data":{},"id":"a<b>&"})",
    "b985b36855abbd443f77a4bfd19371b81530287156f1732d05c0ec751710aafa"
    "6f55fa9c353bbfaea5730c46b5b525295d37d392df512f4747a8a98bb21e0e04"};
constexpr Signed kPackagesArray = {
    R"({"cmd":6,"data":{"package_updated_at":1712345679,"packages":[]},"id":29})",
    "fd89d0e8cc520ce56d97e30193c6094868501482e14a10ae3b2b9addb23b7fad"
    "000a3a120bb7c1e8fc32b033d10f95fcc52720665f7bb6a11a9094a39206ab0c"};
// An id may be any JSON value; it is echoed unchanged as replyTo.
constexpr Signed kVersionObjectId = {
    R"({"cmd":0,"data":{},"id":{"k":[1,"x"]}})",
    "7980524f3b600dfc322c7a0e9b7d2ce62900a9e1192c4824f0d891dc7121d3ec"
    "6148de09065bde565d5ac93417095f7b67e50f82ef1b0287a446a45fe06bad0d"};
// A stamp given as text is refused and not stored.
constexpr Signed kPackagesTextStamp = {
    R"({"cmd":6,"data":{"package_updated_at":"1712345680","packages":[]},"id":30})",
    "694b884ae2d41500ce6b189d16b48c5812929bde2a19e0de0d7d2a87436234c7"
    "ef58804712a766ad89f3c93a83b8fd17c61a75f3d52583283f8daa581c9dde0a"};

// The signed text with "sig" added.
std::string Envelope(const Signed& m) {
  // Replaces the opening brace with one that starts with "sig", leaving every signed member
  // unchanged after it, e.g. {"sig":"...","cmd":0,"data":{},"id":17}.
  return "{\"sig\":\"" + std::string(m.sig) + "\"," +
         std::string(m.text.substr(1));
}

// `text` sent in place of the signed one, with the signature of `m`.
std::string Resent(std::string_view text, const Signed& m) {
  // Drops the closing brace of `text` and appends "sig" last, so `text` can be any body, signed or
  // not, carrying the signature of `m`.
  return std::string(text.substr(0, text.size() - 1)) + ",\"sig\":\"" +
         std::string(m.sig) + "\"}";
}

// The build's own version: a release build reports its own.
std::string VersionReply(std::string_view reply_to) {
  // The members come in the order cmd, data, replyTo, the order SendMessage writes them; reply_to
  // is inserted verbatim, so callers pass encoded JSON: "17" for a number, "\"r-17\"" for a
  // string.
  return R"({"cmd":0,"data":{"tag":"stable","version":")" +
         std::string(kVersion) + R"("},"replyTo":)" + std::string(reply_to) +
         "}";
}

// Logs to a folder of the test's own: with no service executable beside
// the test, the log lives in the temporary folder, so TMP and TEMP point
// there before the log opens.
class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "stelvik-dispatch-test";
    // The folder is emptied first so no log from an earlier run lies in it.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string value = dir.string();
    ASSERT_EQ(_putenv(("TMP=" + value).c_str()), 0);
    ASSERT_EQ(_putenv(("TEMP=" + value).c_str()), 0);
    ASSERT_TRUE(InitLog().has_value());
    // Debug level is needed because the received-message and reply lines that LogLines expects are
    // written at DEBUG.
    SetLogLevel(kDebug);
    Result<std::string> log_dir = LogDir();
    ASSERT_TRUE(log_dir.has_value());
    // Fails early if the log went elsewhere, since log_path_ would then point at a file this run
    // never writes.
    ASSERT_TRUE(log_dir->starts_with(value)) << *log_dir;
    log_path_ = JoinPath(*log_dir, "log.txt");
  }
  void TearDown() override { (void)CloseLog(); }

  // Set once in SetUp and read by NewLogText for the whole run.
  static std::string log_path_;
};
std::string LogFolder::log_path_;
[[maybe_unused]] const auto* const kLogFolder =
    ::testing::AddGlobalTestEnvironment(new LogFolder);

// What the log file gained since the last call.
std::string NewLogText() {
  // Shared by every call and every test: each call returns only the bytes past the previous end,
  // and a file that shrank gives "" and resets the offset.
  static size_t seen = 0;
  std::ifstream in(LogFolder::log_path_, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  std::string fresh = all.size() > seen ? all.substr(seen) : "";
  seen = all.size();
  return fresh;
}

struct Outcome {
  std::vector<std::string> replies;
  std::string log;
};

// Runs HandleMessage as the reading loop and a worker would, with a writer
// recording every reply.
Outcome Dispatch(AgentContext& ctx, std::string_view payload) {
  // Reads and throws away the log so far, so out.log holds only what this payload produced.
  NewLogText();
  auto conn = NewConnection();
  Outcome out;
  // Returning true reports each write as done; replies are kept in the order they were written.
  conn->replyChan.SetWriter([&](std::string_view reply) {
    out.replies.emplace_back(reply);
    return true;
  });
  HandleMessage(ctx, payload, ReplyChanOf(conn));
  conn->replyChan.End();
  out.log = NewLogText();
  return out;
}

// Each case has a context of its own, holding the test key.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A context per test keeps state such as the package stamp from passing between cases.
    ASSERT_TRUE(ctx_.agentPublicKey.Load(kKeyPem).has_value());
  }
  Outcome Handle(std::string_view payload) { return Dispatch(ctx_, payload); }

  AgentContext ctx_;
};

// With no key loaded even a correctly signed message fails verification and gets no reply.
TEST(DispatchWithoutKeyTest, EveryMessageIsRejected) {
  AgentContext ctx;
  Outcome out = Dispatch(ctx, Envelope(kVersion17));
  EXPECT_TRUE(out.replies.empty());
  EXPECT_NE(
      out.log.find(
          "[ERROR] Failed to extract message: signature verification failed\n"),
      std::string::npos)
      << out.log;
}

TEST_F(DispatchTest, Replies) {
  struct Case {
    std::string name;
    std::string payload;
    std::vector<std::string> replies;
  };
  // Only version messages answer; ignored codes, bad data, a failing query, an unsigned added
  // member and non-JSON all end with no reply. The failing query is resent with cmd 5.0 to show
  // that it still verifies against the signature of kQuery19.
  const Case cases[] = {
      {"id 17", Envelope(kVersion17), {VersionReply("17")}},
      {"id 17.0, cmd 0.0, other order",
       Resent(R"({ "data" : {}, "id" : 17.0, "cmd" : 0.0 })", kVersion17),
       {VersionReply("17")}},
      {"id r-17, data a text",
       Envelope(kVersionR17),
       {VersionReply("\"r-17\"")}},
      {"cmd -0", Envelope(kVersionMinusZero), {VersionReply("18")}},
      {"id with html characters",
       Envelope(kVersionHtmlId),
       {VersionReply(R"("a\u003cb\u003e\u0026")")}},
      {"id an object",
       Envelope(kVersionObjectId),
       {VersionReply(R"({"k":[1,"x"]})")}},
      {"cmd 7", Envelope(kCmd7), {}},
      {"cmd 1", Envelope(kCmd1), {}},
      {"cmd 5.5", Envelope(kCmd5Point5), {}},
      {"cmd text", Envelope(kCmdText), {}},
      {"query with data a text", Envelope(kQueryDataText), {}},
      {"query a number", Envelope(kQueryNumber), {}},
      {"query missing", Envelope(kQueryMissing), {}},
      {"query, osquery failing",
       Resent(R"({"cmd":5.0,"data":{"query":"select 1"},"id":19})", kQuery19),
       {}},
      {"package list data an array", Envelope(kPackagesDataArray), {}},
      {"unsigned member added",
       Resent(R"({"cmd":0,"data":{},"id":17,"x":1})", kVersion17),
       {}},
      {"not json", "{", {}},
  };
  for (const Case& c : cases) {
    Outcome out = Handle(c.payload);
    // The log is printed on a mismatch to show why a reply was or was not sent.
    EXPECT_EQ(out.replies, c.replies) << c.name << "\n" << out.log;
  }
}

TEST_F(DispatchTest, LogLines) {
  struct Case {
    std::string name;
    std::string payload;
    std::string line;  // expected, whole, after the source location
  };
  // A null id with an empty sig reports the missing id rather than a bad signature, and the query
  // case fails because the osquery executable at that relative path is absent.
  const Case cases[] = {
      {"received", Envelope(kVersion17),
       "[DEBUG] Received message: " + std::string(kVersion17.text)},
      {"reply", Envelope(kVersion17), "[DEBUG] Reply: " + VersionReply("17")},
      {"cmd text", Envelope(kCmdText), "[ERROR] Failed to extract cmd: 5"},
      {"data a text", Envelope(kQueryDataText),
       "[ERROR] data not found or not a map"},
      {"query a number", Envelope(kQueryNumber),
       "[ERROR] query not found or not a string"},
      {"query missing", Envelope(kQueryMissing),
       "[ERROR] query not found or not a string"},
      {"osquery failing", Envelope(kQuery19),
       "[ERROR] Failed to execute osquery: "
       "open embed/windows/osqueryi.exe: file does not exist"},
      {"package list data an array", Envelope(kPackagesDataArray),
       "[ERROR] data not found or not a map"},
      {"bad signature", Resent(R"({"cmd":0,"data":{},"id":18})", kVersion17),
       "[ERROR] Failed to extract message: signature verification failed"},
      {"no sig", std::string(kVersion17.text),
       "[ERROR] Failed to extract message: signature verification failed"},
      {"null id", R"({"cmd":0,"data":{},"id":null,"sig":""})",
       "[ERROR] Failed to extract message: id not found in message"},
  };
  for (const Case& c : cases) {
    Outcome out = Handle(c.payload);
    // Wrapping the line in ": " and "\n" makes it match the whole log line after the source
    // location, not just a prefix.
    EXPECT_NE(out.log.find(": " + c.line + "\n"), std::string::npos)
        << c.name << "\n"
        << out.log;
  }
}

TEST_F(DispatchTest, IgnoredCodesLogNothingButTheMessage) {
  // These codes are dropped quietly: the receipt is logged at debug level, with no error line and
  // no reply.
  for (const Signed* m : {&kCmd7, &kCmd1, &kCmd5Point5}) {
    Outcome out = Handle(Envelope(*m));
    EXPECT_NE(out.log.find("Received message: "), std::string::npos) << m->text;
    EXPECT_EQ(out.log.find("[ERROR]"), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find("Reply: "), std::string::npos) << out.log;
  }
}

TEST_F(DispatchTest, PackageListStoresItsStamp) {
  // A fresh context starts with no stamp.
  EXPECT_EQ(ctx_.packageLastModified.load(), 0);

  // Without a usable stamp nothing is stored.
  for (const Signed* m : {&kPackagesNoStamp, &kPackagesTextStamp}) {
    Outcome out = Handle(Envelope(*m));
    // Neither a missing stamp nor a text one changes the stored value; each logs an error naming
    // package_updated_at.
    EXPECT_EQ(ctx_.packageLastModified.load(), 0) << m->text;
    EXPECT_TRUE(out.replies.empty());
    EXPECT_NE(out.log.find("[ERROR] package_updated_at"), std::string::npos)
        << out.log;
  }

  // The stamp is kept even though "packages" is no array.
  Outcome out = Handle(Envelope(kPackagesObject));
  // The fractional part survives, since the stamp is kept as a double.
  EXPECT_EQ(ctx_.packageLastModified.load(), 1712345678.5);
  EXPECT_TRUE(out.replies.empty());
  EXPECT_NE(out.log.find("[ERROR] packages not found or not an array\n"),
            std::string::npos)
      << out.log;

  // A stale list without a stamp leaves the last one.
  Handle(Envelope(kPackagesNoStamp));
  // A missing stamp leaves the last value rather than resetting it to 0.
  EXPECT_EQ(ctx_.packageLastModified.load(), 1712345678.5);

  Handle(Envelope(kPackagesArray));
  // A newer stamp replaces the old one.
  EXPECT_EQ(ctx_.packageLastModified.load(), 1712345679);
}

TEST_F(DispatchTest, SendMessageWritesTheWireForm) {
  // The writer is attached directly here so the one text SendMessage writes is captured.
  auto conn = NewConnection();
  std::optional<std::string> got;
  conn->replyChan.SetWriter([&](std::string_view reply) {
    got = std::string(reply);
    return true;
  });
  // The expected text puts "B" before "a", so members are sorted by byte value with capitals
  // first; <, > and & are escaped, and 7.0 is written as 7.
  json::Object row{{"a", "x<y>&z"}, {"B", 0.5}};
  SendMessage(json::Object{{"cmd", kCmdQueryResult},
                           {"replyTo", 7.0},
                           {"data", json::Array{row, json::Array{}}}},
              ReplyChanOf(conn));
  EXPECT_EQ(got,
            R"({"cmd":1,"data":[{"B":0.5,"a":"x\u003cy\u003e\u0026z"},[]],)"
            R"("replyTo":7})");
}

TEST_F(DispatchTest, SendAfterTheConnectionEndedReturns) {
  auto conn = NewConnection();
  // The connection is ended before any writer is set.
  conn->done.Raise();
  // No writer: this returns only because the connection has ended.
  SendMessage(json::Object{{"cmd", kCmdVersion}}, ReplyChanOf(conn));
  // A connection that ended this way does not stop the next one from replying.
  Outcome out = Handle(Envelope(kVersion17));  // the next connection works
  EXPECT_EQ(out.replies, std::vector<std::string>{VersionReply("17")});
}

}  // namespace
}  // namespace stelvik
