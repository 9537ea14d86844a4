/*
 * One reindex switch decides which of two commands the verb stands for and whether the recovery
 * settings are passed to it. All three switches are archived and compared regardless of that
 * choice, so the recovery settings survive while reindexing is selected.
 */
#include "actions/RepairVerb.h"

#include "actions/ActionTypedDecoding.h"
#include "commands/ArchiveCommandSettings.h"

namespace kavrell {

std::optional<std::string> RepairVerb::commandName() const {
  return std::string(reindexOnly_ ? "reindex" : "repair");
}

void RepairVerb::setupCommand(ArchiveCommandSettings& command, URLResourceChaparone*) const {
  // A reindex leaves the command's recovery and correction settings untouched.
  if (reindexOnly_) return;
  command.setRecoverLostFiles(recoverLostFiles_);
  command.setRecoverCorruptFiles(recoverCorruptFiles_);
  // A repair sets the correction mode even when both recovery switches are off.
  command.setCorrectionMode(kRebuildCorrectionMode);
}

void RepairVerb::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeBool(reindexOnly_, "reindex");
  coder.encodeBool(recoverLostFiles_, "lostfiles");
  coder.encodeBool(recoverCorruptFiles_, "corruptfiles");
}

PlistObjectRef RepairVerb::decode(KeyedUnarchiver& coder) {
  auto verb = std::make_shared<RepairVerb>();
  verb->reindexOnly_ = actioncoding::decodeBool(coder, "reindex");
  verb->recoverLostFiles_ = actioncoding::decodeBool(coder, "lostfiles");
  verb->recoverCorruptFiles_ = actioncoding::decodeBool(coder, "corruptfiles");
  return verb;
}

bool RepairVerb::sameFields(const ActionVerb& other) const {
  auto& repair = static_cast<const RepairVerb&>(other);
  // The recovery switches count even for two reindex verbs, where they have no effect on the
  // command.
  return reindexOnly_ == repair.reindexOnly_ && recoverLostFiles_ == repair.recoverLostFiles_ &&
         recoverCorruptFiles_ == repair.recoverCorruptFiles_;
}

}  // namespace kavrell
