#include "processing/FileDataWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBFileInfo.h"
#include "foundation/WBVolumeInfo.h"
#include "catalog/metadata/ForkDataList.h"
#include "platform/FileCalls.h"
#include "catalog/layer/FilePackage.h"
#include "repository/package/DataPackage.h"
#include "repository/sets/PackageList.h"
#include "repository/package/PackageSource.h"
#include "repository/package/RecordFormat.h"

namespace kavrell {

namespace {

constexpr size_t kNameMax = 255;
constexpr size_t kCopyChunk = 1 << 20;
// A file record flag: a repair found part of the file's data lost.
constexpr uint16_t kDamagedRecordFlag = 0x0002;

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int posixErrorOf(const KLException& failure) {
  auto found = failure.details().find("POSIXErr");
  return found == failure.details().end() ? 0 : int(found->second.intValue());
}

KLException ioFailure(int err, const std::string& reason, const std::string& path) {
  KLException failure = KLException::exceptionWithName(KLException::IO, reason);
  failure.setPOSIXErr(err).setStrPath(path);
  return failure;
}

// Writes all of the bytes at the position; a write that takes nothing is a full volume.
void writeAll(WBFileContent& content, uint64_t position, const uint8_t* bytes, uint64_t length) {
  while (length != 0) {
    const size_t piece = size_t(std::min<uint64_t>(length, kCopyChunk * 16));
    const size_t written = content.writeAtPosition(position, bytes, piece, "cannot write recalled data");
    if (written == 0) {
      throw ioFailure(ENOSPC, "cannot write recalled data", content.path()).setFilePosition(position).setLength(length);
    }
    position += written;
    bytes += written;
    length -= written;
  }
}

// Reads up to `length` bytes at the position; fewer only at the end of the file.
size_t readFully(WBFileContent& content, uint64_t position, uint8_t* buffer, size_t length, const char* reason) {
  size_t done = 0;
  while (done < length) {
    const size_t read = content.readAtPosition(position + done, buffer + done, length - done, reason);
    if (read == 0) break;
    done += read;
  }
  return done;
}

// The process's number, asked once (and again in a forked child) rather than per name.
std::atomic<pid_t> cachedProcessID{0};

pid_t processID() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cachedProcessID.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  pid_t pid = cachedProcessID.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    cachedProcessID.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// A suffix no other temporary item of this process has: the process and a counter.
std::string nextSuffix() {
  static std::atomic<uint64_t> counter{0};
  return ".kvrestore." + std::to_string(processID()) + "." + std::to_string(counter.fetch_add(1) + 1);
}

// The hidden name made from the last component of `path` and the suffix, never longer
// than a name may be, in the folder `path` names (none when `path` is a bare name).
std::string besideWithSuffix(const std::string& path, const std::string& suffix) {
  std::string name = "." + nameOf(path);
  // Cut on a character boundary so the name stays valid text where the original was.
  size_t keep = std::min(name.size(), kNameMax - suffix.size());
  while (keep > 1 && keep < name.size() && (uint8_t(name[keep]) & 0xC0) == 0x80) --keep;
  name.resize(keep);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return name + suffix;
  const std::string folder = folderOf(path);
  return (folder == "/" ? "" : folder) + "/" + name + suffix;
}

// Closes a content on a way out that raises already: a failure to close is logged.
void closeAfterFailure(WBFileContent* content, const std::function<LogLine()>& problemLine) {
  if (!content || !content->isOpen()) return;
  if (auto failure = content->closeReturningException()) {
    Logr::logMessageWithExceptionDetails(kLogWarning, problemLine ? problemLine() : LogLine(), "Problem closing file",
                                         &*failure);
  }
}

}  // namespace

// ---- One data fork ----

// The write of the data fork: the existing file to compare with (in place), the
// temporary file that takes the new content once it must differ, and the position.
class FileDataWriter::ForkWrite {
 public:
  ForkWrite(FileDataWriter& writer, const Place& place, const FilePackage& record)
      : writer_(writer), place_(place), path_(place.path), record_(record) {}

  ~ForkWrite() {
    closeAfterFailure(existing_.get(), writer_.observer_.problemLine);
    if (temporary_) {
      closeAfterFailure(temporary_.get(), writer_.observer_.problemLine);
      FileCalls::current().unlinkAt(place_.folder, temporaryPlace_.name.c_str(), temporaryPlace_.path.c_str());
    }
  }

