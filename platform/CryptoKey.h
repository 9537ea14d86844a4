// CryptoKey: a symmetric AES key (128, 192 or 256 bits) held as raw bytes.
// A key is made from given bytes or fresh random bytes and is immutable after that;
// it is shared as a CryptoKeyRef (std::shared_ptr<const CryptoKey>), the key "ref"
// that coders and the key security retain. The bytes are wiped when the key goes.
// A key is not copyable (copies of key material are made only on purpose, through
// exportBytes). All const operations may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kavrell {

class CryptoKey;
using CryptoKeyRef = std::shared_ptr<const CryptoKey>;

class CryptoKey {
 public:
  static constexpr size_t kAES128Length = 16;
  static constexpr size_t kAES192Length = 24;
  static constexpr size_t kAES256Length = 32;

  // Whether a key of this many bits is an AES key we can use (128, 192, 256).
  static bool isValidLengthInBits(uint64_t bits);

  // A key holding a copy of these bytes; "Security" "unable to create decryption key"
  // when the length is not an AES key length.
  static CryptoKeyRef makeWithBytes(const uint8_t* bytes, size_t length);
  static CryptoKeyRef makeWithBytes(const std::vector<uint8_t>& bytes);
  // A new 256-bit key of fresh random bytes; "Security" "unable to generate decryption
  // key" for any other size (128- and 192-bit keys are only read, never made) or when
  // no random bytes can be had.
  static CryptoKeyRef generate(uint64_t bits);

  ~CryptoKey();
  CryptoKey(const CryptoKey&) = delete;
  CryptoKey& operator=(const CryptoKey&) = delete;

  size_t length() const { return length_; }            // bytes
  uint64_t lengthInBits() const { return uint64_t(length_) * 8; }
  const uint8_t* bytes() const { return bytes_; }
  // A copy of the raw key bytes (the caller wipes it when done, see Crypto::cleanse).
  std::vector<uint8_t> exportBytes() const;
  // Whether both keys hold the same bytes (compared in constant time).
  bool sameBytes(const CryptoKey& other) const;

  // The prepared AES-GCM context of this key, made once on first use (opaque; used
  // by Crypto's seal and open so each segment does not redo the key schedule).
  const void* aeadContext() const;

 private:
  struct Token {};

 public:
  CryptoKey(Token, const uint8_t* bytes, size_t length);

 private:
  uint8_t bytes_[kAES256Length] = {};
  size_t length_ = 0;
  struct AeadState;
  mutable std::unique_ptr<AeadState> aead_;
  mutable std::once_flag aeadOnce_;
};

}  // namespace kavrell
