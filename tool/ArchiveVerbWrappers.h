// Start-up registration of the wrappers of the verbs that make an archive and move data
// into and out of it (create, capture, recall and restore), that check it (verify) and that
// rebuild its indexes (reindex).
#pragma once

namespace kavrell {

void registerArchiveVerbWrappers();

}  // namespace kavrell
