/*
 * Collects the items a repair lost in one map keyed by record number, then turns them into log
 * lines and a single exception. Files and folders share the map: kFolderKey sets bit 32 for
 * folders, so file 7 and folder 7 (4294967303) stay separate entries, and files are listed before
 * folders.
 */
#include "commands/RepairLosses.h"

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "processing/LeftOutItems.h"

namespace kavrell {

void RepairLosses::note(uint32_t fileRecord, const std::string& path, const std::string& reason) {
  items_.emplace(fileRecord, Item{path, reason});
}

void RepairLosses::noteFolder(uint32_t folderRecord, const std::string& path, const std::string& reason) {
  items_.emplace(kFolderKey | folderRecord, Item{path, reason});
}

KLException RepairLosses::repairedWithLosses() const {
  LogLine heading = Logr::log(kLogCaution, LogLine(), "Items lost by the repair");
  LeftOutItems named;
  for (const auto& [number, item] : items_) {
    LogLine line = Logr::log(kLogCaution, heading, item.path + ": " + item.reason);
    // The folder bit is masked off again, so folder 7 is logged as 7.
    Logr::log(kLogDebug, line, "PkgNumber", PlistValue(int64_t(number & ~kFolderKey)));
    named.note(item.path, item.reason);
  }
  KLException losses(KLException::Info, "repaired with losses");
  losses.setFlag(".Complete").setSoft(true).setPreferredLogClass(kLogCaution);
  named.describeIn(losses);
  return losses;
}

}  // namespace kavrell
