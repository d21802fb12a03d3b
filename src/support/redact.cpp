/*
 * Expands secrets into the byte forms a file may hold them in, and strips those forms, address
 * credentials and token values from text. AddSecret turns each secret into NarrowForms plus their
 * UTF-16LE widenings, each form paired with its replacement, and keeps forms_ sorted longest
 * first. Redact replaces every stored form, then runs RedactAddresses and then
 * RedactCredentialFields over the result. SecretForms gives the same widened set as a plain list.
 * Both scanners walk the text byte by byte and copy whatever they do not redact unchanged.
 */
#include "support/redact.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace stelvik {
namespace {

// Each UTF-16 unit is written low byte first: "A" becomes the bytes 0x41 0x00, and a character
// outside the Basic Multilingual Plane comes out as two surrogate units.
std::string Utf16Le(std::string_view text) {
  std::string out;
  for (char16_t unit : Utf8ToUtf16(text)) {
    out += static_cast<char>(unit & 0xff);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

std::string Hex(std::string_view bytes, bool upper) {
  std::string out;
  for (char c : bytes)
    AppendHexByte(out, static_cast<uint8_t>(c), upper);
  return out;
}

// Letters, digits and "-._~" stay as they are. Every other byte, including each byte of a
// multibyte UTF-8 character, becomes "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (IsAlnumAscii(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      AppendHexByte(out, static_cast<uint8_t>(c), true);
    }
  }
  return out;
}

std::string UrlSafe(std::string s) {
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

std::string WithoutPadding(std::string s) {
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  return s;
}

// JSON's escapes for what %q leaves alone, and the writer's for < > &.
std::string JsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '/':
        out += "\\/";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The next search starts after the inserted text, so a replacement is never matched again, even
// one that contains `from`.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where an address written in text ends.
bool EndsAddress(char c) {
  // Control characters, space, quotes, angle brackets, backtick and DEL end an address; characters
  // such as ")" or "," stay inside it.
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == '`' || c == 0x7f;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreCaseAscii(text.substr(0, prefix.size()), prefix);
}

// A word may start here: at the start, or after white space or a quote.
bool WordStart(std::string_view text, size_t at) {
  return at == 0 || IsSpace(text[at - 1]) || text[at - 1] == '"' ||
         text[at - 1] == '\'';
}

// The forms of `secret` in single bytes, unsorted and maybe repeated.
std::vector<std::string> NarrowForms(std::string_view secret) {
  const std::string base64 = Base64Encode(secret);
  std::vector<std::string> forms = {
      std::string(secret),
      Quote(secret).substr(1, Quote(secret).size() - 2),
      JsonEscaped(secret),
      PercentEncode(secret),
      base64,
      WithoutPadding(base64),
      UrlSafe(base64),
      WithoutPadding(UrlSafe(base64)),
      Hex(secret, false),
      Hex(secret, true),
  };
  // The whole groups of three bytes encode alike wherever the secret
  // starts a group of a longer run, whatever follows it.
  if (const size_t whole = secret.size() - secret.size() % 3; whole > 0) {
    const std::string stem = Base64Encode(secret.substr(0, whole));
    forms.push_back(stem);
    forms.push_back(UrlSafe(stem));
  }
  return forms;
}

}  // namespace

std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> forms = NarrowForms(secret);
  // A file written in UTF-16LE holds each of them widened.
  for (size_t i = 0, n = forms.size(); i < n; ++i)
    forms.push_back(Utf16Le(forms[i]));
  // Sorting longest first and then by bytes puts equal texts side by side for std::unique.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) {
              return a.size() != b.size() ? a.size() > b.size() : a < b;
            });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  // An empty secret yields empty forms; they are dropped, because an empty pattern would match at
  // every position.
  std::erase_if(forms, [](const std::string& f) { return f.empty(); });
  return forms;
}

std::string RedactAddresses(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kSchemes = {
      "https://", "http://", "wss://", "ws://"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view scheme;
    for (std::string_view s : kSchemes) {
      if (StartsWithIgnoreCase(text.substr(i), s) &&
          (i == 0 || !IsAlnumAscii(text[i - 1]))) {
        scheme = s;
        break;
      }
    }
    if (scheme.empty()) {
      out += text[i++];
      continue;
    }
    size_t end = i + scheme.size();
    while (end < text.size() && !EndsAddress(text[end]))
      ++end;
    const std::string_view url = text.substr(i, end - i);
    out += url.substr(0, scheme.size());
    std::string_view rest = url.substr(scheme.size());
    const size_t query = rest.find_first_of("?#");
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out += kRedacted;
      rest.remove_prefix(at);
    }
    if (query == std::string_view::npos) {
      out += rest;
    } else {
      const size_t q = rest.find_first_of("?#");
      out += rest.substr(0, q + 1);
      out += kRedacted;
    }
    i = end;
  }
  return out;
}

