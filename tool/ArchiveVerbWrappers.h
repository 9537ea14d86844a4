// Start-up registration of the wrappers of the verbs that make an archive and move data
// into and out of it (create, capture, recall and restore) and that check it (verify).
#pragma once

namespace kavrell {

void registerArchiveVerbWrappers();

}  // namespace kavrell
