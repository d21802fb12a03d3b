/*
 * Tests reading an Ed25519 signing key from PEM text and checking signed JSON messages with it.
 * DecodePem returns the first well-formed PEM block. ParseSubjectPublicKeyInfo splits that block's
 * DER into algorithm, parameters and key. ParseSigningPublicKey, and SigningKey::Load on top of
 * it, accept only a 32-byte Ed25519 key from a PUBLIC KEY block. ExtractMessage parses a message,
 * checks id, cmd, data and then sig, and verifies the hex signature over the canonical signature
 * form of the message without sig.
 */
#include "channel/envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace stelvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Keys made for these tests. The Ed25519 key's private half signed the
// messages below; the others only need to be well-formed.
constexpr std::string_view kEd25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAIFV+iwh3/TYdTK96dSQuYcbTZ3b3kWtInwc9wugv3UI=\n"
    "-----END PUBLIC KEY-----\n";
// The same key's 32 raw bytes in hex. Every accepted parse must yield them, and they are also the
// tail of kEd25519Der.
constexpr std::string_view kEd25519Raw =
    "20557e8b0877fd361d4caf7a75242e61c6d36776f7916b489f073dc2e82fdd42";

// The RSA, EC and X25519 keys are well-formed blocks of other algorithms, so they get past parsing
// and fail with kNotEd25519.
constexpr std::string_view kRsaPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDSqCUsiG3Jeo6SGBIv3VmobAu4\n"
    "URhhKjipwikKUfioUjcz2hYIrYtD1wlZa7eG/CSD0S7tZj5XRsOfKVXORZWpJHqd\n"
    "W54k67j5RSMpPTA3SCqu6ZpvodM5TD6oPbaJ1QQSc0ML1CQPg1msBbWavophtwdU\n"
    "lzPlvb1zjE5RxN1LFwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr std::string_view kEcPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnS/A+XP4QRUHgs75AaYF0YbJV1wU\n"
    "EATMxiYaPnsmMuaWu1fDhhaMwVH5rS7LIsrPCKGLIPyZHBqwDh6mzkMUTA==\n"
    "-----END PUBLIC KEY-----\n";

constexpr std::string_view kX25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VuAyEAHdcsvKVBwBTh9f17f1Ywafrx2MIi8wt2bEGw1kjOmXI=\n"
    "-----END PUBLIC KEY-----\n";

// Self-signed, over the Ed25519 key above.
constexpr std::string_view kCertificatePem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIHJMH2gAwIBAgIBATAFBgMrZXAwDzENMAsGA1UEAwwEdGVzdDAeFw0yNDAxMDEw\n"
    "MDAwMDBaFw0yNDAxMDIwMDAwMDBaMA8xDTALBgNVBAMMBHRlc3QwKjAFBgMrZXAD\n"
    "IQAgVX6LCHf9Nh1Mr3p1JC5hxtNndveRa0ifBz3C6C/dQjAFBgMrZXADQQBd7fAB\n"
    "F95CYs/Ql8rOH0X8r/by/VlfsdinNXGcSAwSibG+GI+e7FXi7aJ10RMwkNbDeh/C\n"
    "7h9M5+S8CM+nOZIF\n"
    "-----END CERTIFICATE-----\n";

// These are exact error texts from ParseSigningPublicKey: kNoPem when the first block is missing
// or not labelled PUBLIC KEY, and kNotEd25519 for a parsed key of another algorithm.
constexpr std::string_view kNoPem =
    "Failed to decode PEM block containing public key";
constexpr std::string_view kNotEd25519 = "Not an Ed25519 public key";
constexpr std::string_view kParsePrefix = "Failed to parse public key: ";

