// Differential test of Ed25519Verify and SHA-512 against OpenSSL 3.
// Unusual inputs (small-order and mixed-order keys, crafted R, context and
// pre-hash signatures) are made with a slow affine model of the curve on
// OpenSSL big numbers, independent of the code under test.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "crypto/ed25519.h"
#include "crypto/sha512.h"

namespace stelvik::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes)
    AppendHexByte(out, b);
  return out;
}

Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes OpenSslSha512(std::span<const uint8_t> data) {
  Bytes out(64);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &size,
                       EVP_sha512(), nullptr),
            1);
  return out;
}

// Verdict of OpenSSL's Ed25519 verifier. A key it will not even load
// (wrong length) counts as a rejection.
bool OpenSslVerify(std::span<const uint8_t> key,
                   std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               key.data(), key.size());
  if (pkey == nullptr) {
    EXPECT_NE(key.size(), 32u) << "OpenSSL refused a 32-byte key";
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    ok = EVP_DigestVerify(ctx, signature.data(), signature.size(),
                          message.data(), message.size()) == 1;
  } else {
    ADD_FAILURE() << "EVP_DigestVerifyInit failed";
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

struct KeyPair {
  Bytes seed;
  Bytes public_key;
};

KeyPair OpenSslKeyPair(const Bytes& seed) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                seed.data(), seed.size());
  EXPECT_NE(pkey, nullptr);
  Bytes pub(32);
  size_t size = pub.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pkey, pub.data(), &size), 1);
  EVP_PKEY_free(pkey);
  return {seed, pub};
}

Bytes OpenSslSign(const Bytes& seed, std::span<const uint8_t> message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                seed.data(), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t size = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
  EXPECT_EQ(
      EVP_DigestSign(ctx, sig.data(), &size, message.data(), message.size()),
      1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return sig;
}

// Affine model of edwards25519 on big numbers.

class Bn {
 public:
  Bn() : p_(BN_new()) {}
  explicit Bn(unsigned long w) : Bn() { BN_set_word(p_.get(), w); }
  static Bn FromLe(std::span<const uint8_t> bytes) {
    Bn r;
    BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), r.get());
    return r;
  }
  static Bn FromDec(const char* dec) {
    Bn r;
    BIGNUM* p = r.get();
    BN_dec2bn(&p, dec);
    return r;
  }
  Bn(const Bn& o) : p_(BN_dup(o.get())) {}
  Bn& operator=(const Bn& o) {
    BN_copy(p_.get(), o.get());
    return *this;
  }
  BIGNUM* get() const { return p_.get(); }
  Bytes ToLe32() const {
    Bytes out(32);
    EXPECT_EQ(BN_bn2lebinpad(get(), out.data(), 32), 32);
    return out;
  }

 private:
  struct Free {
    void operator()(BIGNUM* b) const { BN_free(b); }
  };
  std::unique_ptr<BIGNUM, Free> p_;
};

class Model {
 public:
  struct Point {
    Bn x, y;
  };

  Model() : ctx_(BN_CTX_new()) {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    BN_set_bit(l_.get(), 252);
    BN_add(l_.get(), l_.get(),
           Bn::FromDec("27742317777372353535851937790883648493").get());
    // d = -121665 / 121666
    Bn den(121666);
    BN_mod_inverse(d_.get(), den.get(), p_.get(), ctx_.get());
    d_ = Mul(d_, Sub(Bn(0), Bn(121665)));
    // sqrt(-1) = 2^((p-1)/4)
    Bn pm1 = Sub(Bn(0), Bn(1));
    Bn quarter;
    BN_rshift(quarter.get(), pm1.get(), 2);
    BN_mod_exp(sqrtm1_.get(), Bn(2).get(), quarter.get(), p_.get(), ctx_.get());
    Bn base_y = Mul(Bn(4), Inv(Bn(5)));
    base_ = *FromY(base_y, false);
  }

  const Bn& order() const { return l_; }
  const Point& base() const { return base_; }
  Point identity() const { return {Bn(0), Bn(1)}; }