  // Answers whether the item at the path changed.
  bool run(const std::shared_ptr<ForkDataList>& fork, bool inPlace, const std::string& displayPath) {
    const uint64_t length = fork ? uint64_t(fork->length()) : 0;
    uint64_t existingLength = 0;
    if (inPlace) {
      // Only the regular file looked at is read: an item that took its place since
      // (a link among them) is refused.
      struct stat seen {};
      if (::fstatat(place_.folder, place_.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        throw ioFailure(errno, "cannot open file", path_).setAPI("lstat");
      if (!S_ISREG(seen.st_mode)) throw ioFailure(EINVAL, "expected regular file", path_);
      existing_ = WBFileContent::contentOfPath(path_);
      existing_->openAt(place_.folder, place_.name, O_RDONLY | O_NONBLOCK);
      const struct stat* opened = existing_->stat();
      if (!opened || !S_ISREG(opened->st_mode) || opened->st_dev != seen.st_dev || opened->st_ino != seen.st_ino)
        throw ioFailure(EINVAL, "expected regular file", path_);
      existingLength = existing_->eof();
      verifying_ = existingLength == length && length != 0;
    }
    if (!inPlace || existingLength != length) materialize();
    if (fork) writeRecords(*fork, length);
    if (!temporary_ && position_ != existingLength) materialize();
    checkLength(length, displayPath);
    if (!temporary_) {
      existing_->close();
      return false;
    }
    finish();
    return true;
  }

 private:
  void writeRecords(const ForkDataList& fork, uint64_t length) {
    auto iterator = fork.packageList()->packageListIterator();
    uint32_t lastNumber = 0;
    std::shared_ptr<DataPackage> data;
    std::optional<bool> sparse;
    for (uint32_t number = iterator->next(); number != 0; number = iterator->next()) {
      if (writer_.observer_.checkpoint) writer_.observer_.checkpoint();
      if (!data || number != lastNumber) {
        data = writer_.dataRecord(number, record_);
        lastNumber = number;
      }
      const uint64_t recordLength = data->length();
      if (verifying_ && position_ + recordLength > length) verifyReachedEnd(recordLength);
      if (data->isUnallocated()) {
        if (!sparse) sparse = writer_.sparseVolume(path_);
        if (!*sparse && !loggedSparseFill_) logSparseFill();
        stopVerifying();
        // A hole is left by not writing; the length set at the end makes it part of the file.
        if (!*sparse) {
          temporary_->writeZerosAtPosition(position_, recordLength);
          temporaryEnd_ = std::max(temporaryEnd_, position_ + recordLength);
        }
      } else {
        if (recordLength > kCompareBufferSize) stopVerifying();
        if (!(verifying_ && matches(*data))) {
          stopVerifying();
          writeTemporary(position_, data->data(), recordLength);
        }
      }
      position_ += recordLength;
      if (writer_.observer_.recordDone) writer_.observer_.recordDone(recordLength);
    }
  }

  bool matches(const DataPackage& data) {
    std::vector<uint8_t>& buffer = sharedDataBuffer();
    const size_t length = size_t(data.length());
    const size_t read = readFully(*existing_, position_, buffer.data(), length, "unable to verify file data");
    return read == length && data.equalsData(buffer.data(), length);
  }

  void verifyReachedEnd(uint64_t recordLength) {
    KLException end = KLException::exceptionWithName(KLException::IO, "recall verify eof");
    end.setFile(PlistValue(record_.name())).setFilePosition(position_).setLength(recordLength);
    Logr::logMessageWithExceptionDetails(kLogCurious, problemLine(), "Verify encountered EOF", &end);
    stopVerifying();
  }

  void logSparseFill() {
    loggedSparseFill_ = true;
    LogLine line = Logr::logPlaceholder(kLogCaution, problemLine(),
                                        "Sparse files recalled to a volume that does not support sparse files",
                                        "sparsefill");
    Logr::log(kLogDetails, line, nameOf(path_));
    Logr::log(kLogDetails, line, "path", PlistValue(path_));
  }

  // Comparison ends: from here on the content goes to the temporary file.
  void stopVerifying() {
    if (!verifying_) return;
    verifying_ = false;
    materialize();
  }

  // Makes the temporary file and copies into it what was found equal so far.
  void materialize() {
    if (temporary_) return;
    temporary_ = createTemporary();
    if (!existing_ || position_ == 0) return;
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(position_, kCopyChunk)));
    for (uint64_t at = 0; at < position_;) {
      const size_t want = size_t(std::min<uint64_t>(position_ - at, chunk.size()));
      const size_t read = readFully(*existing_, at, chunk.data(), want, "unable to verify file data");
      if (read != want) throw ioFailure(EIO, "unable to verify file data", path_).setFilePosition(at + read);
      writeTemporary(at, chunk.data(), read);
      at += read;
    }
  }

