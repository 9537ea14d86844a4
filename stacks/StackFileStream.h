// StackFileStream: an open read or write stream on one file of a stack container,
// read once from start to end or written once from start to end. Each back end gives
// a subclass. A stream never raises from read or write: it records its first failure
// (exception()) and answers the end of the data; the part-stream sink and source raise
// what it recorded.
//
// Ownership and threads: held by std::shared_ptr by the one operation that opened it;
// the recorded failure may be read from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/KLException.h"
#include "platform/PlistValue.h"

namespace kavrell {

class StackContainerFile;

// A chunk of a file's bytes; null stands for the end of the file.
using StackFileChunk = std::shared_ptr<const PlistData>;

class StackFileStream {
 public:
  explicit StackFileStream(std::shared_ptr<StackContainerFile> file) : file_(std::move(file)) {}
  StackFileStream(const StackFileStream&) = delete;
  StackFileStream& operator=(const StackFileStream&) = delete;
  virtual ~StackFileStream() = default;

  const std::shared_ptr<StackContainerFile>& file() const { return file_; }

  // The next chunk of the file, null at the end or after a failure.
  virtual StackFileChunk read() { return nullptr; }
  // Appends the bytes; null ends the file. Ignored after a failure.
  virtual void write(StackFileChunk data) { (void)data; }
  // Every chunk up to the end, in one buffer.
  PlistData readRemaining();
  // The smallest write worth making: the memory page size.
  virtual size_t meagerWriteSize() const;

  std::optional<KLException> exception() const;
  // Keeps the first failure only.
  void setException(const KLException& e);
  // Raises the recorded failure, if any.
  void raiseException() const;

 private:
  std::shared_ptr<StackContainerFile> file_;
  mutable std::mutex exceptionLock_;
  std::optional<KLException> exception_;
};

}  // namespace kavrell
