// RestoreCommandWrapper: the wrapper of the restore verb ("restore <archive> <item> ...").
// Every positional argument, and every line of an item list, names one archived item
// (owner:volume/folder/.../item); each is parsed into a FullyQualifiedIdentifier and handed
// to the restore command at once. The options choose another destination volume for a
// single whole-volume item (-t/--tovolume), the restore of deleted items (-d/--deleted)
// and what happens to the volume's ownership setting (--restore-ownership or
// --disregard-ownership, at most one of them). The layers come from -r/--layers. The
// whole-line checks run in setup, before the command starts.
//
// RecallCommandWrapper derives from it and shares the items, the options and the checks.
// Main thread only; lives for one run of the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tool/RepositoryCommandWrapper.h"

namespace kavrell {

class FullyQualifiedIdentifier;
class RestoreCommandSettings;

class RestoreCommandWrapper : public RepositoryCommandWrapper {
 public:
  static constexpr const char* kOwnershipConflict =
      "volume ownership state cannot be simultaneously \"disregarded\" and \"restored.\"";

  explicit RestoreCommandWrapper(const ToolVerbProfile& profile);

  static const ToolOptionTable& argsDef();
  std::vector<const ToolOptionTable*> optionTables() const override {
    return withTable(argsDef(), RepositoryCommandWrapper::optionTables());
  }

  bool acceptNonOptionItemsFromList() const override { return true; }
  bool acceptsLayersArgument() const override { return true; }
  // One item.
  void parseNonOptionArgument(const std::string& argument) override;
  // Refuses a run without items, and --tovolume unless the only item is a whole volume.
  void setup() override;

  // Option handlers.
  virtual void altVolumeOption(const std::string& path);
  void deletedOption();
  void ignoreOwnershipOption();
  void setOwnershipOption();
  // Sends the ownership edict; a second ownership option ends the run.
  void setOwnershipOption(int32_t edict, const std::string& option);

  uint64_t itemCount() const { return itemCount_; }
  bool lastItemWasVolume() const { return lastItemWasVolume_; }
  bool altVolume() const { return altVolume_; }
  // Exactly one item, and it names a whole volume.
  bool volumeRecall() const { return itemCount_ == 1 && lastItemWasVolume_; }

 protected:
  // Parses the text as an item and hands it to the command.
  void addItem(const std::string& text);
  // Hands the restore settings of the command, in this process or in an engine, to the block.
  void performOnRestoreCommand(const std::function<void(RestoreCommandSettings&)>& block);

 private:
  uint64_t itemCount_ = 0;
  bool lastItemWasVolume_ = false;
  bool altVolume_ = false;
  bool ownershipEdictSet_ = false;
};

}  // namespace kavrell
