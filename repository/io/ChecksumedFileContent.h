// ChecksumedFileContent: a paged content that keeps an Adler-32 of every page of its
// file in a companion checksum file (format in PageChecksumFormat.h). Every write
// updates the checksums of the pages it touches before the data is written; reads check
// each page against its stored checksum (a page that fails raises "bad checksum" with
// its range and is never returned as good bytes); re-reads record failing pages in the
// caller's range map instead of raising (unless validationFatal()).
//
// The checksum file is opened, flushed, closed, moved, swapped and deleted together
// with the data file. When it is found at open to have the wrong length for the data
// file, the content refuses every write ("checksum file length incorrect", ".IndexBad")
// until repairEOF() rebuilds it on purpose; reads of the pages it still covers work.
//
// Ownership and threads: as WBPagedFileContent. The checksum file is a plain content
// owned by this one and reached only inside this content's transfers and file
// operations, under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repository/io/PageChecksumFormat.h"
#include "repository/io/WBPagedFileContent.h"

namespace kavrell {

class ChecksumedFileContent : public WBPagedFileContent {
 public:
  explicit ChecksumedFileContent(WBPathRef path);
  ChecksumedFileContent(WBPathRef path, uint64_t pageSize, uint64_t pageCount);
  ~ChecksumedFileContent() override;

  static std::shared_ptr<ChecksumedFileContent> make(WBPathRef path, uint64_t pageSize = kDefaultPageSize,
                                                     uint64_t pageCount = 1);

  // The same class, page size and count (so a new checksum file for the new path),
  // with the validation flags carried over.
  WBFileContentRef cloneAtPath(WBPathRef path) const override;

  // ---- Companions ----
  WBFileContentRef checksumFile() const { return checksumFile_; }
  std::string checksumFilePath() const;
  std::vector<WBFileContentRef> companionContent() const override;
  // Raises "Data" "checksum file length incorrect" (".IndexBad") when the checksum file
  // does not fit the data file's length; flushes first when writable.
  virtual void validateCompanions();
  // Whether a file name could be a checksum file of this content (any page size).
  virtual bool nameCouldBeCompanion(const std::string& name) const;
  // Whether the name is this content's checksum file for its current page size.
  virtual bool nameIsCompanion(const std::string& name) const;
  // Deletes the checksum files of other page sizes in the data file's folder.
  void deleteDetritusCompanions();
  // "<base>_<integer>k.checksum32" to the end of the name, for the data file's base name.
  static bool nameCouldBeCompanionTo(const std::string& name, const std::string& dataFileName);
  // The expected page size when its checksum file exists, else the first of 4K..32K
  // whose checksum file exists, else 0.
  static uint64_t discoveredChecksumPageSizeForPath(const WBPathRef& path, uint64_t expectedPageSize);
  // A checksummed content with the discovered page size (count 1), or a plain content
  // when there is no checksum file.
  static WBFileContentRef discoveredFileContentForPath(const WBPathRef& path, uint64_t expectedPageSize);

  // ---- File operations (each acts on the checksum file as well) ----
  void open(uint64_t flags) override;
  void createAndOpen(uint64_t flags, mode_t access) override;
  void flush() override;
  void close() override;
  void setEof(uint64_t length) override;
  // Sets the checksum file's length to fit the data file; writes are allowed again.
  virtual void repairEOF();
  // After a write that was killed between its companion writes and its data write:
  // when every companion reaches at least as far as the data file needs, they are cut
  // back to fit it and the checksums (and codes) of the last buffer, and of the first,
  // which holds the header every commit rewrites, are made again from the data as it
  // stands, so that they describe no bytes that never reached the file.
  // A companion that falls short is damage, not an interrupted write: nothing is
  // changed and it stays reported. Answers whether the companions fit the data file.
  bool mendInterruptedWrite();
  // For a file cut short (writable content): its last page is partial, not damaged. The
  // companions are fitted to the shorter file and the checksums (and codes) of its last
  // buffer made again from the bytes it holds, whatever the old ones said; the records
  // in it still carry checks of their own.
  virtual void resealCutEnd();
  // The first buffer holds the header, whose first rewrite by a writer sets the very mark
  // that tells of an interrupted action: a kill inside that write can leave a companion
  // of the first buffer (a code block) ahead of the data while the data and its checksums
  // stand as committed and unmarked. Whether the data passes its checksums and a
  // companion a subclass keeps for it does not fit it.
  bool firstBufferCompanionsOutOfStep();
  // Makes the first buffer's companions again from its data when they are out of step as
  // above (writable content only); answers whether it did.
  bool mendFirstBufferCompanions();
  void moveTo(const std::string& target, bool overwriting) override;
  void swapWith(WBFileContent& other) override;
  bool tryToDeleteFile() override;
  void deleteFile() override;

