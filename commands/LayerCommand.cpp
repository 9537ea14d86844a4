#include "commands/LayerCommand.h"

#include "catalog/layer/LayerSet.h"
#include "catalog/metadata/IconPackageCache.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "ipc/CommandStatusMonitor.h"
#include "repository/package/PackageNames.h"
#include "status/FileCommandStatus.h"

namespace kavrell {

namespace {

// The state a self-mending point of a layer edit records.
constexpr uint16_t kLayerEditPointState = 4;

}  // namespace

LayerCommand::LayerCommand() = default;

void LayerCommand::judgeSelectionBeforeWriting(const std::function<void(const std::vector<LayerSessionRef>&)>& look) {
  selecting_ = true;
  auto closeReading = [this] {
    if (const auto& package = repository(); package && package->isOpen()) package->close();
    setRepository(nullptr);
    selecting_ = false;
  };
  try {
    prepareRepository();
    look(repository()->layerSet()->layers());
  } catch (...) {
    // Refused before anything was written: the archive's status stays as it was.
    closeReading();
    throw;
  }
  closeReading();
}

void LayerCommand::prepareWithDescription(const std::string& description, const std::string& verb) {
  prepareRepository();
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();
  pre30Upgrade();
  cancelCheckpoint();
  allowQuickCancelOnly();
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription("Collecting item names");
  const auto& package = repository();
  if (auto names = package->packageNames()) names->waitUntilNamesRead();
  if (auto names = package->packageDisplayNames()) names->waitUntilNamesRead();
  layerStatus_ = FileCommandStatus::make(statusMonitor(), description, verb);
  layerStatus_->setLocalIconCache(package->iconCache());
}

void LayerCommand::commitWholeStep() {
  // Also without self-mending (every file through a copy): the point promotes the copies,
  // so that a later failure drops only what follows.
  repository()->newSelfMendingPointWithState(kLayerEditPointState);
}

void LayerCommand::finish() {
  const auto& package = repository();
  if (package->selfMending()) package->newSelfMendingPointWithState(kLayerEditPointState);
  package->finish();
  package->close();
}

void LayerCommand::runAllOrNothing(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& failure) {
    // Whatever the failure (a full disk included), nothing after the last point stays.
    if (const auto& package = repository(); package && package->isOpen()) package->setAbandon(true);
    stopWithException(failure);
    try {
      updateRepositoryStatus(nullptr, std::nullopt, failure);
    } catch (const std::exception& statusFailure) {
      Logr::log(kLogFailure, statusFailure);
    }
    throw;
  }
}

std::string LayerCommand::describedFor(const std::string& brief) const {
  const std::string archive = repositoryDisplayName();
  return archive.empty() ? brief : brief + " in " + archive;
}

}  // namespace kavrell
