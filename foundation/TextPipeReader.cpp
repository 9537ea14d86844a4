/*
 * Drains a pipe on a background queue and turns the bytes into text lines.
 * startReadingWithTrimming creates a ConditionLock at 0 and queues readToEnd, which reads to the
 * end, passes the bytes through linesFromBytes, stores output_ and moves the lock to 1, the value
 * lines() waits for. mutex_ protects the reader's fields but is not held while reading or waiting.
 * The settings are copied once as reading begins, so later changes do not affect it.
 */
#include "foundation/TextPipeReader.h"

#include "platform/Utf8.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/DispatchElastic.h"
#include "foundation/KLException.h"
#include "foundation/MessageSync.h"

namespace kavrell {

// ---- TextPipe ----

TextPipe::TextPipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    // Saved first, because building the exception may itself change errno.
    int err = errno;
    throw KLException(KLException::IO, "cannot create pipe").setPOSIXErr(err, "pipe2");
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

TextPipe::~TextPipe() {
  closeWritingEnd();
  closeReadingEnd();
}

int TextPipe::fileDescriptorForReading() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return readFd_;
}

int TextPipe::fileDescriptorForWriting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writeFd_;
}

void TextPipe::closeWritingEnd() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (writeFd_ >= 0) close(writeFd_);
  // The -1 makes a second close, or the destructor, do nothing; closing the old number again could
  // hit an unrelated descriptor that has since reused it.
  writeFd_ = -1;
}

void TextPipe::closeReadingEnd() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (readFd_ >= 0) close(readFd_);
  readFd_ = -1;
}

// ---- text processing ----

namespace {

constexpr size_t kInitialCapacity = 1024;
constexpr size_t kChunkSize = 64 * 1024;


// Answers the bytes as UTF-8, or nothing if any part is invalid; there is no partial result or
// replacement character.
std::optional<std::string> decode(const std::string& bytes, uint64_t encoding) {
  switch (encoding) {
    case TextPipeReader::kEncodingDefault:
    case TextPipeReader::kEncodingUTF8:
      for (size_t i = 0; i < bytes.size();) {
        size_t length = utf8CharacterLength(bytes, i);
        if (length == 0) return std::nullopt;
        i += length;
      }
      return bytes;
    case TextPipeReader::kEncodingASCII:
      for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      return bytes;
    case TextPipeReader::kEncodingLatin1: {
      std::string text;
      text.reserve(bytes.size());
      for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
          text.push_back(c);
        } else {
          // A Latin-1 byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then
          // 0x80 | 0x29 = 0xA9.
          text.push_back(static_cast<char>(0xC0 | (b >> 6)));
          text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
      }
      return text;
    }
    default:
      return std::nullopt;  // an encoding this reader does not know
  }
}

bool startsWith(const std::string& s, size_t at, const char* seq, size_t n) {
  // The size test comes first, so a sequence cut off by the end of the text is no match.
  return at + n <= s.size() && s.compare(at, n, seq, n) == 0;
}

// Length of the line break at i (LF, VT, FF, CR, NEL, LS, PS), 0 when none.
size_t newlineLengthAt(const std::string& s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // CR and LF each count as a break, so CRLF yields an extra empty line, which linesFromBytes
  // later drops.
  if (b >= 0x0A && b <= 0x0D) return 1;
  if (startsWith(s, i, "\xC2\x85", 2)) return 2;
  if (startsWith(s, i, "\xE2\x80\xA8", 3) || startsWith(s, i, "\xE2\x80\xA9", 3)) return 3;
  return 0;
}

// The encoded forms of tab and the space separators.
const std::vector<std::string>& whitespaceForms() {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> made = {" ", "\t", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                     "\xE3\x80\x80"};
    // Adds the eleven forms E2 80 80 to E2 80 8A, which are U+2000 to U+200A.
    for (char last = '\x80'; last != '\x8B'; ++last) made.push_back(std::string("\xE2\x80") + last);
    return made;
  }();
  return forms;
}

