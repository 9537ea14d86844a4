// LayerCommand: the base of the commands that edit an archive's layers in place (merge,
// delete layers). It opens the archive for exclusive writing with every index file
// written through a copy, upgrades an old archive, keeps the machine awake, waits for the
// name indexes and makes the layer status the subclasses report through.
//
// All or nothing: a subclass commits after each whole unit of work (a merged run, the
// deleted layers) through commitWholeStep(), which makes the records and the layer index
// that changed together one consistent point. Any failure, cancel or kill drops what
// changed since the last such point: the handler abandons the open archive (its copies
// are discarded, the data file is cut back to the point at the next open), so erased
// records never outlive a layer index that still lists their layers.
//
// Threads: the command's own thread; see Command.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer/LayerSession.h"
#include "commands/RepositoryCommand.h"

namespace kavrell {

class FileCommandStatus;

class LayerCommand : public RepositoryCommand {
 public:
  // Exclusive write, self-mending, icon cache; no data hash; free-space map, layer index
  // (with its layers), package index, name indexes and data file updated through copies.
  static constexpr uint64_t kPreparationMode = 0x224C7801C;

  // Reads the layer index and its sessions only; writes nothing.
  static constexpr uint64_t kSelectionMode = 0x102A00001;

  uint64_t preparationMode() const override { return selecting_ ? kSelectionMode : kPreparationMode; }
  const std::shared_ptr<FileCommandStatus>& layerStatus() const { return layerStatus_; }

 protected:
  LayerCommand();

  // Opens the archive for reading only while `look` judges the request against its
  // layers, then closes it: a request that selects nothing or is refused ends before
  // the writing open, which marks the data file even when nothing follows.
  void judgeSelectionBeforeWriting(const std::function<void(const std::vector<LayerSessionRef>&)>& look);
  // Opens and readies the archive; the texts name the subclass's work.
  void prepareWithDescription(const std::string& description, const std::string& verb);
  // Commits what changed since the last point as a new consistent point.
  void commitWholeStep();
  // The common end: the last point, then the archive committed and closed.
  void finish();
  // Runs the work (which prepares, works and finishes) inside the handler that abandons
  // every uncommitted change on any exception, records the failure and raises it again.
  void runAllOrNothing(const std::function<void()>& work);
  // "<brief> in <archive>", or the brief alone without an archive name.
  std::string describedFor(const std::string& brief) const;

 private:
  std::shared_ptr<FileCommandStatus> layerStatus_;
  bool selecting_ = false;
};

}  // namespace kavrell
