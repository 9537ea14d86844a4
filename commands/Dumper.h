// Dumper: the ordered text writer of the dump command and its listings. A dumper builds
// lines in memory (with indentation) and hands them to the one writer thread of the
// process, which writes them to the process-wide output stream. Several dumpers may be
// filled at once on different threads; their text reaches the stream whole and in the
// order in which the dumpers took their place (their first write, or their making by
// nextDumper), not in the order in which they were filled. commit() gives the place up.
//
// Every dumper that has taken a place must be committed, or every later dumper waits
// behind it: the destructor commits. A dumper whose turn has come while it is still
// being written streams its older buffers to the writer, so that a long text is not held
// in memory whole.
//
// Threads: one dumper is written by one thread at a time; any number of threads may each
// fill dumpers of their own. The output stream and the writer are process-wide: every
// dumper writes to the stream set last (setOutputStream / makeWithStream).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kavrell {

class Dumper {
 public:
  // The place states.
  enum AcquireState : int {
    kNoPlace = 0,            // nothing written since the last hand-over
    kPlaceTaken = 1,         // being written, its turn has not come
    kCommittedEarly = 2,     // committed before its turn came
    kStreaming = 3,          // its turn has come while still being written
    kCommittedInTurn = 4,    // committed during its turn
  };
  static constexpr size_t kFirstBufferSize = 512;
  static constexpr size_t kLargestBufferSize = 0x1000000;
  // Buffers held before a streaming dumper hands its older ones over; beyond the second
  // limit it waits for a busy writer.
  static constexpr size_t kStreamBufferCount = 64;
  static constexpr size_t kForcedStreamBufferCount = 1024;

  Dumper();
  ~Dumper();
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;

  static std::shared_ptr<Dumper> make() { return std::make_shared<Dumper>(); }
  // A dumper that makes the stream the output stream of every dumper of the process.
  static std::shared_ptr<Dumper> makeWithStream(FILE* stream);

  // ---- The process-wide output ----
  static void setOutputStream(FILE* stream);
  static FILE* outputStream();
  // Waits until every place taken so far has had its turn and the writer has written the
  // last batch, then flushes the stream. The caller commits its dumpers first.
  static void finishOutput();

  // ---- Writing (each takes the dumper's place first) ----
  void line(const std::string& text);
  void formattedLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void tackMessage(const std::string& text);
  void tackFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void tackChar(char c);
  void newLine();
  void blankLine();

  // The length in bytes of the current line, indentation included.
  size_t pos() const { return lineLength_; }
  int64_t indent() const { return indent_; }
  void setIndent(int64_t indent) { indent_ = indent; }
  std::vector<std::string> indentPattern() const;
  // An empty pattern means none.
  void setIndentPattern(std::vector<std::string> pattern);

  // Commits this dumper and answers a new one whose place is taken at once.
  std::shared_ptr<Dumper> nextDumper();
  // Ends the current line and hands the text to the writer; returns once it has been
  // handed over (at once for a dumper that holds no place).
  void commit();
  // Takes the dumper's place in the output order when it has none.
  void aquireOrder();

 private:
  struct Place;

  // Appends that do not take the place.
  void startLineImmediate();
  void appendStringImmediate(const std::string& text);
  void appendCStrImmediate(const char* text);
  void endLineImmediate();
  void addBuffer();
  void streamOlderBuffers();

  std::shared_ptr<Place> place_;
  size_t lineLength_ = 0;
  int64_t indent_ = 0;
  mutable std::mutex patternMutex_;
  std::vector<std::string> indentPattern_;
};

}  // namespace kavrell
