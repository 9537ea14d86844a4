// RepositoryCipher: the cipher operations of an encrypted archive, used by the
// encryption coders for every segment and by the key security for wrapped keys.
// Each call takes one whole buffer and a key and returns a new buffer; every buffer
// is sealed independently as one message with AES-GCM under a fresh random 96-bit
// nonce:  nonce (12 bytes) || cipher text || tag (16 bytes).
// A process-wide limit bounds how many cipher operations run at once (preference
// KLEncryptionConcurrentLimitMax in "com.kavrell.helper", default 8, 1-16).
// All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CryptoKey.h"

namespace kavrell {

class WBUserPreferences;

// Bytes the cipher adds to a buffer: nonce and tag.
inline constexpr size_t kRepositoryCipherOverhead = 12 + 16;

// Encrypts the buffer under the key. No key: "Security" "failed to create encryption
// transform"; a cipher failure: "Security" "could not encrypt data".
std::vector<uint8_t> newEncryptRepositoryData(const uint8_t* bytes, size_t length, const CryptoKeyRef& key);

// Decrypts what newEncryptRepositoryData made with the same key. Damaged, truncated or
// tampered bytes (or another key) fail authentication: "Data" with ".DataBad", never
// wrong bytes, and not retried. No key: "Security" "failed to create decryption
// transform". A failure of the cipher itself is retried up to three times (each after
// a "#debug#" log line, 0.1 s and lowering the transform limit by one), then raises
// "Security" "could not decrypt data".
std::vector<uint8_t> newDecryptRepositoryData(const uint8_t* bytes, size_t length, const CryptoKeyRef& key);

// The current process-wide limit of concurrent cipher operations.
int maxConcurrentEncryptionTransforms();
// Changes the limit by a signed amount: the new limit is the current one plus the
// change, at most the maximum (the preference), at least 1. Returns the new limit.
int adjustMaxConcurrentEncryptionTransforms(int change);
// The maximum the limit may reach (the preference, read once).
int maxConcurrentEncryptionTransformsCeiling();
// The maximum these preferences give: KLEncryptionConcurrentLimitMax, 8 when unset,
// clamped to 1-16.
int encryptionConcurrentLimitMax(WBUserPreferences& preferences);

// One slot of the process-wide limit, held for the life of the object (waits while
// the limit is used up). Digest and key-derivation work of the key security takes
// a slot the same way.
class EncryptionTransformSlot {
 public:
  EncryptionTransformSlot();
  ~EncryptionTransformSlot();
  EncryptionTransformSlot(const EncryptionTransformSlot&) = delete;
  EncryptionTransformSlot& operator=(const EncryptionTransformSlot&) = delete;
};

}  // namespace kavrell
