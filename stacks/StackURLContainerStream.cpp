/*
 * Moves one container file between its descriptor and chunks in memory, in a mode fixed at
 * opening. A reading stream learns the file's length once, then hands out chunks by position until
 * it closes itself. A writing stream either sends bytes to the file and syncs them at the end, or
 * gathers them for one whole replacement. Opening raises its failures at once; later read and
 * write failures are stored as the stream's exception, after which writes do nothing. A null chunk
 * ends writing, and only then is the new size told to the file object.
 */
#include "stacks/StackURLContainerStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackContainerFile.h"
#include "stacks/StackFiles.h"

namespace kavrell {

std::shared_ptr<StackURLContainerStream> StackURLContainerStream::forReading(const StackURLContainer& container,
                                                                         const std::shared_ptr<StackContainerFile>& file) {
  auto stream = std::make_shared<StackURLContainerStream>(file, container.pathOfItem(*file));
  const int folder = container.openFolderFor("unable to open container file", *file);
  const std::string name = file->name();
  int fd = FileCalls::current().openAt(folder, name.c_str(), stream->path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  // Saved before the folder is closed, since that call may change errno.
  int err = errno;
  ::close(folder);
  if (fd < 0) throw stream->failure("unable to open container file", err, "openat");
  stream->fd_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    err = errno;
    stream->closeFile();
    throw stream->failure("unable to open container file", err ? err : EINVAL, "fstat");
  }
  // Fixes the length for this stream: bytes appended later are not read, and a file that shrinks
  // ends in an error.
  stream->endOfFile_ = uint64_t(info.st_size);
  file->setSize(int64_t(info.st_size));
  return stream;
}

std::shared_ptr<StackURLContainerStream> StackURLContainerStream::forWriting(const StackURLContainer& container,
                                                                         const std::shared_ptr<StackContainerFile>& file) {
  auto stream = std::make_shared<StackURLContainerStream>(file, container.pathOfItem(*file));
  stream->writing_ = true;
  // The folders leading to the file are checked for links once here.
  ::close(container.openFolderFor("unable to create container file", *file));
  // No descriptor is opened for an index, so the old one stays in place untouched until the stream
  // ends.
  if (file->hint(StackContainerFile::kIndexFile)) {
    stream->collecting_ = true;
    return stream;
  }
  int fd = FileCalls::current().open(stream->path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw stream->failure("unable to create container file", errno, "open");
  stream->fd_ = fd;
  return stream;
}

StackURLContainerStream::~StackURLContainerStream() { closeFile(); }

KLException StackURLContainerStream::failure(const std::string& reason, int err, const std::string& call) const {
  KLException e(KLException::IO, reason);
  e.setPOSIXErr(err, call);
  e.setStrPath(path_);
  return e;
}

void StackURLContainerStream::closeFile() {
  if (fd_ < 0) return;
  if (FileCalls::current().close(fd_) != 0 && !writing_) {
    Logr::logException(failure("problem closing container file", errno, "close"));
  }
  fd_ = -1;
}

StackFileChunk StackURLContainerStream::read() {
  if (fd_ < 0 || writing_) return nullptr;
  const uint64_t remaining = endOfFile_ - std::min(position_, endOfFile_);
  // With 16777217 bytes left the chunk is 8388608; the 8388609 then left are under the bound and
  // go in one piece. An empty file yields one empty chunk, not null.
  const bool whole = remaining < kWholeRemainderBelow;
  auto chunk = std::make_shared<PlistData>(whole ? remaining : kChunkSize);
  size_t done = 0;
  while (done < chunk->size()) {
    ssize_t got = FileCalls::current().pread(fd_, chunk->data() + done, chunk->size() - done, off_t(position_ + done));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means the file is now shorter than it was at opening; that becomes EIO, so a
    // short chunk is not returned.
    if (got <= 0) {
      setException(failure("unable to read container file", got < 0 ? errno : EIO, "pread"));
      closeFile();
      return nullptr;
    }
    done += size_t(got);
  }
  position_ += done;
  // With the descriptor closed the next call returns null, which tells the caller of the end. A
  // failed read also returns null, but sets the exception.
  if (whole) closeFile();
  return chunk;
}

void StackURLContainerStream::write(StackFileChunk data) {
  if (!writing_ || exception()) return;
  try {
    if (!data) {
      endFile();
    } else if (collecting_) {
      collected_.insert(collected_.end(), data->begin(), data->end());
    } else if (fd_ >= 0) {
      append(*data);
    }
  } catch (const KLException& e) {
    setException(e);
  }
}

void StackURLContainerStream::append(const PlistData& data) {
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from what was accepted; position_
  // moves only once the whole chunk is in.
  while (done < data.size()) {
    ssize_t wrote = FileCalls::current().write(fd_, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw failure("unable to write container file", wrote < 0 ? errno : EIO, "write");
    done += size_t(wrote);
  }
  position_ += done;
  startWriteback();
}

// A part is synced whole when it ends; starting the device's writes as the bytes come
// spreads that work over the writing, so the final sync waits only for the last step.
// Only a hint: a failure here shows in that sync.
void StackURLContainerStream::startWriteback() {
  // Chunks of 3 MiB bring the distance to 3, 6 and then 9 MiB, so the third call starts one range
  // of 9 MiB.
  if (position_ - writebackFrom_ < kWritebackStep) return;
  ::sync_file_range(fd_, off_t(writebackFrom_), off_t(position_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
  writebackFrom_ = position_;
}

// A part reaches the device before any index can name it.
void StackURLContainerStream::endFile() {
  if (collecting_) {
    replaceStackFile(WBPath::pathWithPath(path_),
                     [this](const WBFileContentRef& content) { content->writeWholeData(collected_); });
    file()->setSize(int64_t(collected_.size()));
    collected_ = PlistData();
    writing_ = false;
    return;
  }
  if (fd_ < 0) return;
  if (FileCalls::current().fsync(fd_) != 0) throw failure("unable to write container file", errno, "fsync");
  // Given up before closing, so that a failed close is not repeated by the destructor.
  int fd = std::exchange(fd_, -1);
  if (FileCalls::current().close(fd) != 0) throw failure("unable to write container file", errno, "close");
  // The new file's name in its folder must reach the device as well as its bytes.
  syncFolderOf(path_, "unable to sync container folder");
  file()->setSize(int64_t(position_));
  writing_ = false;
}

}  // namespace kavrell