// A bad hex literal fails the current test and yields empty bytes, so the caller still runs.
Bytes FromHex(std::string_view hex) {
  Result<Bytes> bytes = DecodeHex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

// Puts the whole base64 body on one line; with empty bytes that line is empty, leaving a BEGIN
// line, a blank line and an END line.
std::string Pem(std::string_view type, const Bytes& der) {
  return "-----BEGIN " + std::string(type) + "-----\n" + Base64Encode(der) +
         "\n-----END " + std::string(type) + "-----\n";
}

// SubjectPublicKeyInfo of an Ed25519 key, hand-built in DER.
constexpr std::string_view kEd25519Der =
    "302a300506032b6570032100"
    "20557e8b0877fd361d4caf7a75242e61c6d36776f7916b489f073dc2e82fdd42";

// The cases show that CR, LF and CRLF all end lines and that blanks and tabs around markers and
// inside the body are ignored. A block that fails to decode, or whose END label differs, is
// skipped in favour of a later one. A BEGIN line inside an open block starts a fresh block.
TEST(PemTest, FindsFirstWellFormedBlock) {
  const Bytes ed = FromHex(kEd25519Der);
  const std::string body = Base64Encode(ed);
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> type;  // nothing: no block found
  };
  const Case cases[] = {
      {"plain", std::string(kEd25519Pem), "PUBLIC KEY"},
      {"text before", "key follows:\n" + std::string(kEd25519Pem),
       "PUBLIC KEY"},
      {"crlf",
       "-----BEGIN PUBLIC KEY-----\r\n" + body +
           "\r\n-----END PUBLIC KEY-----\r\n",
       "PUBLIC KEY"},
      {"cr",
       "-----BEGIN PUBLIC KEY-----\r" + body + "\r-----END PUBLIC KEY-----",
       "PUBLIC KEY"},
      {"indented, wrapped anywhere, spaces inside",
       "  -----BEGIN PUBLIC KEY-----  \n\t" + body.substr(0, 5) + " " +
           body.substr(5, 20) + "\n\n" + body.substr(25) +
           "\n  -----END PUBLIC KEY-----",
       "PUBLIC KEY"},
      {"only the first block counts",
       std::string(kCertificatePem) + std::string(kEd25519Pem), "CERTIFICATE"},
      {"malformed block skipped",
       "-----BEGIN PUBLIC KEY-----\nMCo*\n-----END PUBLIC KEY-----\n" +
           std::string(kCertificatePem),
       "CERTIFICATE"},
      {"mismatched end label skipped",
       "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n" +
           std::string(kCertificatePem),
       "CERTIFICATE"},
      {"begin inside a block starts over",
       "-----BEGIN X-----\n" + body + "\n" + std::string(kCertificatePem),
       "CERTIFICATE"},
      {"empty content", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----",
       "PUBLIC KEY"},
      {"empty", "", std::nullopt},
      {"no end line", "-----BEGIN PUBLIC KEY-----\n" + body + "\n",
       std::nullopt},
      {"begin not at line start", "x" + std::string(kEd25519Pem), std::nullopt},
      {"bad padding",
       "-----BEGIN PUBLIC KEY-----\n" + body.substr(0, body.size() - 1) +
           "\n-----END PUBLIC KEY-----\n",
       std::nullopt},
      {"padding in the middle",
       "-----BEGIN PUBLIC KEY-----\nMC==" + body +
           "\n-----END PUBLIC KEY-----\n",
       std::nullopt},
      {"double space in label",
       "-----BEGIN PUBLIC  KEY-----\n" + body + "\n-----END PUBLIC  KEY-----\n",
       std::nullopt},
      {"header line",
       "-----BEGIN PUBLIC KEY-----\nProc-Type: 4\n\n" + body +
           "\n-----END PUBLIC KEY-----\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<PemBlock> block = DecodePem(c.text);
    ASSERT_EQ(block.has_value(), c.type.has_value()) << c.name;
    if (!block)
      continue;
    EXPECT_EQ(block->type, *c.type) << c.name;
    // Every other PUBLIC KEY case wraps the same body, so its bytes must equal the hand-built DER;
    // empty content holds no bytes.
    if (block->type == "PUBLIC KEY" && c.name != "empty content") {
      EXPECT_EQ(block->bytes, ed) << c.name;
    }
  }
}

// Parsing is not tied to Ed25519. For RSA the parameters element is kept whole, tag and length
// included. For Ed25519 the parameters are absent, and key is the BIT STRING content after its
// unused-bits octet.
TEST(SpkiTest, ParsesAnyAlgorithm) {
  std::optional<PemBlock> rsa = DecodePem(kRsaPem);
  ASSERT_TRUE(rsa.has_value());
  Result<PublicKeyInfo> info = ParseSubjectPublicKeyInfo(rsa->bytes);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->algorithm, FromHex("2a864886f70d010101"));
  EXPECT_EQ(info->parameters, FromHex("0500"));
  EXPECT_EQ(info->unused_bits, 0);
  EXPECT_EQ(info->key.size(), 140u);

  info = ParseSubjectPublicKeyInfo(FromHex(kEd25519Der));
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->algorithm, FromHex("2b6570"));
  EXPECT_FALSE(info->parameters.has_value());
  EXPECT_EQ(info->key, FromHex(kEd25519Raw));
}

