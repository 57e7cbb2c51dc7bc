/*
 * Checks the crypto helpers against published vectors, against a second library or by a round
 * trip, and pins many of the exact error texts. H turns hex literals into bytes for the vectors.
 * Sealed data is laid out as nonce, ciphertext and tag, and the AES-GCM tests reach into it by
 * offset. Failures to open come in two kinds that callers can tell apart: ErrCipherAuth for data
 * that does not authenticate, and other errors for bad parameters.
 */
#include "base/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto_aad.hpp"

namespace velk::base {
namespace {

// A bad literal fails the test but returns empty bytes, so the caller goes on instead of reading a
// missing value.
Bytes H(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or(Bytes{});
}

TEST(Crypto, Sha256AndHmac_KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256(std::string_view("abc"))), Sha256Hex("abc"));

  struct Case {
    Bytes key;
    std::string data, want;
  };
  // The 20-byte and 4-byte keys are padded to the 64-byte SHA-256 block; the 131-byte key is
  // longer than a block and is hashed first.
  const std::vector<Case> cases = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want) << c.data;
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", std::string("secret")));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(Crypto, RandomBytes) {
  Bytes a = RandomBytes(32);
  Bytes b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so a match means the generator
  // is stuck.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).empty());
  std::string hex = RandomHex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Crypto, SecureBytes_BehavesLikeAByteBuffer) {
  SecureBytes s(std::string_view("key"));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.view(), "key");
  EXPECT_EQ(s.str(), "key");
  s.append("-material");
  EXPECT_EQ(s.view(), "key-material");
  SecureBytes copy = s;
  EXPECT_EQ(copy, s);
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(copy.view(), "key-material");

  uint8_t buf[4] = {1, 2, 3, 4};
  SecureWipe(buf, sizeof buf);
  // The length is given because a string_view built from the literal alone would stop at the first
  // zero byte.
  EXPECT_EQ(ByteView(buf, 4).sv(), std::string_view("\0\0\0\0", 4));
}

class AesGcm : public testing::Test {
 protected:
  Bytes key_ = RandomBytes(32);
};

TEST_F(AesGcm, SealThenOpen) {
  for (std::string plain : {std::string(), std::string("s3cr3t"), std::string(100000, 'x')}) {
    auto sealed = AesGcmSeal(key_, plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->size(), kAesGcmNonceSize + plain.size() + kAesGcmTagSize);
    auto opened = AesGcmOpen(key_, *sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(), plain);
  }
}

TEST_F(AesGcm, FreshNonceEachTime) {
  auto a = AesGcmSeal(key_, "same");
  auto b = AesGcmSeal(key_, "same");
  ASSERT_TRUE(a && b);
  // The first 12 bytes are the nonce. Under one key GCM loses both secrecy and authenticity if a
  // nonce repeats, so equal text must still seal differently.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
  EXPECT_NE(*a, *b);
}

