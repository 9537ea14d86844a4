// DeleteLayerCommand: the command "delete". Removes the newest layers of an archive: one
// run of adjacent layers that ends with the last layer and leaves at least the first. It
// erases the layers' session and folder records, removes them from the layer index and
// marks the data file as holding records no layer may reach any more, so that the next
// garbage collection frees what only the deleted layers held. Records and layer index
// change together (LayerCommand): a failure or a kill leaves every layer in place, and a
// refused request leaves every file of the archive untouched.
//
// Threads: the command's own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/LayerCommand.h"

namespace kavrell {

class DeleteLayerCommand : public LayerCommand {
 public:
  static constexpr const char* kCommandName = "delete";
  static constexpr const char* kClassName = "DeleteLayerCommand";
  static constexpr const char* kSingleRangeOnly = "Delete layers only operates on a single range";
  static constexpr const char* kLastLayersOnly = "Only the last layer(s) can be deleted";
  static constexpr const char* kNotAllLayers = "Cannot delete all layers";

  struct Private {};
  explicit DeleteLayerCommand(Private) {}
  static std::shared_ptr<DeleteLayerCommand> make();
  static void registerInCommandTable();

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;

 protected:
  void execute() override;

 private:
  void prepare();
  // Raises "Syntax" unless the picker chooses one run that ends with the last layer and
  // leaves the first. Judged first on a reading open, so a refused request writes nothing.
  void refuseUnlessLastLayers(const std::vector<LayerSessionRef>& layers);
  void deleteLayers();
};

}  // namespace kavrell