// Each input must fail as a kParse error with non-empty text. Together the inputs require minimal
// definite lengths, exact tags, a complete OID, at most one parameter, nothing after the key, and
// unused bits below 8 that have content and are zero.
TEST(SpkiTest, RefusesMalformedDer) {
  const std::string key(kEd25519Raw);
  const std::string cases[] = {
      "",
      "30",
      "302a300506032b657003210020557e",           // truncated
      "302a300506032b6570032100" + key + "00",    // trailing byte
      "3080300506032b6570032100" + key + "0000",  // indefinite length
      "30812a300506032b6570032100" + key,    // long form for a short length
      "3082002a300506032b6570032100" + key,  // leading zero length octet
      "3085000000002a300506032b6570032100" + key,  // too many length octets
      "312a300506032b6570032100" + key,            // SET, not SEQUENCE
      "302a300504032b6570032100" + key,            // OCTET STRING for the OID
      "302a300506032b6570042100" + key,            // OCTET STRING for the key
      "3027300206000321"
      "00" +
          key,                             // empty OID
      "302b30060604802b6570032100" + key,  // OID with a leading 0x80 group
      "302a30050603"
      "2b65f0"
      "032100" +
          key,  // OID ends mid-subidentifier
      "30053000"
      "030100",  // empty algorithm SEQUENCE
      "300e300906032b657005000500"
      "030100",                                   // two parameters
      "3007300506032b6570",                       // no BIT STRING
      "302c300506032b6570032100" + key + "0500",  // extra element
      "300a300506032b65700301"
      "01",  // unused bits without content
      "300b300506032b6570030208"
      "00",  // 8 unused bits
      "300b300506032b6570030201"
      "01",  // padding bit set
      "300b300506032b6570230200"
      "00",                  // constructed BIT STRING
      "3007300606032b6570",  // algorithm longer than what holds it
      "300e300906032b65701f800100"
      "030100",  // non-minimal high tag
      "300d300806032b65701f0100"
      "030100",  // high tag form for tag 1
  };
  for (const std::string& hex : cases) {
    Result<PublicKeyInfo> info = ParseSubjectPublicKeyInfo(FromHex(hex));
    ASSERT_FALSE(info.has_value()) << hex;
    EXPECT_TRUE(info.error().Is(ErrorKind::kParse)) << hex;
    EXPECT_FALSE(info.error().Text().empty()) << hex;
  }
  // The same shapes done right parse.
  const std::string good[] = {
      "300d300806032b6570050100"
      "030100",  // parameters, empty key
      "300d300806032b65709f1f00"
      "030100",  // high tag number parameter
      "300c300506032b6570030301"
      "8000",  // one unused bit, clear
  };
  // Each of these is a near twin of a refused input, so those refusals come from the one flaw and
  // not from the shape.
  for (const std::string& hex : good) {
    Result<PublicKeyInfo> info = ParseSubjectPublicKeyInfo(FromHex(hex));
    EXPECT_TRUE(info.has_value()) << hex << ": " << info.error().Text();
  }
}

