/*
 * Checks the cipher functions with generated keys and the slot limit with real threads. The limit
 * belongs to the process and outlives each test, so tests that move it or compare it use a fixture
 * that puts it back. Waiting is tested in two ways: a short sleep shows that a thread is still
 * held up, and polling for up to two seconds shows that it got through.
 */
#include "repository/io/RepositoryCipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/WBUserPreferences.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Crypto.h"
#include "platform/PreferencesStore.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Restores the process-wide limit a test changes.
class TransformLimitTest : public ::testing::Test {
 protected:
  // The limit can only be changed by a difference, so the distance back is computed: saved at 8
  // and now at 1, the change is +7.
  void TearDown() override {
    adjustMaxConcurrentEncryptionTransforms(saved_ - maxConcurrentEncryptionTransforms());
  }
  // Read while the fixture is constructed, before the test body can change the limit.
  const int saved_ = maxConcurrentEncryptionTransforms();
};

TEST(RepositoryCipherTest, RoundTripsAndAddsNonceAndTag) {
  CryptoKeyRef key = CryptoKey::generate(256);
  // The empty buffer is a valid message and seals to exactly 28 bytes. Its data() may be null, so
  // this case can also pass a null pointer with length 0.
  for (const Bytes& plain : {Bytes{}, text("x"), Bytes(32 * 1024, 0x5A)}) {
    Bytes sealed = newEncryptRepositoryData(plain.data(), plain.size(), key);
    EXPECT_EQ(sealed.size(), plain.size() + kRepositoryCipherOverhead);
    EXPECT_EQ(newDecryptRepositoryData(sealed.data(), sealed.size(), key), plain);
  }
}

