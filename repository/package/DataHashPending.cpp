// DataHash: the pending files of captures that defer de-duplication. Each file holds a
// version word and 12-byte records {checksum, package}; records are numbered across the
// files in file order; a removed record has package 0.
#include <algorithm>
#include <cstdio>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "repository/package/DataHash.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {

using hashfile::kPendingHeaderSize;
using hashfile::kPendingRecordSize;

std::string DataHash::unhashedSuffixForIndex(uint64_t index) {
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, hashfile::kPendingSuffixFormat, static_cast<unsigned long>(index));
  return suffix;
}

WBPathRef DataHash::unhashedPathForIndex(uint64_t index) const {
  std::string name = ScribbleFileController::nameWithSuffix(scribbleController()->primaryPath()->name(),
                                                            unhashedSuffixForIndex(index));
  return WBPath::pathWithCName(name, *scribbleController()->directory());
}

// Looking at file 0 is enough because the files are numbered without gaps. A file whose records
// have been removed still counts.
bool DataHash::hasUnhashedPackages() { return unhashedPathForIndex(0)->exists(); }

// Besides returning the ranges, this sets workingUnhashedFileIndex_, on which
// unhashedScribbleController depends. The scan stops at the first missing number. Files of 100 and
// 40 records give {0, 100} and {100, 40}.
std::vector<DataHash::RecordRange> DataHash::unhashedPackageRanges() {
  std::vector<RecordRange> ranges;
  uint64_t location = 0;
  for (uint64_t n = 0;; ++n) {
    WBPathRef path = unhashedPathForIndex(n);
    if (!path->exists()) break;
    uint64_t length = WBFileContent::contentOfPathObject(path)->eof();
    // Removed records are included, so they keep their numbers. A header followed by 125 bytes
    // counts as 10 records; the odd 5 bytes are left for checkPendingVersion to report.
    uint64_t records = length > kPendingHeaderSize ? (length - kPendingHeaderSize) / kPendingRecordSize : 0;
    ranges.push_back({location, records});
    location += records;
  }
  if (ranges.empty()) {
    workingUnhashedFileIndex_ = 0;
  } else if (ranges.back().length < hashfile::kPendingRecordsPerFile) {
    // Appending continues in the last file while it has room; otherwise the index points one past
    // it, at a file yet to be created.
    workingUnhashedFileIndex_ = ranges.size() - 1;
  } else {
    workingUnhashedFileIndex_ = ranges.size();
  }
  return ranges;
}

int64_t DataHash::unhashedPackageCount() {
  // A negative value means not counted yet. Once known, the count is kept and the files are not
  // scanned again, so workingUnhashedFileIndex_ is not refreshed by later calls.
  if (unhashedPackageCount_ < 0) {
    int64_t count = 0;
    for (const RecordRange& range : unhashedPackageRanges()) count += int64_t(range.length);
    unhashedPackageCount_ = count;
  }
  return unhashedPackageCount_;
}

ScribbleFileControllerRef DataHash::unhashedScribbleController() {
  return scribbleController()->childController(unhashedSuffixForIndex(workingUnhashedFileIndex_));
}

// Run this before trusting record positions: once it passes, the bytes after the header divide
// evenly into records. A file too short for a header is reported with version -1.
uint32_t DataHash::checkPendingVersion(WBFileContent& file, const char* reason) {
  uint8_t head[kPendingHeaderSize];
  uint64_t length = file.eof();
  if (length < kPendingHeaderSize ||
      file.readAtPosition(0, head, kPendingHeaderSize, "unable to read unhashed index record") != kPendingHeaderSize) {
    throw KLException(KLException::IO, reason).setStrPath(file.path()).setDecimalDetail(-1, "Version").setFlag(".IndexBad");
  }
  uint32_t version = loadBigEndian32(head);
  if (version != hashfile::kPendingVersion) {
    throw KLException(KLException::IO, reason)
        .setStrPath(file.path())
        .setDecimalDetail(long(version), "Version")
        .setFlag(".IndexBad");
  }
  // A file cut inside a record is damage, never a record to read.
  if ((length - kPendingHeaderSize) % kPendingRecordSize != 0) {
    throw KLException(KLException::Data, "unhashed index file cut inside a record")
        .setStrPath(file.path())
        .setLength(length)
        .setFlag(".IndexBad");
  }
  return version;
}

