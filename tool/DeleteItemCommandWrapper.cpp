/*
 * Hands each positional argument to the command as an item while parsing and counts it, so that
 * setup can refuse an empty run before the base setup starts.
 */
#include "tool/DeleteItemCommandWrapper.h"

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

DeleteItemCommandWrapper::DeleteItemCommandWrapper(const ToolVerbProfile& profile)
    : RepositoryCommandWrapper(profile) {}

void DeleteItemCommandWrapper::parseNonOptionArgument(const std::string& argument) {
  std::shared_ptr<const FullyQualifiedIdentifier> item = parseItemArg(argument);
  performOnArchiveCommand([&item](ArchiveCommandSettings& command) { command.addNodeIdentifiedBy(item); });
  // Reached only when neither the parsing nor the handover threw.
  ++itemCount_;
}

void DeleteItemCommandWrapper::setup() {
  if (itemCount_ == 0) toolFailure(kMissingItems);
  RepositoryCommandWrapper::setup();
}

}  // namespace kavrell
