// StackArchiveRecovery: the new, empty archive into which a lost archive is rebuilt from
// its stack. It is made at a path that does not exist yet, carries the lost archive's
// identifier (so the stack's container accepts it) and, for an encrypted archive, the
// security the stack kept of it; the stack's slices are then brought back by the cascade
// command's revert.
//
// An encrypted archive's stack is opened with the archive's password or its recovery
// passphrase before anything is made: a missing or wrong secret fails and writes
// nothing.
//
// Threads: one caller at a time; it reads the container and writes only the new archive.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kavrell {

class StackContainer;

class StackArchiveRecovery {
 public:
  explicit StackArchiveRecovery(std::shared_ptr<StackContainer> container);

  // The lost archive's password or recovery passphrase.
  void setSecret(std::optional<std::string> secret) { secret_ = std::move(secret); }

  // Makes the archive at the path (made absolute here) and answers the identifier it was
  // given. Raises the container's read failures, "Security" "missing encryption key" or
  // "invalid password/passphrase", and the create command's refusals ("archive already
  // exists", ...); an archive made before a later failure is removed again.
  std::string createArchive(const std::string& path);

 private:
  std::string lostArchiveIdentifier();

  std::shared_ptr<StackContainer> container_;
  std::optional<std::string> secret_;
};

}  // namespace kavrell