void DataHash::prepareUnhashedPackageFile() {
  // Called for its effects: it makes the count known, so that addUnhashedEntry can increment it,
  // and the first scan sets the working file index used on the next line.
  unhashedPackageCount();
  unhashedController_ = unhashedScribbleController();
  bool exists = unhashedController_->primaryFileInfo() != nullptr;
  // An existing file is checked before it is opened for appending, so a damaged one throws here
  // and gets no new records.
  if (exists) {
    auto primary = WBFileContent::contentOfPathObject(unhashedController_->primaryPath());
    primary->openForReading();
    try {
      checkPendingVersion(*primary, "invalid unhashed index file version");
    } catch (...) {
      primary->closeReturningException();
      throw;
    }
    primary->close();
  } else {
    unhashedController_->sanitize();
  }
  const WBFileContentRef& file = unhashedController_->writableContent();
  if (!file->isOpen()) file->openForUpdating();
  uint64_t length = file->eof();
  // An empty file gets its version word first, because addUnhashedEntry subtracts the header size
  // from the length.
  if (length == 0) {
    uint8_t head[kPendingHeaderSize];
    storeBigEndian32(head, hashfile::kPendingVersion);
    if (file->writeAtPosition(0, head, sizeof head, "unable to append unhashed package record") != sizeof head) {
      throw KLException(KLException::IO, "unable to append unhashed package record").setStrPath(file->path());
    }
    length = sizeof head;
  }
  file->setPosition(length);
  // Set last, so that after a failure above the next addUnhashedEntry prepares the file again.
  unhashedContent_ = file;
}

void DataHash::addUnhashedEntry(const Entry& entry) {
  if (!unhashedContent_) prepareUnhashedPackageFile();
  // A full working file: the next record starts the following file.
  uint64_t length = unhashedContent_->eof();
  if ((length - kPendingHeaderSize) / kPendingRecordSize >= hashfile::kPendingRecordsPerFile) {
    // The order matters: promoting the full file lets the scan see it at its primary path, and the
    // scan then moves the working index on. Without the explicit scan, prepareUnhashedPackageFile
    // would use the stored count and reopen the full file.
    closePendingFile(true);
    unhashedPackageRanges();
    prepareUnhashedPackageFile();
    length = unhashedContent_->eof();
  }
  uint8_t record[kPendingRecordSize];
  hashfile::storeEntry(record, entry);
  const char* reason = "unable to append unhashed package record";
  if (unhashedContent_->writeAtPosition(length, record, sizeof record, reason) != sizeof record) {
    throw KLException(KLException::IO, reason).setStrPath(unhashedContent_->path()).setFilePosition(length);
  }
  // Counted after the write has succeeded, so a failed append leaves the total as it was.
  ++unhashedPackageCount_;
  // The package's finish must run for this controller, so the file is promoted.
  setDirty(true);
}

void DataHash::closePendingFile(bool promote) {
  if (!unhashedContent_) return;
  // Both members are emptied before the file operations, so they do not keep a half-closed file if
  // flushing or promotion throws.
  WBFileContentRef file = std::move(unhashedContent_);
  unhashedContent_.reset();
  ScribbleFileControllerRef controller = std::move(unhashedController_);
  unhashedController_.reset();
  // Without promotion the content is closed with no flush, and the controller is simply let go.
  if (!promote) {
    file->closeReturningException();
    return;
  }
  file->flush();
  file->close();
  controller->promoteDeferringCleanup(nullptr);
}

void DataHash::deleteUnhashedPackageIndex() {
  // The open file is closed without promotion first, so that its pending records are not put in
  // place after the deletion.
  closePendingFile(false);
  for (uint64_t n = 0;; ++n) {
    WBPathRef path = unhashedPathForIndex(n);
    if (!path->exists()) break;
    scribbleController()->childController(unhashedSuffixForIndex(n))->deleteAll();
  }
  // Zero, not a negative value: the count is known, and no new scan is needed.
  unhashedPackageCount_ = 0;
  workingUnhashedFileIndex_ = 0;
}

