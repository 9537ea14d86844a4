// RepositoryCommandContext: the per-execution state of an archive command; beside the
// command it holds the command's open archive, taken when the context is made (the
// archive must be open by then and stay open while the context is used), and the items
// its walk left out.
#pragma once

#include <memory>

#include "processing/CommandContext.h"
#include "processing/LeftOutItems.h"

namespace kavrell {

class RepositoryPackage;

class RepositoryCommandContext : public CommandContext {
 public:
  RepositoryCommandContext(std::shared_ptr<ProcessDelegate> command, std::shared_ptr<RepositoryPackage> repository);
  // For an archive command: takes the command's open archive (its repository()).
  template <class ArchiveCommand>
    requires requires(ArchiveCommand& c) { std::shared_ptr<RepositoryPackage>(c.repository()); }
  explicit RepositoryCommandContext(const std::shared_ptr<ArchiveCommand>& command)
      : RepositoryCommandContext(command, command->repository()) {}
  ~RepositoryCommandContext() override;

  const std::shared_ptr<RepositoryPackage>& repository() const { return repository_; }
  // Reads the context's settings from the archive; the base reads none.
  virtual void loadPropertiesFromRepository() {}
  // The items the walk left out or could not bring back, noted where each was met.
  LeftOutItems& leftOutItems() { return leftOutItems_; }

 private:
  std::shared_ptr<RepositoryPackage> repository_;
  LeftOutItems leftOutItems_;
};

}  // namespace kavrell
