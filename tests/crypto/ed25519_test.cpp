/*
 * Tests a SHA-512 hasher and an Ed25519 signature check against known answers and against many
 * kinds of altered input. Small helpers turn hex or text into byte vectors and back, so each
 * vector can be written as a string. The SHA-512 tests cover one-shot hashing, incremental Update
 * calls and reuse of a hasher after Final. The Ed25519 tests all go through the local Verify
 * wrapper with fixed keys, messages and signatures; no signing happens here. They check that
 * published vectors pass, that flipped bits and wrong lengths fail, that scalars and encodings out
 * of range are rejected, and that small-order parts and context or pre-hash signatures behave as
 * the cases expect.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "crypto/sha512.h"

namespace stelvik::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Hex digits to bytes; whitespace is skipped so vectors can be laid out as
// in the documents they come from.
Bytes FromHex(std::string_view hex) {
  // Bytes are built a nibble at a time; a character for which HexValue is negative contributes
  // nothing.
  Bytes out;
  // Holds the high nibble until its partner arrives, or -1 when none is waiting. An odd trailing
  // digit is left here and dropped, so "0a1" yields just {0x0a}.
  int pending = -1;
  for (char c : hex) {
    const int v = HexValue(c);
    if (v < 0)
      continue;
    if (pending < 0) {
      pending = v;
    } else {
      // Example: "e5" gives pending 14 and v 5, so 14 * 16 + 5 = 229, which is 0xe5.
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// Each char is copied as one byte with no terminator, so the empty string gives an empty vector.
Bytes FromText(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Returns the bytes as hex via AppendHexByte, two characters per byte. The digests it is compared
// with are lowercase, so those comparisons rely on AppendHexByte producing lowercase.
std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes)
    AppendHexByte(out, b);
  return out;
}

// Returns a copy of a followed by b. The tests pass {0} as b to append a single zero byte.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Known answers for an empty message, a one-block message, a message whose padding needs a second
// block, and one million bytes that runs through many blocks.
TEST(Sha512Test, FipsExamples) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      // 896 bits: the padding no longer fits the last block.
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmn"
       "hijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'),
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const Case& c : cases) {
    // The failure message reports the size rather than the content, which keeps the million-byte
    // case readable.
    EXPECT_EQ(ToHex(Sha512Hash(FromText(c.message))), c.digest)
        << c.message.size() << " bytes";
  }
}

TEST(Sha512Test, SplitUpdatesGiveTheOneShotDigest) {
  // 300 bytes spans more than two 128-byte blocks, so the splits below land before, on and after
  // block boundaries. Byte i is (i * 7 + 1) mod 256; for i = 40 that is 281 - 256 = 25.
  Bytes message(300);
  for (size_t i = 0; i < message.size(); ++i) {
    message[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  const std::span<const uint8_t> all(message);
  const Sha512Digest expected = Sha512Hash(all);
  // split runs up to and including the size, so both split 0 and split 300 hand Update an empty
  // span on one side.
  for (size_t split = 0; split <= message.size(); ++split) {
    Sha512 h;
    h.Update(all.first(split));
    h.Update(all.subspan(split));
    EXPECT_EQ(h.Final(), expected) << "split at " << split;
  }
  // One byte per Update, so every block is filled only from buffered bytes.
  Sha512 bytewise;
  for (size_t i = 0; i < message.size(); ++i)
    bytewise.Update(all.subspan(i, 1));
  EXPECT_EQ(bytewise.Final(), expected);
}

// After Final the hasher must hash the next input as a fresh message. The expected value is the
// digest of "abc" alone, the same one as in FipsExamples, with no trace of "first message".
TEST(Sha512Test, FinalStartsANewMessage) {
  Sha512 h;
  h.Update(FromText("first message"));
  h.Final();
  h.Update(FromText("abc"));
  EXPECT_EQ(ToHex(h.Final()),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// Hex strings as in the published tables. message may contain spaces, which FromHex skips.
struct Vector {
  const char* name;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1.
const Vector kRfcVectors[] = {
    {"TEST 1",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908 632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1 e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe57 38829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c 941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a 7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b 3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9 a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc10 3b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a4 1da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a9 4a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d 502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bd e1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553 878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089b eccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a 7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b 82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969b e3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8 fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1 ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988d cda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a8 5f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927 094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7 984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57 f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1 b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac09 43bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2 cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041 e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f161 0e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d034 12c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e 4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8ca c60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Keeps call sites short; argument order is key, message, signature, as passed to Ed25519Verify.
bool Verify(const Bytes& key, const Bytes& message, const Bytes& signature) {
  return Ed25519Verify(key, message, signature);
}

TEST(Ed25519Test, RfcVectorsVerify) {
  for (const Vector& v : kRfcVectors) {
    const Bytes message = FromHex(v.message);
    // The 1023-byte message is written in spaced hex, so this checks that FromHex read all of it;
    // ASSERT stops the test if not.
    if (std::string_view(v.name) == "TEST 1024") {
      ASSERT_EQ(message.size(), 1023u);
    }
    EXPECT_TRUE(Verify(FromHex(v.public_key), message, FromHex(v.signature)))
        << v.name;
  }
}

// For each vector, every one of the 512 signature bits and 256 key bits is flipped in turn, then
// up to the first four message bytes, then a zero byte is appended. TEST 1 has an empty message,
// so min gives 0 and only the appended-byte check touches its message.
TEST(Ed25519Test, RfcVectorsFailWithAnyBitChanged) {
  for (const Vector& v : kRfcVectors) {
    const Bytes key = FromHex(v.public_key);
    const Bytes message = FromHex(v.message);
    const Bytes signature = FromHex(v.signature);
    for (size_t bit = 0; bit < signature.size() * 8; ++bit) {
      Bytes changed = signature;
      // bit / 8 picks the byte and bit % 8 the bit within it; bit 13 flips mask 0x20 in byte 1.
      changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(Verify(key, message, changed)) << v.name << " sig " << bit;
    }
    for (size_t bit = 0; bit < key.size() * 8; ++bit) {
      Bytes changed = key;
      changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(Verify(changed, message, signature))
          << v.name << " key " << bit;
    }
    for (size_t bit = 0; bit < std::min<size_t>(message.size(), 4) * 8; ++bit) {
      Bytes changed = message;
      changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(Verify(key, changed, signature)) << v.name << " msg " << bit;
    }
    EXPECT_FALSE(Verify(key, Concat(message, {0}), signature)) << v.name;
  }
}

TEST(Ed25519Test, WrongLengthsFail) {
  // TEST 2 is checked to verify first, so each failure below can only come from a length.
  // Signatures of 0, 63 and 65 bytes and keys of 0, 31 and 33 bytes are tried.
  const Vector& v = kRfcVectors[1];
  const Bytes key = FromHex(v.public_key);
  const Bytes message = FromHex(v.message);
  const Bytes signature = FromHex(v.signature);
  ASSERT_TRUE(Verify(key, message, signature));

  const Bytes short_signature(signature.begin(), signature.end() - 1);
  const Bytes short_key(key.begin(), key.end() - 1);
  EXPECT_FALSE(Verify(key, message, {}));
  EXPECT_FALSE(Verify(key, message, short_signature));
  EXPECT_FALSE(Verify(key, message, Concat(signature, {0})));
  EXPECT_FALSE(Verify({}, message, signature));
  EXPECT_FALSE(Verify(short_key, message, signature));
  EXPECT_FALSE(Verify(Concat(key, {0}), message, signature));
}

// With the neutral point as key, [S]B - [k]A = [S]B whatever the message,
// so the outcome of these cases follows from S alone.
constexpr char kIdentity[] =
    "0100000000000000000000000000000000000000000000000000000000000000";
// The same point encoded with y + p (non-canonical).
constexpr char kIdentityPlusP[] =
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
// kMinusBase differs from kBase only in the top bit of the last byte (0x66 against 0xe6), which is
// the sign bit of x.
constexpr char kBase[] =
    "5866666666666666666666666666666666666666666666666666666666666666";
constexpr char kMinusBase[] =
    "58666666666666666666666666666666666666666666666666666666666666e6";
constexpr char kOrder[] =  // L, little-endian
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// L - 1 and L + 1 differ from kOrder only in the lowest byte (0xec and 0xee against 0xed), since
// no borrow or carry reaches further.
constexpr char kOrderMinus1[] =
    "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
constexpr char kOrderPlus1[] =
    "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
constexpr char kZeroScalar[] =
    "0000000000000000000000000000000000000000000000000000000000000000";
constexpr char kOneScalar[] =
    "0100000000000000000000000000000000000000000000000000000000000000";

// With the neutral key every check reduces to whether [S]B equals R and both encodings are
// accepted. S = 0, 1 and L - 1 give O, B and -B. S = L would give O too, and S = L + 1 would give
// B, so those fail only through the scalar range check; the 2^253, 2^254 and 2^255 cases set high
// bits of S. The last two fail on R: a non-canonical O, and -B where [1]B is B.
TEST(Ed25519Test, ScalarRangeAndTopBits) {
  struct Case {
    const char* name;
    const char* r;
    const char* s;
    bool valid;
  };
  const Case cases[] = {
      {"S = 0, R = O", kIdentity, kZeroScalar, true},
      {"S = 1, R = B", kBase, kOneScalar, true},
      {"S = L - 1, R = -B", kMinusBase, kOrderMinus1, true},
      {"S = L, R = O", kIdentity, kOrder, false},
      {"S = L + 1, R = B", kBase, kOrderPlus1, false},
      {"S = 1 + 2^253, R = B", kBase,
       "0100000000000000000000000000000000000000000000000000000000000020",
       false},
      {"S = 1 + 2^254, R = B", kBase,
       "0100000000000000000000000000000000000000000000000000000000000040",
       false},
      {"S = 1 + 2^255, R = B", kBase,
       "0100000000000000000000000000000000000000000000000000000000000080",
       false},
      {"R = O encoded with y + p", kIdentityPlusP, kZeroScalar, false},
      {"R = B with the sign bit flipped", kMinusBase, kOneScalar, false},
  };
  for (const Case& c : cases) {
    // Two messages per case show that the result does not depend on the message here.
    for (const char* message : {"", "any message"}) {
      EXPECT_EQ(Verify(FromHex(kIdentity), FromText(message),
                       Concat(FromHex(c.r), FromHex(c.s))),
                c.valid)
          << c.name;
    }
  }
}

// Adds L to S, so [S + L]B equals [S]B and only a range check on S can reject the result. Since
// the published S is below L, the sum stays below 2L and fits in 32 bytes with no carry out of the
// top byte.
TEST(Ed25519Test, NonCanonicalRfcSignatureScalarFails) {
  for (const Vector& v : kRfcVectors) {
    Bytes signature = FromHex(v.signature);
    const Bytes order = FromHex(kOrder);
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      // Two bytes plus a carry come to at most 511, so after the shift carry is 0 or 1.
      carry += signature[32 + i] + order[i];
      signature[32 + i] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    EXPECT_FALSE(Verify(FromHex(v.public_key), FromHex(v.message), signature))
        << v.name;
  }
}

// Unlike R in ScalarRangeAndTopBits, the key is accepted here even in non-canonical form: O as y +
// p, with or without the sign bit, still verifies.
TEST(Ed25519Test, KeyDecoding) {
  // R = O and S = 0 verify under any key whose point is the neutral one,
  // however it is encoded; a key that is no point fails.
  struct Case {
    const char* name;
    const char* key;
    bool valid;
  };
  const Case cases[] = {
      {"O", kIdentity, true},
      {"O, x = 0 with sign bit",
       "0100000000000000000000000000000000000000000000000000000000000080",
       true},
      {"O as y + p", kIdentityPlusP, true},
      {"O as y + p with sign bit",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       true},
      {"y = 2, not on the curve",
       "0200000000000000000000000000000000000000000000000000000000000000",
       false},
      {"y = p + 2, not on the curve",
       "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       false},
  };
  for (const Case& c : cases) {
    // The signature is R = O and S = 0, so [S]B - [k]A is O exactly when the key decodes to O,
    // whatever k the message gives.
    EXPECT_EQ(Verify(FromHex(c.key), FromText("m"),
                     Concat(FromHex(kIdentity), FromHex(kZeroScalar))),
              c.valid)
        << c.name;
  }
}

// Both outcomes for the mixed key are expected, which shows the check compares points without
// multiplying by the cofactor.
TEST(Ed25519Test, SmallOrderComponentsAreNotCleared) {
  // Key aB + T8 with T8 of order 8. A signature made with a alone verifies
  // without cofactor clearing only when 8 divides k. Made with a separate
  // big-integer model of the curve.
  const Bytes mixed_key = FromHex(
      "3c29a8400db6b2a740cc25266a14c03cf97aef777293fefc348508e617fe4421");
  struct Case {
    const char* name;
    const char* message;
    const char* signature;
    bool valid;
  };
  const Case cases[] = {
      {"k not divisible by 8", "mixed order key",
       "5866666666666666666666666666666666666666666666666666666666666666"
       "1ff1fd784318aebfaebe26d640e6d613b15a948fe0e1fa174fe1384c8e02f70e",
       false},
      {"k divisible by 8", "mixed order key",
       "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022"
       "dc2366178ceba4e8637189200287c7c34467851a5778179bf39d709beae58700",
       true},
      // R small-order, S = ka: [S]B - [k]A = -[k]T8, which equals R here.
      {"R = T8", "small order R",
       "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"
       "b6bb30f8fc51e4ee4a12088056a5b840db64479bb486caf45aff10e74759330e",
       true},
      {"R = [6]T8", "small order R",
       "0000000000000000000000000000000000000000000000000000000000000080"
       "7b7f757e9223b64470a490d82e70ba14125fc37bffb155181540e5883618f009",
       true},
  };
  // Each signature is fixed, so a change to how k is hashed from R, key and message would alter
  // these outcomes.
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(mixed_key, FromText(c.message), FromHex(c.signature)),
              c.valid)
        << c.name;
  }
}

TEST(Ed25519Test, ContextAndPrehashSignaturesFail) {
  // RFC 8032 sections 7.2 (Ed25519ctx) and 7.3 (Ed25519ph): valid in their
  // own schemes, never as pure Ed25519.
  const char* ctx_key =
      "dfc9425e4f968f7f0c29f0259cf5f9aed6851c2bb4ad8bfb860cfee0ab248292";
  // Vector is reused, with name holding the scheme and case; the hex messages are read by FromHex
  // like the RFC ones.
  const Vector cases[] = {
      {"ctx foo", ctx_key, "f726936d19c800494e3fdaff20b276a8",
       "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
       "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d"},
      {"ctx bar", ctx_key, "f726936d19c800494e3fdaff20b276a8",
       "fc60d5872fc46b3aa69f8b5b4351d5808f92bcc044606db097abab6dbcb1aee3"
       "216c48e8b3b66431b5b186d1d28f8ee15a5ca2df6668346291c2043d4eb3e90d"},
      {"ctx foo2", ctx_key, "508e9e6882b979fea900f62adceaca35",
       "8b70c1cc8310e1de20ac53ce28ae6e7207f33c3295e03bb5c0732a1d20dc6490"
       "8922a8b052cf99b7c4fe107a5abb5b2c4085ae75890d02df26269d8945f84b0b"},
      {"ctx foo3",
       "0f1d1274943b91415889152e893d80e93275a1fc0b65fd71b4b0dda10ad7d772",
       "f726936d19c800494e3fdaff20b276a8",
       "21655b5f1aa965996b3f97b3c849eafba922a0a62992f73b3d1b73106a84ad85"
       "e9b86a7b6005ea868337ff2d20a7f5fbd4cd10b0be49a68da2b2e0dc0ad8960f"},
      {"ph abc",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "616263",
       "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
       "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406"},
  };
  for (const Vector& v : cases) {
    const Bytes key = FromHex(v.public_key);
    const Bytes message = FromHex(v.message);
    const Bytes signature = FromHex(v.signature);
    // The scheme's signature checked as a pure Ed25519 signature over the same message must fail.
    EXPECT_FALSE(Verify(key, message, signature)) << v.name;
    // For "ph abc" the pre-hash is the SHA-512 of "abc", the same bytes as the TEST SHA(abc)
    // message and under the same key, yet this signature must still fail.
    const Sha512Digest prehash = Sha512Hash(message);
    EXPECT_FALSE(Verify(key, Bytes(prehash.begin(), prehash.end()), signature))
        << v.name << " over the pre-hash";
  }
}

}  // namespace
}  // namespace stelvik::crypto
