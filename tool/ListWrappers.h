// Start-up registration of the wrappers of the listing verbs ("list", "ls").
#pragma once

namespace kavrell {

void registerListWrappers();

}  // namespace kavrell
