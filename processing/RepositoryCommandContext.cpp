/*
 * Passes the command to the base class and keeps a shared reference to the archive, so the archive
 * object lives as long as the context.
 */
#include "processing/RepositoryCommandContext.h"

#include "repository/package/RepositoryPackage.h"

namespace kavrell {

RepositoryCommandContext::RepositoryCommandContext(std::shared_ptr<ProcessDelegate> command,
                                                   std::shared_ptr<RepositoryPackage> repository)
    : CommandContext(std::move(command)), repository_(std::move(repository)) {}

RepositoryCommandContext::~RepositoryCommandContext() = default;

}  // namespace kavrell
