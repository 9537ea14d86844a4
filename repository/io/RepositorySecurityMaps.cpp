/*
 * Turns passwords into keys and checks them, using only entries of a property-list dictionary.
 * Reading runs from parametersOf, which validates the stored salt, count and length, through
 * derive to verifierMatches, and only then is a key object made. Writing runs the other way:
 * setPassword stores fresh parameters first and derives from what it has just stored, so both
 * directions share one path. Derived bytes sit in WipedBytes, which overwrites them on return as
 * well as when an exception passes through. The iteration count for new material is the one piece
 * of state shared by the process.
 */
#include "repository/io/RepositorySecurityMaps.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/KLException.h"
#include "platform/Crypto.h"
#include "repository/io/RepositoryCipher.h"

namespace kavrell {

namespace {

// Read only when new password material is written; reading takes the count recorded in the map, so
// changing this leaves existing material usable. Atomic because it may be set on one thread while
// another writes a password.
std::atomic<uint32_t> writtenIterations{RepositorySecurityMaps::kMinimumIterations};

// Domain of the password verifier: the verifier is SHA-256(derived key || label), so
// it reveals nothing of the key yet can only be tested by running the derivation.
constexpr const char kVerifierLabel[] = "Kavrell password verifier";

// Gives a reference in both cases, so callers can chain a conversion without testing for a missing
// name. The reference to a found value lives no longer than the map's own entry.
const PlistValue& entry(const PlistDictionary& map, const std::string& key) {
  // Never destroyed: threads still at work while the process exits use it.
  static const PlistValue& none = *new PlistValue;
  auto it = map.find(key);
  return it == map.end() ? none : it->second;
}

// Wipes a buffer when it goes.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() { Crypto::cleanse(bytes); }
};

KLException badParameters(const std::string& name) {
  return KLException(KLException::Security, "failed to create key from passphrase").setDetail(name, "key");
}

// The derivation's parameters as stored under P.
struct DerivationParameters {
  // Points into the map that was parsed, so that map must stay alive and its salt entry unchanged
  // until the derivation is done.
  const PlistData* salt = nullptr;
  uint32_t iterations = RepositorySecurityMaps::kMinimumIterations;
  size_t keyLength = CryptoKey::kAES256Length;
};

// Only the salt is required. A missing count or length takes the default above and a missing type
// is accepted, while a present but unusable value throws instead of falling back.
DerivationParameters parametersOf(const PlistDictionary& map, const std::string& name) {
  DerivationParameters parameters;
  parameters.salt = entry(map, name + ".salt").data();
  if (!parameters.salt || parameters.salt->empty()) throw badParameters(name);
  const PlistValue& iterations = entry(map, name + ".iterations");
  if (!iterations.isNone()) {
    // The range is checked on the signed 64-bit value before narrowing: 4294967297 would otherwise
    // become 1 as a uint32_t and pass as a valid count.
    int64_t count = iterations.intValue(-1);
    if (count < 1 || count > RepositorySecurityMaps::kMaximumIterations) throw badParameters(name);
    parameters.iterations = uint32_t(count);
  }
  const PlistValue& type = entry(map, name + ".type");
  if (!type.isNone() && type.stringValue() != RepositorySecurityMaps::kAESKeyType) throw badParameters(name);
  const PlistValue& length = entry(map, name + ".length");
  if (!length.isNone()) {
    int64_t bits = length.intValue(0);
    if (!CryptoKey::isValidLengthInBits(uint64_t(bits))) throw badParameters(name);
    // The entry is in bits while the derivation wants bytes: 256 gives 32.
    parameters.keyLength = size_t(bits / 8);
  }
  return parameters;
}

void derive(const std::string& password, const DerivationParameters& parameters, WipedBytes& out) {
  // Held until the function returns, so the slot covers the whole derivation.
  EncryptionTransformSlot slot;
  out.bytes = Crypto::pbkdf2HmacSha256(password, parameters.salt->data(), parameters.salt->size(),
                                       parameters.iterations, parameters.keyLength);
}

std::vector<uint8_t> verifierOf(const std::vector<uint8_t>& derived) {
  WipedBytes input;
  input.bytes = derived;
  // The -1 leaves out the terminating zero. The label adds 25 bytes, so a 32-byte key makes a
  // 57-byte input. Changing the label would make stored verifiers stop matching.
  input.bytes.insert(input.bytes.end(), kVerifierLabel, kVerifierLabel + sizeof kVerifierLabel - 1);
  return Crypto::sha256(input.bytes.data(), input.bytes.size());
}

// Whether the derived bytes fit P's verifier.
bool verifierMatches(const PlistDictionary& map, const std::string& name, const std::vector<uint8_t>& derived) {
  // The digest entry is shared with plain data digests, so the hasher must say that it holds a
  // verifier before it is compared as one.
  if (entry(map, name + ".hasher").stringValue() != RepositorySecurityMaps::kVerifierHasher) return false;
  const PlistData* stored = entry(map, name + ".digest").data();
  if (!stored) return false;
  std::vector<uint8_t> verifier = verifierOf(derived);
  // Sizes are compared first because the comparison reads verifier.size() bytes from both buffers;
  // a shorter stored digest would be read past its end.
  return stored->size() == verifier.size() &&
         Crypto::constantTimeEqual(stored->data(), verifier.data(), verifier.size());
}

void refuseNilPassword(const std::string* password) {
  if (!password) throw KLException(KLException::Security, "invalid password/passphrase (nil)");
}

}  // namespace

