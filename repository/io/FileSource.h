// FileSource: the envelope source on one open file content. Reads go through the file
// (and so through FileCalls); a re-read goes block by block through the file's
// rereadAtPosition, which recovers transient failures and reports lasting ones in a
// range map.
//
// Ownership and threads: held by shared_ptr (std::make_shared). The file must stay
// open while envelopes are read. Envelope reads run on any number of threads at once:
// positioned reads into buffers of their own, the lengths remembered here atomic, the
// file's page buffer (a paged content) guarded by the file. A re-read after a failure
// holds the file's coordinate lock, so re-reads of one file take turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

  // Pages of a checksummed file whose bytes read back but fail their page checksum,
  // used as read (position -> length). Shared by the sources made from one source.
  class PagesFailingChecksum {
   public:
    void add(uint64_t position, uint64_t length);
    std::map<uint64_t, uint64_t> pages() const;
    bool empty() const;

   private:
    mutable std::mutex mutex_;
    std::map<uint64_t, uint64_t> pages_;
  };
  // Off by default. When on, a re-read whose only failures are page checksums (no read
  // error) answers the bytes as read: the records in those pages carry checksums of
  // their own, which then decide whether they are whole. Such pages are tallied.
  void setKeepPagesFailingChecksum(bool on) { keepPagesFailingChecksum_.store(on); }
  bool keepPagesFailingChecksum() const { return keepPagesFailingChecksum_.load(); }
  const std::shared_ptr<PagesFailingChecksum>& pagesFailingChecksum() const { return pagesFailingChecksum_; }

 protected:
  // A source reading the same file for this one (a read-ahead source) keeps its pages
  // the same way and in the same tally.
  void adoptPageChecksumHandling(const FileSource& from) {
    keepPagesFailingChecksum_.store(from.keepPagesFailingChecksum());
    pagesFailingChecksum_ = from.pagesFailingChecksum_;
  }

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
  void keepPagesFailingChecksum(const WBFileRangeMap& map, uint64_t position);

  WBFileContentRef sourceFile_;
  std::atomic<uint64_t> blockSize_{0};
  std::atomic<uint64_t> knownEnd_{0};
  std::atomic<uint64_t> expectedEnvelopeLength_{0};
  std::atomic<bool> keepPagesFailingChecksum_{false};
  std::shared_ptr<PagesFailingChecksum> pagesFailingChecksum_ = std::make_shared<PagesFailingChecksum>();
};
using FileSourceRef = std::shared_ptr<FileSource>;

}  // namespace kavrell
