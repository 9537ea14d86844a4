// ItemCount: the one rule by which capture, recall and restore count items in their
// summaries, status lines and logs. Every file (a symbolic link or another name of a
// hard-linked file included) and every folder the command took or brought back is one
// item, hidden ones included; the folders above the named items (the owner, the volume,
// the path down to a captured folder) and a recall's destination are not items, so the
// count is the log's files plus its folders.
//
// The layer's stored item count keeps its own rule (the items a file browser shows),
// which merge and repair count again; it is not what a summary reports.
#pragma once

#include <cstdint>

#include "catalog/layer/SessionStatistics.h"

namespace kavrell {

inline int64_t itemsTaken(const SessionStatistics& statistics) {
  return int64_t(statistics.fileCount()) + int64_t(statistics.directoryCount());
}

}  // namespace kavrell
