// ReindexAfterUpgrade: the reindex that an archive upgrade asks for when it repaired folder
// identifiers. No engine process serves commands here: the reindex runs in this process as
// a command of its own (from the command table, through CommandInNewThread), started once
// the upgrading command has closed the archive. Whoever runs commands (the tool) waits for
// the reindexes started in the process and reports each one.
//
// Threads: request() and startRequested() on the upgrading command's thread; waitForAll()
// on any thread; a reindex's reply arrives on its command's run thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "repository/package/RepositoryReference.h"

namespace kavrell {

class ReindexAfterUpgrade {
 public:
  // What a finished reindex answered: the archive it rebuilt and its failure, if any.
  struct Outcome {
    std::string archive;
    std::optional<KLException> failure;
  };

  // Notes a reindex of the archive for the command `owner` (not started yet).
  static void request(const void* owner, RepositoryReference::Ref reference, std::optional<std::string> password);
  // Starts the reindexes that `owner` requested; call once it has closed the archive.
  static void startRequested(const void* owner);
  // Whether a reindex has been started and not yet collected by waitForAll.
  static bool anyStarted();
  // Waits until every started reindex has ended (calling `serve` between looks, e.g. to
  // serve the main queue) and answers their outcomes, oldest first; forgets them.
  static std::vector<Outcome> waitForAll(const std::function<void()>& serve = nullptr);
};

}  // namespace kavrell
