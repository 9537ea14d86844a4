// FileSource: the envelope source on one open file content. Reads go through the file
// (and so through FileCalls); a re-read goes block by block through the file's
// rereadAtPosition, which recovers transient failures and reports lasting ones in a
// range map.
//
// Ownership and threads: held by shared_ptr (std::make_shared). The file must stay
// open while envelopes are read; reads of one source are serialised by the file's
// coordinate lock, held for a whole envelope read including its re-read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/WBFileContent.h"
#include "repository/io/EnvelopeSource.h"

namespace kavrell {

class FileSource : public EnvelopeSource {
 public:
  explicit FileSource(WBFileContentRef file);

  const WBFileContentRef& file() const { return sourceFile_; }
  // "FileSource@0x...(path)"
  std::string description() const;

  std::string name() const override;
  uint64_t endPosition() override;
  uint64_t nativeBlockSize() override;
  std::mutex* sourceLock() override { return &sourceFile_->coordinateLock(); }

  void readSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                    const KLException* retry) override;
  SourceEnvelopeRef envelopeFromContentAt(uint64_t position, uint64_t length, uint64_t physicalLength,
                                          const KLException* retry) override;
  uint32_t readChecksumAt(uint64_t position, const KLException* retry) override;
  void beginRereading() override { sourceFile_->beginRereading(); }
  void endRereading() override { sourceFile_->endRereading(); }

 protected:
  // Asks the file only when the envelope ends past the end seen last: files grow.
  bool runsPastEnd(uint64_t end) override;
  // Reads as many bytes as the last data envelope took, header included: a run of
  // envelopes of like size is read with one read each.
  SourceEnvelopeRef wholeDataEnvelopeAt(uint64_t position) override;

 private:
  SourceEnvelopeRef makeEnvelope(std::shared_ptr<EnvelopeDataBuffer> buffer, size_t offset, uint64_t position,
                                 uint64_t length, uint64_t remaining);
  void readFully(uint64_t position, uint64_t length, void* buffer, const std::string& throwing);
  void rereadSourceAt(uint64_t position, uint64_t length, void* buffer, const std::string& throwing,
                      const KLException& retry);

  WBFileContentRef sourceFile_;
  std::atomic<uint64_t> blockSize_{0};
  std::atomic<uint64_t> knownEnd_{0};
  std::atomic<uint64_t> expectedEnvelopeLength_{0};
};
using FileSourceRef = std::shared_ptr<FileSource>;

}  // namespace kavrell
