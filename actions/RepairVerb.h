// RepairVerb: repairs the action's archive ("repair"), or only rebuilds its indexes
// ("reindex") when reindex-only is on. Keyed form: "reindex", "lostfiles",
// "corruptfiles" (booleans).
#pragma once

#include "actions/ActionVerb.h"

namespace kavrell {

class RepairVerb : public ActionVerb {
 public:
  static constexpr const char* kClassName = "RepairVerb";
  // The repair in place that rebuilds the redundant data.
  static constexpr int32_t kRebuildCorrectionMode = 1;

  bool reindexOnly() const { return reindexOnly_; }
  void setReindexOnly(bool on) { reindexOnly_ = on; }
  bool recoverLostFiles() const { return recoverLostFiles_; }
  void setRecoverLostFiles(bool on) { recoverLostFiles_ = on; }
  bool recoverCorruptFiles() const { return recoverCorruptFiles_; }
  void setRecoverCorruptFiles(bool on) { recoverCorruptFiles_ = on; }

  std::optional<std::string> commandName() const override;
  bool isValid() const override { return true; }
  // Nothing for a reindex; the recovery switches and correction mode 1 for a repair.
  void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const override;
  std::string displayDescription() const override { return reindexOnly_ ? "Reindex" : "Repair"; }

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  bool sameFields(const ActionVerb& other) const override;

 private:
  bool reindexOnly_ = false;
  bool recoverLostFiles_ = false;
  bool recoverCorruptFiles_ = false;
};

}  // namespace kavrell
