/*
 * Builds and parses the four-line text that tells a starting engine which command to serve. Both
 * parsing functions feed a HandshakeReader byte by byte until it is complete or overflowed and
 * then ask it for the lines, so they share one set of limits. The writer keeps to the same 512
 * bytes and raises an exception for a newline inside a part.
 */
#include "ipc/HelperHandshake.h"

#include <cerrno>
#include <unistd.h>

#include "foundation/KLException.h"

namespace kavrell {

bool HandshakeReader::take(uint8_t byte) {
  if (complete() || overflowed()) return complete();
  if (byte == '\n') {
    buffer_.push_back('\0');
    if (lines_ < 3) starts_[lines_ + 1] = buffer_.size();
    ++lines_;
  } else {
    buffer_.push_back(char(byte));
  }
  return complete();
}

std::optional<HelperHandshake> HandshakeReader::handshake() const {
  if (!complete()) return std::nullopt;
  // Each line ends at its terminating NUL; a NUL inside a line cuts it there, as a C
  // string would.
  auto line = [&](int index) { return std::string(buffer_.data() + starts_[index]); };
  return HelperHandshake{line(0), line(1), line(2), line(3)};
}

std::optional<HelperHandshake> parseHelperHandshake(const uint8_t* data, size_t size) {
  HandshakeReader reader;
  for (size_t i = 0; i < size; ++i)
    if (reader.take(data[i]) || reader.overflowed()) break;
  return reader.handshake();
}

std::optional<HelperHandshake> readHelperHandshake(int fd) {
  HandshakeReader reader;
  while (!reader.complete() && !reader.overflowed()) {
    uint8_t byte;
    ssize_t got = ::read(fd, &byte, 1);
    // A signal can interrupt the read before a byte came; that is not the end of the input.
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return std::nullopt;
    reader.take(byte);
  }
  return reader.handshake();
}

std::string helperIdentifier(const std::string& commandName, pid_t pid) {
  return "helper." + commandName + "." + std::to_string(unsigned(pid));
}

std::string formatHelperHandshake(const std::string& identifier, const std::string& commandName,
                                  const std::vector<std::string>& flags) {
  std::string joined;
  for (size_t i = 0; i < flags.size(); ++i) joined += (i ? "," : "") + flags[i];
  // The cast gives all three pointers one type, which the braced list needs.
  for (const std::string* part : {&identifier, &commandName, static_cast<const std::string*>(&joined)})
    if (part->find('\n') != std::string::npos)
      throw KLException(KLException::Bug, "hand-shake line holds a newline").setDetail(PlistValue(*part), "Line");
  std::string text = std::string(kHelperVersion) + "\n" + identifier + "\n" + commandName + "\n" + joined + "\n";
  if (text.size() > kHandshakeLimit)
    throw KLException(KLException::Bug, "hand-shake too long").setDetail(PlistValue(int64_t(text.size())), "Length");
  return text;
}

}  // namespace kavrell
