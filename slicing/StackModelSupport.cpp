/*
 * Fills the registries that stack configurations, states and the dump command rely on, in one pass
 * that runs once per process.
 */
#include "slicing/StackModelSupport.h"

#include <mutex>

#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryReference.h"
#include "slicing/SlicerDumpGroups.h"
#include "slicing/StackContainerMakers.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackState.h"
#include "stacks/s3/S3StackConfiguration.h"

namespace kavrell {

void installStackModelSupport() {
  static std::once_flag once;
  // Callers arriving at the same time wait until the first has finished. If a registration throws,
  // the flag stays unset and the next call runs the whole list again.
  std::call_once(once, [] {
    RepositoryReference::registerForKeyedCoding();
    // Passes the archived class names, legacy and bookmark ones included, together with a function
    // that turns a package folder into an alias reference.
    StackConfiguration::setRepositoryReferenceSupport(
        {{RepositoryPathReference::kArchivedClassName, RepositoryPathReference::kLegacyArchivedClassName,
          RepositoryAliasReference::kArchivedClassName, RepositoryAliasReference::kBookmarkPathClassName},
         [](const WBPathRef& packageFolder) -> PlistObjectRef {
           return RepositoryAliasReference::referenceToPath(packageFolder->path());
         }});
    StackConfiguration::registerForKeyedCoding();
    StackAWSConfiguration::registerKinds();
    StackState::registerForKeyedCoding();
    StackState::registerObjectClasses();
    for (const auto& [type, maker] : builtInContainerMakers()) StackConfiguration::registerContainerMaker(type, maker);
    setDumpSliceGroupsMaker(makeSlicerDumpGroups);
  });
}

}  // namespace kavrell
