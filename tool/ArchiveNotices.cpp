/*
 * Sets ToolConsoleLine as the process-wide handler for the archive package's notices.
 */
#include "tool/ArchiveNotices.h"

#include "repository/package/RepositoryPackage.h"
#include "tool/ToolMessages.h"

namespace kavrell {

void registerArchiveNotices() {
  RepositoryPackage::setNoticeHandler(ToolConsoleLine);
}

}  // namespace kavrell
