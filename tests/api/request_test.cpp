/*
 * Drives DoRequest and DoRequestWithClient against a fake HTTP client that replays scripted
 * answers and a sleep that only records the wait. The cases fix which statuses are retried: server
 * errors wait 2 seconds and retry on the same client, while 429 waits for its Retry-After and
 * moves to a new client. They also fix the shared limit on tries, how the URL and headers are
 * built, and how a body becomes a ServiceResponse or an error. ParseRetryAfter and RetryAfterWait
 * are checked directly. Every FakeClient that a RequestEnv makes writes into one Script, so its
 * log shows sends and waits in the order they happened.
 */
#include "api/request.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace stelvik {
namespace {

using platform::HttpRequest;
using platform::HttpResponse;

// The error when the tries run out. It is returned both when the call starts at attempt 4 and when
// the last retryable answer fails.
constexpr char kMaxRetries[] = "maximum retry attempts exceeded";

// Answers in order, shared by every client a test makes, with a log of
// what was sent (and on which client) and of the waits in between.
struct Script {
  // Consumed from the front, one answer per Send; cases check that none are left.
  std::deque<Result<HttpResponse>> answers;
  std::vector<HttpRequest> sent;
  // EnvFor numbers the clients it makes from 1. A FakeClient the test builds itself can use 0,
  // which keeps it apart from them.
  std::vector<int> sent_on;      // the client of each request, from 1
  std::vector<std::string> log;  // "send 1", "sleep 2", in order
  // Counts the clients EnvFor's factory has made, so each one gets the next number.
  int clients = 0;
};

class FakeClient : public platform::HttpClient {
 public:
  FakeClient(Script& script, int id) : script_(script), id_(id) {}

  // The request is recorded before any answer is picked. So when no answer is left, the extra send
  // still shows in sent and log, and the call gets the failure "no answer scripted".
  Result<HttpResponse> Send(const HttpRequest& request) override {
    script_.sent.push_back(request);
    script_.sent_on.push_back(id_);
    script_.log.push_back("send " + std::to_string(id_));
    if (script_.answers.empty())
      return Fail("no answer scripted");
    // The answer is moved out before pop_front destroys the queue's copy.
    Result<HttpResponse> r = std::move(script_.answers.front());
    script_.answers.pop_front();
    return r;
  }