CryptoKeyRef RepositorySecurityMaps::newEncryptionKeyForKey(const PlistDictionary& map, const std::string& name) {
  auto refuse = [&] {
    return KLException(KLException::Security, "unable to create decryption key").setDetail(name, "key");
  };
  const PlistData* bytes = entry(map, name).data();
  if (!bytes) throw refuse();
  const PlistValue& type = entry(map, name + ".type");
  if (!type.isNone() && type.stringValue() != kAESKeyType) throw refuse();
  const PlistValue& length = entry(map, name + ".length");
  // A recorded length must agree with the bytes held: 32 bytes need 256. Without the entry, the
  // byte count alone decides.
  if (!length.isNone() && uint64_t(length.intValue(0)) != uint64_t(bytes->size()) * 8) throw refuse();
  return CryptoKey::makeWithBytes(*bytes);
}

bool RepositorySecurityMaps::confirmPassword(const PlistDictionary& map, const std::string* password,
                                             const std::string& name) {
  refuseNilPassword(password);
  // Answered before deriving, so material without a verifier costs no derivation. Unusable
  // parameters, by contrast, throw from parametersOf.
  if (entry(map, name + ".hasher").stringValue() != kVerifierHasher) return false;
  WipedBytes derived;
  derive(*password, parametersOf(map, name), derived);
  return verifierMatches(map, name, derived.bytes);
}

CryptoKeyRef RepositorySecurityMaps::newKeyFromPassword(const PlistDictionary& map, const std::string* password,
                                                        const std::string& name) {
  refuseNilPassword(password);
  // One derivation serves both the check and the key; a wrong password is refused
  // before anything is decrypted.
  WipedBytes derived;
  derive(*password, parametersOf(map, name), derived);
  if (!verifierMatches(map, name, derived.bytes)) {
    throw KLException(KLException::Security, "invalid password/passphrase");
  }
  return CryptoKey::makeWithBytes(derived.bytes);
}

bool RepositorySecurityMaps::confirmDigestForKey(const PlistDictionary& map, const std::string& name,
                                                 const PlistData* hiddenData) {
  // The caller passes hiddenData when the data is kept outside the map, as after setDigestForData
  // without includeData.
  const PlistData* data = hiddenData ? hiddenData : entry(map, name).data();
  const PlistData* stored = entry(map, name + ".digest").data();
  if (!data || !stored || entry(map, name + ".hasher").stringValue() != kDigestHasher) return false;
  std::vector<uint8_t> digest = Crypto::sha256(data->data(), data->size());
  return stored->size() == digest.size() && Crypto::constantTimeEqual(stored->data(), digest.data(), digest.size());
}

void RepositorySecurityMaps::setEncryptionKey(PlistDictionary& map, const CryptoKey& key, const std::string& name,
                                              const std::string& type, uint64_t bits) {
  // Must come before the assignment, which may free the old bytes and put them out of reach.
  wipeKey(map, name);
  map[name] = key.exportBytes();  // moved in: no other copy is left behind
  map[name + ".type"] = type;
  map[name + ".length"] = bits;
}

CryptoKeyRef RepositorySecurityMaps::setPassword(PlistDictionary& map, const std::string& password,
                                                 const std::string& name) {
  map[name + ".salt"] = Crypto::randomBytes(kSaltLength);
  // Salt and count must be in the map before parametersOf reads them back below. An existing
  // length entry is left alone and decides the size of the new key.
  map[name + ".iterations"] = uint64_t(passwordIterations());
  WipedBytes derived;
  derive(password, parametersOf(map, name), derived);
  map[name + ".digest"] = verifierOf(derived.bytes);
  map[name + ".hasher"] = kVerifierHasher;
  return CryptoKey::makeWithBytes(derived.bytes);
}

CryptoKeyRef RepositorySecurityMaps::setWrapperPassword(PlistDictionary& map, const std::string& password,
                                                        const std::string& name) {
  // Set before setPassword, whose parametersOf call reads both; a leftover length of 128 would
  // otherwise yield a 16-byte key.
  map[name + ".type"] = kAESKeyType;
  map[name + ".length"] = 256;
  return setPassword(map, password, name);
}

void RepositorySecurityMaps::setDigestForData(PlistDictionary& map, const PlistData& data, const std::string& name,
                                              bool includeData) {
  map[name + ".digest"] = Crypto::sha256(data.data(), data.size());
  map[name + ".hasher"] = kDigestHasher;
  if (includeData) map[name] = data;
}

uint32_t RepositorySecurityMaps::passwordIterations() { return writtenIterations.load(); }

void RepositorySecurityMaps::setPasswordIterations(uint32_t iterations) {
  // A request below the minimum is raised, not refused: 1 becomes 600000.
  writtenIterations.store(std::clamp(iterations, kMinimumIterations, kMaximumIterations));
}

void RepositorySecurityMaps::setPasswordIterationsForTesting(uint32_t iterations) {
  writtenIterations.store(std::clamp<uint32_t>(iterations, 1, kMaximumIterations));
}

// Only overwrites the bytes; the entry stays under its name, so the caller still has to replace or
// erase it. A missing name or a value that is not data is left as it is.
void RepositorySecurityMaps::wipeKey(PlistDictionary& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) return;
  // The value lives in a non-const map, so its bytes may be overwritten in place.
  if (const PlistData* bytes = it->second.data()) Crypto::cleanse(const_cast<PlistData&>(*bytes));
}

}  // namespace kavrell