// Only the first PEM block counts, and its label must be exactly PUBLIC KEY in upper case, so a
// certificate ahead of the key gives kNoPem. A parseable key of another algorithm gives
// kNotEd25519. Bad DER, Ed25519 with parameters, or a key that is not 32 bytes give kParsePrefix
// plus the cause's text.
TEST(SigningKeyTest, Outcomes) {
  const Bytes ed = FromHex(kEd25519Der);
  struct Case {
    std::string name;
    std::string pem;
    std::string_view error;  // empty: the Ed25519 test key is expected
    bool prefix = false;     // error is the start of the text only
  };
  const Case cases[] = {
      {"ed25519", std::string(kEd25519Pem), ""},
      {"ed25519 before a certificate",
       std::string(kEd25519Pem) + std::string(kCertificatePem), ""},
      {"rsa", std::string(kRsaPem), kNotEd25519},
      {"ecdsa", std::string(kEcPem), kNotEd25519},
      {"x25519", std::string(kX25519Pem), kNotEd25519},
      {"certificate", std::string(kCertificatePem), kNoPem},
      {"certificate first",
       std::string(kCertificatePem) + std::string(kEd25519Pem), kNoPem},
      {"private key label", Pem("PRIVATE KEY", ed), kNoPem},
      {"lower-case label", Pem("public key", ed), kNoPem},
      {"no block", "MCowBQYDK2VwAyEAIFV+iwh3", kNoPem},
      {"empty", "", kNoPem},
      {"garbage content", Pem("PUBLIC KEY", FromHex("0102")), kParsePrefix,
       true},
      {"empty content", Pem("PUBLIC KEY", {}), kParsePrefix, true},
      {"ed25519 with parameters",
       Pem("PUBLIC KEY",
           FromHex("302c300706032b65700500032100" + std::string(kEd25519Raw))),
       kParsePrefix, true},
      {"ed25519 key too short",
       Pem("PUBLIC KEY", FromHex("3029300506032b6570032000" +
                                 std::string(kEd25519Raw.substr(2)))),
       kParsePrefix, true},
      {"ed25519 key too long",
       Pem("PUBLIC KEY", FromHex("302b300506032b6570032200" +
                                 std::string(kEd25519Raw) + "00")),
       kParsePrefix, true},
  };
  for (const Case& c : cases) {
    Result<Ed25519PublicKey> key = ParseSigningPublicKey(c.pem);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().Text();
      EXPECT_EQ(Bytes(key->begin(), key->end()), FromHex(kEd25519Raw));
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.name;
    // A parse failure must append detail after the prefix, carry the underlying error as its
    // cause, and still be of kind kParse.
    if (c.prefix) {
      EXPECT_TRUE(key.error().Text().starts_with(c.error))
          << c.name << ": " << key.error().Text();
      EXPECT_GT(key.error().Text().size(), c.error.size()) << c.name;
      ASSERT_NE(key.error().cause(), nullptr) << c.name;
      EXPECT_TRUE(key.error().Is(ErrorKind::kParse)) << c.name;
    } else {
      EXPECT_EQ(key.error().Text(), c.error) << c.name;
    }
  }
}

// Get is empty before any load. A failed Load leaves the stored key unchanged, so a bad reload
// keeps the last good key.
TEST(SigningKeyTest, LoadSetsTheKeyOnlyOnSuccess) {
  SigningKey key;
  EXPECT_FALSE(key.Get().has_value());
  EXPECT_EQ(key.Load(kRsaPem).error().Text(), kNotEd25519);
  EXPECT_FALSE(key.Get().has_value());

  const auto bytes = [&key] {
    const std::optional<Ed25519PublicKey> got = key.Get();
    return got ? Bytes(got->begin(), got->end()) : Bytes{};
  };
  ASSERT_TRUE(key.Load(kEd25519Pem).has_value());
  EXPECT_EQ(bytes(), FromHex(kEd25519Raw));
  Status s = key.Load(kRsaPem);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), kNotEd25519);
  EXPECT_EQ(bytes(), FromHex(kEd25519Raw));
}

// Digits come in pairs in either case, so the length must be even and empty text gives empty
// bytes. A space, a 0x prefix, an embedded NUL or an odd length fails as kParse.
TEST(HexTest, Decode) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"00ff7f", Bytes{0x00, 0xFF, 0x7F}},
      {"ABcdEf", Bytes{0xAB, 0xCD, 0xEF}},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 00", std::nullopt},
      {"0x00", std::nullopt},
      {std::string_view("0\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Bytes> bytes = DecodeHex(c.text);
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value()) << c.text;
    if (bytes) {
      EXPECT_EQ(*bytes, *c.bytes) << c.text;
    } else {
      EXPECT_TRUE(bytes.error().Is(ErrorKind::kParse)) << c.text;
      EXPECT_FALSE(bytes.error().Text().empty());
    }
  }
}

// Signed by the test key over the signature text (the canonical form).
constexpr std::string_view kSigned =
    "{\"cmd\":0,\"data\":{\"n\":1,\"s\":\"\xC3\xA9<&>\"},\"id\":17}";
// Here kSigned is in the form json::Write gives with Form::kSignature: members sorted by name, no
// blanks, é as raw UTF-8 and <&> unescaped. Its signature is 128 hex digits, which the tests cut
// to 126 or extend with 00.
constexpr std::string_view kSignedSig =
    "6351089fd747ed3d4d03d81be1c31c36275ee5edcefe715dc120935b9e670a56"
    "00c3e2462720949aa6d3dbb91a19095fb58b60c19535ee815f0d54c0549d4d06";
