/*
 * Turns a list of file renames and removals into one checksummed file, carries the list out in the
 * folder, and clears the file afterwards. A fresh promotion goes write, apply, remove; an
 * interrupted one is decoded from disk and then joins the same apply and remove, so the steps must
 * stand being run twice. Encoding and decoding share one name check, so no name is written that
 * reading would refuse. Nothing is kept in memory between calls but the folder's path: whether a
 * promotion is under way is told by the journal file's presence alone.
 */
#include "repository/package/PromotionJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "platform/FileCalls.h"
#include "platform/FolderSync.h"

namespace kavrell {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kChecksumSize = 4;
// Well inside the 16-bit length stored before a name, so the cast in appendName() cannot lose bits
// once isPlainName() has passed the name.
constexpr size_t kMaximumNameLength = 255;

// Uses lstat, so a symbolic link counts as present even when its target is gone. Whatever makes
// lstat fail answers false, not just a missing file.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// A slash or a dot name could lead out of the folder. An embedded zero byte is refused because the
// system calls take c_str(), which would end the name there and act on a different file.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= kMaximumNameLength && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

KLException damaged(const std::string& path, const char* what) {
  return KLException(KLException::Data, "promotion journal invalid")
      .setStrPath(path)
      .setDetail(std::string(what), "Problem")
      .setFlag(".IndexBad");
}

// "a.index" becomes 00 07 and its seven bytes, nine in all.
void appendName(std::vector<uint8_t>& bytes, const std::string& name) {
  uint8_t length[2];
  storeBigEndian16(length, uint16_t(name.size()));
  bytes.insert(bytes.end(), length, length + 2);
  bytes.insert(bytes.end(), name.begin(), name.end());
}

// The user sees the reason alone: it names the file and what the system answered.
KLException ioFailure(const char* reason, int err, const char* api, const std::string& path) {
  return WBFileContent::writeFailure(err, reason, path).setAPI(api);
}

}  // namespace

PromotionJournal::PromotionJournal(WBPathRef directory) : directory_(std::move(directory)) {}

// One step moving "a_scribble.index" over "a.index" gives 8 header bytes, 1 for the kind, 2 + 7
// and 2 + 16 for the names and 4 for the checksum: 40 bytes.
std::vector<uint8_t> PromotionJournal::encode(const std::vector<PromotionStep>& steps) {
  std::vector<uint8_t> bytes(kHeaderSize);
  storeBigEndian32(bytes.data(), kVersion);
  storeBigEndian32(bytes.data() + 4, uint32_t(steps.size()));
  for (const auto& step : steps) {
    // Both names are checked for either kind, so a removal also needs a plain scribble name
    // although apply() does not act on it.
    if (!isPlainName(step.primary) || !isPlainName(step.scribble)) {
      throw KLException(KLException::Bug, "promotion step names a file outside the archive")
          .setDetail(step.primary, "Primary")
          .setDetail(step.scribble, "Scribble");
    }
    bytes.push_back(uint8_t(step.kind));
    appendName(bytes, step.primary);
    appendName(bytes, step.scribble);
  }
  uint8_t checksum[kChecksumSize];
  storeBigEndian32(checksum, uint32_t(adler32(1, bytes.data(), uInt(bytes.size()))));
  bytes.insert(bytes.end(), checksum, checksum + kChecksumSize);
  return bytes;
}

std::vector<PromotionStep> PromotionJournal::decode(const std::vector<uint8_t>& bytes, const std::string& path) {
  // Must come first: with fewer than four bytes the subtraction below would wrap around.
  if (bytes.size() < kHeaderSize + kChecksumSize) throw damaged(path, "too short");
  const size_t end = bytes.size() - kChecksumSize;
  // Checked ahead of the version, so a flipped version byte is reported as damage and not as a
  // newer format.
  if (loadBigEndian32(bytes.data() + end) != uint32_t(adler32(1, bytes.data(), uInt(end))))
    throw damaged(path, "checksum");
  if (loadBigEndian32(bytes.data()) != kVersion) {
    throw KLException(KLException::Data, "version of file too recent to read")
        .setStrPath(path)
        .setDecimalDetail(long(loadBigEndian32(bytes.data())), "Version")
        .setFlag(".IndexBad");
  }
  // Only bounds the loop. No memory is reserved from it, so a huge count simply runs into the end
  // of the bytes.
  const uint32_t count = loadBigEndian32(bytes.data() + 4);
  std::vector<PromotionStep> steps;
  size_t position = kHeaderSize;
  auto readName = [&](std::string& name) {
    // position never passes end, so this unsigned subtraction cannot wrap.
    if (end - position < 2) throw damaged(path, "name cut short");
    const size_t length = loadBigEndian16(bytes.data() + position);
    position += 2;
    if (end - position < length) throw damaged(path, "name cut short");
    name.assign(reinterpret_cast<const char*>(bytes.data() + position), length);
    position += length;
    if (!isPlainName(name)) throw damaged(path, "name outside the archive");
  };
  for (uint32_t i = 0; i < count; ++i) {
    // Without this a count that is too high would read the checksum's bytes as a step.
    if (position >= end) throw damaged(path, "step count");
    PromotionStep step;
    const uint8_t kind = bytes[position++];
    // Tested before the cast because apply() treats whatever is not MoveScribble as a removal.
    if (kind != uint8_t(PromotionStep::Kind::MoveScribble) && kind != uint8_t(PromotionStep::Kind::RemovePrimary))
      throw damaged(path, "step kind");
    step.kind = PromotionStep::Kind(kind);
    readName(step.primary);
    readName(step.scribble);
    steps.push_back(std::move(step));
  }
  if (position != end) throw damaged(path, "bytes after the last step");
  return steps;
}

