// SaladFile: the byte side of salad files.
#include "repository/package/SaladFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kavrell {

namespace {

// lstat of the path: the entry itself, never what a link points to.
std::optional<struct stat> entryStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw KLException::ioErrnoWithReason("cannot examine file").setAPI("lstat").setStrPath(path);
}

bool isMissingFileError(const KLException& e) {
  auto it = e.details().find("POSIXErr");
  return it != e.details().end() && it->second.isNumber() && it->second.intValue() == ENOENT;
}

void closeAfterFailure(const WBFileContentRef& file) {
  if (file->isOpen()) file->closeReturningException();
}

}  // namespace

std::optional<std::vector<uint8_t>> SaladFileBytes::readBytes() {
  auto status = entryStatus(path());
  if (!status || !S_ISREG(status->st_mode) || status->st_size == 0) return std::nullopt;
  try {
    file_->open(O_RDONLY);
  } catch (const KLException& e) {
    // Removed by its last holder between the look and the open.
    if (isMissingFileError(e)) return std::nullopt;
    throw;
  }
  try {
    std::vector<uint8_t> bytes(kMaximumSaladBytes);
    size_t done = 0;
    while (done < bytes.size()) {
      size_t got = WBReadFileOrEOFAtPos(*file_, done, bytes.size() - done, bytes.data() + done, "cannot read file");
      if (got == 0) break;
      done += got;
    }
    bytes.resize(done);
    file_->close();
    if (bytes.empty()) return std::nullopt;
    return bytes;
  } catch (...) {
    closeAfterFailure(file_);
    throw;
  }
}

void SaladFileBytes::writeBytes(const std::vector<uint8_t>& bytes) {
  auto status = entryStatus(path());
  if (status && !S_ISREG(status->st_mode)) {
    // Whatever stands in the file's place is replaced, never written through.
    Logr::log(kLogCaution, Logr::log(kLogCaution, "Replacing an entry that is not a regular file"), "Path",
              PlistValue(path()));
    file_->deleteFile();
  }
  file_->createAndOpen(O_RDWR, 0664);
  try {
    size_t done = 0;
    while (done < bytes.size())
      done += file_->writeAtPosition(done, bytes.data() + done, bytes.size() - done, "cannot write file");
    file_->close();
  } catch (...) {
    closeAfterFailure(file_);
    throw;
  }
}

}  // namespace kavrell
