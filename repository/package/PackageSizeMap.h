// PackageSizeMap: a temporary map from package number to size. While it is filled,
// entries that differ from the unmapped size are appended to a private temporary file
// on a serial queue (in call order); prepareForQuery reads them back into one array
// sorted by package number, after which the map only answers questions.
//
// Entry: u32 package number and the size in wordSize (2, 4 or 8) bytes, packed, in the
// machine's own byte order; the file lives only as long as the map (it is unlinked as
// soon as it is made). setPackage may be called from any thread before
// prepareForQuery; prepareForQuery and the queries from one thread afterwards.
//
// Also here: the private temporary files of the package layer (a 0700 folder of the
// process inside the system temporary folder, files made with mkstemps).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"

namespace kavrell {

class DispatchElastic;

// A new temporary file "<prefix>XXXXXX.<extension>" in the process's private temporary
// folder, opened for reading and writing and, unless told otherwise, already unlinked:
// it goes away with its descriptor. A caller that keeps it named must unlink it itself
// once it has opened it. Raises "IO" on failure.
struct PrivateTemporaryFile {
  int fd = -1;
  std::string path;  // the name it had, for messages
};
PrivateTemporaryFile makePrivateTemporaryFile(const std::string& prefix, const std::string& extension,
                                              bool unlinkNow = true);
// The process's private temporary folder (made on first use with mode 0700).
std::string privateTemporaryFolder();

class PackageSizeMap {
 public:
  using SizeBlock = std::function<void(uint32_t package, int64_t size, bool& stop)>;

  // wordSize must be 2, 4 or 8 ("Bug" otherwise); name is the file prefix ("kl_package").
  PackageSizeMap(unsigned wordSize, const std::optional<std::string>& name, int64_t unmappedSize = 0);
  ~PackageSizeMap();
  PackageSizeMap(const PackageSizeMap&) = delete;
  PackageSizeMap& operator=(const PackageSizeMap&) = delete;

  // Stores the size unless it equals the unmapped size; dropped after prepareForQuery.
  void setPackage(uint32_t package, int64_t size);
  // Waits for the writes, reads the entries back and sorts them. Raises the first
  // write failure, or a read failure, as "IO".
  void prepareForQuery();
  // The package's size, or the unmapped size when it has none or the map is not prepared.
  int64_t sizeForPackage(uint32_t package) const;
  // Each entry in ascending package order until the block stops (after prepareForQuery).
  void enumerateSizes(const SizeBlock& block) const;
  uint64_t count() const;
  int64_t unmappedSize() const { return unmappedSize_; }
  unsigned wordSize() const { return wordSize_; }
  // Frees the entries and closes the file.
  void close();

 private:
  struct FileState;
  size_t entrySize() const { return 4 + wordSize_; }
  uint32_t packageAt(size_t index) const;
  int64_t sizeAt(size_t index) const;

  unsigned wordSize_;
  int64_t unmappedSize_;
  std::shared_ptr<FileState> file_;
  std::unique_ptr<DispatchElastic> readWriteQueue_;
  std::vector<uint8_t> array_;
  bool prepared_ = false;
  std::atomic<uint64_t> count_{0};
};

}  // namespace kavrell