  Point Add(const Point& a, const Point& b) {
    const Bn x1y2 = Mul(a.x, b.y), y1x2 = Mul(a.y, b.x);
    const Bn y1y2 = Mul(a.y, b.y), x1x2 = Mul(a.x, b.x);
    const Bn t = Mul(d_, Mul(x1x2, y1y2));
    return {Mul(AddF(x1y2, y1x2), Inv(AddF(Bn(1), t))),
            Mul(AddF(y1y2, x1x2), Inv(Sub(Bn(1), t)))};
  }

  Point Negate(const Point& a) { return {Sub(Bn(0), a.x), a.y}; }

  Point ScalarMul(const Bn& k, const Point& a) {
    Point r = identity();
    for (int i = BN_num_bits(k.get()) - 1; i >= 0; --i) {
      r = Add(r, r);
      if (BN_is_bit_set(k.get(), i))
        r = Add(r, a);
    }
    return r;
  }

  bool Equal(const Point& a, const Point& b) const {
    return BN_cmp(a.x.get(), b.x.get()) == 0 &&
           BN_cmp(a.y.get(), b.y.get()) == 0;
  }

  // Any y (taken mod p) and sign; x = 0 with the sign set gives x = 0.
  std::optional<Point> FromY(const Bn& y_in, bool sign) {
    Bn y;
    BN_nnmod(y.get(), y_in.get(), p_.get(), ctx_.get());
    const Bn yy = Mul(y, y);
    const Bn x2 = Mul(Sub(yy, Bn(1)), Inv(AddF(Mul(d_, yy), Bn(1))));
    if (BN_is_zero(x2.get()))
      return Point{Bn(0), y};
    Bn x;
    // p = 5 mod 8: candidate x2^((p+3)/8), times sqrt(-1) if needed.
    Bn exp;
    BN_add_word(BN_copy(exp.get(), p_.get()), 3);
    BN_rshift(exp.get(), exp.get(), 3);
    BN_mod_exp(x.get(), x2.get(), exp.get(), p_.get(), ctx_.get());
    if (BN_cmp(Mul(x, x).get(), x2.get()) != 0)
      x = Mul(x, sqrtm1_);
    if (BN_cmp(Mul(x, x).get(), x2.get()) != 0)
      return std::nullopt;
    if ((BN_is_odd(x.get()) != 0) != sign)
      x = Sub(Bn(0), x);
    return Point{x, y};
  }

  std::optional<Point> Decode(std::span<const uint8_t> enc) {
    Bytes b(enc.begin(), enc.end());
    const bool sign = (b[31] & 0x80) != 0;
    b[31] &= 0x7F;
    return FromY(Bn::FromLe(b), sign);
  }

  Bytes Encode(const Point& a) {
    Bytes out = a.y.ToLe32();
    if (BN_is_odd(a.x.get()))
      out[31] |= 0x80;
    return out;
  }

  Bn ModL(std::span<const uint8_t> le) {
    Bn r;
    BN_nnmod(r.get(), Bn::FromLe(le).get(), l_.get(), ctx_.get());
    return r;
  }

  Bn ScalarMulAdd(const Bn& a, const Bn& b, const Bn& c) {  // a*b + c mod L
    Bn r;
    BN_mod_mul(r.get(), a.get(), b.get(), l_.get(), ctx_.get());
    BN_mod_add(r.get(), r.get(), c.get(), l_.get(), ctx_.get());
    return r;
  }

  // S = r + k a, with k from SHA-512(dom || R || key || message), signed
  // with scalar `a` for the key encoding `key` (which need not be [a]B).
  Bytes Sign(const Bn& a,
             const Bn& r,
             std::span<const uint8_t> key,
             std::span<const uint8_t> message,
             std::span<const uint8_t> dom = {}) {
    const Bytes r_enc = Encode(ScalarMul(r, base_));
    const Bn k = ModL(OpenSslSha512(Cat({dom, r_enc, key, message})));
    return Cat({r_enc, ScalarMulAdd(k, a, r).ToLe32()});
  }

