// Start-up registration of the verb wrappers the verb table names by class name.
#pragma once

namespace kavrell {

void registerToolWrappers();

}  // namespace kavrell
