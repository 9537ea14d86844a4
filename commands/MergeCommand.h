// MergeCommand: the command "merge". Replaces each chosen run of adjacent layers by one
// layer that shows the items as they stood in the run's newest layer. What only older
// layers of the run showed goes, except items deleted after the retention date, which
// the merged layer keeps as deleted items. Runs are merged from the last to the first,
// so the indexes of the runs still to do stay valid; each merged run is committed on its
// own (LayerCommand), so a failure or a kill leaves every run whole or untouched; a
// request that selects no run of two layers or more writes nothing at all.
//
// The merged layer's tree comes from a walk of the composite of the run beside two
// composites of every layer up to the run's end (MergeCollapse.cpp): each folder gets
// one new record with the files of the composite, the files and subfolders it inherits
// from before the run, its metadata and size, and keeps the number of its newest record
// in the run; the run's older records of it are erased.
//
// Threads: the command's own thread; the retention date may be set from any thread
// before the run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/layer/SessionIdentifier.h"
#include "commands/LayerCommand.h"
#include "platform/PlistValue.h"
#include "repository/package/PackageSetSorter.h"

namespace kavrell {

class BigPackageSet;
class LayerContainerNode;
class LayerPicker;
class LayerSession;
class MergedStatistics;

class MergeCommand : public LayerCommand {
 public:
  static constexpr const char* kCommandName = "merge";
  static constexpr const char* kClassName = "MergeCommand";

  struct Private {};
  explicit MergeCommand(Private) {}
  static std::shared_ptr<MergeCommand> make();
  static void registerInCommandTable();

  // ---- MergeCommandMessaging ----
  void setRetainDeletedItemsDate(std::optional<PlistDate> date);
  std::optional<PlistDate> retainDeletedItemsDate() const;

  std::optional<std::string> commandName() const override { return std::string(kCommandName); }
  std::string functionalDescriptionBrief(bool brief) const override;

  // The data file's end before the merge wrote anything.
  int64_t safeMergeMark() const { return safeMergeMark_; }

  // Refuses ("Syntax") a picker that names a layer past the archive's last one, before
  // anything changes (pickers otherwise cut such a range short without a word).
  static void refusePickPastLastLayer(const LayerPicker& picker, size_t layerCount);

 protected:
  void execute() override;

 private:
  using LayerContainerNodeRef = std::shared_ptr<LayerContainerNode>;

  // Judged on a reading open: whether the picker selects a run of two layers or more.
  // When it selects none, says so; nothing is opened for writing then.
  bool selectsRunToMerge(const std::vector<LayerSessionRef>& layers);
  // Hands the layers to the picker (refusing a layer past the last) and answers its runs.
  static uint64_t pickRuns(const std::shared_ptr<LayerPicker>& picker, const std::vector<LayerSessionRef>& layers);
  void prepare();
  void mergeRuns();
  // Merges the layers first … last (0-based, inclusive).
  void mergeLayersFrom(size_t first, size_t last);
  void decideRetention(const std::vector<std::shared_ptr<LayerSession>>& layers);
  SessionIdentifier chooseSessionIdentifier(const std::vector<std::shared_ptr<LayerSession>>& layers);
  std::shared_ptr<MergedStatistics> mergedStatisticsOf(const std::vector<std::shared_ptr<LayerSession>>& layers);
  uint32_t writeMergedSessionRecord(const LayerContainerNodeRef& mergedRoot,
                                    const std::vector<std::shared_ptr<LayerSession>>& layers);
  void addByproducts(LayerSession& merged, const std::vector<std::shared_ptr<LayerSession>>& layers);
  void resolveHardLinks();

  // ---- The walk (MergeCollapse.cpp) ----
  // A folder's walk answers its merged node and what it adds to its parent's size (its
  // details are released before the parent's record is written).
  struct CollapsedNode {
    LayerContainerNodeRef merged;
    uint64_t shownSize = 0;
  };
  CollapsedNode collapseLayerNode(const LayerContainerNodeRef& node, const LayerContainerNodeRef& baseline,
                                  const LayerContainerNodeRef& deletedBaseline, bool visible);
  // subfoldersSize: the shown sizes of the node's subfolders, summed by their walks.
  LayerContainerNodeRef collapseCompositeNode(const LayerContainerNodeRef& node,
                                              const std::vector<LayerContainerNodeRef>& column,
                                              const LayerContainerNodeRef& baseline, bool makeDeleted,
                                              bool childrenVisible, uint64_t subfoldersSize);
  LayerContainerNodeRef collapseRecordNode(const LayerContainerNodeRef& node, bool deleted);

  mutable std::mutex optionsMutex_;
  std::optional<PlistDate> retainDeletedItemsDate_;  // under optionsMutex_

  int64_t safeMergeMark_ = 0;
  // State of one run.
  bool retainDeletedItems_ = false;
  SessionIdentifier mergeSessionID_;
  std::shared_ptr<MergedStatistics> mergeStatistics_;
  uint16_t damageFlags_ = 0;
  std::shared_ptr<BigPackageSet> layerPackageReferences_;
  // Gathers the references of the run's new folder records on the command's thread
  // (a hand-off to another thread per reference cluster cost more than the sorting);
  // they join layerPackageReferences_ after the walk, which erases none of them.
  std::shared_ptr<BigPackageSet> walkReferences_;
  std::unique_ptr<PackageSetSorter> referenceSorter_;
  std::map<uint32_t, uint32_t> hardLinks_;  // file record -> master record
};

}  // namespace kavrell