  // ---- Operations ----
  const BufferOperation& readOperation() override;
  const BufferOperation& rereadOperation() override;
  const BufferOperation& writeOperation() override;

  // ---- Checksums ----
  // Checks every page from the (page-aligned) position over length bytes of data, each
  // page counted whole (pageSize bytes of data). Raises "IO" "bad checksum"
  // (".badchecksum", ".DataBad", the page's Position and Length) at the first bad page;
  // a checksum missing from the file raises with ".missingchecksum".
  void validateChecksumsAtPosition(uint64_t position, const void* data, size_t length);
  // Writes the checksum of every page from the (page-aligned) position over length
  // bytes of data (pageSize bytes per page). Pages between the data file's current end
  // and the position, which the write leaves as zeros, get the checksum of a zero page.
  void generateChecksumsAtPosition(uint64_t position, const void* data, size_t length);

  // On by default: damaged pages are never returned as good bytes.
  bool validateChecksums() const { return validateChecksums_; }
  virtual void setValidateChecksums(bool on) { validateChecksums_ = on; }
  bool validationFatal() const { return validationFatal_; }
  void setValidationFatal(bool on) { validationFatal_ = on; }
  // Whether writes are refused because the checksum file was found with a wrong length.
  bool companionsNeedRepair() const { return companionsNeedRepair_; }

  // For a reader of a file whose last action may have been killed between its companion
  // writes and its data write, and that does not mend it (mendInterruptedWrite needs a
  // writable file): the page holding the data file's last byte may then carry a checksum
  // (and codes) of bytes that never arrived. With a committed end set, a checksum failure
  // of that one page that cannot be corrected is passed over, provided the page starts
  // below the committed end: the records in it carry checks of their own, and bytes at or
  // past the committed end are never relied on. 0 (the default) turns it off.
  void setCommittedEndOfInterruptedWrite(uint64_t end) { committedEnd_ = end; }
  uint64_t committedEndOfInterruptedWrite() const { return committedEnd_; }

 protected:
  // The operations, for subclasses that build on them.
  int64_t checksumedRead(uint64_t position, size_t length, void* buffer, const std::string& reason);
  int64_t checksumedReread(uint64_t position, size_t length, void* buffer, WBFileRangeMap* map);
  int64_t checksumedWrite(uint64_t position, size_t length, const void* data, const std::string& reason);

  void checkBufferFill(uint64_t position, const void* data, size_t count) override;
  void checkWritable() override;
  // The "checksum file length incorrect" exception for the current lengths, or none.
  std::optional<KLException> checksumLengthProblem();
  // Marks the companions wrong (writes refused) or right again.
  void setCompanionsNeedRepair(bool on) { companionsNeedRepair_ = on; }
  // Closes this level: the data file, then the checksum file.
  void closeChecksumed();
  // Whether every companion is at least as long as the data file needs.
  virtual bool companionsReachDataEnd();
  // Whether the companions a subclass keeps per buffer (beside the page checksums)
  // describe the buffer at the (buffer-aligned) position, given its data padded with
  // zeros to a whole buffer.
  virtual bool bufferCompanionsFit(uint64_t position, uint8_t* buffer) {
    (void)position;
    (void)buffer;
    return true;
  }
  // The class named in companion exceptions.
  virtual std::string contentClassName() const { return "ChecksumedFileContent"; }
  // The data file's length on disk (not counting buffered bytes).
  uint64_t fileEof() { return WBFileContent::eof(); }
  // The page whose checksum failure may be passed over (see
  // setCommittedEndOfInterruptedWrite), if any.
  std::optional<uint64_t> uncheckablePage();
  // validateChecksumsAtPosition, passing over a bad checksum of the uncheckable page.
  void validateChecksumsPassingEnd(uint64_t position, const void* data, size_t length);

 private:
  void writeZeroPageChecksums(uint64_t firstPage, uint64_t endPage);
  // Writes the buffer holding `position` back as it stands, making its checksums (and a
  // subclass's codes) again.
  void rewriteBuffer(uint64_t position);
  void noteChecksumLength();

  WBFileContentRef checksumFile_;
  bool validateChecksums_ = true;
  bool validationFatal_ = false;
  bool companionsNeedRepair_ = false;
  uint64_t committedEnd_ = 0;
  BufferOperation readOperation_;
  BufferOperation rereadOperation_;
  BufferOperation writeOperation_;
};

// Whether the content is a checksummed content, and the content as one (null otherwise).
bool checksummed(const WBFileContentRef& content);
std::shared_ptr<ChecksumedFileContent> checksummedContent(const WBFileContentRef& content);

}  // namespace kavrell
