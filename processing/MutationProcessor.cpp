/*
 * Wraps a folder walk in a possible temporary change of the folder's mode. beginProcess notes
 * whether the folder is restricted and adds the owner's bits if access falls short. finishProcess
 * undoes that on the normal way out, and the handler in process does so after an exception. The
 * item counts collected on the way are passed up to the parent processor or logged at the end.
 */
#include "processing/MutationProcessor.h"

#include "foundation/Logr.h"
#include "foundation/Process.h"

namespace kavrell {

void MutationProcessor::process() {
  try {
    CatalogProcessor::process();
  } catch (...) {
    // A hard failure skips finishProcess; the folder must not stay widened.
    restoreTemporaryModeChange();
    throw;
  }
}

bool MutationProcessor::shouldProcessFile(WBFileInfo& item) {
  if (item.isRestricted()) {
    ++restrictedItemCount_;
    return false;
  }
  // Counted before the base class decides, so an item it then declines still counts as
  // unrestricted.
  ++unrestrictedItemCount_;
  return CatalogProcessor::shouldProcessFile(item);
}

void MutationProcessor::beginProcess() {
  WBDirectory& folder = *processDirectory_;
  restricted_ = folder.isRestricted();
  if (restricted_ || Process::isPrivileged()) return;
  uint16_t access = folder.effectiveAccess();
  // The low three bits are read, write and search; 5, for example, lacks write and goes on to the
  // widening.
  if ((access & 7) == 7) return;
  auto refuse = [&](const std::string& reason) {
    KLException failure(KLException::IO, reason);
    failure.setFolder(folder.displayPath())
        .setHexDetail(access, "Access")
        .setDecimalDetail(long(folder.ownerID()), "OwnerID")
        .setDecimalDetail(long(folder.groupID()), "GroupID");
    return failure;
  };
  // Only a folder's owner may change its mode, so for anyone else this fails before anything is
  // touched.
  if (folder.ownerID() != geteuid()) throw refuse("read+write+search permissions not available");
  restoreMode_ = folder.access();
  // A mode of 0555 becomes 0755; the group and other bits stay as they were.
  folder.setAccess(uint16_t(restoreMode_ | 0700));
  try {
    folder.setModifiedAttributes();
  } catch (const KLException& cause) {
    folder.flushAttributes();
    throw refuse("cannot obtain necessary permissions to modify directory").setCause(cause);
  }
  // Set only once the change has taken effect, so a throw above leaves nothing to restore.
  temporaryModeChange_ = true;
}

void MutationProcessor::restoreTemporaryModeChange() {
  if (!temporaryModeChange_) return;
  // Cleared before the attempt, so a second call after a failure does not try again.
  temporaryModeChange_ = false;
  WBDirectory& folder = *processDirectory_;
  try {
    folder.setAccess(restoreMode_);
    folder.setModifiedAttributes();
  } catch (const KLException& failure) {
    LogLine line =
        Logr::log(kLogCurious, generalProblemLogLineForItem(nullptr), "Could not restore permissions to their previous state");
    Logr::log(kLogDetails, line, failure);
  }
}

void MutationProcessor::finishProcess() {
  CatalogProcessor::finishProcess();
  restoreTemporaryModeChange();
  auto parent = std::dynamic_pointer_cast<MutationProcessor>(parentProcessor());
  if (parent) {
    if (restricted_) {
      ++parent->restrictedItemCount_;
    } else {
      ++parent->unrestrictedItemCount_;
    }
  }
  if (restrictedItemCount_ == 0) return;
  // A wholly skipped folder inside a restricted parent reports through that parent: with 3 skipped
  // items the parent's count grows by 4, the folder included, and no line is logged here.
  if (restricted_ && unrestrictedItemCount_ == 0 && parent && parent->restricted_) {
    parent->restrictedItemCount_ += restrictedItemCount_;
    return;
  }
  Logr::logFormat(kLogCaution, generalProblemLogLineForItem(nullptr),
                  "Skipped %lu items safeguarded by System Integrity Protection",
                  static_cast<unsigned long>(restrictedItemCount_));
}

}  // namespace kavrell