// The same text signed as Ed25519ctx (context "stelvik", then an empty
// one) and as Ed25519ph.
constexpr std::string_view kCtxSig =
    "c708336416127241d1605df9dd569e0f6cd204e5469752bb6b1f51f8a4175618"
    "0f59e693165385267832111a8cea7a723d39e3dd7ea80764b5d654c33238240f";
// These are valid signatures from the same key under other Ed25519 variants, and ExtractMessage
// must refuse them.
constexpr std::string_view kEmptyCtxSig =
    "935152ec39c574949ce1e7f3e756fe135081b380b4896a94921f0fecdc2f5f4c"
    "e5180e43f5fb7f2d4be289c2a23337ae8f35e862969a66c3dd1dcf25cd57130c";
constexpr std::string_view kPhSig =
    "a2ebe70b6e1898be1e16d3c2a16a7b4418af99406abd59319ca559af5bf92bde"
    "f15f3ff710bfa16882cdb201ebdf066d1b19cfd30ee317b95a7636267ff3f90d";
// kSignedSig with S + L in place of S.
constexpr std::string_view kNonCanonicalSig =
    "6351089fd747ed3d4d03d81be1c31c36275ee5edcefe715dc120935b9e670a56"
    "ed96d8a34183a6f27c70d35cf912e873b58b60c19535ee815f0d54c0549d4d16";
// Signed with the extra member "x" included.
constexpr std::string_view kSignedExtra =
    "{\"cmd\":5,\"data\":{\"query\":\"select 1\"},\"id\":\"q-1\","
    "\"x\":[true,null]}";
// This signature covers x too, so removing x from the message breaks verification.
constexpr std::string_view kSignedExtraSig =
    "62015171dac38b72ef58a7235ec09c01b949f99d3682af6625e542dc5ef08bb2"
    "0af5d004dcff513267e04992299b7c911dad5350eb3e25ab2292734e8e32f605";

// `canonical` with "sig" added as its first member.
std::string WithSig(std::string_view canonical, std::string_view sig) {
  return "{\"sig\":\"" + std::string(sig) + "\"," +
         std::string(canonical.substr(1));
}

// Only a to f are changed, which is enough for hex digit strings.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  Bytes key_ = FromHex(kEd25519Raw);
};

// The first failed check is the one reported: id, cmd and data must each be present and not null
// before sig is looked at. A missing or null sig, or one that decodes to the wrong length, gives
// the generic verification failure. A non-string sig and bad hex have their own texts, and the
// bad-hex text ends with DecodeHex's error.
TEST_F(ExtractTest, ChecksInOrder) {
  const std::string sig(kSignedSig);
  struct Case {
    std::string text;
    std::string error;
  };
  // The last case has falsy but present values (0, false, "") and a sig made for other text, so it
  // fails only at verification.
  const Case cases[] = {
      {"null", "id not found in message"},
      {"{}", "id not found in message"},
      {R"({"id":null,"cmd":0,"data":{},"sig":"00"})",
       "id not found in message"},
      {R"({"id":1,"data":{}})", "cmd not found in message"},
      {R"({"id":1,"data":{},"sig":12})", "cmd not found in message"},
      {R"({"id":1,"cmd":null,"data":{},"sig":"zz"})",
       "cmd not found in message"},
      {R"({"id":1,"cmd":0})", "data not found in message"},
      {R"({"id":1,"cmd":0,"data":null,"sig":12})", "data not found in message"},
      {R"({"id":1,"cmd":0,"data":{}})", "signature verification failed"},
      {R"({"id":1,"cmd":0,"data":{},"sig":null})",
       "signature verification failed"},
      {R"({"id":1,"cmd":0,"data":{},"sig":12})", "sig not a string"},
      {R"({"id":1,"cmd":0,"data":{},"sig":["00"]})", "sig not a string"},
      {R"({"id":1,"cmd":0,"data":{},"sig":"abc"})",
       "failed to decode sig: " + DecodeHex("abc").error().Text()},
      {R"({"id":1,"cmd":0,"data":{},"sig":"zz"})",
       "failed to decode sig: " + DecodeHex("zz").error().Text()},
      {R"({"id":1,"cmd":0,"data":{},"sig":""})",
       "signature verification failed"},
      {WithSig(kSigned, sig.substr(0, 126)), "signature verification failed"},
      {WithSig(kSigned, sig + "00"), "signature verification failed"},
      {"{\"id\":0,\"cmd\":false,\"data\":\"\",\"sig\":\"" + sig + "\"}",
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    Result<json::Object> m = ExtractMessage(c.text, key_);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().Text(), c.error) << c.text;
  }
}

