// RepositorySecurityMaps: the key-material entries of the security and key files.
// A dictionary holds, for a base name N, the material N (key bytes or wrapped data)
// and entries named N followed by a suffix:
//   N ".type"        "AES"
//   N ".length"      key size in bits (128, 192, 256)
//   N ".salt"        salt of a key derived from a password (16 random bytes when written;
//                    shorter salts of older material are read as they are)
//   N ".iterations"  PBKDF2-HMAC-SHA256 iterations of that derivation (written: at least
//                    600,000; material without it is read with 600,000)
//   N ".digest"      for wrapped data: the SHA-256 of the data; for a password: a
//                    verifier made from the slow derivation, so that testing a guess
//                    costs a whole derivation (the password itself is never stored)
//   N ".hasher"      "SHA-256" for a data digest, "PBKDF2-HMAC-SHA256" for a verifier
//
// Functions only; they touch no file. Derivations take a slot of the process-wide
// cipher limit. Passwords are taken by pointer (null: none given) and never copied
// into a dictionary, a log line or an exception text.
#pragma once

#include <cstdint>
#include <string>

#include "platform/CryptoKey.h"
#include "platform/PlistValue.h"

namespace kavrell {

class RepositorySecurityMaps {
 public:
  static constexpr const char* kAESKeyType = "AES";
  static constexpr const char* kDigestHasher = "SHA-256";
  static constexpr const char* kVerifierHasher = "PBKDF2-HMAC-SHA256";
  static constexpr uint32_t kMinimumIterations = 600000;
  // Readers refuse more than this, so a damaged count cannot stall an open for hours.
  static constexpr uint32_t kMaximumIterations = 100000000;
  static constexpr size_t kSaltLength = 16;

  // The key object made from N, N ".type" and N ".length": "Security" "unable to
  // create decryption key".
  static CryptoKeyRef newEncryptionKeyForKey(const PlistDictionary& map, const std::string& name);
  // Whether the password fits the verifier of P; null raises "Security"
  // "invalid password/passphrase (nil)".
  static bool confirmPassword(const PlistDictionary& map, const std::string* password, const std::string& name);
  // The key derived from the password with P's parameters, after confirming the
  // password ("Security" "invalid password/passphrase"); "Security" "failed to create
  // key from passphrase" when the parameters are unusable.
  static CryptoKeyRef newKeyFromPassword(const PlistDictionary& map, const std::string* password,
                                         const std::string& name);
  // Whether the SHA-256 of the data (N's own when null) equals N ".digest".
  static bool confirmDigestForKey(const PlistDictionary& map, const std::string& name, const PlistData* hiddenData);
  // N = the key's raw bytes, N ".type", N ".length".
  static void setEncryptionKey(PlistDictionary& map, const CryptoKey& key, const std::string& name,
                               const std::string& type, uint64_t bits);
  // New salt and iterations for P and the verifier of the password; answers the key
  // derived on the way (of P ".length" bits, 256 when absent).
  static CryptoKeyRef setPassword(PlistDictionary& map, const std::string& password, const std::string& name);
  // P ".type" "AES", P ".length" 256, then setPassword.
  static CryptoKeyRef setWrapperPassword(PlistDictionary& map, const std::string& password, const std::string& name);
  static void setDigestForData(PlistDictionary& map, const PlistData& data, const std::string& name,
                               bool includeData = false);

  // Iterations written into new password material (at least kMinimumIterations).
  static uint32_t passwordIterations();
  static void setPasswordIterations(uint32_t iterations);
  // Lets tests write material with fewer iterations, so a test of many password
  // checks stays fast. Never called by the system itself.
  static void setPasswordIterationsForTesting(uint32_t iterations);

  // Overwrites the raw key bytes held under N (before the map lets them go).
  static void wipeKey(PlistDictionary& map, const std::string& name);
};

}  // namespace kavrell
