// EncryptionCoder: a segment coder that compresses like ByteStreamCoder and then
// encrypts every segment it encodes with the archive key (type 0x10 | compression);
// encrypted segments it meets are authenticated and decrypted before they are
// decompressed. A coder that has a key to decrypt with refuses segments that are not
// encrypted ("Data" ".DataBad"): in an encrypted archive every segment is written
// encrypted, and a plain one could have been put there by anyone who can write the
// file. ReencryptionCoder decodes with one key and encodes with another (or
// none), for re-keying, encrypting or decrypting an archive.
// The coders are immutable after construction and retain their keys; one coder may
// be used by several threads at once.
#pragma once

#include "foundation/KLException.h"
#include "platform/CryptoKey.h"
#include "repository/io/ByteStreamCoder.h"

namespace kavrell {

class EncryptionCoder : public ByteStreamCoder {
 public:
  // The key (or none) serves both ways; the profile as for ByteStreamCoder.
  EncryptionCoder(CryptoKeyRef key, const CompressionProfile* profile);

  bool encodes() const override;
  bool encrypts() const override;
  // With a key to decrypt, every segment must be encrypted: plain ones are refused.
  bool requiresEncryptedSegments() const override;
  // Cipher overhead (nonce and tag) plus the largest segment header that encoding
  // can put in front of bytes that were plain.
  uint64_t encodingBias() const override;
  SegmentBytes newEncodedData(const uint8_t* bytes, size_t length, uint8_t& returningType) const override;
  SegmentBytes newDecodedData(const uint8_t* bytes, size_t length, uint64_t originalLength,
                              uint8_t encodingType) const override;

  // The key new segments are encrypted with (here the decryption key).
  virtual const CryptoKeyRef& encryptKeyRef() const;
  const CryptoKeyRef& decryptKeyRef() const { return decryptKeyRef_; }

  // "Data" ".DataBad" "segment of an encrypted archive is not encrypted", with the type.
  static KLException unencryptedSegment(uint8_t encodingType);

 private:
  CryptoKeyRef decryptKeyRef_;
};

class ReencryptionCoder : public EncryptionCoder {
 public:
  // Encodes with encryptionKey (none: compress only), decodes with decryptionKey.
  ReencryptionCoder(CryptoKeyRef encryptionKey, CryptoKeyRef decryptionKey, const CompressionProfile* profile);

  const CryptoKeyRef& encryptKeyRef() const override;
  // Encrypted segments when there is a key to decrypt them; plain ones when there is
  // a key to encrypt them.
  bool mightEncodeSegmentWithInfo(const EncodedSegmentInfo& info) const override;

 private:
  CryptoKeyRef encryptKeyRef_;
};

}  // namespace kavrell
