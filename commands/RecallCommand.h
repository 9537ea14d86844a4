// RecallCommand: the command "recall". Brings chosen archived items, as they stood in a
// chosen range of layers, into one folder the user names, each under its own name. It
// shares the item lists, the deleted-items option, the ownership edict, the size
// preflight and the post-restore steps of the restore command.
//
// Every item is written inside the chosen folder: item names "/", "." and ".." are
// refused, and no symbolic link that the recall did not create itself is followed.
//
// Threads: the protocol setters run before run(); execute() runs on the command's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/LayerPicker.h"
#include "commands/RestoreCommand.h"

namespace kavrell {

class LayerSession;

class RecallCommand : public RestoreCommand {
 public:
  static constexpr const char* kCommandName = "recall";
  static constexpr const char* kClassName = "RecallCommand";

  struct Private {};
  explicit RecallCommand(Private);
  ~RecallCommand() override;
  static std::shared_ptr<RecallCommand> make();
  // Registers the maker of this class with the command table (once, at start-up).
  static void registerInCommandTable();

  // ---- Protocol (RecallCommandMessaging) ----
  // The destination folder; made absolute here, once.
  void setRecallPath(const std::string& path);
  std::string recallPath() const;

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;
  bool supportsOperation(const std::string& operation) const override;

 private:
  // ---- RecallCommand.cpp ----
  // The steps between taking the destination and closing the archive.
  void bringBackItems() override;
  void noteLayersRebuiltIncomplete(const std::vector<std::shared_ptr<LayerSession>>& layers, const LayerRange& range);

  std::string recallPath_;  // guarded by listMutex_
};

}  // namespace kavrell
