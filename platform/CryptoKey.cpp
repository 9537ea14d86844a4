/*
 * Holds AES key bytes in a fixed 32-byte array and prepares the AES-GCM context from them when it
 * is first asked for. Both factories check the size before they construct the shared key, and the
 * cipher variant follows from the stored length. The raw bytes and the expanded context are each
 * wiped on destruction.
 */
#include "platform/CryptoKey.h"

#include <openssl/aead.h>
#include <openssl/crypto.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/PlistValue.h"

namespace kavrell {

struct CryptoKey::AeadState {
  EVP_AEAD_CTX context;
  bool ready = false;
  // Zeroing makes the cleanup in the destructor valid even when the context was never initialised
  // or its initialisation failed.
  AeadState() { EVP_AEAD_CTX_zero(&context); }
  ~AeadState() {
    EVP_AEAD_CTX_cleanup(&context);
    OPENSSL_cleanse(&context, sizeof context);  // the expanded key schedule
  }
};

namespace {

const EVP_AEAD* aeadForLength(size_t length) {
  switch (length) {
    case CryptoKey::kAES128Length:
      return EVP_aead_aes_128_gcm();
    case CryptoKey::kAES192Length:
      return EVP_aead_aes_192_gcm();
    case CryptoKey::kAES256Length:
      return EVP_aead_aes_256_gcm();
    default:
      return nullptr;
  }
}

// Raised through the platform's failure routine: a "Security" KLException in every
// program that carries the foundation.
[[noreturn]] void raiseSecurity(const std::string& reason, PlistDictionary details) {
  raisePlistFailure("Security", reason, std::move(details));
}

}  // namespace

bool CryptoKey::isValidLengthInBits(uint64_t bits) {
  return bits == 128 || bits == 192 || bits == 256;
}

// The constructor is public so that std::make_shared can reach it, but the private Token keeps
// outside code from calling it. The copy checks nothing, so length must already be an AES key
// length.
CryptoKey::CryptoKey(Token, const uint8_t* bytes, size_t length) : length_(length) {
  std::memcpy(bytes_, bytes, length);
}

CryptoKey::~CryptoKey() { OPENSSL_cleanse(bytes_, sizeof bytes_); }

CryptoKeyRef CryptoKey::makeWithBytes(const uint8_t* bytes, size_t length) {
  if (!bytes || !isValidLengthInBits(uint64_t(length) * 8)) {
    raiseSecurity("unable to create decryption key", {{"Length", PlistValue(int64_t(length))}, {"API", "SecKeyCreateFromData"}});
  }
  return std::make_shared<const CryptoKey>(Token{}, bytes, length);
}

CryptoKeyRef CryptoKey::makeWithBytes(const std::vector<uint8_t>& bytes) {
  return makeWithBytes(bytes.data(), bytes.size());
}

CryptoKeyRef CryptoKey::generate(uint64_t bits) {
  // Shorter keys are still read (makeWithBytes), but no new one is made.
  if (bits != kAES256Length * 8) {
    raiseSecurity("unable to generate decryption key", {{"Bits", PlistValue(int64_t(bits))}});
  }
  // This stack copy is wiped both when the random source fails and once the key has taken its own
  // copy.
  uint8_t fresh[kAES256Length];
  const size_t length = size_t(bits / 8);
  if (RAND_bytes(fresh, length) != 1) {
    OPENSSL_cleanse(fresh, sizeof fresh);
    raiseSecurity("unable to generate decryption key", {{"API", "RAND_bytes"}});
  }
  CryptoKeyRef key = std::make_shared<const CryptoKey>(Token{}, fresh, length);
  OPENSSL_cleanse(fresh, sizeof fresh);
  return key;
}

std::vector<uint8_t> CryptoKey::exportBytes() const { return std::vector<uint8_t>(bytes_, bytes_ + length_); }

bool CryptoKey::sameBytes(const CryptoKey& other) const {
  // The lengths are compared openly; the constant-time compare covers the bytes and needs equal
  // lengths.
  return length_ == other.length_ && CRYPTO_memcmp(bytes_, other.bytes_, length_) == 0;
}

const void* CryptoKey::aeadContext() const {
  // Threads that arrive together wait here for a single initialisation. A failed one is stored
  // too, with ready false, so it is not tried again and later calls return null. The returned
  // pointer is valid as long as the key lives.
  std::call_once(aeadOnce_, [this] {
    auto state = std::make_unique<AeadState>();
    const EVP_AEAD* aead = aeadForLength(length_);
    state->ready = aead && EVP_AEAD_CTX_init(&state->context, aead, bytes_, length_, EVP_AEAD_DEFAULT_TAG_LENGTH,
                                             nullptr) == 1;
    aead_ = std::move(state);
  });
  return aead_->ready ? &aead_->context : nullptr;
}

}  // namespace kavrell
