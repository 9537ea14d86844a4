// ReindexCommandWrapper: the wrapper of the reindex verb ("reindex <archive>"). It rebuilds
// every index file of the archive from its data file; it has no options of its own, takes
// no layers and no argument after the archive.
//
// Main thread only; lives for one run of the tool.
#pragma once

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class ReindexCommandWrapper : public RepositoryCommandWrapper {
 public:
  explicit ReindexCommandWrapper(const ToolVerbProfile& profile);
};

}  // namespace kavrell