// NIST GCM test case 14: all-zero 256-bit key and nonce, one zero block.
TEST_F(AesGcm, OpensKnownAnswer) {
  Bytes key(32, 0);
  // The three literals join into one value in the order nonce, ciphertext, tag. Opening it fixes
  // that layout, which stored data depends on.
  Bytes sealed =
      H("000000000000000000000000"
        "cea7403d4d606b6e074ec5d3baf39d18"
        "d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = AesGcmOpen(key, sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->view(), std::string(16, '\0'));
}

// NIST GCM test case 16: a 256-bit key with additional authenticated data.
TEST_F(AesGcm, AdditionalDataIsAuthenticated) {
  const Bytes key = H("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes aad = H("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes sealed =
      H("cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
        "56828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = AesGcmOpenWithAAD(key, sealed, aad);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(Bytes(opened->begin(), opened->end()),
            H("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532f"
              "cf0e2449a6b525b16aedf5aa0de657ba637b39"));
  // Key and ciphertext are right, but leaving out the additional data changes the tag.
  EXPECT_TRUE(Is(AesGcmOpen(key, sealed).error(), ErrCipherAuth));

  // The label ties the value to one use: opening needs the same label again, and a missing or
  // different one fails like a wrong key.
  auto ours = AesGcmSealWithAAD(key_, "value", "item/request-1");
  ASSERT_TRUE(ours);
  EXPECT_TRUE(AesGcmOpenWithAAD(key_, *ours, "item/request-1"));
  EXPECT_TRUE(Is(AesGcmOpen(key_, *ours).error(), ErrCipherAuth));
  EXPECT_TRUE(Is(AesGcmOpenWithAAD(key_, *ours, "item/request-2").error(), ErrCipherAuth));
}

TEST_F(AesGcm, TamperingFailsAuthentication) {
  auto sealed = AesGcmSeal(key_, "attack at dawn");
  ASSERT_TRUE(sealed);
  // A flipped bit in the nonce, the ciphertext or the tag.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 0x01;
    auto opened = AesGcmOpen(key_, bad);
    ASSERT_FALSE(opened) << at;
    EXPECT_TRUE(Is(opened.error(), ErrCipherAuth));
    EXPECT_EQ(opened.error().message(),
              "cipher authentication failed: cipher: message authentication failed");
  }
  auto wrongKey = AesGcmOpen(RandomBytes(32), *sealed);
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(Is(wrongKey.error(), ErrCipherAuth));
  // Truncated to less than nonce + tag, or cut at the end.
  for (size_t len : {size_t{0}, size_t{12}, size_t{27}, sealed->size() - 1}) {
    auto opened = AesGcmOpen(key_, ByteView(sealed->data(), len));
    ASSERT_FALSE(opened) << len;
    EXPECT_TRUE(Is(opened.error(), ErrCipherAuth)) << len;
  }
}

TEST_F(AesGcm, RejectsBadKeyLength) {
  for (size_t n : {0, 15, 31, 33}) {
    Bytes key(n, 1);
    auto sealed = AesGcmSeal(key, "x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "crypto/aes: invalid key size " + std::to_string(n));
    auto opened = AesGcmOpen(key, Bytes(40, 0));
    ASSERT_FALSE(opened);
    // A key of the wrong size is a caller's mistake, not damaged data, so it must not look like an
    // authentication failure.
    EXPECT_FALSE(Is(opened.error(), ErrCipherAuth));
  }
}

TEST(Crypto, Argon2id_SodiumAndReferenceAgree) {
  struct Case {
    uint32_t time, memoryKiB;
    std::string password;
  };
  // Memory is in KiB, so 8 * 1024 means 8 MiB. The rows vary time and memory and include an empty
  // and a non-ASCII password.
  const std::vector<Case> cases = {
      {1, 8 * 1024, "correct horse"},
      {2, 16 * 1024, ""},
      {3, 12 * 1024, "p\xc3\xa4ssw\xc3\xb6rd"},
      {1, 64, "tiny memory"},
  };
  const Bytes salt = H("000102030405060708090a0b0c0d0e0f");
  for (const auto& c : cases) {
    auto key = Argon2id(c.password, salt, c.time, c.memoryKiB, 1, 32);
    ASSERT_TRUE(key) << key.error().message();
    Bytes ref(32);
    ASSERT_EQ(argon2id_hash_raw(c.time, c.memoryKiB, 1, c.password.data(), c.password.size(),
                                salt.data(), salt.size(), ref.data(), ref.size()),
              ARGON2_OK);
    EXPECT_EQ(HexEncode(*key), HexEncode(ref)) << c.time << "/" << c.memoryKiB;
  }
}

// Reference vector of the Argon2 authors (version 0x13, 8-byte salt: the libargon2 path).
TEST(Crypto, Argon2id_KnownAnswer) {
  auto key = Argon2id("password", "somesalt", 2, 65536, 1, 32);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(HexEncode(*key), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(Crypto, Argon2id_ParametersOutsideSodiumStillWork) {
  const Bytes salt(16, 7);
  // Several lanes, and an output shorter than libsodium accepts.
  for (auto [lanes, len] : {std::pair{4u, 32u}, std::pair{1u, 8u}}) {
    auto key = Argon2id("pw", salt, 1, 256, lanes, len);
    ASSERT_TRUE(key) << key.error().message();
    Bytes ref(len);
    ASSERT_EQ(argon2id_hash_raw(1, 256, lanes, "pw", 2, salt.data(), salt.size(), ref.data(), len),
              ARGON2_OK);
    EXPECT_EQ(HexEncode(*key), HexEncode(ref));
  }
  auto one = Argon2id("pw", salt, 1, 256, 1, 32);
  auto four = Argon2id("pw", salt, 1, 256, 4, 32);
  ASSERT_TRUE(one && four);
  // The lane count is part of the result, so it cannot be dropped or replaced by one.
  EXPECT_NE(*one, *four);
}

TEST(Crypto, Argon2id_Errors) {
  struct Case {
    std::string salt;
    uint32_t time, memoryKiB, lanes;
    std::string want;
  };
  // Each row breaks one limit of Argon2: a salt of at least 8 bytes, one pass, 8 KiB of memory,
  // one lane.
  const std::vector<Case> cases = {
      {"short", 1, 64, 1, "argon2id: Salt is too short"},
      {std::string(16, 's'), 0, 64, 1, "argon2id: Time cost is too small"},
      {std::string(16, 's'), 1, 4, 1, "argon2id: Memory cost is too small"},
      {std::string(16, 's'), 1, 64, 0, "argon2id: Too few lanes"},
  };
  for (const auto& c : cases) {
    auto key = Argon2id("pw", c.salt, c.time, c.memoryKiB, c.lanes, 32);
    ASSERT_FALSE(key) << c.want;
    EXPECT_EQ(key.error().message(), c.want);
  }
}

TEST(Crypto, Pbkdf2Sha256_KnownAnswers) {
  struct Case {
    std::string password, salt;
    uint32_t iter, len;
    std::string want;
  };
  // The 64-byte row needs two SHA-256 blocks of output, so it also covers the block counter.
  const std::vector<Case> cases = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    auto key = Pbkdf2Sha256(c.password, c.salt, c.iter, c.len);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(HexEncode(*key), c.want) << c.password << "/" << c.iter;
  }
  EXPECT_FALSE(Pbkdf2Sha256("password", "salt", 0, 32));
}

// All fields are hex. seed and pub joined in that order are the 64-byte private key.
struct Ed25519Vector {
  std::string seed, pub, msg, sig;
};

// RFC 8032, section 7.1, tests 1 and 2.
const std::vector<Ed25519Vector> kEd25519Vectors = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Crypto, Ed25519_KnownAnswers) {
  for (const auto& v : kEd25519Vectors) {
    Bytes seed = H(v.seed), msg = H(v.msg);
    EXPECT_EQ(HexEncode(Ed25519PublicFromSeed(seed)), v.pub);
    SecureBytes priv = Ed25519PrivateFromSeed(seed);
    EXPECT_EQ(HexEncode(priv), v.seed + v.pub);
    // Sign takes the 32-byte seed or the 64-byte key. Ed25519 is deterministic, so the signature
    // can be compared exactly.
    for (ByteView key : {ByteView(seed), ByteView(priv)}) {
      auto sig = Ed25519Sign(key, msg);
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_EQ(HexEncode(*sig), v.sig);
    }
    EXPECT_TRUE(Ed25519Verify(H(v.pub), msg, H(v.sig)));
  }
}

TEST(Crypto, Ed25519_RejectsWhatDoesNotMatch) {
  const auto& v = kEd25519Vectors[1];
  Bytes pub = H(v.pub), msg = H(v.msg), sig = H(v.sig);
  Bytes otherMsg = H("73");
  EXPECT_FALSE(Ed25519Verify(pub, otherMsg, sig));
  Bytes badSig = sig;
  badSig[5] ^= 0x10;
  EXPECT_FALSE(Ed25519Verify(pub, msg, badSig));
  EXPECT_FALSE(Ed25519Verify(H(kEd25519Vectors[0].pub), msg, sig));
  EXPECT_FALSE(Ed25519Verify(Bytes(31, 1), msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, Bytes(63, 1)));

  // No error is returned here, so an empty result is the sign of a bad seed length.
  EXPECT_TRUE(Ed25519PublicFromSeed(Bytes(31, 1)).empty());
  auto shortKey = Ed25519Sign(Bytes(31, 1), msg);
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "ed25519: bad private key length: 31");

  // A 64-byte key whose public half belongs to another seed.
  Bytes mixed = H(v.seed + kEd25519Vectors[0].pub);
  // The public half goes into the signature's hash, so signing with the wrong one would give a
  // signature that neither key verifies.
  auto mismatched = Ed25519Sign(mixed, msg);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "ed25519: private key does not match its public key");
}