  void writeTemporary(uint64_t position, const uint8_t* bytes, uint64_t length) {
    writeAll(*temporary_, position, bytes, length);
    temporaryEnd_ = std::max(temporaryEnd_, position + length);
  }

  std::shared_ptr<WBFileContent> createTemporary() {
    for (int attempt = 0;; ++attempt) {
      Place temporary = temporaryPlaceBeside(place_);
      auto content = WBFileContent::contentOfPath(temporary.path);
      try {
        content->createAndOpenAt(place_.folder, temporary.name, O_RDWR | O_EXCL, 0600);
        temporaryPlace_ = std::move(temporary);
        return content;
      } catch (const KLException& failure) {
        if (posixErrorOf(failure) != EEXIST || attempt >= 16) throw;
      }
    }
  }

  void checkLength(uint64_t length, const std::string& displayPath) {
    if (position_ == length) return;
    if (record_.hasAnyFlags(kDamagedRecordFlag)) {
      LogLine line = Logr::log(kLogCaution, problemLine(), "Recalled file is incomplete");
      Logr::logFormat(kLogDetails, line, "missing %llu bytes",
                      static_cast<unsigned long long>(length > position_ ? length - position_ : 0));
      return;
    }
    KLException inconsistent = KLException::exceptionWithName(KLException::Data, "data length inconsistent with fork record");
    inconsistent.setFilePosition(position_)
        .setLongLongDetail(int64_t(length), "Expected")
        .setFile(PlistValue(record_.name()))
        .setStrPath(displayPath);
    throw inconsistent;
  }

