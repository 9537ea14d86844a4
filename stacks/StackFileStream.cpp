/*
 * Gives every stream the same draining loop and failure record, which subclasses fill through
 * setException and callers read or raise.
 */
#include "stacks/StackFileStream.h"

#include "platform/MemoryPages.h"

namespace kavrell {

// A failure ends the loop as the end of the file does, so only exception() tells a short result
// from a whole one.
PlistData StackFileStream::readRemaining() {
  PlistData all;
  while (StackFileChunk chunk = read()) all.insert(all.end(), chunk->begin(), chunk->end());
  return all;
}

size_t StackFileStream::meagerWriteSize() const { return memoryPageSize(); }

std::optional<KLException> StackFileStream::exception() const {
  std::lock_guard<std::mutex> lock(exceptionLock_);
  return exception_;
}

void StackFileStream::setException(const KLException& e) {
  std::lock_guard<std::mutex> lock(exceptionLock_);
  if (!exception_) exception_ = e;
}

void StackFileStream::raiseException() const {
  if (auto e = exception()) throw *e;
}

}  // namespace kavrell
