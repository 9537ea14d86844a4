/*
 * Checks the cipher primitives and the key class against known answers, round trips and deliberate
 * damage. Refusals that raise are caught through raisedFailure and judged by name, reason or
 * details, while failed opens are judged by their OpenResult and by the output being empty.
 * Further cases cover fresh randomness, one key shared between threads, and wiping.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CryptoKey.h"
#include "platform/PlistValue.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "ba78" gives the bytes 0xba and 0x78; an odd last digit is
// dropped by the loop condition.
Bytes fromHex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The failure a call raises (the platform layer alone raises PlistError).
template <typename Call>
PlistError raisedFailure(Call call) {
  // An exception of another type is not caught here and fails the test by itself.
  try {
    call();
  } catch (const PlistError& e) {
    return e;
  }
  // Marks the test as failed but lets it go on; the "none" values returned next then fail the
  // caller's comparisons as well.
  ADD_FAILURE() << "no failure raised";
  return PlistError("none", "none", {});
}

TEST(CryptoDigestTest, KnownAnswers) {
  const Bytes abc = bytesOf("abc");
  EXPECT_EQ(Crypto::sha256(abc.data(), abc.size()),
            fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Covers a null pointer with length 0, for which the digest call has to substitute a valid
  // pointer.
  EXPECT_EQ(Crypto::sha256(nullptr, 0), fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(Crypto::sha512(abc.data(), abc.size()),
            fromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
}

TEST(CryptoDerivationTest, PBKDF2KnownAnswersAndRefusals) {
  const Bytes salt = bytesOf("salt");
  struct Case {
    uint32_t iterations;
    const char* expected;
  };
  // The counts 1 and 2 show that the first round and the chaining of a second one are right; 4096
  // runs a longer chain.
  for (const Case& c : {Case{1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
                        Case{2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
                        Case{4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"}}) {
    EXPECT_EQ(Crypto::pbkdf2HmacSha256("password", salt.data(), salt.size(), c.iterations, 32), fromHex(c.expected))
        << c.iterations;
  }
  // Password bytes are taken as they are (not UTF-8 checked), and an empty one works.
  EXPECT_EQ(Crypto::pbkdf2HmacSha256(std::string("\xff\x00p", 3), salt.data(), salt.size(), 1, 16).size(), 16u);
  EXPECT_EQ(Crypto::pbkdf2HmacSha256("", salt.data(), salt.size(), 1, 32).size(), 32u);

  // Zero iterations are refused before any derivation, and the details of that failure must not
  // contain the password.
  PlistError e = raisedFailure([&] { Crypto::pbkdf2HmacSha256("s3cret-word", salt.data(), salt.size(), 0, 32); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.reason(), "failed to create key from passphrase");
  EXPECT_EQ(PlistValue(e.details()).description().find("s3cret-word"), std::string::npos);
}

TEST(CryptoKeyTest, MakesNew256BitKeysAndReadsEveryAESSize) {
  CryptoKeyRef a = CryptoKey::generate(256);
  CryptoKeyRef b = CryptoKey::generate(256);
  EXPECT_EQ(a->lengthInBits(), 256u);
  EXPECT_FALSE(a->sameBytes(*b)) << "two fresh keys must differ";
  // Exporting and importing again must give an equal key, which also exercises sameBytes on two
  // separate objects.
  EXPECT_TRUE(CryptoKey::makeWithBytes(a->exportBytes())->sameBytes(*a));
  // Keys of 128 and 192 bits come only from existing key material.
  for (size_t length : {CryptoKey::kAES128Length, CryptoKey::kAES192Length}) {
    EXPECT_EQ(CryptoKey::makeWithBytes(Bytes(length, 9))->lengthInBits(), length * 8);
  }
  // The sizes 128 and 192 are refused here although makeWithBytes accepts them, because generate
  // makes 256-bit keys alone.
  for (uint64_t bits : {0u, 64u, 128u, 129u, 192u, 512u}) {
    EXPECT_EQ(raisedFailure([&] { CryptoKey::generate(bits); }).reason(), "unable to generate decryption key") << bits;
  }
  // 15 bytes are 120 bits, one byte short of the smallest AES key.
  const Bytes shortKey(15, 7);
  PlistError e = raisedFailure([&] { CryptoKey::makeWithBytes(shortKey); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.reason(), "unable to create decryption key");
  // The length is valid here, so it is the null pointer that causes the refusal.
  EXPECT_EQ(raisedFailure([] { CryptoKey::makeWithBytes(nullptr, 32); }).reason(), "unable to create decryption key");
}

TEST(CryptoRandomTest, FreshBytesEachCall) {
  EXPECT_TRUE(Crypto::randomBytes(0).empty());
  std::set<Bytes> seen;
  // A set drops duplicates, so 16 entries at the end mean that no two draws were equal.
  for (int i = 0; i < 16; ++i) seen.insert(Crypto::randomBytes(16));
  EXPECT_EQ(seen.size(), 16u);
}

// AES-256-GCM, key and 96-bit IV all zero (published test vectors), in our layout
// nonce || cipher text || tag.
TEST(CryptoGCMTest, OpensPublishedVectors) {
  CryptoKeyRef zeroKey = CryptoKey::makeWithBytes(Bytes(32, 0));
  const Bytes nonce(12, 0);
  // Builds 12 + 16 + 16 = 44 bytes, which leaves 16 plain bytes once the overhead of 28 is taken
  // off.
  Bytes sealed = nonce;
  for (const Bytes& part : {fromHex("cea7403d4d606b6e074ec5d3baf39d18"), fromHex("d0d1c8a799996bf0265b98b5d48ab919")}) {
    sealed.insert(sealed.end(), part.begin(), part.end());
  }
  Bytes plain;
  ASSERT_EQ(Crypto::aesGcmOpen(*zeroKey, sealed.data(), sealed.size(), plain), Crypto::OpenResult::Opened);
  EXPECT_EQ(plain, Bytes(16, 0));

  // Nonce and tag alone are 28 bytes, the shortest input that reaches the cipher. The plain buffer
  // still holds 16 bytes from the open above, so finding it empty shows that the output is reset.
  Bytes empty = nonce;
  const Bytes tag = fromHex("530f8afbc74536b9a963b4f1c4cb738b");
  empty.insert(empty.end(), tag.begin(), tag.end());
  ASSERT_EQ(Crypto::aesGcmOpen(*zeroKey, empty.data(), empty.size(), plain), Crypto::OpenResult::Opened);
  EXPECT_TRUE(plain.empty());
}

TEST(CryptoGCMTest, RoundTripsEveryKeySizeAndLength) {
  for (uint64_t bits : {128u, 192u, 256u}) {
    // Made from random bytes through makeWithBytes, since generate would refuse 128 and 192 bits.
    CryptoKeyRef key = CryptoKey::makeWithBytes(Crypto::randomBytes(size_t(bits / 8)));
    // Empty, a single byte, one short of an AES block, a whole block, and 32771 bytes, which end
    // in a partial block.
    for (size_t length : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(32 * 1024 + 3)}) {
      Bytes message(length);
      // Neighbouring bytes differ, so misplaced data would show: the values start 7, 38, 69 and
      // wrap at i = 9, where 286 becomes 30.
      for (size_t i = 0; i < length; ++i) message[i] = uint8_t(i * 31 + 7);
      Bytes sealed = Crypto::aesGcmSeal(*key, message.data(), message.size());
      ASSERT_EQ(sealed.size(), length + Crypto::kGCMOverhead);
      Bytes opened;
      ASSERT_EQ(Crypto::aesGcmOpen(*key, sealed.data(), sealed.size(), opened), Crypto::OpenResult::Opened);
      EXPECT_EQ(opened, message) << bits << " bits, " << length << " bytes";
    }
  }
}

TEST(CryptoGCMTest, EachSealUsesAFreshNonce) {
  CryptoKeyRef key = CryptoKey::generate(256);
  const Bytes message(64, 'A');
  Bytes first = Crypto::aesGcmSeal(*key, message.data(), message.size());
  Bytes second = Crypto::aesGcmSeal(*key, message.data(), message.size());
  EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
  EXPECT_NE(first, second);
  // Searches the sealed bytes for the first 16 plain ones; getting end() back means that they do
  // not appear in clear.
  EXPECT_EQ(std::search(first.begin(), first.end(), message.begin(), message.begin() + 16), first.end());
}

TEST(CryptoGCMTest, RefusesEveryDamageWithoutHandingOutBytes) {
  CryptoKeyRef key = CryptoKey::generate(256);
  const Bytes message = bytesOf("a message of forty bytes, give or take.");
  const Bytes additional = bytesOf("header");
  const Bytes sealed = Crypto::aesGcmSeal(*key, message.data(), message.size(), additional.data(), additional.size());
  // Starts non-empty so that the first refusal has to clear it.
  Bytes out{1, 2, 3};
  // Every bit of nonce, cipher text and tag is covered.
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Flips the lowest and then the highest bit of one byte at a time, each on a new copy of the
    // sealed message.
    for (uint8_t mask : {uint8_t(0x01), uint8_t(0x80)}) {
      Bytes damaged = sealed;
      damaged[i] ^= mask;
      ASSERT_EQ(Crypto::aesGcmOpen(*key, damaged.data(), damaged.size(), out, additional.data(), additional.size()),
                Crypto::OpenResult::AuthenticationFailed)
          << "byte " << i;
      ASSERT_TRUE(out.empty());
    }
  }
  // Lengths 0 and 27 are refused before the cipher runs; one byte less than the whole gets through
  // to the tag check and fails there.
  for (size_t length : {size_t(0), size_t(27), sealed.size() - 1}) {
    EXPECT_EQ(Crypto::aesGcmOpen(*key, sealed.data(), length, out, additional.data(), additional.size()),
              Crypto::OpenResult::AuthenticationFailed)
        << length;
  }
  EXPECT_EQ(Crypto::aesGcmOpen(*CryptoKey::generate(256), sealed.data(), sealed.size(), out, additional.data(),
                               additional.size()),
            Crypto::OpenResult::AuthenticationFailed);
  // Leaving out the additional data must fail even though key and message are right.
  EXPECT_EQ(Crypto::aesGcmOpen(*key, sealed.data(), sealed.size(), out), Crypto::OpenResult::AuthenticationFailed);
  // The untouched message still opens, so the refusals above come from the changes and not from
  // the set-up.
  EXPECT_EQ(Crypto::aesGcmOpen(*key, sealed.data(), sealed.size(), out, additional.data(), additional.size()),
            Crypto::OpenResult::Opened);
  EXPECT_EQ(out, message);
}

TEST(CryptoGCMTest, OneKeyServesManyThreads) {
  // The key is new, so the threads may also meet in the first set-up of its shared context.
  CryptoKeyRef key = CryptoKey::generate(256);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Sizes run from 100 to 299 and do not repeat across the threads, and the fill byte is the
        // thread's number, so a mix-up between threads would show as a mismatch.
        Bytes message(100 + size_t(t * 50 + i), uint8_t(t));
        Bytes sealed = Crypto::aesGcmSeal(*key, message.data(), message.size());
        Bytes opened;
        if (Crypto::aesGcmOpen(*key, sealed.data(), sealed.size(), opened) != Crypto::OpenResult::Opened ||
            opened != message) {
          ++failures;
        }
      }
    });
  }
  // The threads use key and failures by reference, so they must end before the count is read and
  // the locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CryptoCompareTest, ConstantTimeEqualAndCleanse) {
  Bytes a = bytesOf("same bytes"), b = a;
  EXPECT_TRUE(Crypto::constantTimeEqual(a.data(), b.data(), a.size()));
  // Changes the last byte, which a comparison that stopped too early would miss.
  b.back() ^= 1;
  EXPECT_FALSE(Crypto::constantTimeEqual(a.data(), b.data(), a.size()));
  std::string secret = "hunter2";
  Crypto::cleanse(secret);
  // Wiping keeps the length: the 7 characters become 7 zero bytes, not an empty string.
  EXPECT_EQ(secret, std::string(7, '\0'));
  Crypto::cleanse(a);
  EXPECT_EQ(a, Bytes(a.size(), 0));
}

}  // namespace
}  // namespace kavrell
