// CaptureCommand: what a capture leaves out besides what its targets leave out: the
// archive's own exclusion choices ("ExcludeFilter") and the special items that no
// capture ever takes.
#include "commands/CaptureCommand.h"

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "platform/Snapshots.h"
#include "processing/FilterDefinition.h"
#include "processing/MatchingItemFilter.h"
#include "processing/StandardExclusionPlaces.h"

namespace kavrell {

namespace {

// Stack containers are archives' copies of their own: never captured, wherever they lie.
constexpr const char* kStackContainerPattern = "*.klstack";

// The definition a stored setting holds: decoded already when the archive's settings
// were read after the definition classes were registered, else still its archive.
std::shared_ptr<ExcludeALaCarteFilterDef> storedDefinition(const PlistValue& value) {
  if (value.object()) return decodedDefinition<ExcludeALaCarteFilterDef>(value);
  if (const PlistData* data = value.data()) {
    return std::dynamic_pointer_cast<ExcludeALaCarteFilterDef>(FilterDefinition::definitionFromData(*data));
  }
  return nullptr;
}

std::string joinedPath(const std::string& folder, const std::string& absolute) {
  return folder == "/" ? absolute : folder + absolute;
}

// Whether the path is the place itself or lies below it.
bool liesAtOrBelow(const std::string& path, const std::string& place) {
  if (place == "/") return true;
  return path.compare(0, place.size(), place) == 0 && (path.size() == place.size() || path[place.size()] == '/');
}

}  // namespace

std::shared_ptr<ExcludeALaCarteFilterDef> CaptureCommand::excludeFilterDefinition() const {
  // A target the user named inside a place the choices leave out is captured as asked,
  // as with the special items below.
  std::shared_ptr<ExcludeALaCarteFilterDef> definition = chosenExcludeFilterDefinition();
  std::vector<std::string> targets;
  for (const auto& target : captureTargets_) {
    if (target) targets.push_back(target->path());
  }
  definition->setSparedPaths(std::move(targets));
  return definition;
}

std::shared_ptr<ExcludeALaCarteFilterDef> CaptureCommand::chosenExcludeFilterDefinition() const {
  const auto& package = repository();
  if (package) {
    FilterDefinition::registerArchivedClasses();
    if (std::optional<PlistValue> value = package->settingForKey(kExcludeFilterSetting)) {
      std::shared_ptr<ExcludeALaCarteFilterDef> definition;
      std::optional<KLException> failure;
      try {
        definition = storedDefinition(*value);
      } catch (const KLException& e) {
        failure = e;
      }
      // Each caller gets its own copy: the capture and the estimate build filters from it
      // on their own threads.
      if (definition) {
        if (auto copy = std::dynamic_pointer_cast<ExcludeALaCarteFilterDef>(definition->copy())) return copy;
      }
      // An unreadable choice must not widen the capture to what the user excluded
      // silently, nor stop it: the default choices stand in, and the log says so.
      LogLine line = Logr::log(kLogCaution, "Archive exclusion settings unreadable; default exclusions used");
      Logr::log(kLogDetails, line, "setting", PlistValue(std::string(kExcludeFilterSetting)));
      if (failure) Logr::log(kLogDetails, line, *failure);
    }
  }
  return ExcludeALaCarteFilterDef::defaultFilterDef();
}

FilterRef CaptureCommand::excludeSpecialItemsFilterOnVolume(const WBVolumeInfoRef& volume) {
  // Each path filter is made for this volume: an item that is missing here, or lies on
  // another volume, matches nothing. Paths go through the installed translator, so
  // inside a snapshot they name the snapshot's copies.
  //
  // A target the user named inside one of these places (a folder in /tmp, say) is
  // captured as asked: that place is left out of the list for this capture, since
  // leaving the target out would end a capture of nothing as a success.
  auto special = OrFilter::filter();
  const SystemExclusionList list = SystemExclusionList::specialItems();
  auto addUnlessTargeted = [&](const std::string& place, FilterRef filter) {
    for (const auto& target : captureTargets_) {
      if (target && liesAtOrBelow(target->path(), place)) return;
    }
    special->addFilter(std::move(filter));
  };
  for (const auto& folder : list.contentsExcluded) {
    const std::string place = StandardExclusionPlaces::underSystemRoot(folder);
    addUnlessTargeted(place, DirectoryContentsFilter::filterWithPath(place, volume, false));
  }
  for (const auto& item : list.pathsExcluded) {
    const std::string system = StandardExclusionPlaces::underSystemRoot(item);
    addUnlessTargeted(system, SpecificItemFilter::filterWithPath(system, volume, false));
    // Every file system has its own at its top.
    if (volume) {
      const std::string onVolume = joinedPath(volume->path(), item);
      if (onVolume != system) addUnlessTargeted(onVolume, SpecificItemFilter::filterWithPath(onVolume, volume, false));
    }
  }
  // The folder at the volume's top that holds this program's snapshots of it.
  if (volume) {
    const std::string snapshots = joinedPath(volume->path(), std::string("/") + kSnapshotFolderName);
    special->addFilter(SpecificItemFilter::filterWithPath(snapshots, volume, false));
  }
  // The folders where this program mounts snapshots.
  std::vector<std::shared_ptr<WBDirectory>> bases = CaptureSnapshot::rootMountDirectories();
  for (auto& base : CaptureSnapshot::userMountDirectories()) bases.push_back(base);
  for (const auto& base : bases) {
    special->addFilter(SpecificItemFilter::filterWithPath(
        joinedPath(base->path(), std::string("/") + CaptureSnapshot::kMountFolderName), volume, false));
  }
  if (const auto& package = repository()) special->addFilter(RepositoryFilter::filterForRepository(*package, volume));
  special->addFilter(GlobItemFilter::filterWithPattern(kStackContainerPattern));
  return NotFilter::filterInverting(special->optimized())->optimized();
}

}  // namespace kavrell