  // Sets the exact length and renames over the name. Where nothing is there the new
  // file takes the name at once; an item it replaces gives way only after the new
  // content reached the disk.
  void finish() {
    // The new file is made empty: only a hole at its end leaves it short of its length.
    if (temporaryEnd_ != position_) temporary_->setEof(position_);
    FileCalls& calls = FileCalls::current();
    const char* temporaryName = temporaryPlace_.name.c_str();
    const char* temporaryPath = temporaryPlace_.path.c_str();
    if (existing_) {
      syncTemporary();
    } else {
      if (calls.renameAt(place_.folder, temporaryName, place_.name.c_str(), RENAME_NOREPLACE, temporaryPath,
                         path_.c_str()) == 0) {
        closeRenamed();
        return;
      }
      // EINVAL: a file system that cannot refuse to replace; it is asked what is there.
      struct stat there {};
      const int err = errno;
      if (err != EEXIST && err != EINVAL) throw ioFailure(err, "cannot create file", path_).setAPI("rename");
      if (err == EEXIST || ::fstatat(place_.folder, place_.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        syncTemporary();
    }
    temporary_->close();
    if (existing_) existing_->close();
    if (calls.renameAt(place_.folder, temporaryName, place_.name.c_str(), 0, temporaryPath, path_.c_str()) != 0)
      throw ioFailure(errno, "cannot create file", path_).setAPI("rename");
    temporary_.reset();
  }

  void syncTemporary() {
    if (FileCalls::current().fsync(temporary_->fd()) != 0)
      throw ioFailure(errno, "cannot write recalled data", temporary_->path()).setAPI("fsync");
  }

  // The new file has its name, where nothing was: one that fails to close may not be
  // complete, so it goes again and the failure is the file's.
  void closeRenamed() {
    std::shared_ptr<WBFileContent> renamed = std::move(temporary_);
    renamed->setPathObject(WBPath::pathWithPath(path_));
    if (auto failure = renamed->closeReturningException()) {
      FileCalls::current().unlinkAt(place_.folder, place_.name.c_str(), path_.c_str());
      throw *failure;
    }
  }

  LogLine problemLine() const {
    return writer_.observer_.problemLine ? writer_.observer_.problemLine() : LogLine();
  }

  FileDataWriter& writer_;
  const Place& place_;
  const std::string& path_;
  const FilePackage& record_;
  Place temporaryPlace_;
  std::shared_ptr<WBFileContent> existing_;
  std::shared_ptr<WBFileContent> temporary_;
  uint64_t position_ = 0;
  uint64_t temporaryEnd_ = 0;  // the end of what was written to the temporary file
  bool verifying_ = false;
  bool loggedSparseFill_ = false;
};

// ---- The writer ----

FileDataWriter::FileDataWriter(std::shared_ptr<PackageSource> source, Observer observer)
    : source_(std::move(source)), observer_(std::move(observer)) {}

bool FileDataWriter::writeFile(const Place& place, const FilePackage& record, bool inPlace,
                               const std::string& displayPath) {
  std::shared_ptr<ForkDataList> dataFork;
  for (size_t i = 0; i < record.forkCount(); ++i) {
    const auto& fork = record.forkAtIndex(i);
    if (!dataFork && fork->name() == ForkDataList::kDataForkName) {
      dataFork = fork;
    } else {
      forkLeftOut(place.path, fork->name(), fork->length());
    }
  }
  ForkWrite write(*this, place, record);
  return write.run(dataFork, inPlace, displayPath);
}

uint64_t FileDataWriter::writeLink(const Place& place, const FilePackage& record) {
  const std::string& path = place.path;
  std::string target;
  if (record.forkCount() != 0) {
    auto iterator = record.forkAtIndex(0)->packageList()->packageListIterator();
    if (const uint32_t number = iterator->next()) {
      auto data = dataRecord(number, record);
      target.assign(reinterpret_cast<const char*>(data->data()), size_t(data->length()));
    }
  }
  if (target.empty() || target.size() > kLongestLinkTarget || target.find('\0') != std::string::npos) {
    const int err = target.empty() ? ENOENT : target.size() > kLongestLinkTarget ? ENAMETOOLONG : EINVAL;
    throw ioFailure(err, "could not create symbolic link", path).setLength(target.size());
  }
  // Made at a free name beside the path and renamed over it, so that an item being
  // replaced stays until its successor exists.
  FileCalls& calls = FileCalls::current();
  for (int attempt = 0;; ++attempt) {
    const Place temporary = temporaryPlaceBeside(place);
    if (::symlinkat(target.c_str(), place.folder, temporary.name.c_str()) == 0) {
      if (calls.renameAt(place.folder, temporary.name.c_str(), place.name.c_str(), 0, temporary.path.c_str(),
                         path.c_str()) == 0)
        return target.size();
      const int err = errno;
      calls.unlinkAt(place.folder, temporary.name.c_str(), temporary.path.c_str());
      throw ioFailure(err, "could not create symbolic link", path).setAPI("rename");
    }
    const int err = errno;
    if (err == EEXIST && attempt < 16) continue;
    throw ioFailure(err, "could not create symbolic link", path).setAPI("symlink");
  }
}

int FileDataWriter::linkFile(const std::string& existing, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const std::string temporary = temporaryPathBeside(path);
    if (::link(existing.c_str(), temporary.c_str()) == 0) {
      if (FileCalls::current().rename(temporary.c_str(), path.c_str()) == 0) return 0;
      const int err = errno;
      FileCalls::current().unlink(temporary.c_str());
      return err;
    }
    if (errno != EEXIST || attempt >= 16) return errno;
  }
}

std::vector<uint8_t>& FileDataWriter::sharedDataBuffer() {
  thread_local std::vector<uint8_t> buffer(kCompareBufferSize);
  return buffer;
}

std::string FileDataWriter::temporaryPathBeside(const std::string& path) {
  return besideWithSuffix(path, nextSuffix());
}

FileDataWriter::Place FileDataWriter::temporaryPlaceBeside(const Place& place) {
  const std::string suffix = nextSuffix();
  return {place.folder, besideWithSuffix(place.name, suffix), besideWithSuffix(place.path, suffix)};
}

std::shared_ptr<DataPackage> FileDataWriter::dataRecord(uint32_t number, const FilePackage& record) {
  try {
    auto data = std::dynamic_pointer_cast<DataPackage>(source_->package(number, kPackageTypeData));
    if (!data) {
      throw KLException::exceptionWithName(KLException::Data, "unexpected package type")
          .setFlag(".DataBad")
          .setPackageNumber(number);
    }
    return data;
  } catch (KLException& failure) {
    failure.setFile(PlistValue(record.name()));
    throw;
  }
}

bool FileDataWriter::sparseVolume(const std::string& path) {
  if (observer_.sparseVolume) return observer_.sparseVolume();
  auto folder = WBFileInfo::infoForPath(folderOf(path));
  auto volume = folder ? folder->volumeInfo() : nullptr;
  return volume && volume->hasSparseFiles();
}

void FileDataWriter::forkLeftOut(const std::string& path, const std::string& forkName, int64_t length) {
  KLException leftOut = KLException::exceptionWithName(KLException::IO, "the volume keeps no resource forks");
  leftOut.setDetail(PlistValue(forkName), "fork").setLength(uint64_t(length)).setStrPath(path);
  Logr::logMessageWithExceptionDetails(kLogCaution, observer_.problemLine ? observer_.problemLine() : LogLine(),
                                       "Fork not recalled", &leftOut);
}

}  // namespace kavrell
