/*
 * Reads the service's signing key and checks received messages against it. DecodePem scans the
 * text line by line for a BEGIN boundary and hands the rest to ReadPemBody.
 * ParseSubjectPublicKeyInfo reads the block's bytes with DerReader, using one reader per nesting
 * level over the contents of the element above it. ParseSigningPublicKey accepts the result only
 * when it is an Ed25519 key, and SigningKey keeps that key under a mutex. ExtractMessage parses
 * the JSON envelope, requires its members, removes and decodes "sig", and verifies it over the
 * rest written in the signature form.
 */
#include "channel/envelope.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/ed25519.h"

namespace stelvik {
namespace {

// ---- PEM ----

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}

// White space that may appear anywhere in the base64 text: space, tab, CR,
// LF, and the vertical tab and form feed that RFC 2045 also counts.
bool IsPemSpace(char c) {
  return IsWsp(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsLabelChar(char c) {
  return c >= 0x21 && c <= 0x7E && c != '-';
}

// label = [ labelchar *( ["-" / SP] labelchar ) ]
bool IsValidLabel(std::string_view label) {
  bool after_separator = true;  // also refuses a separator at the start
  for (char c : label) {
    if (IsLabelChar(c)) {
      after_separator = false;
    } else if ((c == '-' || c == ' ') && !after_separator) {
      after_separator = true;
    } else {
      return false;
    }
  }
  // An empty label passes. Otherwise a trailing '-' or space leaves after_separator set and fails,
  // so "RSA " is refused while "PUBLIC KEY" passes; "A--B" has already failed at its second dash.
  return label.empty() || !after_separator;
}

// The line starting at `pos` without its end (CRLF, CR or LF); `pos` moves
// past the end.
std::string_view NextLine(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n')
    ++pos;
  std::string_view line = text.substr(start, pos - start);
  if (pos < text.size()) {
    // CRLF counts as one line end, so "a\r\nb" yields "a" then "b", with no empty line between
    // them.
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      ++pos;
    }
    ++pos;
  }
  return line;
}

// The label of a boundary line "<marker><label>-----", leading and trailing
// spaces and tabs allowed; nothing when the line is no such boundary.
std::optional<std::string_view> BoundaryLabel(std::string_view line,
                                              std::string_view marker) {
  // For example, "  -----BEGIN PUBLIC KEY-----\t" trims, loses the marker and the closing dashes,
  // and yields "PUBLIC KEY".
  while (!line.empty() && IsWsp(line.front()))
    line.remove_prefix(1);
  while (!line.empty() && IsWsp(line.back()))
    line.remove_suffix(1);
  if (!line.starts_with(marker))
    return std::nullopt;
  line.remove_prefix(marker.size());
  if (!line.ends_with(kDashes))
    return std::nullopt;
  line.remove_suffix(kDashes.size());
  if (!IsValidLabel(line))
    return std::nullopt;
  return line;
}

// The block whose BEGIN line carried `label`, with its content starting at
// `pos`; nothing when it is not well-formed.
std::optional<PemBlock> ReadPemBody(std::string_view text,
                                    size_t pos,
                                    std::string_view label) {
  // Only non-space characters are collected across lines; whether the padding is correct is left
  // to Base64Decode.
  std::string base64;
  while (pos < text.size()) {
    const std::string_view line = NextLine(text, pos);
    if (std::optional<std::string_view> end = BoundaryLabel(line, kEnd)) {
      // The first END line closes the block, so a wrong label fails the block rather than
      // searching for a later matching END.
      if (*end != label)
        return std::nullopt;
      std::optional<std::vector<uint8_t>> bytes = Base64Decode(base64);
      if (!bytes)
        return std::nullopt;
      return PemBlock{std::string(label), std::move(*bytes)};
    }
    for (char c : line) {
      if (IsPemSpace(c))
        continue;
      if (Base64DigitValue(c) < 0 && c != '=')
        return std::nullopt;
      base64 += c;
    }
  }
  // Text that runs out before an END line fails the block.
  return std::nullopt;
}

// ---- DER ----

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagBitString = 0x03;

// 1.3.101.112
constexpr uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};

Error DerError(std::string_view what) {
  return Error(std::string(what), ErrorKind::kParse);
}

struct DerElement {
  uint8_t identifier = 0;  // first identifier octet
  std::span<const uint8_t> contents;
  std::span<const uint8_t> whole;
};

// Reads DER elements one after the other from a span.
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> data) : data_(data) {}

  bool AtEnd() const { return pos_ == data_.size(); }

  Result<DerElement> Next() {
    // The start is kept so that whole can span the identifier, length and contents.
    const size_t start = pos_;
    if (AtEnd())
      return Fail(DerError("truncated DER element"));
    DerElement e;
    e.identifier = data_[pos_++];
    // All five low bits set marks a high tag number in the following octets. The number is checked
    // here but not kept, and identifier holds only the first octet.
    if ((e.identifier & 0x1F) == 0x1F) {
      // High tag number: base 128, most significant group first, no
      // leading zero group, and only for numbers from 31 up.
      uint64_t number = 0;
      bool first = true;
      while (true) {
        if (AtEnd())
          return Fail(DerError("truncated DER tag"));
        const uint8_t b = data_[pos_++];
        // A first octet of 0x80 would be a leading zero group.
        if (first && b == 0x80)
          return Fail(DerError("non-minimal DER tag"));
        first = false;
        // Checked before the shift, so a long run of continuation octets fails instead of
        // wrapping.
        if (number > (UINT64_MAX >> 7))
          return Fail(DerError("DER tag too large"));
        number = (number << 7) | (b & 0x7F);
        if ((b & 0x80) == 0)
          break;
      }
      // A number below 31 fits in the first octet, so 0x1F 0x1E (tag 30) is refused.
      if (number < 0x1F)
        return Fail(DerError("non-minimal DER tag"));
    }
    if (AtEnd())
      return Fail(DerError("truncated DER length"));
    // Lengths 0 to 0x7F are the short form; 0x80 means indefinite, which DER forbids.
    size_t length = data_[pos_++];
    if (length == 0x80) {
      return Fail(DerError("indefinite length in DER"));
    }
    if (length > 0x80) {
      // The low bits count the length octets; at most 4 keeps the length within 32 bits.
      const size_t count = length & 0x7F;
      if (count > 4)
        return Fail(DerError("DER length too large"));
      // pos_ never passes the end, so this subtraction cannot wrap.
      if (data_.size() - pos_ < count) {
        return Fail(DerError("truncated DER length"));
      }
      if (data_[pos_] == 0)
        return Fail(DerError("non-minimal DER length"));
      length = 0;
      for (size_t i = 0; i < count; ++i)
        length = (length << 8) | data_[pos_++];
      // A long form must be needed: 0x81 0x05 fails because 5 fits the short form, while 0x81 0x80
      // gives 128.
      if (length < 0x80)
        return Fail(DerError("non-minimal DER length"));
    }
    // Comparing the remaining size avoids overflow in pos_ + length.
    if (data_.size() - pos_ < length) {
      return Fail(DerError("truncated DER element"));
    }
    e.contents = data_.subspan(pos_, length);
    pos_ += length;
    e.whole = data_.subspan(start, pos_ - start);
    return e;
  }

  // The next element, which must carry `identifier`.
  Result<DerElement> Expect(uint8_t identifier, std::string_view name) {
    ASSIGN_OR_RETURN(DerElement e, Next());
    if (e.identifier != identifier) {
      return Fail(DerError(Format("expected %s", name)));
    }
    return e;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Subidentifiers in base 128 without leading zero groups, the last one
// complete.
bool IsValidOid(std::span<const uint8_t> contents) {
  // The last octet must end a subidentifier, with its high bit clear.
  if (contents.empty() || (contents.back() & 0x80) != 0)
    return false;
  bool at_start = true;
  for (uint8_t b : contents) {
    // at_start is true after each octet that ends a subidentifier, so 0x80 0x01 is refused while
    // 0x81 0x00 (128) passes.
    if (at_start && b == 0x80)
      return false;
    at_start = (b & 0x80) == 0;
  }
  return true;
}

std::vector<uint8_t> ToVector(std::span<const uint8_t> s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// ---- Hexadecimal ----

// True when `key` is a member whose value is not null.
bool Present(const json::Object& object, std::string_view key) {
  // An explicit null counts as absent, the same as a missing key.
  auto it = object.find(key);
  return it != object.end() && !it->second.IsNull();
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = NextLine(text, pos);
    if (std::optional<std::string_view> label = BoundaryLabel(line, kBegin)) {
      // ReadPemBody gets pos by value, so after a failed block the scan resumes on the line after
      // that BEGIN. A later BEGIN, even one inside the failed body, can still yield a block.
      if (std::optional<PemBlock> block = ReadPemBody(text, pos, *label)) {
        return block;
      }
    }
  }
  return std::nullopt;
}

Result<PublicKeyInfo> ParseSubjectPublicKeyInfo(std::span<const uint8_t> der) {
  DerReader outer(der);
  ASSIGN_OR_RETURN(DerElement spki, outer.Expect(kTagSequence, "SEQUENCE"));
  // The input must be exactly one SEQUENCE.
  if (!outer.AtEnd()) {
    return Fail(DerError("trailing data after public key info"));
  }

  DerReader fields(spki.contents);
  ASSIGN_OR_RETURN(DerElement algorithm_id,
                   fields.Expect(kTagSequence, "algorithm SEQUENCE"));
  ASSIGN_OR_RETURN(DerElement bits, fields.Expect(kTagBitString, "BIT STRING"));
  if (!fields.AtEnd()) {
    return Fail(DerError("trailing data in public key info"));
  }

  PublicKeyInfo info;
  DerReader algorithm(algorithm_id.contents);
  ASSIGN_OR_RETURN(DerElement oid,
                   algorithm.Expect(kTagOid, "OBJECT IDENTIFIER"));
  if (!IsValidOid(oid.contents)) {
    return Fail(DerError("malformed OBJECT IDENTIFIER"));
  }
  info.algorithm = ToVector(oid.contents);
  if (!algorithm.AtEnd()) {
    // Any single element is accepted as parameters. Its whole encoding is kept, so an absent
    // element stays distinct from, say, a NULL (05 00).
    ASSIGN_OR_RETURN(DerElement parameters, algorithm.Next());
    info.parameters = ToVector(parameters.whole);
    if (!algorithm.AtEnd()) {
      return Fail(DerError("trailing data in algorithm identifier"));
    }
  }

  // The first octet counts the unused bits of the last one, which DER
  // requires to be zero.
  if (bits.contents.empty())
    return Fail(DerError("empty BIT STRING"));
  const uint8_t unused = bits.contents[0];
  // One octet with a zero count is an empty bit string; a count without bits to pad is refused.
  if (unused > 7 || (bits.contents.size() == 1 && unused != 0)) {
    return Fail(DerError("invalid BIT STRING padding"));
  }
  // For example, contents 02 FC (two unused bits, low bits 00) pass, while 02 FD fails.
  if (unused != 0 && (bits.contents.back() & ((1u << unused) - 1)) != 0) {
    return Fail(DerError("invalid BIT STRING padding"));
  }
  info.unused_bits = unused;
  // The key excludes the unused-bits count octet.
  info.key = ToVector(bits.contents.subspan(1));
  return info;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Fail("odd length hex string", ErrorKind::kParse);
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The offset points at the first bad character, so "0g" reports offset 1.
      const size_t at = hi < 0 ? i : i + 1;
      return Fail(Error(Format("invalid hex byte %q at offset %d",
                               text.substr(at, 1), static_cast<int64_t>(at)),
                        ErrorKind::kParse));
    }
    // For example, "ff" gives 15 * 16 + 15 = 255.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<Ed25519PublicKey> ParseSigningPublicKey(std::string_view pem) {
  std::optional<PemBlock> block = DecodePem(pem);
  if (!block || block->type != "PUBLIC KEY") {
    return Fail("Failed to decode PEM block containing public key",
                ErrorKind::kParse);
  }
  Result<PublicKeyInfo> info = ParseSubjectPublicKeyInfo(block->bytes);
  if (!info) {
    return Fail(Errorf("Failed to parse public key: %w", info.error()));
  }
  // The comparison is of contents octets only, against the three octets of 1.3.101.112.
  if (!std::ranges::equal(info->algorithm, kEd25519Oid)) {
    return Fail("Not an Ed25519 public key");
  }
  // An Ed25519 identifier with anything else is a malformed key, not a key
  // of another algorithm.
  if (info->parameters) {
    return Fail(Errorf("Failed to parse public key: %w",
                       DerError("Ed25519 key with parameters")));
  }
  Ed25519PublicKey key;
  // An Ed25519 key must fill whole octets and be exactly 32 bytes, the size of the array.
  if (info->unused_bits != 0 || info->key.size() != key.size()) {
    return Fail(Errorf("Failed to parse public key: %w",
                       DerError("Ed25519 key of the wrong length")));
  }
  std::ranges::copy(info->key, key.begin());
  return key;
}

