// Start-up registration of the wrappers of the verbs that work on an archive's stacks.
#pragma once

namespace kavrell {

void registerStackVerbWrappers();

}  // namespace kavrell