 private:
  Script& script_;
  int id_;
};

// Waits are logged in seconds, with the milliseconds when there are any
// ("sleep 2", "sleep 2.500"). The spread of rate-limit waits draws 0 unless
// a test gives its own draw: such a wait is then the one asked for.
RequestEnv EnvFor(Script& script, uint64_t draw = 0) {
  // The three functions are the client factory, the sleep and the random draw that spreads
  // rate-limit waits.
  return RequestEnv{
      [&script] {
        // The counter is raised before use, so the first client made is 1 and the next is 2.
        return std::make_unique<FakeClient>(script, ++script.clients);
      },
      [&script](std::chrono::milliseconds wait) {
        // Formatting example: 2500 ms gives "2", then 1000 + 500 = "1500" with its first digit
        // dropped, so "sleep 2.500". Adding 1000 keeps leading zeros: 5 ms gives ".005".
        const int64_t ms = wait.count();
        std::string text = std::to_string(ms / 1000);
        if (ms % 1000 != 0) {
          const std::string frac = std::to_string(1000 + ms % 1000);
          text += "." + frac.substr(1);
        }
        script.log.push_back("sleep " + text);
      },
      [draw] { return draw; }};
}

// Builds a response with a status, a body and optional headers; every case uses it so the HTTP
// fields are set in one place.
HttpResponse Answer(
    int status,
    std::string body,
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The default body is "{}" because a 429 with an empty body fails on parsing instead of being
// retried.
HttpResponse RateLimited(std::string retry_after, std::string body = "{}") {
  return Answer(429, std::move(body),
                {{"Retry-After", std::move(retry_after)}});
}

struct Outcome {
  Result<ServiceResponse> result;
  Script script;
};

// Runs DoRequest (a first client is made, as the agent does) against the
// scripted answers.
std::unique_ptr<Outcome> RunScript(
    std::vector<Result<HttpResponse>> answers,
    std::string_view service_url = "https://svc.example/",
    std::string_view endpoint = "agent/api/1.0/agent/connect",
    int64_t attempt = 0,
    const json::Value* data = nullptr) {
  // The Outcome lives on the heap because EnvFor's functions hold a reference to its Script.
  // Moving an Outcome would leave them pointing at the old one. The result starts as a "not run"
  // failure until DoRequest replaces it.
  auto out = std::make_unique<Outcome>(Outcome{Fail("not run"), {}});
  for (auto& a : answers)
    out->script.answers.push_back(std::move(a));
  // The access key is always "key-1", and the request carries data only when a caller passes it.
  out->result = DoRequest(EnvFor(out->script), service_url, "key-1", "GET",
                          endpoint, data, attempt);
  return out;
}

// Objects are compared as Signature-form text, which writes keys in sorted order. {"url", "token"}
// comes back as {"token", "url"}.
std::string ObjectText(const json::Object& object) {
  Result<std::string> text =
      json::Write(json::Value(object), json::Form::kSignature);
  return text ? *text : "<unwritable>";
}

struct FlowCase {
  const char* name;
  std::vector<Result<HttpResponse>> answers;
  int64_t attempt;
  // Either the error text or the status and object of the success.
  std::string error;
  // status and object are only checked when error is empty.
  int status;
  std::string object;
  // Requests and waits in order; the number is the client for a request,
  // the seconds for a wait.
  std::vector<std::string> log;
};

TEST(DoRequestTest, RetriesWaitsAndResults) {
  // Built from the parser's own message, so the expected text follows the parser's wording.
  const std::string parse_empty =
      "failed to parse JSON: " + json::Parse("").error().Text();
  const std::string not_object =
      "failed to parse JSON: response is not a JSON object";
  // The cases retry 500, 502, 503, 504 and 507. Statuses 501, 505, 508, 404 and 302 fail on the
  // first answer with their code. A 429 with Retry-After "2.5" waits 2 seconds, and one with an
  // HTTP-date or no header sends again at once. Retries of both kinds count toward the same limit
  // of four tries. Any 2xx body that is not a JSON object fails after one send.
  const FlowCase cases[] = {
      {"200 object",
       {Answer(200, R"({"url":"ws://x/","token":"t"})")},
       0,
       "",
       200,
       R"({"token":"t","url":"ws://x/"})",
       {"send 1"}},
      {"201 with message is a success",
       {Answer(201, R"({"message":"created"})")},
       0,
       "",
       201,
       R"({"message":"created"})",
       {"send 1"}},
      {"attempt 4 sends nothing", {}, 4, kMaxRetries, 0, "", {}},
      {"attempt 3 still sends",
       {Answer(200, "{}")},
       3,
       "",
       200,
       "{}",
       {"send 1"}},
      {"four 503: four waits, then the limit",
       {Answer(503, ""), Answer(503, ""), Answer(503, ""), Answer(503, "")},
       0,
       kMaxRetries,
       0,
       "",
       {"send 1", "sleep 2", "send 1", "sleep 2", "send 1", "sleep 2", "send 1",
        "sleep 2"}},
      {"server errors retried on the same client",
       {Answer(500, "x"), Answer(502, ""), Answer(504, ""),
        Answer(200, R"({"a":1})")},
       0,
       "",
       200,
       R"({"a":1})",
       {"send 1", "sleep 2", "send 1", "sleep 2", "send 1", "sleep 2",
        "send 1"}},
      {"507 retried",
       {Answer(507, ""), Answer(200, "{}")},
       0,
       "",
       200,
       "{}",
       {"send 1", "sleep 2", "send 1"}},
      {"501 not retried",
       {Answer(501, "{}")},
       0,
       "request failed with status code 501",
       0,
       "",
       {"send 1"}},
      {"404",
       {Answer(404, R"({"message":"no"})")},
       0,
       "request failed with status code 404",
       0,
       "",
       {"send 1"}},
      {"505",
       {Answer(505, "")},
       0,
       "request failed with status code 505",
       0,
       "",
       {"send 1"}},
      {"508",
       {Answer(508, "")},
       0,
       "request failed with status code 508",
       0,
       "",
       {"send 1"}},
      {"redirect not followed",
       {Answer(302, "")},
       0,
       "request failed with status code 302",
       0,
       "",
       {"send 1"}},
      {"429 Retry-After 3: wait, then a new client",
       {RateLimited("3"), Answer(200, "{}")},
       0,
       "",
       200,
       "{}",
       {"send 1", "sleep 3", "send 2"}},
      {"429 Retry-After 2.5 waits 2",
       {RateLimited("2.5"), Answer(200, "{}")},
       0,
       "",
       200,
       "{}",
       {"send 1", "sleep 2", "send 2"}},
      {"429 HTTP-date retries at once",
       {RateLimited("Wed, 21 Oct 2015 07:28:00 GMT"), Answer(200, "{}")},
       0,
       "",
       200,
       "{}",
       {"send 1", "send 2"}},
      {"429 without Retry-After",
       {Answer(429, "{}"), Answer(200, "{}")},
       0,
       "",
       200,
       "{}",
       {"send 1", "send 2"}},
      {"429 with a body of another kind",
       {RateLimited("1", "[1]"), Answer(200, "{}")},
       0,
       "",
       200,
       "{}",
       {"send 1", "sleep 1", "send 2"}},
      {"429 with an empty body is not retried",
       {RateLimited("1", "")},
       0,
       parse_empty,
       0,
       "",
       {"send 1"}},
      {"429 on the last attempt",
       {RateLimited("0")},
       3,
       kMaxRetries,
       0,
       "",
       {"send 1"}},
      {"429 and 503 share the counter",
       {RateLimited("1"), Answer(503, ""), RateLimited("1"), Answer(503, "")},
       0,
       kMaxRetries,
       0,
       "",
       {"send 1", "sleep 1", "send 2", "sleep 2", "send 2", "sleep 1", "send 3",
        "sleep 2"}},
      {"204 with an empty body",
       {Answer(204, "")},
       0,
       parse_empty,
       0,
       "",
       {"send 1"}},
      {"200 array", {Answer(200, "[]")}, 0, not_object, 0, "", {"send 1"}},
      {"200 null", {Answer(200, "null")}, 0, not_object, 0, "", {"send 1"}},
      {"200 string", {Answer(200, R"("s")")}, 0, not_object, 0, "", {"send 1"}},
      {"200 number", {Answer(200, "1")}, 0, not_object, 0, "", {"send 1"}},
      {"200 true", {Answer(200, "true")}, 0, not_object, 0, "", {"send 1"}},
      {"200 not JSON",
       {Answer(200, "{")},
       0,
       "failed to parse JSON: " + json::Parse("{").error().Text(),
       0,
       "",
       {"send 1"}},
      {"transport failure unchanged",
       {Fail(Error::Os("connection refused", 12029))},
       0,
       "connection refused",
       0,
       "",
       {"send 1"}},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so each answer is copied into a vector that RunScript can consume.
    std::vector<Result<HttpResponse>> answers;
    for (const auto& a : c.answers)
      answers.push_back(a);
    auto out = RunScript(std::move(answers), "https://svc.example/",
                         "agent/api/1.0/agent/connect", c.attempt);
    EXPECT_EQ(out->script.log, c.log);
    // An answer left unused means a retry was expected and never made.
    EXPECT_TRUE(out->script.answers.empty()) << "answers left over";
    if (c.error.empty()) {
      ASSERT_TRUE(out->result.has_value()) << out->result.error().Text();
      EXPECT_EQ(out->result->status, c.status);
      EXPECT_EQ(ObjectText(out->result->object), c.object);
    } else {
      ASSERT_FALSE(out->result.has_value());
      EXPECT_EQ(out->result.error().Text(), c.error);
    }
    // Every try repeats the first request exactly.
    for (const HttpRequest& r : out->script.sent) {
      EXPECT_EQ(r.url, "https://svc.example/agent/api/1.0/agent/connect");
      EXPECT_EQ(r.method, "GET");
    }
  }
}

// A transport error reaches the caller with its operating system code. A bad body becomes a kParse
// error whose cause carries the parser's message.
TEST(DoRequestTest, ErrorsKeepTheirCause) {
  auto transport = RunScript({Fail(Error::Os("refused", 12029))});
  ASSERT_FALSE(transport->result);
  EXPECT_EQ(transport->result.error().OsCode(), 12029u);

  auto bad = RunScript({Answer(200, "{")});
  ASSERT_FALSE(bad->result);
  EXPECT_TRUE(bad->result.error().Is(ErrorKind::kParse));
  ASSERT_NE(bad->result.error().cause(), nullptr);
  EXPECT_EQ(bad->result.error().cause()->Text(),
            json::Parse("{").error().Text());
}

TEST(DoRequestTest, Urls) {
  struct {
    const char* service_url;
    const char* endpoint;
    const char* url;
  } cases[] = {
      {"https://svc.example/", "agent/api/1.0/agent/connect",
       "https://svc.example/agent/api/1.0/agent/connect"},
      {"https://svc.example/", "/agent/api/1.0/agent/connect",
       "https://svc.example/agent/api/1.0/agent/connect"},
      {"https://svc.example/", "//x", "https://svc.example//x"},
      {"https://svc.example/base/", "/x", "https://svc.example/base/x"},
      {"https://svc.example", "agent/x", "https://svc.exampleagent/x"},
      {"https://svc.example/api", "/connect", "https://svc.example/apiconnect"},
      {"https://svc.example/", "", "https://svc.example/"},
      {"https://svc.example/", "/", "https://svc.example/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service_url) + " + " + c.endpoint);
    auto out = RunScript({Answer(200, "{}")}, c.service_url, c.endpoint);
    ASSERT_EQ(out->script.sent.size(), 1u);
    EXPECT_EQ(out->script.sent[0].url, c.url);
  }
}

TEST(DoRequestTest, RetriesKeepTheUrlOfTheFirstTry) {
  // The leading slash is dropped once per call from the caller's endpoint,
  // never twice from the same one.
  auto out = RunScript({Answer(503, ""), RateLimited("0"), Answer(200, "{}")},
                       "https://svc.example/", "//double");
  // The 503 and the 429 each cause a resend, so three requests must all carry the URL of the
  // first.
  ASSERT_TRUE(out->result.has_value());
  ASSERT_EQ(out->script.sent.size(), 3u);
  for (const HttpRequest& r : out->script.sent)
    EXPECT_EQ(r.url, "https://svc.example//double");
}

TEST(DoRequestTest, RequestsAsSent) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const json::Value data =
      json::Object{{"data", json::Object{{"hostname", "<pc&1>"},
                                         {"expiry", int64_t{1700000000}}}}};
  struct {
    const char* method;
    const json::Value* data;
    const char* key;
    Headers headers;
    bool has_body;
    std::string body;
  } cases[] = {
      {"GET", nullptr, "key-1", {{"Secureauth-Accesskey", "key-1"}}, false, ""},
      {"GET", nullptr, "", {{"Secureauth-Accesskey", ""}}, false, ""},
      {"GET",
       &data,
       "a$$b",
       {{"Secureauth-Accesskey", "a$$b"}, {"Content-Type", "application/json"}},
       true,
       R"({"data":{"expiry":1700000000,"hostname":"\u003cpc\u00261\u003e"}})"},
      {"PUT",
       &data,
       "k",
       {{"Secureauth-Accesskey", "k"}, {"Content-Type", "application/json"}},
       true,
       R"({"data":{"expiry":1700000000,"hostname":"\u003cpc\u00261\u003e"}})"},
      {"DELETE",
       &data,
       "k",
       {{"Secureauth-Accesskey", "k"}, {"Content-Type", "application/json"}},
       true,
       R"({"data":{"expiry":1700000000,"hostname":"\u003cpc\u00261\u003e"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.data ? " with data" : ""));
    Script script;
    // The 429 first forces a resend on a new client, so the checks below cover the request made
    // again as well as the first one.
    script.answers.push_back(RateLimited("0"));
    script.answers.push_back(Answer(200, "{}"));
    auto result = DoRequest(EnvFor(script), "https://svc.example/", c.key,
                            c.method, "/x", c.data, 0);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    ASSERT_EQ(script.sent.size(), 2u);
    for (const HttpRequest& r : script.sent) {
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.url, "https://svc.example/x");
      EXPECT_EQ(r.headers, c.headers);
      // The key goes to the service's origin alone, never along a redirect
      // elsewhere.
      EXPECT_EQ(r.origin_only,
                std::vector<std::string>{"Secureauth-Accesskey"});
      EXPECT_EQ(r.has_body, c.has_body);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// NaN cannot be written as JSON, so the error is the writer's own, in wire form, and no request is
// sent.
TEST(DoRequestTest, UnwritableBodySendsNothing) {
  const json::Value data = json::Object{{"data", std::nan("")}};
  Script script;
  auto result = DoRequest(EnvFor(script), "https://svc.example/", "k", "PUT",
                          "x", &data, 0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(),
            json::Write(data, json::Form::kWire).error().Text());
  EXPECT_TRUE(script.sent.empty());
}

// The given client has id 0. The 503 is retried on it, and the 429 is retried on client 1 from the
// factory.
TEST(DoRequestTest, WithClientRetriesServerErrorsOnThatClient) {
  Script script;
  script.answers.push_back(Answer(503, ""));
  script.answers.push_back(RateLimited("0"));
  script.answers.push_back(Answer(200, "{}"));
  FakeClient mine(script, 0);
  auto result = DoRequestWithClient(
      EnvFor(script), mine, "https://svc.example/", "k", "GET", "x", nullptr);
  ASSERT_TRUE(result.has_value());
  // The 503 retry stays on the given client; the 429 retry makes a new one.
  EXPECT_EQ(script.sent_on, (std::vector<int>{0, 0, 1}));
}

// Leading blanks and one sign are accepted, then digits are read up to the first other character:
// "2.5" gives 2, "12abc" gives 12 and "0x10" gives 0. There is no value when no digit follows,
// when a blank follows the sign, or when the number does not fit in int64_t.
TEST(ParseRetryAfterTest, Values) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* value;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"3", 3},
      {"  3", 3},
      {"\t7", 7},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"2.5", 2},
      {"10 seconds", 10},
      {"12abc", 12},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"0x10", 0},
      {".5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value), c.seconds) << '"' << c.value << '"';
  }
}

// A Retry-After of hours, or of the largest number, is waited no longer
// than the bound: 4 minutes and at most a quarter more.
TEST(DoRequestTest, HugeRetryAfterIsBounded) {
  const struct {
    const char* retry_after;
    uint64_t draw;
    const char* wait;
  } cases[] = {
      {"9223372036854775807", 0, "sleep 240"},
      {"9223372036854775807", ~uint64_t{0}, "sleep 299.999"},
      {"86400", uint64_t{1} << 63, "sleep 270"},
      {"300", 0, "sleep 240"},
  };
  for (const auto& c : cases) {
    Script script;
    script.answers.push_back(RateLimited(c.retry_after));
    script.answers.push_back(Answer(200, "{}"));
    // The draw from each row decides how much of the extra quarter is added to the capped wait.
    Result<ServiceResponse> r = DoRequest(EnvFor(script, c.draw), "https://x/",
                                          "k", "GET", "e", nullptr);
    ASSERT_TRUE(r.has_value()) << c.retry_after;
    EXPECT_EQ(script.log,
              (std::vector<std::string>{"send 1", c.wait, "send 2"}))
        << c.retry_after;
  }
}

// Example: 100 seconds with draw 2^63 gives 100000 ms plus half of a quarter (12500), so 112500.
// Requests are capped at 240 seconds, and negative ones count as 0. The top draw adds just under a
// quarter: 240 seconds gives 299999 ms.
TEST(RetryAfterWaitTest, BoundedAndSpreadByTheDraw) {
  using std::chrono::milliseconds;
  // kHalf is the middle of the draw's range and kTop its largest value.
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  constexpr uint64_t kTop = ~uint64_t{0};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t seconds;
    uint64_t draw;
    int64_t ms;
  } cases[] = {
      {0, kTop, 0},         {-5, kTop, 0},         {1, 0, 1000},
      {1, kHalf, 1125},     {1, kTop, 1249},       {2, kHalf, 2250},
      {100, 0, 100000},     {100, kHalf, 112500},  {100, kTop, 124999},
      {239, kTop, 298749},  {240, 0, 240000},      {240, kTop, 299999},
      {241, 0, 240000},     {3600, kHalf, 270000}, {kMax, 0, 240000},
      {kMax, kTop, 299999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RetryAfterWait(c.seconds, c.draw), milliseconds(c.ms))
        << c.seconds << " s, draw " << c.draw;
  }
  // Whatever is asked and drawn: at least what was asked up to 4 minutes,
  // at most a quarter more, never past the limit.
  const milliseconds limit = kRetryAfterLimit;
  for (int64_t seconds : {int64_t{1}, int64_t{7}, int64_t{59}, int64_t{239},
                          int64_t{240}, int64_t{100000}, kMax}) {
    // The wait asked for, in milliseconds, after the 240-second cap.
    const milliseconds asked(std::min<int64_t>(seconds, 240) * 1000);
    for (uint64_t draw = 0; draw < 64; ++draw) {
      // draw times 2^58 walks 64 points across the whole 64-bit range, and adding draw also varies
      // the low bits.
      const milliseconds wait =
          RetryAfterWait(seconds, draw * 0x0400000000000000 + draw);
      EXPECT_GE(wait, asked) << seconds;
      EXPECT_LE(wait, asked + asked / 4) << seconds;
      EXPECT_LT(wait, limit) << seconds;
    }
  }
}

}  // namespace
}  // namespace stelvik
