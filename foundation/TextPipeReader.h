// TextPipeReader: collects what a child process writes to one of its output streams
// as a list of text lines, reading in the background so the child never blocks on a
// full pipe.
//
// Use: make a reader, give pipe().fileDescriptorForWriting() to the child as its
// standard output or error (both ends are close-on-exec; the spawner dup2s the
// writing end onto the child's descriptor), call pipe().closeWritingEnd() in the
// parent once the child is launched, start reading before or right after the launch,
// and ask for lines() after the child has ended. The reading ends at end of file,
// which comes only when every copy of the writing end is closed.
//
// A reader is shared (shared_ptr); the background reading holds it. It is started
// once; lines() may be called from any thread and blocks until the reading is done.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DispatchConditionLock.h"

namespace kavrell {

// An anonymous pipe whose two ends are close-on-exec. Closes what it still holds.
class TextPipe {
 public:
  TextPipe();  // raises "IO" "cannot create pipe" when the system refuses
  ~TextPipe();
  TextPipe(const TextPipe&) = delete;
  TextPipe& operator=(const TextPipe&) = delete;

  int fileDescriptorForReading() const;
  int fileDescriptorForWriting() const;  // -1 once closed
  void closeWritingEnd();
  void closeReadingEnd();

 private:
  mutable std::mutex mutex_;
  int readFd_ = -1;
  int writeFd_ = -1;
};

class TextPipeReader : public std::enable_shared_from_this<TextPipeReader> {
 public:
  // Text encodings (the system's encoding numbers); 0 means UTF-8.
  static constexpr uint64_t kEncodingDefault = 0;
  static constexpr uint64_t kEncodingASCII = 1;
  static constexpr uint64_t kEncodingUTF8 = 4;
  static constexpr uint64_t kEncodingLatin1 = 5;

  static std::shared_ptr<TextPipeReader> make();

  // The pipe, made on first use.
  TextPipe& pipe();
  // Set these before reading starts.
  uint64_t encoding() const;
  void setEncoding(uint64_t encoding);
  // The most bytes to keep; 0 means no limit. Kept text may exceed it by less than
  // one chunk; later output is read and dropped.
  uint64_t limit() const;
  void setLimit(uint64_t limit);

  void startReading() { startReadingWithTrimming(false); }
  // Reads in the background on the default-priority global queue; trimming replaces
  // each line by the line without leading and trailing spaces and tabs.
  void startReadingWithTrimming(bool trim);
  // Waits until reading is done and answers the non-blank lines; none when the output
  // is not valid text in the encoding, or when reading was never started.
  std::optional<std::vector<std::string>> lines();

  // The same processing without a pipe: decode, split, drop blank lines, trim.
  static std::optional<std::vector<std::string>> linesFromBytes(const std::string& bytes, uint64_t encoding,
                                                                bool trim);

  struct Private {};
  explicit TextPipeReader(Private) {}

 private:
  void readToEnd(bool trim);

  mutable std::mutex mutex_;
  std::unique_ptr<TextPipe> pipe_;
  std::shared_ptr<ConditionLock> lock_;
  std::optional<std::vector<std::string>> output_;
  uint64_t encoding_ = 0;
  uint64_t limit_ = 0;
};

}  // namespace kavrell
