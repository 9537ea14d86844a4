/*
 * Erases the newest layers of an archive inside one all-or-nothing run. The selection is judged
 * first on the layer list that a callback receives, and again in prepare() on the repository's own
 * layers, before any record is erased. deleteLayers() then takes the session and folder records of
 * the chosen layers out of the package store and cuts the range from the layer set in one step. It
 * relies on the picker still holding the layers that the last check gave it.
 */
#include "commands/DeleteLayerCommand.h"

#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "commands/CommandInfo.h"
#include "commands/MergeCommand.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "repository/package/PackageStore.h"
#include "status/FileCommandStatus.h"

namespace kavrell {

std::shared_ptr<DeleteLayerCommand> DeleteLayerCommand::make() {
  return std::make_shared<DeleteLayerCommand>(Private{});
}

void DeleteLayerCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

std::string DeleteLayerCommand::functionalDescriptionBrief(bool) const { return describedFor("Delete layers"); }

void DeleteLayerCommand::execute() {
  runAllOrNothing([this] {
    judgeSelectionBeforeWriting([this](const std::vector<LayerSessionRef>& layers) { refuseUnlessLastLayers(layers); });
    prepare();
    deleteLayers();
    finish();
  });
}

void DeleteLayerCommand::prepare() {
  prepareWithDescription("Deleting layers", "Deleting");
  refuseUnlessLastLayers(repository()->layerSet()->layers());
}

void DeleteLayerCommand::refuseUnlessLastLayers(const std::vector<LayerSessionRef>& layers) {
  std::shared_ptr<LayerPicker> picker = layerPicker();
  if (!picker) throw KLException(KLException::Syntax, kSingleRangeOnly);
  MergeCommand::refusePickPastLastLayer(*picker, layers.size());
  picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));
  if (!picker->isSingleRange()) throw KLException(KLException::Syntax, kSingleRangeOnly);
  const LayerRange range = picker->singleRange();
  // The location counts from zero. With 5 layers, location 3 and length 2 add up to 5 and pass;
  // location 2 and length 2 give 4 and are refused, because layer 5 would stay behind the gap.
  if (range.location + range.length != layers.size()) throw KLException(KLException::Syntax, kLastLayersOnly);
  if (range.location == 0) throw KLException(KLException::Syntax, kNotAllLayers);
}

void DeleteLayerCommand::deleteLayers() {
  const auto& package = repository();
  auto layerSet = package->layerSet();
  auto store = package->packageStore();
  const LayerRange range = layerPicker()->singleRange();
  const uint64_t end = range.location + range.length;
  LogLine line;
  if (range.length >= 2) {
    line = Logr::logFormat(kLogPlain, LogLine(), "Deleting layers %lu through %lu", (unsigned long)(range.location + 1),
                           (unsigned long)end);
  }
  // The test comes before the decrement, so the unsigned index cannot wrap. Location 3 and length
  // 2 give end 5, and the body sees i = 4, then 3, logged as layers 5 and 4.
  for (uint64_t i = end; i-- > range.location;) {
    auto layer = layerSet->layerAtIndex(size_t(i));
    if (auto date = layer->sessionDate()) {
      Logr::logFormat(kLogPlain, line, "Deleting layer %ld dated %s", long(i + 1),
                      stringWithReadableFullDateTime(date).c_str());
    } else {
      Logr::logFormat(kLogPlain, line, "Deleting layer %ld", long(i + 1));
    }
    layerStatus()->setTaskDescription("Deleting layer " + std::to_string(i + 1));
    store->erasePackage(layer->sessionPackageNumber());
    layer->growStumps();
    eraseDirectoryPackagesInNode(layer->layerRoot(), false, 0, layerStatus().get());
  }
  layerStatus()->clearAlternateDescription();
  // Cut only after the loop, so that the indexes used above kept naming the layers the range was
  // judged on.
  layerSet->replaceLayersInRange(size_t(range.location), size_t(range.length), {});
  // What only the deleted layers held is unreferenced now: the next collection frees it.
  store->addFlags(PackageStore::kDataFlagGarbageCollectionDue);
  store->setDirty(true);
}

}  // namespace kavrell