Status SigningKey::Load(std::string_view pem) {
  // Parsing runs before the lock is taken, so a failing parse never holds up Get and returns
  // before key_ is touched.
  ASSIGN_OR_RETURN(Ed25519PublicKey key, ParseSigningPublicKey(pem));
  std::lock_guard lock(mu_);
  key_ = key;
  return {};
}

std::optional<Ed25519PublicKey> SigningKey::Get() const {
  std::lock_guard lock(mu_);
  // The optional is returned by value under the lock, so a concurrent Load cannot be seen
  // half-written.
  return key_;
}

Result<json::Object> ExtractMessage(std::string_view recvData,
                                    std::span<const uint8_t> publicKey) {
  Result<json::Value> parsed = json::Parse(recvData);
  if (!parsed) {
    return Fail(Errorf("failed to unmarshal message: %w", parsed.error()));
  }
  // The literal null reads as an object without members.
  json::Value message =
      parsed->IsNull() ? json::Value(json::Object{}) : std::move(*parsed);
  json::Object* members = message.AsObject();
  if (members == nullptr) {
    return Fail(Errorf("failed to unmarshal message: %w",
                       Error(Format("cannot read a JSON %s as an object",
                                    json::KindName(message.kind())),
                             ErrorKind::kParse)));
  }

  if (!Present(*members, "id"))
    return Fail("id not found in message");
  if (!Present(*members, "cmd"))
    return Fail("cmd not found in message");
  if (!Present(*members, "data"))
    return Fail("data not found in message");
  // A missing or null "sig" gets the same text as a signature that does not verify.
  auto sig = members->find("sig");
  if (sig == members->end() || sig->second.IsNull()) {
    return Fail("signature verification failed");
  }
  const json::String* sig_text = sig->second.AsString();
  if (sig_text == nullptr)
    return Fail("sig not a string");
  Result<std::vector<uint8_t>> signature = DecodeHex(*sig_text);
  if (!signature) {
    return Fail(Errorf("failed to decode sig: %w", signature.error()));
  }
  // Erasing happens only after decoding, because sig_text points into this member. Removing it
  // also keeps "sig" out of the signed text.
  members->erase(sig);

  // The service signs the canonical text of the envelope without "sig", so
  // the text as received (order, spacing, escapes) plays no part.
  Result<std::string> signed_text =
      json::Write(message, json::Form::kSignature);
  if (!signed_text) {
    return Fail(Errorf("failed to marshal message for verification: %w",
                       signed_text.error()));
  }
  // The canonical text is verified as raw bytes, with no terminator.
  const std::span<const uint8_t> signed_bytes(
      reinterpret_cast<const uint8_t*>(signed_text->data()),
      signed_text->size());
  if (!crypto::Ed25519Verify(publicKey, signed_bytes, *signature)) {
    return Fail("signature verification failed");
  }
  // The returned object is the verified one, already without "sig".
  return std::move(*members);
}

}  // namespace stelvik