  // RFC 8032 key expansion and deterministic signing, with an optional
  // dom2 prefix (Ed25519ctx, Ed25519ph).
  struct Expanded {
    Bn a;
    Bytes prefix;
    Bytes public_key;
  };
  Expanded Expand(const Bytes& seed) {
    Bytes h = OpenSslSha512(seed);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    Expanded e;
    e.a = Bn::FromLe(std::span(h).first(32));
    e.prefix.assign(h.begin() + 32, h.end());
    e.public_key = Encode(ScalarMul(e.a, base_));
    return e;
  }
  Bytes SignRfc(const Bytes& seed,
                std::span<const uint8_t> message,
                std::span<const uint8_t> dom) {
    const Expanded e = Expand(seed);
    const Bn r = ModL(OpenSslSha512(Cat({dom, e.prefix, message})));
    return Sign(e.a, r, e.public_key, message, dom);
  }

 private:
  Bn Mul(const Bn& a, const Bn& b) {
    Bn r;
    BN_mod_mul(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn AddF(const Bn& a, const Bn& b) {
    Bn r;
    BN_mod_add(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn Sub(const Bn& a, const Bn& b) {
    Bn r;
    BN_mod_sub(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn Inv(const Bn& a) {
    Bn r;
    BN_mod_inverse(r.get(), a.get(), p_.get(), ctx_.get());
    return r;
  }

  struct FreeCtx {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, FreeCtx> ctx_;
  Bn p_, l_, d_, sqrtm1_;
  Point base_;
};

Bytes Dom2(uint8_t prehash, std::span<const uint8_t> context) {
  Bytes out = Text("SigEd25519 no Ed25519 collisions");
  out.push_back(prehash);
  out.push_back(static_cast<uint8_t>(context.size()));
  out.insert(out.end(), context.begin(), context.end());
  return out;
}

// Runs both verifiers; records a failure naming the case on disagreement.
// Returns the common verdict.
class Oracle {
 public:
  bool Check(std::span<const uint8_t> key,
             std::span<const uint8_t> message,
             std::span<const uint8_t> signature,
             std::string_view what) {
    const bool ours = Ed25519Verify(key, message, signature);
    const bool theirs = OpenSslVerify(key, message, signature);
    ++cases_;
    if (ours)
      ++accepted_;
    EXPECT_EQ(ours, theirs) << what << "\n key " << ToHex(key) << "\n sig "
                            << ToHex(signature) << "\n msg " << ToHex(message);
    return ours;
  }
  int cases() const { return cases_; }
  int accepted() const { return accepted_; }

 private:
  int cases_ = 0;
  int accepted_ = 0;
};

const Bytes kIdentityEncoding =
    FromHex("0100000000000000000000000000000000000000000000000000000000000000");

class Ed25519OracleTest : public ::testing::Test {
 protected:
  // The eight points of order dividing 8, from one of order exactly 8.
  std::vector<Model::Point> SmallOrderPoints() {
    const auto t8 = model_.Decode(FromHex(
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"));
    EXPECT_TRUE(t8.has_value());
    EXPECT_FALSE(model_.Equal(model_.ScalarMul(Bn(4), *t8), model_.identity()));
    EXPECT_TRUE(model_.Equal(model_.ScalarMul(Bn(8), *t8), model_.identity()));
    std::vector<Model::Point> points;
    Model::Point p = model_.identity();
    for (int i = 0; i < 8; ++i) {
      points.push_back(p);
      p = model_.Add(p, *t8);
    }
    return points;
  }

  // Every 32-byte string that decodes to a small-order point: canonical
  // ones, x = 0 with the sign bit set, and y + p where that fits.
  std::vector<Bytes> SmallOrderEncodings() {
    std::vector<Bytes> out;
    for (const Model::Point& p : SmallOrderPoints()) {
      const Bytes canonical = model_.Encode(p);
      out.push_back(canonical);
      if (BN_is_zero(p.x.get())) {
        Bytes signed_zero = canonical;
        signed_zero[31] |= 0x80;
        out.push_back(signed_zero);
      }
      // y + p < 2^255 only for y < 19.
      Bn y_plus_p;
      BN_set_bit(y_plus_p.get(), 255);
      BN_sub_word(y_plus_p.get(), 19);
      BN_add(y_plus_p.get(), y_plus_p.get(), p.y.get());
      if (BN_num_bits(y_plus_p.get()) <= 255) {
        Bytes alt = y_plus_p.ToLe32();
        alt[31] |= canonical[31] & 0x80;
        out.push_back(alt);
        if (BN_is_zero(p.x.get())) {
          alt[31] |= 0x80;
          out.push_back(alt);
        }
      }
    }
    for (const Bytes& e : out) {
      const auto p = model_.Decode(e);
      EXPECT_TRUE(p.has_value());
      EXPECT_TRUE(model_.Equal(model_.ScalarMul(Bn(8), *p), model_.identity()));
    }
    return out;
  }

  Bytes RandomBytes(size_t n) {
    Bytes out(n);
    for (auto& b : out)
      b = static_cast<uint8_t>(rng_());
    return out;
  }
  Bn RandomScalar() { return model_.ModL(RandomBytes(64)); }

  Model model_;
  Oracle oracle_;
  std::mt19937_64 rng_{20240611};
};

TEST_F(Ed25519OracleTest, Sha512MatchesForEveryLengthAndSplit) {
  const Bytes data = RandomBytes(600);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::span<const uint8_t> m = std::span(data).first(n);
    const Sha512Digest one_shot = Sha512Hash(m);
    ASSERT_EQ(Bytes(one_shot.begin(), one_shot.end()), OpenSslSha512(m))
        << n << " bytes";
    Sha512 h;
    const size_t split = rng_() % (n + 1);
    h.Update(m.first(split));
    h.Update(m.subspan(split));
    ASSERT_EQ(h.Final(), one_shot) << n << " bytes split at " << split;
  }
}

TEST_F(Ed25519OracleTest, ModelReproducesOpenSslAndRfcSignatures) {
  // Pure Ed25519: the model's deterministic signature is OpenSSL's.
  for (int i = 0; i < 4; ++i) {
    const Bytes seed = RandomBytes(32);
    const Bytes message = RandomBytes(i * 37);
    EXPECT_EQ(model_.Expand(seed).public_key, OpenSslKeyPair(seed).public_key);
    EXPECT_EQ(model_.SignRfc(seed, message, {}), OpenSslSign(seed, message));
  }
  // RFC 8032 sections 7.2 (Ed25519ctx "foo") and 7.3 (Ed25519ph "abc").
  EXPECT_EQ(ToHex(model_.SignRfc(FromHex("0305334e381af78f141cb666f6199f57bc349"
                                         "5335a256a95bd2a55bf546663f6"),
                                 FromHex("f726936d19c800494e3fdaff20b276a8"),
                                 Dom2(0, Text("foo")))),
            "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
            "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d");
  EXPECT_EQ(ToHex(model_.SignRfc(FromHex("833fe62409237b9d62ec77587520911e9a759"
                                         "cec1d19755b7da901b96dca3d42"),
                                 OpenSslSha512(Text("abc")), Dom2(1, {}))),
            "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
            "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
}

TEST_F(Ed25519OracleTest, SmallOrderKeysAndSmallOrderR) {
  const std::vector<Bytes> encodings = SmallOrderEncodings();
  ASSERT_EQ(encodings.size(), 14u);  // 8 canonical, 6 non-canonical
  const Bytes order = model_.order().ToLe32();
  Bn order_minus_1;
  BN_sub(order_minus_1.get(), model_.order().get(), Bn(1).get());
  const Bytes scalars[] = {Bytes(32, 0), Bn(1).ToLe32(), order_minus_1.ToLe32(),
                           order, RandomScalar().ToLe32()};
  for (const Bytes& key : encodings) {
    for (const Bytes& r : encodings) {
      for (const Bytes& s : scalars) {
        for (int m = 0; m < 3; ++m) {
          const Bytes message = Text("message " + std::to_string(m));
          oracle_.Check(key, message, Cat({r, s}), "small-order key and R");
        }
      }
    }
  }
  // S = 0 and R = O always verify under the neutral key.
  EXPECT_GT(oracle_.accepted(), 0);
}

TEST_F(Ed25519OracleTest, AllZeroKeyAndSignature) {
  const Bytes zero_key(32, 0);
  for (const Bytes& sig : {Bytes(64, 0), Cat({kIdentityEncoding, Bytes(32, 0)}),
                           RandomBytes(64)}) {
    for (const Bytes& message : {Bytes{}, Text("x"), RandomBytes(100)}) {
      oracle_.Check(zero_key, message, sig, "all-zero key");
    }
  }
}

TEST_F(Ed25519OracleTest, MixedOrderKeys) {
  // Key aB + T with T of small order, signed with a: cofactorless
  // verification passes only when ord(T) divides k.
  int accepted_before = oracle_.accepted();
  const std::vector<Model::Point> small = SmallOrderPoints();
  const std::vector<Bytes> small_encodings = SmallOrderEncodings();
  for (size_t t = 1; t < small.size(); ++t) {
    const Bn a = RandomScalar();
    const Bytes key =
        model_.Encode(model_.Add(model_.ScalarMul(a, model_.base()), small[t]));
    for (int i = 0; i < 12; ++i) {
      const Bytes message = RandomBytes(i);
      oracle_.Check(key, message, model_.Sign(a, RandomScalar(), key, message),
                    "mixed-order key");
    }
    // Small-order R with S = k a, giving [S]B - [k]A = -[k]T.
    for (const Bytes& r : small_encodings) {
      for (int i = 0; i < 4; ++i) {
        const Bytes message = RandomBytes(8);
        const Bn k = model_.ModL(OpenSslSha512(Cat({r, key, message})));
        const Bytes s = model_.ScalarMulAdd(k, a, Bn(0)).ToLe32();
        oracle_.Check(key, message, Cat({r, s}), "mixed-order key, small R");
      }
    }
  }
  EXPECT_GT(oracle_.accepted(), accepted_before);
}

TEST_F(Ed25519OracleTest, ScalarBoundsAndTopBits) {
  const Bn a = RandomScalar();
  const Bytes key = model_.Encode(model_.ScalarMul(a, model_.base()));
  Bn order_minus_1;
  BN_sub(order_minus_1.get(), model_.order().get(), Bn(1).get());
  for (int i = 0; i < 16; ++i) {
    const Bytes message = RandomBytes(16);
    const Bytes sig = model_.Sign(a, RandomScalar(), key, message);
    EXPECT_TRUE(oracle_.Check(key, message, sig, "valid"));
    // S + L: the same point, non-canonical scalar.
    Bn s_plus_l = Bn::FromLe(std::span(sig).subspan(32));
    BN_add(s_plus_l.get(), s_plus_l.get(), model_.order().get());
    EXPECT_FALSE(oracle_.Check(
        key, message, Cat({std::span(sig).first(32), s_plus_l.ToLe32()}),
        "S + L"));
    for (uint8_t bit : {0x20, 0x40, 0x80}) {
      Bytes changed = sig;
      changed[63] |= bit;
      EXPECT_FALSE(oracle_.Check(key, message, changed, "top bit set"));
    }
  }
  // Under the neutral key [S]B - [k]A = [S]B: S = L - 1 verifies with
  // R = -B, while S = L fails although [L]B = O = R.
  for (int i = 0; i < 4; ++i) {
    const Bytes message = RandomBytes(20);
    const Bytes r =
        model_.Encode(model_.ScalarMul(order_minus_1, model_.base()));
    EXPECT_TRUE(oracle_.Check(kIdentityEncoding, message,
                              Cat({r, order_minus_1.ToLe32()}), "S = L - 1"));
    EXPECT_FALSE(oracle_.Check(
        kIdentityEncoding, message,
        Cat({kIdentityEncoding, model_.order().ToLe32()}), "S = L"));
  }
}

TEST_F(Ed25519OracleTest, WrongLengths) {
  const KeyPair kp = OpenSslKeyPair(RandomBytes(32));
  const Bytes message = Text("length check");
  const Bytes sig = OpenSslSign(kp.seed, message);
  ASSERT_TRUE(oracle_.Check(kp.public_key, message, sig, "valid"));
  for (size_t n : {0, 1, 31, 32, 63, 65, 96, 128}) {
    Bytes changed = sig;
    changed.resize(n, 0);
    EXPECT_FALSE(oracle_.Check(kp.public_key, message, changed, "sig length"));
  }
  for (size_t n : {0, 1, 31, 33, 64}) {
    Bytes changed = kp.public_key;
    changed.resize(n, 0);
    EXPECT_FALSE(oracle_.Check(changed, message, sig, "key length"));
  }
}

TEST_F(Ed25519OracleTest, ContextAndPrehashSignaturesFail) {
  for (int i = 0; i < 12; ++i) {
    const Bytes seed = RandomBytes(32);
    const Bytes message = RandomBytes(i * 11);
    const Bytes context = RandomBytes(1 + i % 5);
    const Bytes key = model_.Expand(seed).public_key;
    const Bytes ctx_sig = model_.SignRfc(seed, message, Dom2(0, context));
    EXPECT_FALSE(oracle_.Check(key, message, ctx_sig, "Ed25519ctx"));
    const Bytes prehash = OpenSslSha512(message);
    const Bytes ph_sig = model_.SignRfc(seed, prehash, Dom2(1, context));
    EXPECT_FALSE(oracle_.Check(key, message, ph_sig, "Ed25519ph"));
    EXPECT_FALSE(oracle_.Check(key, prehash, ph_sig, "Ed25519ph, prehash"));
    const Bytes ph_empty = model_.SignRfc(seed, prehash, Dom2(1, {}));
    EXPECT_FALSE(
        oracle_.Check(key, message, ph_empty, "Ed25519ph, no context"));
  }
}

TEST_F(Ed25519OracleTest, RandomMutations) {
  const std::vector<Bytes> small = SmallOrderEncodings();
  constexpr int kRounds = 4000;
  for (int i = 0; i < kRounds; ++i) {
    const KeyPair kp = OpenSslKeyPair(RandomBytes(32));
    Bytes key = kp.public_key;
    Bytes message = RandomBytes(rng_() % 80);
    Bytes sig = OpenSslSign(kp.seed, message);
    const uint64_t pick = rng_();
    switch (pick % 12) {
      case 0:  // unchanged
        break;
      case 1:
        sig[rng_() % 64] ^= static_cast<uint8_t>(1 << (rng_() % 8));
        break;
      case 2:
        key[rng_() % 32] ^= static_cast<uint8_t>(1 << (rng_() % 8));
        break;
      case 3:
        if (message.empty()) {
          message.push_back(0);
        } else {
          message[rng_() % message.size()] ^= 1;
        }
        break;
      case 4:
        sig[rng_() % 64] = static_cast<uint8_t>(rng_());
        break;
      case 5:
        key[rng_() % 32] = static_cast<uint8_t>(rng_());
        break;
      case 6: {  // R replaced by a small-order encoding
        const Bytes& r = small[rng_() % small.size()];
        std::copy(r.begin(), r.end(), sig.begin());
        break;
      }
      case 7:  // key replaced by a small-order encoding
        key = small[rng_() % small.size()];
        break;
      case 8:  // random 32-byte key, random signature
        key = RandomBytes(32);
        sig = RandomBytes(64);
        break;
      case 9:  // top byte of S randomised
        sig[63] = static_cast<uint8_t>(rng_());
        break;
      case 10:  // length changed
        sig.resize(rng_() % 2 ? 63 : 65, 0);
        break;
      case 11:  // another key's signature
        key = OpenSslKeyPair(RandomBytes(32)).public_key;
        break;
    }
    oracle_.Check(key, message, sig, "mutation " + std::to_string(pick % 12));
  }
  EXPECT_GT(oracle_.accepted(), kRounds / 12 / 2);
}

}  // namespace
}  // namespace stelvik::crypto