// Blanks matching records in place, so the other records keep their positions and numbers. On
// return the set holds the packages for which no record was found.
void DataHash::removeUnhashedPackagesUpdatingSet(PackageNumberSet& set) {
  for (uint64_t n = 0;; ++n) {
    WBPathRef path = unhashedPathForIndex(n);
    if (!path->exists()) break;
    auto file = WBFileContent::contentOfPathObject(path);
    file->openForUpdating();
    try {
      checkPendingVersion(*file, "invalid index file version");
      uint64_t length = file->eof();
      std::vector<uint8_t> buffer(hashfile::kPendingBatchRecords * kPendingRecordSize);
      for (uint64_t position = kPendingHeaderSize; position < length;) {
        size_t bytes = size_t(std::min<uint64_t>(length - position, buffer.size()));
        if (file->readAtPosition(position, buffer.data(), bytes, "unable to read unhashed index record") != bytes) {
          throw KLException(KLException::IO, "unable to read unhashed index record")
              .setStrPath(file->path())
              .setFilePosition(position);
        }
        // The buffer and the checked file body are both whole numbers of records, so a batch ends
        // on a record boundary and the package word at offset 8 is inside the data read.
        for (size_t i = 0; i < bytes; i += kPendingRecordSize) {
          uint32_t package = loadBigEndian32(buffer.data() + i + 8);
          if (package == 0 || !set.containsPackage(package)) continue;
          static const uint8_t zeros[kPendingRecordSize] = {};
          if (file->writeAtPosition(position + i, zeros, sizeof zeros, "unable to nullify unhashed index record") !=
              sizeof zeros) {
            throw KLException(KLException::IO, "unable to nullify unhashed index record")
                .setStrPath(file->path())
                .setFilePosition(position + i);
          }
          // The package leaves the set at its first matching record, so a later record with the
          // same package is not blanked.
          set.removePackage(package);
        }
        position += bytes;
      }
    } catch (...) {
      file->closeReturningException();
      throw;
    }
    file->close();
  }
}

// The range uses record numbers that run across files, and whatever lies past the last record is
// clipped. The block receives package, checksum and record number, and returns true to stop.
void DataHash::processUnhashedEntries(RecordRange range, const UnhashedBlock& block) {
  uint64_t wantedEnd = range.location + range.length;
  std::vector<RecordRange> files = unhashedPackageRanges();
  std::vector<uint8_t> buffer(hashfile::kPendingBatchRecords * kPendingRecordSize);
  for (size_t n = 0; n < files.size(); ++n) {
    // Intersects the request with this file. For files {0, 100} and {100, 40}, a range of {90, 20}
    // reads records 90 to 99 from the first and 100 to 109 from the second. Files outside the
    // range are not opened.
    uint64_t first = std::max(range.location, files[n].location);
    uint64_t end = std::min(wantedEnd, files[n].location + files[n].length);
    if (first >= end) continue;
    auto file = WBFileContent::contentOfPathObject(unhashedPathForIndex(n));
    file->openForReading();
    bool stop = false;
    try {
      checkPendingVersion(*file, "invalid index file version");
      for (uint64_t record = first; record < end && !stop;) {
        uint64_t count = std::min<uint64_t>(end - record, hashfile::kPendingBatchRecords);
        // Turns the overall number into a place in this file: record 150 in a file starting at 100
        // lies 50 * 12 = 600 bytes after the header.
        uint64_t position = kPendingHeaderSize + (record - files[n].location) * kPendingRecordSize;
        size_t bytes = size_t(count * kPendingRecordSize);
        if (file->readAtPosition(position, buffer.data(), bytes, "unable to read unhashed index record") != bytes) {
          throw KLException(KLException::IO, "unable to read unhashed index record")
              .setStrPath(file->path())
              .setFilePosition(position);
        }
        for (uint64_t i = 0; i < count && !stop; ++i) {
          Entry entry = hashfile::loadEntry(buffer.data() + i * kPendingRecordSize);
          // Removed records are passed over but still advance the numbering, so record + i stays
          // the true number.
          if (entry.package != 0) stop = block(entry.package, entry.checksum, record + i);
        }
        record += count;
      }
    } catch (...) {
      // This also covers exceptions thrown by the block: the file is closed and the exception goes
      // on to the caller.
      file->closeReturningException();
      throw;
    }
    file->close();
    // Ends the walk across files too, after the current one has been closed normally.
    if (stop) break;
  }
}

}  // namespace kavrell
