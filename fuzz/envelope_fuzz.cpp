// The envelope check and the key parsers never crash on any input, and
// what they accept is consistent: a parsed SubjectPublicKeyInfo encodes
// back to the very bytes it came from (DER has one encoding per value), a
// PEM block written again decodes to the same block, and a message that
// passes carries its required members and no "sig".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "channel/envelope.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "envelope_fuzz: %s\n", what);
    std::abort();
  }
}

void AppendElement(Bytes& out, uint8_t tag, const Bytes& contents) {
  out.push_back(tag);
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8)
      len.insert(len.begin(), v & 0xFF);
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
}

Bytes Encode(const stelvik::PublicKeyInfo& info) {
  Bytes algorithm;
  AppendElement(algorithm, 0x06, info.algorithm);
  if (info.parameters) {
    algorithm.insert(algorithm.end(), info.parameters->begin(),
                     info.parameters->end());
  }
  Bytes bits{info.unused_bits};
  bits.insert(bits.end(), info.key.begin(), info.key.end());
  Bytes fields;
  AppendElement(fields, 0x30, algorithm);
  AppendElement(fields, 0x03, bits);
  Bytes out;
  AppendElement(out, 0x30, fields);
  return out;
}

// An arbitrary fixed key: almost nothing verifies, but every step before
// the signature check is reached.
constexpr stelvik::Ed25519PublicKey kKey = {
    0x20, 0x55, 0x7e, 0x8b, 0x08, 0x77, 0xfd, 0x36, 0x1d, 0x4c, 0xaf,
    0x7a, 0x75, 0x24, 0x2e, 0x61, 0xc6, 0xd3, 0x67, 0x76, 0xf7, 0x91,
    0x6b, 0x48, 0x9f, 0x07, 0x3d, 0xc2, 0xe8, 0x2f, 0xdd, 0x42};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> bytes(data, size);

  stelvik::Result<stelvik::json::Object> message =
      stelvik::ExtractMessage(text, kKey);
  if (message) {
    Check(!message->contains("sig"), "a message kept its signature");
    for (const char* member : {"id", "cmd", "data"}) {
      auto it = message->find(member);
      Check(it != message->end() && !it->second.IsNull(),
            "a message passed without a required member");
    }
  } else {
    Check(!message.error().Text().empty(), "an error without text");
  }

  stelvik::Result<stelvik::PublicKeyInfo> info =
      stelvik::ParseSubjectPublicKeyInfo(bytes);
  if (info) {
    Check(info->unused_bits <= 7, "too many unused bits");
    const Bytes again = Encode(*info);
    Check(Bytes(bytes.begin(), bytes.end()) == again,
          "an accepted encoding is not the DER one");
  }

  if (std::optional<stelvik::PemBlock> block = stelvik::DecodePem(text)) {
    const std::string rewritten = "-----BEGIN " + block->type + "-----\n" +
                                  stelvik::Base64Encode(block->bytes) +
                                  "\n-----END " + block->type + "-----\n";
    std::optional<stelvik::PemBlock> back = stelvik::DecodePem(rewritten);
    Check(back && back->type == block->type && back->bytes == block->bytes,
          "a PEM block does not survive writing");
  }

  stelvik::Result<stelvik::Ed25519PublicKey> key =
      stelvik::ParseSigningPublicKey(text);
  if (!key) {
    const std::string& e = key.error().Text();
    Check(e == "Failed to decode PEM block containing public key" ||
              e == "Not an Ed25519 public key" ||
              e.starts_with("Failed to parse public key: "),
          "an unexpected key error");
  }

  stelvik::Result<Bytes> hex = stelvik::DecodeHex(text);
  Check(!hex || hex->size() * 2 == size, "hex decoded to the wrong size");
  return 0;
}