std::string RedactCredentialFields(std::string_view text) {
  // "--token" is tried before "--t", and "-token" before "-t". An option must be followed by "="
  // or white space, so "--tls" or "-tx" match none of them.
  static constexpr std::array<std::string_view, 5> kOptions = {
      "--token", "-token", "--t", "-t", "TOKEN="};
  static constexpr std::array<std::string_view, 6> kMembers = {
      "\"token\"",     "\"key\"",      "\"access_key\"",
      "\"accesskey\"", "\"password\"", "\"secret\""};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // Writes kRedacted for the value that starts at `at` and returns where
  // it ends: in a quoted text (after its opening quote) at the closing
  // quote, else at the end of the word.
  const auto value = [&text, &out](size_t at, bool quoted) {
    out += kRedacted;
    if (quoted) {
      while (at < text.size() && text[at] != '"')
        at += text[at] == '\\' ? 2 : 1;
      return std::min(at, text.size());
    }
    while (at < text.size() && !IsSpace(text[at]) && text[at] != '"')
      ++at;
    return at;
  };
  while (i < text.size()) {
    bool matched = false;
    if (WordStart(text, i)) {
      for (std::string_view option : kOptions) {
        const std::string_view rest = text.substr(i);
        if (!rest.starts_with(option))
          continue;
        size_t at = i + option.size();
        // "TOKEN=" already ends in "=". The other options need "=" or white space right after
        // them, and the whole run of these is skipped. Example: "-t = abc def" becomes "-t =
        // [REDACTED] def".
        if (option.back() != '=') {
          if (at >= text.size() || (text[at] != '=' && !IsSpace(text[at])))
            continue;
          while (at < text.size() && (text[at] == '=' || IsSpace(text[at])))
            ++at;
        }
        // For a quoted value the opening quote is copied and the value is replaced. The closing
        // quote stays where it is and is copied on the next pass: `--token "a b"` becomes `--token
        // "[REDACTED]"`.
        const bool quoted = at < text.size() && text[at] == '"';
        out += text.substr(i, at - i + (quoted ? 1 : 0));
        i = value(at + (quoted ? 1 : 0), quoted);
        matched = true;
        break;
      }
    }
    if (!matched && text[i] == '"') {
      // Member names match case-insensitively, with white space allowed around the colon, but only
      // string values are redacted: `"Key" : "abc"` becomes `"Key" : "[REDACTED]"`, while a
      // number, null or object value is left as it is.
      for (std::string_view member : kMembers) {
        if (!StartsWithIgnoreCase(text.substr(i), member))
          continue;
        size_t at = i + member.size();
        while (at < text.size() && IsSpace(text[at]))
          ++at;
        if (at >= text.size() || text[at] != ':')
          continue;
        ++at;
        while (at < text.size() && IsSpace(text[at]))
          ++at;
        if (at >= text.size() || text[at] != '"')
          continue;
        out += text.substr(i, at + 1 - i);
        i = value(at + 1, true);
        matched = true;
        break;
      }
    }
    if (!matched)
      out += text[i++];
  }
  return out;
}

void Redactor::AddSecret(std::string_view secret) {
  if (secret.size() < kMinSecretSize)
    return;
  for (const std::string& form : NarrowForms(secret)) {
    forms_.push_back({form, std::string(kRedacted)});
    forms_.push_back({Utf16Le(form), Utf16Le(kRedacted)});
  }
  // Longest first, so a padded Base64 form is replaced before its unpadded prefix. Otherwise the
  // prefix would be replaced first and the trailing "=" characters would be left behind.
  std::sort(forms_.begin(), forms_.end(), [](const Form& a, const Form& b) {
    return a.text.size() != b.text.size() ? a.text.size() > b.text.size()
                                          : a.text < b.text;
  });
  // Forms that repeat, from a secret added twice or from forms that coincide, are kept once; only
  // the text is compared.
  forms_.erase(std::unique(forms_.begin(), forms_.end(),
                           [](const Form& a, const Form& b) {
                             return a.text == b.text;
                           }),
               forms_.end());
}

std::string Redactor::Redact(std::string_view text) const {
  std::string out(text);
  // The scanners run on the text after the secrets are replaced, and the kRedacted markers already
  // written are ordinary text to them.
  for (const Form& form : forms_)
    ReplaceAll(out, form.text, form.replacement);
  return RedactCredentialFields(RedactAddresses(out));
}

}  // namespace stelvik
