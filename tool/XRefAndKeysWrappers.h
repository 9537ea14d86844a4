// Start-up registration of the wrappers of the verbs "xref" and "keys".
#pragma once

namespace kavrell {

void registerXRefAndKeysWrappers();

}  // namespace kavrell