// Input that does not parse fails with a fixed prefix followed by json::Parse's own error text.
// The valid non-object values here get the same prefix with some other non-empty reason.
TEST_F(ExtractTest, UnreadableMessages) {
  const std::string_view cases[] = {"",      "{", "{} {}", "[1]",
                                    "\"x\"", "5", "true",  "{\"id\":1,}"};
  for (std::string_view text : cases) {
    Result<json::Object> m = ExtractMessage(text, key_);
    ASSERT_FALSE(m.has_value()) << text;
    const std::string& error = m.error().Text();
    EXPECT_TRUE(error.starts_with("failed to unmarshal message: ")) << error;
    EXPECT_GT(error.size(),
              std::string_view("failed to unmarshal message: ").size());
    if (Result<json::Value> v = json::Parse(text); !v) {
      EXPECT_EQ(error, "failed to unmarshal message: " + v.error().Text());
    }
  }
}

// Verification runs over the canonical re-writing of the parsed message without sig, so member
// order, spacing, escapes, 17.0 or 0e5 and hex case do not matter. Changing, adding or removing a
// signed member does matter. With duplicate names the last wins, which overrides the early cmd 3
// and sig 00. Other Ed25519 variants, an unreduced S and a wrong length are refused.
TEST_F(ExtractTest, Signatures) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view signed_text;  // empty: must fail
  };
  const std::string sig(kSignedSig);
  const Case cases[] = {
      {"canonical", WithSig(kSigned, sig), kSigned},
      {"other order, spaces, escapes, 1.0 for 1",
       " {\r\n \"id\" : 17.0 ,\t\"data\" : { \"s\" : "
       "\"\\u00e9\\u003c\\u0026>\","
       " \"n\" : 1.0 } , \"cmd\" : 0e5 , \"sig\" : \"" +
           sig + "\" } ",
       kSigned},
      {"sig in upper case", WithSig(kSigned, Upper(sig)), kSigned},
      {"duplicate member, last wins",
       "{\"cmd\":3,\"sig\":\"00\"," + WithSig(kSigned, sig).substr(1), kSigned},
      {"extra member not signed", "{\"x\":1," + WithSig(kSigned, sig).substr(1),
       ""},
      {"value changed",
       WithSig("{\"cmd\":0,\"data\":{\"n\":2,\"s\":\"\xC3\xA9<&>\"},\"id\":17}",
               sig),
       ""},
      {"extra member signed", WithSig(kSignedExtra, kSignedExtraSig),
       kSignedExtra},
      {"signed extra member removed",
       WithSig(R"({"cmd":5,"data":{"query":"select 1"},"id":"q-1"})",
               kSignedExtraSig),
       ""},
      {"ed25519ctx", WithSig(kSigned, kCtxSig), ""},
      {"ed25519ctx, empty context", WithSig(kSigned, kEmptyCtxSig), ""},
      {"ed25519ph", WithSig(kSigned, kPhSig), ""},
      {"s not reduced", WithSig(kSigned, kNonCanonicalSig), ""},
      {"126 digits", WithSig(kSigned, sig.substr(0, 126)), ""},
      {"high bits of last byte set",
       WithSig(kSigned, sig.substr(0, 126) + "e6"), ""},
  };
  for (const Case& c : cases) {
    Result<json::Object> m = ExtractMessage(c.text, key_);
    if (c.signed_text.empty()) {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().Text(), "signature verification failed") << c.name;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Text();
    EXPECT_FALSE(m->contains("sig")) << c.name;
    // The result lacks sig, and writing it back in signature form must reproduce exactly the text
    // that was signed.
    Result<std::string> back =
        json::Write(json::Value(*m), json::Form::kSignature);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.signed_text) << c.name;
  }
}

// A key with one bit flipped, an empty key and a 31-byte key all give the verification failure
// rather than a key error.
TEST_F(ExtractTest, WrongOrMissingKeyFails) {
  const std::string text = WithSig(kSigned, kSignedSig);
  Bytes other = key_;
  other[0] ^= 1;
  const std::span<const uint8_t> keys[] = {
      other, {}, std::span(key_).first(31)};
  for (std::span<const uint8_t> k : keys) {
    Result<json::Object> m = ExtractMessage(text, k);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), "signature verification failed");
  }
}

}  // namespace
}  // namespace stelvik