// If apply() throws, remove() is not reached: the journal stays in force and completeInterrupted()
// can take up the remaining steps.
void PromotionJournal::run(const std::vector<PromotionStep>& steps) {
  if (steps.empty()) return;
  write(steps);
  FileCalls::current().point("promotion.journal.written");
  apply(steps);
  remove();
}

bool PromotionJournal::pending() const { return exists(directory_->pathOfChild(kFileName)->cPath()); }

bool PromotionJournal::completeInterrupted() {
  // A journal still being written when the process died was never in force.
  const std::string writing = directory_->pathOfChild(kWritingName)->cPath();
  if (exists(writing) && FileCalls::current().unlink(writing.c_str()) != 0 && errno != ENOENT)
    throw ioFailure("cannot remove unfinished promotion journal", errno, "unlink", writing);
  if (!pending()) return false;
  const std::string path = directory_->pathOfChild(kFileName)->cPath();
  auto content = WBFileContent::contentOfPathObject(directory_->pathOfChild(kFileName));
  content->open(O_RDONLY);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t(content->eof()));
    if (content->readAtPosition(0, bytes.data(), bytes.size(), "cannot read promotion journal") != bytes.size())
      throw damaged(path, "cut short");
    content->close();
  } catch (...) {
    if (content->isOpen()) content->closeReturningException();
    throw;
  }
  // The whole list is decoded before the first step runs, so damage in the last step still leaves
  // the files unmoved.
  apply(decode(bytes, path));
  remove();
  Logr::log(kLogCaution, "Finished promoting archive files interrupted by previous action");
  return true;
}

namespace {

// Answers 0 or an errno value. Looks at the open descriptor, not the path, so the file whose links
// are counted is the very one that is cut.
int soleLinkCutToNothing(FileCalls& calls, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (status.st_nlink > 1) return EMLINK;
  return calls.ftruncate(fd, 0) == 0 ? 0 : errno;
}

}  // namespace

void PromotionJournal::write(const std::vector<PromotionStep>& steps) {
  const std::vector<uint8_t> bytes = encode(steps);
  const std::string writing = directory_->pathOfChild(kWritingName)->cPath();
  const std::string path = directory_->pathOfChild(kFileName)->cPath();
  FileCalls& calls = FileCalls::current();
  // Never written through a link left at its name, nor held up by a pipe there; cut to
  // nothing only once known to be a file of its own (a hard link would cut its twin).
  int fd = calls.open(writing.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  int openErr = fd < 0 ? errno : WBFileContent::keepOnlyRegularFile(fd, false);
  if (!openErr) openErr = soleLinkCutToNothing(calls, fd);
  if (openErr) {
    // The entry refused here keeps its name. The failures further down do unlink it, as by then it
    // is known to be a regular file with no other link.
    if (fd >= 0) calls.close(fd);
    if (auto notRegular = WBFileContent::notRegularFileFailure(openErr, writing)) throw *notRegular;
    throw ioFailure("cannot write promotion journal", openErr, "open", writing);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write goes on from where it stopped: 30 of 40 bytes written leaves 10 to write at
    // offset 30.
    ssize_t wrote = calls.pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (wrote <= 0) {
      // Writing nothing counts as a full volume, which keeps the loop from spinning. errno is
      // saved before close and unlink can change it.
      int err = wrote < 0 ? errno : ENOSPC;
      calls.close(fd);
      calls.unlink(writing.c_str());
      throw ioFailure("cannot write promotion journal", err, "pwrite", writing);
    }
    done += size_t(wrote);
  }
  // The bytes must be on disk before the rename; otherwise a power loss could leave the final name
  // on an incomplete journal.
  if (calls.fdatasync(fd) != 0) {
    int err = errno;
    calls.close(fd);
    calls.unlink(writing.c_str());
    throw ioFailure("cannot write promotion journal", err, "fdatasync", writing);
  }
  calls.close(fd);
  if (calls.rename(writing.c_str(), path.c_str()) != 0) {
    int err = errno;
    calls.unlink(writing.c_str());
    throw ioFailure("cannot write promotion journal", err, "rename", writing);
  }
  // Makes the journal's name durable before apply() changes the first archive file.
  syncDirectory();
}

void PromotionJournal::apply(const std::vector<PromotionStep>& steps) {
  FileCalls& calls = FileCalls::current();
  for (const auto& step : steps) {
    const std::string primary = directory_->pathOfChild(step.primary)->cPath();
    const std::string scribble = directory_->pathOfChild(step.scribble)->cPath();
    if (step.kind == PromotionStep::Kind::MoveScribble) {
      // Gone means moved by an earlier run of this journal.
      if (!exists(scribble)) continue;
      if (calls.rename(scribble.c_str(), primary.c_str()) != 0)
        throw ioFailure("cannot move scribble file into place", errno, "rename", scribble);
    } else if (calls.unlink(primary.c_str()) != 0 && errno != ENOENT) {
      throw ioFailure("cannot remove archive file", errno, "unlink", primary);
    }
    calls.point("scribble.promote.file");
  }
  // The renames must be durable before run() or completeInterrupted() removes the journal, or a
  // power loss could lose both a rename and the record of it.
  syncDirectory();
}

void PromotionJournal::remove() {
  const std::string path = directory_->pathOfChild(kFileName)->cPath();
  if (FileCalls::current().unlink(path.c_str()) != 0 && errno != ENOENT)
    throw ioFailure("cannot remove promotion journal", errno, "unlink", path);
  // Durable before any later scribble can appear: a journal that came back after a power
  // loss would otherwise promote the next action's half-written copies.
  syncDirectory();
}

void PromotionJournal::syncDirectory() { syncFolder(directory_->cPath(), "cannot sync archive folder"); }

}  // namespace kavrell