std::string trimmed(const std::string& line) {
  size_t begin = 0;
  size_t end = line.size();
  // Each pass strips one whole encoded form and starts over, until none fits. Comparing complete
  // sequences keeps a multi-byte character from being cut in half. A blank line ends with begin
  // equal to end, and the second loop is then skipped.
  for (bool moved = true; moved && begin < end;) {
    moved = false;
    for (const std::string& form : whitespaceForms()) {
      if (begin + form.size() <= end && line.compare(begin, form.size(), form) == 0) {
        begin += form.size();
        moved = true;
        break;
      }
    }
  }
  for (bool moved = true; moved && begin < end;) {
    moved = false;
    for (const std::string& form : whitespaceForms()) {
      if (end - begin >= form.size() && line.compare(end - form.size(), form.size(), form) == 0) {
        end -= form.size();
        moved = true;
        break;
      }
    }
  }
  return line.substr(begin, end - begin);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = newlineLengthAt(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    // For "a\r\nb" this stores "a" at the CR and an empty line at the LF; the "b" is added after
    // the loop.
    lines.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  // The rest is added even when empty, so empty text gives one empty line.
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::optional<std::vector<std::string>> TextPipeReader::linesFromBytes(const std::string& bytes, uint64_t encoding,
                                                                       bool trim) {
  std::optional<std::string> text = decode(bytes, encoding);
  if (!text) return std::nullopt;
  std::vector<std::string> kept;
  for (std::string& line : splitLines(*text)) {
    std::string shortened = trimmed(line);
    // Blankness is judged on the trimmed copy even when trim is false; a line that is kept then
    // retains its outer spaces.
    if (shortened.empty()) continue;
    kept.push_back(trim ? std::move(shortened) : std::move(line));
  }
  return kept;
}

// ---- TextPipeReader ----

std::shared_ptr<TextPipeReader> TextPipeReader::make() { return std::make_shared<TextPipeReader>(Private{}); }

TextPipe& TextPipeReader::pipe() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!pipe_) pipe_ = std::make_unique<TextPipe>();
  // The reference stays valid after the lock is released, because pipe_ is set once and lives as
  // long as the reader.
  return *pipe_;
}

uint64_t TextPipeReader::encoding() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return encoding_;
}

void TextPipeReader::setEncoding(uint64_t encoding) {
  std::lock_guard<std::mutex> guard(mutex_);
  encoding_ = encoding;
}

uint64_t TextPipeReader::limit() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return limit_;
}

void TextPipeReader::setLimit(uint64_t limit) {
  std::lock_guard<std::mutex> guard(mutex_);
  limit_ = limit;
}

void TextPipeReader::startReadingWithTrimming(bool trim) {
  // Called before locking because pipe() takes mutex_ itself. It also ensures that readToEnd finds
  // a pipe.
  pipe();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // lock_ doubles as the "started" mark, so a later call changes nothing, not even the trimming.
    if (lock_) return;  // started once
    lock_ = std::make_shared<ConditionLock>(0);
  }
  // The captured self keeps the reader alive until the background reading is done.
  DispatchOnDefault([self = shared_from_this(), trim] { self->readToEnd(trim); });
}

void TextPipeReader::readToEnd(bool trim) {
  uint64_t limit;
  uint64_t encoding;
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    limit = limit_;
    encoding = encoding_;
    lock = lock_;
  }
  int fd = pipe_->fileDescriptorForReading();
  std::string buffer;
  buffer.reserve(kInitialCapacity);
  std::vector<char> chunk(kChunkSize);
  for (;;) {
    ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or a failing pipe ends the output
    // The size is tested before the append, so the chunk that crosses the limit is kept whole:
    // with limit 10 and an empty buffer, a read of 100 bytes is kept and the next is dropped.
    // Reading goes on regardless, so that the child does not block on a full pipe.
    if (limit == 0 || buffer.size() < limit) buffer.append(chunk.data(), size_t(got));
  }
  pipe_->closeReadingEnd();
  std::optional<std::vector<std::string>> lines = linesFromBytes(buffer, encoding, trim);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    output_ = std::move(lines);
  }
  // Must follow the store to output_, since a thread woken by condition 1 reads the result
  // straight away.
  transitionToCondition(*lock, 1);
}

std::optional<std::vector<std::string>> TextPipeReader::lines() {
  std::shared_ptr<ConditionLock> lock;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    lock = lock_;
  }
  // With no reading started, nothing would ever set the condition, so this answers at once instead
  // of waiting.
  if (!lock) return std::nullopt;
  sleepUntilCondition(*lock, 1);
  std::lock_guard<std::mutex> guard(mutex_);
  // Returns a copy, leaving the result in place for further calls.
  return output_;
}

}  // namespace kavrell
