/*
 * Settles once, at construction, whether a decoder taken from the archive is needed, and then lets
 * decode choose its path by that pointer alone.
 */
#include "slicing/SliceRecordDecoder.h"

#include "repository/io/ByteStreamCoder.h"
#include "repository/io/ContentReader.h"
#include "repository/io/Envelope.h"
#include "repository/package/ContentPackage.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

SliceRecordDecoder::SliceRecordDecoder(RepositoryPackage* archive) {
  std::shared_ptr<ByteStreamCoder> decoder = archive ? archive->byteStreamCoder() : nullptr;
  // Kept only when segments must be encrypted, so a plain archive takes the same path as a null
  // one.
  if (decoder && decoder->requiresEncryptedSegments()) archiveDecoder_ = decoder;
}

std::shared_ptr<ContentPackage> SliceRecordDecoder::decode(SourceEnvelope& envelope) const {
  if (!archiveDecoder_) return ContentPackage::decodePackageFromEnvelope(envelope, nullptr);
  std::shared_ptr<ContentReader> reader = envelope.contentReaderWithDecoder(archiveDecoder_);
  std::shared_ptr<ContentPackage> record = ContentPackage::decodePackageFromReader(*reader, nullptr);
  reader->close();
  return record;
}

}  // namespace kavrell
