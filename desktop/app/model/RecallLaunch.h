// RecallLaunch: an engine recall or restore as the archive window starts it, the
// settings it gives the command written out as values: the items in order, the folder
// of a recall, the volume a restore writes onto (passed as the restore volume, never
// among the items), the visible layers, deleted items, the ownership edict and the
// activity monitor's automatic connection. apply hands them to a command of any kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"

namespace kavrell {

class CommandMessaging;
class RecallCommandSettings;
class WBVolumeInfo;

struct RecallLaunch {
  static constexpr const char* kRecall = "recall";
  static constexpr const char* kRestore = "restore";
  // The engine's ownership edicts.
  static constexpr int32_t kOwnershipRestore = 1;
  static constexpr int32_t kOwnershipDisregard = 2;

  std::string commandName = kRecall;
  std::vector<FullyQualifiedIdentifierRef> identifiers;
  std::optional<std::string> recallPath;  // a recall's destination folder
  std::shared_ptr<WBVolumeInfo> restoreVolume;
  // The window's visible layers, 0-based; the command gets them as numbers from 1.
  int64_t firstLayer = 0;
  int64_t lastLayer = 0;
  bool includeDeleted = false;
  std::optional<int32_t> ownershipEdict;  // none: the engine's default
  bool monitorAutoconnect = true;

  // The settings, in the order the engine hears them (the archive and its password
  // are given before, by the launcher).
  void apply(RecallCommandSettings& settings) const;
  // The command's own switches.
  void apply(CommandMessaging& command) const;
};

}  // namespace kavrell
