// A container file stream in memory for tests and fuzz targets: keeps what it is
// written, hands its content out in chunks of a set size, and can fail from a chosen
// write on.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "stacks/StackContainerFile.h"
#include "stacks/StackFileStream.h"

namespace kavrell::testing {

class MemoryFileStream : public StackFileStream {
 public:
  // The file's size is the content's unless given (negative: unknown).
  explicit MemoryFileStream(PlistData content = {}, size_t chunk = 1 << 20, std::optional<int64_t> size = {})
      : StackFileStream(StackContainerFile::make("00.data")), content_(std::move(content)), chunk_(std::max<size_t>(chunk, 1)) {
    file()->setSize(size ? *size : int64_t(content_.size()));
  }
  // Chunks of the content; an empty content gives one empty chunk, as files do.
  StackFileChunk read() override {
    if (readAt_ > content_.size() || (readAt_ == content_.size() && readAt_ != 0)) return nullptr;
    const size_t n = std::min(chunk_, content_.size() - readAt_);
    auto chunk = std::make_shared<const PlistData>(content_.begin() + long(readAt_), content_.begin() + long(readAt_ + n));
    readAt_ += n == 0 ? 1 : n;
    return chunk;
  }
  void write(StackFileChunk data) override {
    if (exception()) return;
    if (!data) {
      ended = true;
      return;
    }
    if (++writes_ >= failFrom) {
      setException(KLException(KLException::IO, "unable to write container file").setPOSIXErr(EIO));
      return;
    }
    writeSizes.push_back(data->size());
    content_.insert(content_.end(), data->begin(), data->end());
  }
  size_t meagerWriteSize() const override { return meager; }
  const PlistData& content() const { return content_; }

  size_t meager = 4096;
  size_t failFrom = SIZE_MAX;
  bool ended = false;
  std::vector<size_t> writeSizes;

 private:
  PlistData content_;
  size_t chunk_;
  size_t readAt_ = 0;
  size_t writes_ = 0;
};

}  // namespace kavrell::testing
