// MutationProcessor: the base of the processors that change folders on disk (restore
// and delete). When the process may not modify a folder it owns, it widens the folder's
// permissions for the walk (owner read, write and search) and puts them back when the
// folder is done, on every way out of the walk, a failure or a cancellation included.
// It also counts the items the system keeps it from touching (never any on Linux,
// which has no such protection; the counting is kept for the report's shape).
//
// Ownership and threads: as CatalogProcessor.
#pragma once

#include <cstdint>
#include <functional>

#include "processing/CatalogProcessor.h"

namespace kavrell {

class MutationProcessor : public CatalogProcessor {
 public:
  using CatalogProcessor::CatalogProcessor;

  void process() override;
  bool shouldProcessFile(WBFileInfo& item) override;
  void beginProcess() override;
  void finishProcess() override;
  void incrementRestrictedItemCount() override { ++restrictedItemCount_; }

  bool temporaryModeChange() const { return temporaryModeChange_; }
  bool restricted() const { return restricted_; }
  uint64_t restrictedItemCount() const { return restrictedItemCount_; }
  uint64_t unrestrictedItemCount() const { return unrestrictedItemCount_; }

 protected:
  // The folder's own permissions were just set for good (a restore wrote its recorded
  // ones): finishing must not put the old ones back.
  void clearTemporaryModeChange() { temporaryModeChange_ = false; }

 private:
  // Puts the folder's permission bits back when this processor widened them; a failure
  // is logged, not raised.
  void restoreTemporaryModeChange();

  bool temporaryModeChange_ = false;
  bool restricted_ = false;
  uint64_t restrictedItemCount_ = 0;
  uint64_t unrestrictedItemCount_ = 0;
  uint16_t restoreMode_ = 0;
};

}  // namespace kavrell
