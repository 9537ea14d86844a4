#include "commands/Dumper.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <thread>

#include "foundation/DispatchElastic.h"
#include "platform/Dispatch.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

namespace {

using Buffer = std::vector<char>;
using BufferArray = std::vector<Buffer>;

// Writer lock states.
constexpr long kWriterIdle = 0;
constexpr long kBatchWaiting = 1;

// The process-wide writer: one stream, one batch at a time, one thread. The thread holds
// the writer too, so the writer outlives every static destructor (the thread never ends).
struct Writer {
  std::atomic<FILE*> stream{stdout};
  ConditionLock lock{kWriterIdle};
  BufferArray batch;  // under lock
  DispatchElastic turns{DispatchQueue::serial("dumper.writer")};

  Writer() { turns.setOrdered(true); }

  void run() {
    for (;;) {
      lock.lockWhenCondition(kBatchWaiting);
      BufferArray written = std::move(batch);
      batch.clear();
      if (FILE* out = stream.load()) {
        // Each buffer holds a zero-terminated text.
        for (const Buffer& buffer : written) std::fputs(buffer.data(), out);
      }
      lock.unlockWithCondition(kWriterIdle);
    }
  }

  // Hands the buffers to the writer thread once it is idle.
  void handOver(BufferArray buffers) {
    if (buffers.empty()) return;
    lock.lockWhenCondition(kWriterIdle);
    batch = std::move(buffers);
    lock.unlockWithCondition(kBatchWaiting);
  }
};

Writer& writer() {
  static std::shared_ptr<Writer> shared = [] {
    auto made = std::make_shared<Writer>();
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *shared;
}

std::string vformat(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  std::string text(size_t(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(size_t(length));
  return text;
}

}  // namespace

// A dumper's place in the output order and its text. The turn job holds the place (not
// the dumper), so a dumper dropped without a commit still commits in its destructor.
struct Dumper::Place {
  std::mutex mutex;
  std::condition_variable changed;
  int state = kNoPlace;  // under mutex
  // Written by the filling thread; taken by the turn job only once committed.
  BufferArray buffers;
  size_t eol = 0;        // write position in the last buffer
  size_t remaining = 0;  // bytes free in the last buffer, the terminating zero included
};

Dumper::Dumper() : place_(std::make_shared<Place>()) { writer(); }

Dumper::~Dumper() { commit(); }

std::shared_ptr<Dumper> Dumper::makeWithStream(FILE* stream) {
  setOutputStream(stream);
  return make();
}

void Dumper::setOutputStream(FILE* stream) { writer().stream.store(stream); }

FILE* Dumper::outputStream() { return writer().stream.load(); }

void Dumper::finishOutput() {
  Writer& w = writer();
  w.turns.join();
  w.lock.lockWhenCondition(kWriterIdle);
  if (FILE* out = w.stream.load()) std::fflush(out);
  w.lock.unlockWithCondition(kWriterIdle);
}

// ---- Order ----

void Dumper::aquireOrder() {
  std::lock_guard<std::mutex> guard(place_->mutex);
  if (place_->state != kNoPlace) return;
  place_->buffers.clear();
  place_->eol = 0;
  place_->remaining = 0;
  place_->state = kPlaceTaken;
  std::shared_ptr<Place> place = place_;
  writer().turns.dispatch([place] {
    {
      std::unique_lock<std::mutex> lock(place->mutex);
      if (place->state == kPlaceTaken) {
        place->state = kStreaming;
        place->changed.wait(lock, [&] { return place->state == kCommittedInTurn; });
      }
    }
    // Committed: the filling thread waits in commit() and touches nothing.
    writer().handOver(std::move(place->buffers));
    std::lock_guard<std::mutex> guard(place->mutex);
    place->buffers.clear();
    place->eol = 0;
    place->remaining = 0;
    place->state = kNoPlace;
    place->changed.notify_all();
  });
}

void Dumper::commit() {
  endLineImmediate();
  std::unique_lock<std::mutex> lock(place_->mutex);
  if (place_->state == kStreaming) place_->state = kCommittedInTurn;
  if (place_->state == kPlaceTaken) place_->state = kCommittedEarly;
  place_->changed.notify_all();
  place_->changed.wait(lock, [&] { return place_->state == kNoPlace; });
}

std::shared_ptr<Dumper> Dumper::nextDumper() {
  commit();
  auto next = make();
  next->setIndentPattern(indentPattern());
  next->aquireOrder();
  return next;
}

// ---- Writing ----

void Dumper::line(const std::string& text) {
  aquireOrder();
  startLineImmediate();
  appendStringImmediate(text);
  endLineImmediate();
}

void Dumper::formattedLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = vformat(format, arguments);
  va_end(arguments);
  line(text);
}

void Dumper::tackMessage(const std::string& text) {
  aquireOrder();
  startLineImmediate();
  appendStringImmediate(text);
}

void Dumper::tackFormatted(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = vformat(format, arguments);
  va_end(arguments);
  tackMessage(text);
}

void Dumper::tackChar(char c) {
  aquireOrder();
  startLineImmediate();
  const char text[2] = {c, '\0'};
  appendCStrImmediate(text);
}

void Dumper::newLine() {
  aquireOrder();
  endLineImmediate();
}

void Dumper::blankLine() {
  aquireOrder();
  endLineImmediate();
  appendCStrImmediate("\n");
  lineLength_ = 0;
}

std::vector<std::string> Dumper::indentPattern() const {
  std::lock_guard<std::mutex> guard(patternMutex_);
  return indentPattern_;
}

void Dumper::setIndentPattern(std::vector<std::string> pattern) {
  std::lock_guard<std::mutex> guard(patternMutex_);
  indentPattern_ = std::move(pattern);
}

// ---- Appending ----

void Dumper::startLineImmediate() {
  if (lineLength_ != 0 || indent_ <= 0) return;
  const std::vector<std::string> pattern = indentPattern();
  if (!pattern.empty()) {
    for (int64_t i = 0; i < indent_; ++i) appendStringImmediate(pattern[size_t(i) % pattern.size()]);
    return;
  }
  int64_t left = indent_;
  for (; left >= 4; left -= 4) appendCStrImmediate("    ");
  for (; left > 0; --left) appendCStrImmediate(" ");
}

void Dumper::appendStringImmediate(const std::string& text) {
  // Text up to an embedded zero byte; a zero ends a buffer's text for the writer.
  appendCStrImmediate(text.c_str());
}

void Dumper::endLineImmediate() {
  if (lineLength_ == 0) return;
  appendCStrImmediate("\n");
  lineLength_ = 0;
}

void Dumper::addBuffer() {
  Place& place = *place_;
  const size_t size =
      place.buffers.empty() ? kFirstBufferSize : std::min(place.buffers.back().size() * 2, kLargestBufferSize);
  place.buffers.emplace_back(size, '\0');
  place.eol = 0;
  place.remaining = size;
  if (place.buffers.size() > kStreamBufferCount) streamOlderBuffers();
}

void Dumper::streamOlderBuffers() {
  Place& place = *place_;
  {
    std::lock_guard<std::mutex> guard(place.mutex);
    if (place.state != kStreaming) return;
  }
  // Every buffer but the newest two (the last one is being written).
  auto takeOlder = [&place] {
    BufferArray older(std::make_move_iterator(place.buffers.begin()),
                      std::make_move_iterator(place.buffers.end() - 2));
    place.buffers.erase(place.buffers.begin(), place.buffers.end() - 2);
    return older;
  };
  Writer& w = writer();
  if (w.lock.lockWhenCondition(kWriterIdle, ConditionLock::Clock::now())) {
    w.batch = takeOlder();
    w.lock.unlockWithCondition(kBatchWaiting);
  } else if (place.buffers.size() > kForcedStreamBufferCount) {
    w.handOver(takeOlder());
  }
}

void Dumper::appendCStrImmediate(const char* text) {
  size_t length = std::strlen(text);
  if (length == 0) return;
  Place& place = *place_;
  if (place.buffers.empty()) addBuffer();
  for (;;) {
    if (place.remaining <= 1) addBuffer();
    Buffer& buffer = place.buffers.back();
    const size_t copied = std::min(length, place.remaining - 1);
    std::memcpy(buffer.data() + place.eol, text, copied);
    place.eol += copied;
    place.remaining -= copied;
    buffer[place.eol] = '\0';
    lineLength_ += copied;
    text += copied;
    length -= copied;
    if (length == 0) return;
  }
}

}  // namespace kavrell