TEST(Crypto, Hex) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x7f, 0xab, 0xff}), "007fabff");
  EXPECT_EQ(HexEncode(""), "");
  auto ok = HexDecode("007FaBff");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Bytes{0x00, 0x7f, 0xab, 0xff}));
  ASSERT_TRUE(HexDecode(""));

  struct Case {
    std::string in, want;
  };
  // Non-ASCII bytes are named as the code point of equal value, 0xE9 as U+00E9, and what cannot be
  // printed is shown without a character. The byte 0x01 and "0" are joined at run time because
  // "\x010" would read as one escape.
  const std::vector<Case> cases = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // bad byte beats odd length
      {"a ", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\x01", 1) + "0", "encoding/hex: invalid byte: U+0001"},
      {"0\xe9", "encoding/hex: invalid byte: U+00E9 '\u00e9'"},
      {"0\xad", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Crypto, Base64) {
  struct Enc {
    std::string plain, b64;
  };
  const std::vector<Enc> encs = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& e : encs) {
    EXPECT_EQ(Base64Encode(e.plain), e.b64);
    auto d = Base64Decode(e.b64);
    ASSERT_TRUE(d) << e.b64;
    EXPECT_EQ(ByteView(*d).sv(), e.plain);
  }
  // Every byte value in every position of the quantum, against OpenSSL's encoder.
  std::string all;
  for (int round = 0; round < 3; ++round) {
    // 7 is odd, so b * 7 runs through all 256 byte values in each round, and round shifts where
    // they fall.
    for (int b = 0; b < 256; ++b) all += static_cast<char>((b * 7 + round) & 0xFF);
  }
  // 768 bytes divide evenly by 3 and give no padding; 767 leaves two bytes over and gives one '=',
  // 766 leaves one and gives two.
  for (size_t len : {all.size(), all.size() - 1, all.size() - 2, size_t{1}, size_t{2}}) {
    const std::string plain = all.substr(0, len);
    // EVP_EncodeBlock also writes a closing zero byte, hence the extra 1: for len 1 the buffer is
    // 5 and the returned length 4 cuts the zero off.
    std::string want(4 * ((len + 2) / 3) + 1, '\0');
    want.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(len))));
    EXPECT_EQ(Base64Encode(plain), want) << len;
  }
  // Line breaks are skipped anywhere; unused trailing bits are accepted.
  for (auto [in, want] : {std::pair{"Zm9v\r\nYmFy\n", "foobar"}, std::pair{"Zm\n8=", "fo"},
                          std::pair{"Zg=\n=", "f"}, std::pair{"Zh==", "f"}}) {
    // In "Zh==" Z is 011001 and h is 100001. The first eight bits, 01100110, are 'f', and the
    // leftover 0001 is dropped.
    auto d = Base64Decode(in);
    ASSERT_TRUE(d) << in;
    EXPECT_EQ(ByteView(*d).sv(), want);
  }

  struct Bad {
    std::string in;
    int at;
  };
  // The offset is in the raw input, with skipped line breaks counted, as in the last row. A byte
  // outside the alphabet is reported where it stands, and an unfinished last group without padding
  // at its start: "Zm9vY" gives 4. With padding cut short the offset is the end of the input, 3
  // for "Zg=". The URL characters - and _ are refused.
  const std::vector<Bad> bads = {
      {"Z", 0},     {"Zm9", 0},    {"Zm9vY", 4}, {"Zm9vYm", 4}, {"Zg=", 3},
      {"Zg=A", 2},  {"Z===", 1},   {"====", 0},  {"Zm8=A", 4},  {"Zg==Zg==", 4},
      {"Zm 9v", 2}, {"Zm9v\t", 4}, {"Zm-9", 2},  {"Zm9_", 3},   {"Zm8=\n\nx", 6},
  };
  for (const auto& b : bads) {
    auto d = Base64Decode(b.in);
    ASSERT_FALSE(d) << b.in;
    EXPECT_EQ(d.error().message(), "illegal base64 data at input byte " + std::to_string(b.at))
        << b.in;
  }
}

}  // namespace
}  // namespace velk::base
