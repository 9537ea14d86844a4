// The hand-shake between a launcher and the engine process it starts, one definition for
// both sides.
//
// Launcher -> engine, on the engine's standard input, in one piece: four lines of ASCII,
// each ended by one newline: the version "Helper-3.0.7.7"; the identifier under which the
// engine publishes its command ("helper.<command name>.<engine process id>"); the command
// name; the launcher's flags joined by "," (empty when there are none; the engine does
// not use them). The whole of it, newlines included, fits in 512 bytes.
//
// Engine -> launcher, on its standard output: "OK\n" once the command is served, or one
// marker line beginning "---" (the markers below; "---NULLARGS" goes to standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavrell {

inline constexpr const char* kHelperVersion = "Helper-3.0.7.7";
inline constexpr size_t kHandshakeLimit = 512;
inline constexpr const char* kHelperReplyOK = "OK\n";

inline constexpr const char* kMarkerNullArgs = "---NULLARGS";
inline constexpr const char* kMarkerBadArgs = "---BADARGS";
inline constexpr const char* kMarkerBadVersion = "---BADVER";
inline constexpr const char* kMarkerBadEUID = "---BADEUID";
inline constexpr const char* kMarkerError = "---ERROR: ";

// Exit statuses of the engine role.
inline constexpr int kHelperExitNullArgs = 3;
inline constexpr int kHelperExitRefused = 1;
inline constexpr int kHelperExitError = 2;

struct HelperHandshake {
  std::string version;
  std::string identifier;
  std::string commandName;
  std::string flags;
};

// Collects the hand-shake one byte at a time, as the engine reads it: complete at the
// fourth newline; overflowed once 512 bytes came without it.
class HandshakeReader {
 public:
  // Takes one byte; answers whether the hand-shake is now complete. Bytes after
  // completion or overflow are not taken.
  bool take(uint8_t byte);
  bool complete() const { return lines_ == 4; }
  bool overflowed() const { return !complete() && buffer_.size() >= kHandshakeLimit; }
  // The lines; none unless complete.
  std::optional<HelperHandshake> handshake() const;

 private:
  std::vector<char> buffer_;
  size_t starts_[4] = {0, 0, 0, 0};
  int lines_ = 0;
};

// The hand-shake in these bytes (the input ends where they end); none when they end
// before the fourth newline or hold 512 bytes without it.
std::optional<HelperHandshake> parseHelperHandshake(const uint8_t* data, size_t size);

// Reads the hand-shake from the descriptor one byte at a time, never past the fourth
// newline; none when a read gives anything but one byte first, or on overflow.
std::optional<HelperHandshake> readHelperHandshake(int fd);

// The identifier an engine of that process id publishes the command under.
std::string helperIdentifier(const std::string& commandName, pid_t pid);

// The hand-shake bytes for an engine. Raises "Bug" when a part holds a newline (it
// would shift the lines) or the whole exceeds 512 bytes.
std::string formatHelperHandshake(const std::string& identifier, const std::string& commandName,
                                  const std::vector<std::string>& flags);

}  // namespace kavrell
