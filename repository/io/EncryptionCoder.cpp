/*
 * Compresses and then encrypts segments, and undoes both in the opposite order. The type byte
 * links the two directions: encoding adds the encryption bit to the compression type, and decoding
 * splits them again to choose its steps. Encoding asks for its key through a virtual method, which
 * is how the re-encrypting coder changes keys while sharing all of this code.
 */
#include "repository/io/EncryptionCoder.h"

#include "foundation/KLException.h"
#include "repository/io/RepositoryCipher.h"

namespace kavrell {

namespace {

// The largest segment header (type and two 32-bit lengths): bytes written plain need
// none of it, so encoding them may add all of it.
constexpr uint64_t kLargestSegmentHeader = 2 + 4 + 4;

SegmentBytes shared(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

KLException dataBad(const char* reason) {
  KLException e(KLException::Data, reason);
  e.setFlag(".DataBad");
  return e;
}

}  // namespace

// ---- EncryptionCoder ----

EncryptionCoder::EncryptionCoder(CryptoKeyRef key, const CompressionProfile* profile)
    : ByteStreamCoder(profile), decryptKeyRef_(std::move(key)) {}

bool EncryptionCoder::encodes() const { return true; }

bool EncryptionCoder::encrypts() const { return true; }

// The key for decrypting decides, not the one for encrypting: a coder that is encrypting a plain
// archive must still accept its plain segments.
bool EncryptionCoder::requiresEncryptedSegments() const { return decryptKeyRef_ != nullptr; }

KLException EncryptionCoder::unencryptedSegment(uint8_t encodingType) {
  return dataBad("segment of an encrypted archive is not encrypted").setDecimalDetail(encodingType, "encodingType");
}

uint64_t EncryptionCoder::encodingBias() const { return kRepositoryCipherOverhead + kLargestSegmentHeader; }

const CryptoKeyRef& EncryptionCoder::encryptKeyRef() const { return decryptKeyRef_; }

SegmentBytes EncryptionCoder::newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const {
  const CryptoKeyRef& key = encryptKeyRef();
  // Compression has to come first, since cipher text hardly compresses. A null result means the
  // caller's own bytes stand, and without a key it is passed on as it is.
  SegmentBytes compressed = compressSegment(bytes, length, returningType);
  if (!key) return compressed;
  // A segment that does not compress is encrypted as it stands.
  const uint8_t* plain = compressed ? compressed->data() : bytes;
  const size_t plainLength = compressed ? compressed->size() : length;
  SegmentBytes encrypted = shared(newEncryptRepositoryData(plain, plainLength, key));
  // Type 0x01 becomes 0x11, and an uncompressed 0x00 becomes 0x10.
  returningType = uint8_t(returningType | kSegmentEncrypted);
  return encrypted;
}

SegmentBytes EncryptionCoder::newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                                             uint8_t encodingType) const {
  // Type 0x11 splits into encryption 0x10 and compression 0x01.
  const uint8_t encryption = encodingType & uint8_t(~kSegmentEncodingMask);
  // Must precede the return for type 0, or a plain uncompressed segment would be accepted despite
  // the key.
  if (encryption == 0 && requiresEncryptedSegments()) throw unencryptedSegment(encodingType);
  if (encodingType == kSegmentEncodingNone) return nullptr;
  if (encryption != 0 && encryption != kSegmentEncrypted) {
    throw KLException(KLException::Data, "Unrecognized data encoding type").setDecimalDetail(encodingType, "encodingType");
  }
  const uint8_t compression = encodingType & kSegmentEncodingMask;
  if (encryption == 0) return ByteStreamCoder::newDecodedData(bytes, length, originalLength, compression);

  SegmentBytes decrypted = shared(newDecryptRepositoryData(bytes, length, decryptKeyRef_));
  if (compression == kSegmentEncodingNone) {
    // No decompression follows that would compare the length, so it is checked here.
    if (decrypted->size() != originalLength) {
      throw dataBad("decrypted segment has the wrong length")
          .setDecimalDetail(long(decrypted->size()), "Length")
          .setLongLongDetail(int64_t(originalLength), "Expected");
    }
    return decrypted;
  }
  SegmentBytes decoded = ByteStreamCoder::newDecodedData(decrypted->data(), decrypted->size(), originalLength, compression);
  // Null would tell the caller to use its input, which is still cipher text here, so the decrypted
  // bytes are returned instead.
  return decoded ? decoded : decrypted;
}

// ---- ReencryptionCoder ----

ReencryptionCoder::ReencryptionCoder(CryptoKeyRef encryptionKey, CryptoKeyRef decryptionKey,
                                     const CompressionProfile* profile)
    : EncryptionCoder(std::move(decryptionKey), profile), encryptKeyRef_(std::move(encryptionKey)) {}

const CryptoKeyRef& ReencryptionCoder::encryptKeyRef() const { return encryptKeyRef_; }

// Judged by the type alone; the lengths in the info play no part.
bool ReencryptionCoder::mightEncodeSegmentWithInfo(const EncodedSegmentInfo& info) const {
  if (segmentIsEncrypted(info.type)) return decryptKeyRef() != nullptr;
  return encryptKeyRef_ != nullptr;
}

}  // namespace kavrell
