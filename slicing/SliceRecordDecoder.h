// SliceRecordDecoder: decodes the records read from a stack's parts. An encrypted
// archive's records reach the stack as the archive stored them (the stack has no key),
// so they are decoded with the archive's own decoder, which holds the key; any other
// record with the decoder of the part it was read from.
//
// Threads: decode may be called from several threads at once (the decoders are).
#pragma once

#include <memory>

namespace kavrell {

class ByteStreamCoder;
class ContentPackage;
class RepositoryPackage;
class SourceEnvelope;

class SliceRecordDecoder {
 public:
  // archive: the open archive the slices belong to (its key is unlocked here when it
  // has one); null when the slices are only read.
  explicit SliceRecordDecoder(RepositoryPackage* archive);

  std::shared_ptr<ContentPackage> decode(SourceEnvelope& envelope) const;

 private:
  std::shared_ptr<ByteStreamCoder> archiveDecoder_;  // null unless the archive encrypts
};

}  // namespace kavrell