TEST(RepositoryCipherTest, MissingKeysAreSecurityFailures) {
  const Bytes plain = text("plain");
  KLException e = raised([&] { newEncryptRepositoryData(plain.data(), plain.size(), nullptr); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.reason(), "failed to create encryption transform");
  // Plain text can stand where sealed bytes belong, because the key is checked before the buffer
  // is used.
  e = raised([&] { newDecryptRepositoryData(plain.data(), plain.size(), nullptr); });
  EXPECT_EQ(e.name(), "Security");
  EXPECT_EQ(e.reason(), "failed to create decryption transform");
}

TEST_F(TransformLimitTest, DamageIsDataBadAtOnceWithoutRetries) {
  CryptoKeyRef key = CryptoKey::generate(256);
  const Bytes plain = text("the segment's bytes");
  const Bytes sealed = newEncryptRepositoryData(plain.data(), plain.size(), key);
  Bytes flipped = sealed;
  // The text has 19 bytes, so the sealed buffer has 47 and index 23 falls within the cipher text,
  // which spans 12 to 30. The XOR changes one bit there and leaves the nonce and the tag intact.
  flipped[sealed.size() / 2] ^= 0x04;
  struct Case {
    const char* what;
    Bytes bytes;
    CryptoKeyRef key;
  };
  // 27 bytes are one fewer than nonce and tag need, so not even an empty message fits. The last
  // key is a usable AES key of another size, which must be reported just like a wrong key.
  for (const Case& c : {Case{"flipped", flipped, key}, Case{"truncated", Bytes(sealed.begin(), sealed.end() - 1), key},
                        Case{"shorter than nonce and tag", Bytes(sealed.begin(), sealed.begin() + 27), key},
                        Case{"other key", sealed, CryptoKey::generate(256)},
                        Case{"shorter key", sealed, CryptoKey::makeWithBytes(Crypto::randomBytes(16))}}) {
    // A full run of retries would sleep for at least 300 ms and break the 250 ms bound below; a
    // shorter run would show as a lowered limit if that started above 1.
    const auto start = std::chrono::steady_clock::now();
    KLException e = raised([&] { newDecryptRepositoryData(c.bytes.data(), c.bytes.size(), c.key); });
    EXPECT_EQ(e.name(), "Data") << c.what;
    EXPECT_TRUE(e.hasFlag(".DataBad")) << c.what;
    // No retry: no pauses, and the limit is left alone.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << c.what;
    EXPECT_EQ(maxConcurrentEncryptionTransforms(), saved_) << c.what;
  }
}

TEST_F(TransformLimitTest, AdjustingStaysWithinOneAndTheMaximum) {
  const int ceiling = maxConcurrentEncryptionTransformsCeiling();
  EXPECT_GE(ceiling, 1);
  EXPECT_LE(ceiling, 16);
  EXPECT_LE(saved_, ceiling);
  // Going to the ceiling first makes the next change land on a sum of exactly 0, the value just
  // below the lower bound.
  EXPECT_EQ(adjustMaxConcurrentEncryptionTransforms(+100), ceiling);
  EXPECT_EQ(adjustMaxConcurrentEncryptionTransforms(-ceiling), 1);  // a sum of 0 gives 1
  EXPECT_EQ(adjustMaxConcurrentEncryptionTransforms(-1), 1);
  EXPECT_EQ(adjustMaxConcurrentEncryptionTransforms(-100), 1);
  EXPECT_EQ(maxConcurrentEncryptionTransforms(), 1);
}

TEST_F(TransformLimitTest, ASlotWaitsWhileTheLimitIsUsedUp) {
  // Brings the limit to 1, so that a single slot uses it up.
  adjustMaxConcurrentEncryptionTransforms(1 - saved_);
  std::atomic<bool> secondHasSlot{false};
  // Declared outside the block because it can only be joined after the first slot is gone; a join
  // inside the block would wait forever.
  std::thread second;
  {
    EncryptionTransformSlot first;
    second = std::thread([&] {
      EncryptionTransformSlot slot;
      secondHasSlot = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(secondHasSlot.load());
  }
  EXPECT_TRUE(waitUntil([&] { return secondHasSlot.load(); }, 2000ms));
  second.join();
  // Raising the limit lets a waiter go at once.
  std::atomic<bool> thirdHasSlot{false};
  // The second thread has been joined, so this takes the only slot without waiting. It is held to
  // the end of the test, which leaves the raised limit as the one way in for the third thread.
  EncryptionTransformSlot held;
  std::thread third([&] {
    EncryptionTransformSlot slot;
    thirdHasSlot = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(thirdHasSlot.load());
  // Takes the limit from 1 to 2, which needs a maximum of at least 2.
  adjustMaxConcurrentEncryptionTransforms(+1);
  EXPECT_TRUE(waitUntil([&] { return thirdHasSlot.load(); }, 2000ms));
  third.join();
}

TEST(RepositoryCipherTest, MaximumComesFromThePreferenceClamped) {
  TemporaryFolder folder("cipherprefs");
  // The shared limit reads its maximum only once, so the preference is tested through separate
  // preferences over a temporary folder.
  auto store = std::make_shared<PreferencesStore>(
      PreferencesStore::Roots{folder.at("user/Library"), folder.at("local/Library")});
  WBUserPreferences preferences(store, DispatchQueue::serial("test.cipher.prefs"));
  EXPECT_EQ(encryptionConcurrentLimitMax(preferences), 8);
  struct Case {
    PlistValue stored;
    int expected;
  };
  // 0 and -5 are raised to 1 and 40 is lowered to 16. A string that holds a number counts as that
  // number, while "many" falls back to the default of 8.
  for (const Case& c : {Case{PlistValue(int64_t(3)), 3}, Case{PlistValue(int64_t(0)), 1},
                        Case{PlistValue(int64_t(-5)), 1}, Case{PlistValue(int64_t(40)), 16},
                        Case{PlistValue(std::string("12")), 12}, Case{PlistValue(std::string("many")), 8}}) {
    store->setValue("KLEncryptionConcurrentLimitMax", "com.kavrell.helper", c.stored);
    EXPECT_EQ(encryptionConcurrentLimitMax(preferences), c.expected) << c.stored.description();
  }
}

TEST(RepositoryCipherTest, ManyThreadsShareTheLimit) {
  CryptoKeyRef key = CryptoKey::generate(256);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Twelve threads exceed the default limit of 8, so some may have to wait for a slot.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Length and fill byte depend on the round and the thread, so buffers mixed up between
        // threads would not compare equal: thread 3 in round 5 seals 505 bytes of value 3.
        Bytes plain(500 + size_t(i), uint8_t(t));
        Bytes sealed = newEncryptRepositoryData(plain.data(), plain.size(), key);
        if (newDecryptRepositoryData(sealed.data(), sealed.size(), key) != plain) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kavrell
