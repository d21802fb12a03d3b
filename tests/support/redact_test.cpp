#include "support/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/format.h"

namespace stelvik {
namespace {

using namespace std::string_literals;

// A key as the web service hands them out (URL-safe Base64), and one with
// the characters that quoting, JSON and percent-encoding change.
constexpr std::string_view kKey = "q7Hn-3xZ_p0Lm9VwR2sT8yUe4KcBd6JfGa1NoXiYzEw";
constexpr std::string_view kOddKey = "ab/cd+ef\"g<h>&i\\j k%";

std::string Utf16(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += "0123456789abcdef"[static_cast<uint8_t>(c) >> 4];
    out += "0123456789abcdef"[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

TEST(RedactTest, EveryFormOfASecretGoes) {
  struct Case {
    std::string name;
    std::string secret;
    std::string planted;  // the form written into the text
  };
  const std::string key(kKey), odd(kOddKey);
  const std::string b64 = Base64Encode(key);
  const std::string oddB64 = Base64Encode(odd);
  const std::vector<Case> cases = {
      {"raw", key, key},
      {"quoted", odd, Quote(odd)},
      {"json", odd, "ab\\/cd+ef\\\"g\\u003ch\\u003e\\u0026i\\\\j k%"},
      {"percent", odd, "ab%2Fcd%2Bef%22g%3Ch%3E%26i%5Cj%20k%25"},
      {"base64", key, b64},
      {"base64 no padding", odd, oddB64.substr(0, oddB64.find('='))},
      {"base64 url-safe", odd, "YWIvY2QrZWYiZzxoPiZpXGogayU="},
      {"base64 inside a longer run", key, Base64Encode("abc" + key + "tail")},
      {"hex", key, HexOf(key)},
      {"hex upper", key,
       [&] {
         std::string h = HexOf(key);
         for (char& c : h)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }()},
      {"utf-16le", key, Utf16(key)},
      {"utf-16le base64", key, Utf16(b64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redactor redactor;
    redactor.AddSecret(c.secret);
    const std::string text = "before " + c.planted + " after\r\n";
    const std::string out = redactor.Redact(text);
    EXPECT_EQ(out.find(c.planted), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("before ")) << out;
    EXPECT_TRUE(out.ends_with(" after\r\n")) << out;
    EXPECT_TRUE(out.find(kRedacted) != std::string::npos ||
                out.find(Utf16(kRedacted)) != std::string::npos)
        << out;
  }
}

TEST(RedactTest, ShortSecretsAndOtherTextStay) {
  Redactor redactor;
  redactor.AddSecret("short");
  redactor.AddSecret(kKey);
  const std::string text =
      "2026/12/17 17:45:31 INFO Access key rotated successfully short\n";
  EXPECT_EQ(redactor.Redact(text), text);
}

TEST(RedactTest, Addresses) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Get \"https://bucket.example/file.zip?X-Amz-Signature=abc&token=t\": "
       "EOF",
       "Get \"https://bucket.example/file.zip?[REDACTED]\": EOF"},
      {"url=HTTP://h/p?a=1#frag end", "url=HTTP://h/p?[REDACTED] end"},
      {"wss://h/c?k=v\nnext", "wss://h/c?[REDACTED]\nnext"},
      {"http://user:pass@proxy:3128/", "http://[REDACTED]@proxy:3128/"},
      {"https://u:p@h/x?q", "https://[REDACTED]@h/x?[REDACTED]"},
      {"{\"url\":\"https://h/f?a=1\\u0026b=2\"}",
       "{\"url\":\"https://h/f?[REDACTED]\"}"},
      {"https://h/page#section", "https://h/page#[REDACTED]"},
      {"https://h/path@x/y", "https://h/path@x/y"},
      {"no address ?a=b here", "no address ?a=b here"},
      {"xhttps://h/?a", "xhttps://h/?a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RedactAddresses(c.in), c.out) << c.in;
}

TEST(RedactTest, CredentialFields) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Stelvik.exe -install -service https://s/ -token abc123 -v",
       "Stelvik.exe -install -service https://s/ -token [REDACTED] -v"},
      {"Stelvik.exe -t=abc", "Stelvik.exe -t=[REDACTED]"},
      {"--token \"a b\" x", "--token \"[REDACTED]\" x"},
      {"msiexec /i a.msi TOKEN=abc SERVICE_URL=u",
       "msiexec /i a.msi TOKEN=[REDACTED] SERVICE_URL=u"},
      {"{\"token\": \"abc\", \"id\": \"tok_1\"}",
       "{\"token\": \"[REDACTED]\", \"id\": \"tok_1\"}"},
      {"{\"Access_Key\":\"a\\\"b\"}", "{\"Access_Key\":\"[REDACTED]\"}"},
      {"{\"key\":5}", "{\"key\":5}"},
      {"re-token x, -tag stable, a-t b", "re-token x, -tag stable, a-t b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RedactCredentialFields(c.in), c.out) << c.in;
}

TEST(RedactTest, FormsAreLongestFirstWithoutRepeats) {
  const std::vector<std::string> forms = SecretForms(kKey);
  for (size_t i = 1; i < forms.size(); ++i) {
    EXPECT_GE(forms[i - 1].size(), forms[i].size());
    EXPECT_NE(forms[i - 1], forms[i]);
  }
  // As is, it is its own %q, JSON and percent form.
  EXPECT_EQ(std::count(forms.begin(), forms.end(), std::string(kKey)), 1);
}

}  // namespace
}  // namespace stelvik
