/*
 * Seals and opens whole buffers with AES-GCM while a process-wide counter bounds how many
 * operations run at once. Encryption and decryption first refuse a null key, then hold a slot for
 * the length of the cipher work; taking the slot may block, and giving it back wakes a waiter.
 * Decryption tells failed authentication, which throws at once, from a failure of the cipher,
 * which pauses, lowers the shared limit and tries again. The limit and its maximum are set up on
 * first use and shared by all threads.
 */
#include "repository/io/RepositoryCipher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBUserPreferences.h"
#include "platform/Crypto.h"

namespace kavrell {

// The header states the overhead as its own number; if Crypto's value differs, the build stops
// here instead of callers computing wrong buffer sizes.
static_assert(kRepositoryCipherOverhead == Crypto::kGCMOverhead);

namespace {

constexpr const char* kHelperDomain = "com.kavrell.helper";
constexpr const char* kConcurrentLimitMaxKey = "KLEncryptionConcurrentLimitMax";
constexpr int kDefaultConcurrentLimit = 8;
constexpr int kLowestConcurrentLimitMax = 1;
constexpr int kHighestConcurrentLimitMax = 16;
// Counts the retries after the first attempt: a cipher that keeps failing is called four times,
// with three pauses between.
constexpr int kDecryptRetries = 3;
constexpr auto kDecryptRetryPause = std::chrono::milliseconds(100);

// The process-wide count of cipher operations in progress and their limit.
class TransformLimit {
 public:
  static TransformLimit& shared() {
    static TransformLimit limit;
    return limit;
  }

  void acquire() {
    std::unique_lock lock(mutex_);
    // The limit is read anew at each wake-up. After a lowering from 8 to 5 with 8 slots in use,
    // four must be released before a newcomer gets in.
    available_.wait(lock, [this] { return inUse_ < limit_; });
    ++inUse_;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      --inUse_;
    }
    available_.notify_one();
  }

  int limit() {
    std::lock_guard lock(mutex_);
    return limit_;
  }

  int adjust(int change) {
    int now;
    {
      std::lock_guard lock(mutex_);
      // The sum is formed in 64 bits so that a large change cannot overflow int before the clamp.
      // The clamp needs maximum_ to be at least 1, which the preference's lower bound provides.
      const int64_t sum = int64_t(limit_) + change;
      limit_ = int(std::clamp<int64_t>(sum, 1, maximum_));
      now = limit_;
    }
    // A raise can free several slots at once, so every waiter is woken; after a lowering they find
    // the condition still false and wait on.
    available_.notify_all();
    return now;
  }

  int maximum() const { return maximum_; }

 private:
  TransformLimit()
      : maximum_(encryptionConcurrentLimitMax(*WBUserPreferences::sharedPreferences())),
        limit_(std::min(kDefaultConcurrentLimit, maximum_)) {}

  // Declared before limit_, and so initialised first, because limit_ is computed from it: a
  // maximum of 3 starts the limit at 3, a maximum of 16 starts it at 8.
  const int maximum_;
  std::mutex mutex_;
  std::condition_variable available_;
  int limit_;
  int inUse_ = 0;
};

KLException undecryptable(size_t length) {
  KLException e(KLException::Data, "could not decrypt data");
  e.setFlag(".DataBad");
  e.setLength(length);
  return e;
}

}  // namespace

int encryptionConcurrentLimitMax(WBUserPreferences& preferences) {
  return int(preferences.integerForKey(kConcurrentLimitMaxKey, kHelperDomain, kDefaultConcurrentLimit,
                                       kLowestConcurrentLimitMax, kHighestConcurrentLimitMax));
}

EncryptionTransformSlot::EncryptionTransformSlot() { TransformLimit::shared().acquire(); }

EncryptionTransformSlot::~EncryptionTransformSlot() { TransformLimit::shared().release(); }

int maxConcurrentEncryptionTransforms() { return TransformLimit::shared().limit(); }

int adjustMaxConcurrentEncryptionTransforms(int change) { return TransformLimit::shared().adjust(change); }

int maxConcurrentEncryptionTransformsCeiling() { return TransformLimit::shared().maximum(); }

std::vector<uint8_t> newEncryptRepositoryData(const uint8_t* bytes, size_t length, const CryptoKeyRef& key) {
  if (!key) {
    throw KLException(KLException::Security, "failed to create encryption transform").setExplanation("nokey");
  }
  EncryptionTransformSlot slot;
  return Crypto::aesGcmSeal(*key, bytes, length);
}

std::vector<uint8_t> newDecryptRepositoryData(const uint8_t* bytes, size_t length, const CryptoKeyRef& key) {
  if (!key) {
    throw KLException(KLException::Security, "failed to create decryption transform").setExplanation("nokey");
  }
  // The slot is kept over the retries, so a retry does not queue behind new work.
  EncryptionTransformSlot slot;
  std::vector<uint8_t> plain;
  for (int attempt = 0;; ++attempt) {
    switch (Crypto::aesGcmOpen(*key, bytes, length, plain)) {
      case Crypto::OpenResult::Opened:
        return plain;
      case Crypto::OpenResult::AuthenticationFailed:
        // Damaged or tampered bytes stay damaged: a retry cannot help.
        throw undecryptable(length);
      case Crypto::OpenResult::Failed:
        break;
    }
    // Tested after the attempt, so the last failure throws without another pause or another
    // lowering of the limit.
    if (attempt == kDecryptRetries) {
      throw KLException(KLException::Security, "could not decrypt data").setAPI("EVP_AEAD_CTX_open");
    }
    Logr::logFormat(kLogDebug, LogLine(), "%s SecTransformExecute returned %s", "NewDecryptRepositoryData",
                    "EVP_AEAD_CTX_open failure");
    std::this_thread::sleep_for(kDecryptRetryPause);
    // The lower limit stays in force after a later attempt succeeds: three failures followed by a
    // success take a limit of 8 to 5 for the whole process. This thread keeps its own slot
    // meanwhile.
    adjustMaxConcurrentEncryptionTransforms(-1);
  }
}

}  // namespace kavrell
