// EngineCopyVerifier: the check that guards every root launch of an engine. The hoist
// starts only the engine copy the install command put in place (ipc/PrivilegedPaths.h),
// never the file a request names, and it starts it from the very descriptor it checked,
// so nothing swapped in after the check can run.
//
// Valid means: the copy is opened without following a link; it is a regular file with
// its owner's execute bit; it and every folder above it are owned by root and writable by
// no one else (a sticky folder is safe: nobody can replace another's entry in it); and the
// SHA-256 of the bytes read from that descriptor equals the digest kept beside it (one
// line: 64 lowercase hex digits and a newline, in a file held to the same rules).
#pragma once

#include <optional>
#include <string>

#include "platform/OwnedDescriptor.h"

namespace kavrell {

class EngineCopyVerifier {
 public:
  // The engine copy and the digest file to check; by default those of the local root.
  EngineCopyVerifier();
  EngineCopyVerifier(std::string enginePath, std::string digestPath);

  // The copy, open (close-on-exec) for a start by descriptor, when it is valid; none
  // otherwise, with the reason in failure.
  std::optional<OwnedDescriptor> openVerified(std::string* failure = nullptr) const;

  const std::string& enginePath() const { return enginePath_; }
  const std::string& digestPath() const { return digestPath_; }

  // The SHA-256 of what the descriptor reads from its start, as 64 lowercase hex digits;
  // none on a read error.
  static std::optional<std::string> digestOf(int fd);

 private:
  std::string enginePath_;
  std::string digestPath_;
};

}  // namespace kavrell
