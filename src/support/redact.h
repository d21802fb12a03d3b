// Redaction of what a support bundle must not carry: the agent's secrets
// in every form its files may hold them, the query strings and user
// information of addresses, and enrolment tokens given on a command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace stelvik {

// What stands in for a redacted text.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Secrets shorter than this are not looked for: they would match ordinary
// text.
inline constexpr size_t kMinSecretSize = 8;

// The texts under which `secret` may appear in a file: as is, quoted as
// %q and JSON write it (without the quotes), percent-encoded, in Base64
// (standard and URL-safe, padded or not, and the part of whole 3-byte
// groups that stays the same wherever the secret sits in a longer run),
// in hexadecimal (both cases), and each of these in UTF-16LE too. Longest
// first, no repeats.
std::vector<std::string> SecretForms(std::string_view secret);

// `text` with the query string and fragment of every http, https, ws and
// wss address replaced by kRedacted (the "?" or "#" kept), and so is
// user information before "@".
std::string RedactAddresses(std::string_view text);

// `text` with the value after a token option of the command line ("-token
// T", "-t=T", "--token T"; the MSI property "TOKEN=T") and of JSON members
// that hold credentials ("token", "key", "access_key", "password",
// "secret") replaced by kRedacted.
std::string RedactCredentialFields(std::string_view text);

class Redactor {
 public:
  // Looks for `secret` in all its forms (SecretForms) from now on; one
  // shorter than kMinSecretSize is ignored.
  void AddSecret(std::string_view secret);

  // `text` with every form of every secret replaced, then addresses and
  // credential fields redacted. A form in UTF-16LE is replaced by
  // kRedacted in UTF-16LE. Addresses and credential fields are found in
  // ASCII-compatible text only (the agent's logs are UTF-8).
  std::string Redact(std::string_view text) const;

 private:
  struct Form {
    std::string text;
    std::string replacement;
  };
  std::vector<Form> forms_;  // longest first
};

}  // namespace stelvik
