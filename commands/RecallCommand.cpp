// RecallCommand: the options and the execution of a recall into a chosen folder.
#include "commands/RecallCommand.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "status/FileCommandStatus.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBDirectory.h"
#include "foundation/WBPath.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/CommandStatusMonitor.h"
#include "processing/Filter.h"
#include "processing/RecallProcessor.h"
#include "processing/RestoreContext.h"
#include "processing/SpecificItemFilter.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/SessionStatistics.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NumberedLayerPicker.h"

namespace kavrell {

namespace {

// Trailing slashes are dropped first, so "/x/out//" gives "out". The size test stops the trimming
// at one character, which keeps "/" as "/" instead of an empty string. A path without a slash, the
// empty one included, comes back as it is.
std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1);
}

// The destination with its symbolic links resolved, which must be an existing folder.
std::shared_ptr<WBDirectory> destinationFolder(const std::string& recallPath) {
  char resolved[PATH_MAX];
  struct stat st {};
  // The order of the tests matters: the resolved buffer holds a usable path once realpath has
  // succeeded, and stat reads it after that. An empty path is refused before any system call.
  if (recallPath.empty() || ::realpath(recallPath.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    // The error carries the path as it was set, not the resolved one, so that the user recognises
    // it.
    throw KLException(KLException::IO, "recall path is not a folder").setDetail(PlistValue(recallPath), "Path");
  }
  return WBPath::pathWithPath(resolved)->directory();
}

// Whether any node lies on a captured volume that kept owners (its folder record lacks
// the no-ownership flag).
bool anyNodeOnVolumeWithOwnership(const std::vector<LayerNodeRef>& nodes) {
  // A node with no container, volume node or resolved details counts as not having kept owners.
  // The first node that qualifies settles the answer, and an empty list gives false.
  for (const auto& node : nodes) {
    auto container = node->containerNode();
    auto volumeNode = container ? container->volumeNode() : nullptr;
    auto details = volumeNode ? volumeNode->resolvedDetails() : nullptr;
    if (details && !details->hasPackageFlags(RestoreCommand::kNoOwnershipFlag)) return true;
  }
  return false;
}

}  // namespace

// ---- Making ----

RecallCommand::RecallCommand(Private) : RestoreCommand(1) {}

RecallCommand::~RecallCommand() = default;

std::shared_ptr<RecallCommand> RecallCommand::make() { return std::make_shared<RecallCommand>(Private{}); }

void RecallCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// ---- Protocol ----

void RecallCommand::setRecallPath(const std::string& path) {
  // A relative path is tied to the working directory at the time of this call, so a later change
  // of directory does not move the destination: "out" set while in "/home/u" is kept as
  // "/home/u/out". An empty path stays empty and is refused when the recall runs. Links and ".."
  // are left in place here, since destinationFolder resolves them.
  std::string absolute = path;
  if (!absolute.empty() && absolute.front() != '/') {
    char current[PATH_MAX];
    if (::getcwd(current, sizeof current) != nullptr) absolute = std::string(current) + "/" + absolute;
  }
  std::lock_guard<std::mutex> guard(listMutex_);
  recallPath_ = std::move(absolute);
}

std::string RecallCommand::recallPath() const {
  // Returns a copy made under the lock, so the caller's string is unaffected by a later
  // setRecallPath.
  std::lock_guard<std::mutex> guard(listMutex_);
  return recallPath_;
}

bool RecallCommand::supportsOperation(const std::string& operation) const {
  return operation == "setRecallPath" || RestoreCommand::supportsOperation(operation);
}

std::string RecallCommand::functionalDescriptionBrief(bool brief) const {
  const std::string archive = repositoryDisplayName();
  if (archive.empty()) return "Recall";
  return brief ? "Recall from " + archive : "Recall " + subjectSummary() + " from " + archive;
}

// ---- The execution ----

void RecallCommand::noteLayersRebuiltIncomplete(const std::vector<std::shared_ptr<LayerSession>>& layers,
                                                const LayerRange& range) {
  // A layer a repair had to make anew may lack what its lost records held: the items
  // recalled from it are said to be possibly incomplete, once.
  std::vector<size_t> rebuilt;
  // The range counts layers from 0 while users see them counted from 1, hence the i + 1 below.
  // With location 1 and length 2, indexes 1 and 2 are looked at and reported as layers 2 and 3.
  // The test against the size keeps a range that reaches past the last layer from reading outside
  // the list.
  for (size_t i = range.location; i < range.location + range.length && i < layers.size(); ++i) {
    auto statistics = layers[i]->statistics();
    // Both conditions must hold: a layer that is incomplete for another reason, or that has no
    // statistics, is not reported.
    if (layers[i]->incomplete() && statistics && statistics->type() == SessionStatistics::kTypeRepaired) rebuilt.push_back(i + 1);
  }
  if (rebuilt.empty()) return;
  std::string numbers;
  for (size_t number : rebuilt) numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
  const std::string text = std::string(rebuilt.size() == 1 ? "Layer " : "Layers ") + numbers +
                           " lost records and were rebuilt by a repair: items recalled from " +
                           (rebuilt.size() == 1 ? "it" : "them") + " may be missing or older versions";
  Logr::log(kLogCaution, LogLine(), text);
  RepositoryPackage::noticeUser(text);
}

// Runs the recall in stages: check the destination, open the archive, choose one range of layers,
// turn the requested items into nodes of the merged tree, check their names, then hand them to the
// processor. Errors up to the processing leave this method as exceptions; a soft one raised during
// processing is recorded and the closing steps still run.
void RecallCommand::bringBackItems() {
  loadPreferences();
  const std::string path = recallPath();
  // Checked before the archive is opened: a recall into something else fails at once.
  const std::shared_ptr<WBDirectory> destination = destinationFolder(path);
  auto announced = Logr::log(kLogPlain, nullptr, "Recalling items to " + lastComponent(path));
  Logr::log(kLogDetails, announced, "Path", PlistValue(path));

  prepareRepository();
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();

  auto layerSet = repository()->layerSet();
  // A missing layer set is treated like an archive without layers, so a request for items ends in
  // the error below.
  const auto layers = layerSet ? layerSet->layers() : std::vector<std::shared_ptr<LayerSession>>();
  const std::vector<PlistArray> lists = restoreList();
  if (layers.empty() && !lists.empty()) throw KLException(KLException::Syntax, "cannot recall from an empty archive");

  // shared_from_this needs an object already owned by a shared pointer, which make() provides.
  auto self = std::static_pointer_cast<RecallCommand>(shared_from_this());
  auto context = std::make_shared<RecallContext>(self, repository());
  context->startStats();
  context->createStatusReporters();

  auto picker = layerPicker();
  if (!picker) {
    picker = NumberedLayerPicker::layerPickerWithAllLayers();
    // The default picker is stored on the command too, because checkSingleRange below is called
    // without a picker argument.
    setLayerPicker(picker);
  }
  picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));
  checkSingleRange("recall");
  // Unlike a restore, the range may begin at any layer.
  const LayerRange range = picker->singleRange();
  noteLayersRebuiltIncomplete(layers, range);
  // Both bounds are inclusive, hence the minus one: location 1 with length 2 merges the layers at
  // indexes 1 to 2.
  auto tree = layerSet->compositeLayersFrom(int64_t(range.location), int64_t(range.location + range.length - 1),
                                            bool(includeDeleted_));
  const std::vector<LayerNodeRef> nodes = minimalTreeOfRestoreNodes(convertIDArray(lists, tree));

  Process::runAsRoot();
  adjustVolumeOwnership(destination->volumeInfo(), anyNodeOnVolumeWithOwnership(nodes));
  auto processor = CatalogProcessor::make<RecallProcessor>(destination, context);

  // Every item becomes one entry of the destination under its own name: a name that is
  // no single entry ("/" of a volume's root, ".", "..") or that an earlier item took is
  // refused before anything is written.
  const LogLine itemsLine = Logr::rootLogLine()->next();
  // Items from different folders can clash here: "x/notes" and "y/notes" would both become "notes"
  // in the destination, and the second insert reports it. This loop finishes over the whole list
  // before the next one adds the first item to the processor.
  std::set<std::string> names;
  for (const auto& node : nodes) {
    const std::string name = node->name().value_or(std::string());
    if (!RestoreProcessor::isSafeItemName(name)) {
      throw KLException(KLException::Syntax, "cannot recall an item under this name")
          .setDetail(PlistValue(name), "Object");
    }
    if (!names.insert(name).second) {
      throw KLException(KLException::Syntax, "cannot recall two items with the same name to the same destination")
          .setDetail(PlistValue(name), "Object");
    }
  }
  for (const auto& node : nodes) {
    processor->addRecallItem(node);
    auto line = Logr::log(kLogPlain, itemsLine, "Recalling " + node->name().value_or(std::string()));
    Logr::log(kLogDetails, line, "Path", PlistValue(node->hfsPath()));
  }
  // A single item is already described by its own line, so the summary with the count is written
  // from two items on.
  if (itemsLine->count() > 1)
    Logr::log(kLogPlain, itemsLine->pinned(), "Recalling " + std::to_string(itemsLine->count()) + " items");

  // The filter is inverted, so what the archive's own filter matches is left out and the rest
  // passes.
  processor->setFilter(NotFilter::filterInverting(RepositoryFilter::filterForRepository(*repository(), nullptr)));
  if (auto status = context->statusReporter()) preflightRestoreSizeForNodes(nodes, *status);

  processor->setDelegate(self);
  try {
    processor->process();
    // Reached when process() returns normally; an exception from it skips this step.
    postRestoreInPaths({path});
  } catch (const std::exception& failure) {
    // A soft failure is kept on the command and control goes on to finishBringingBack. Anything
    // else is logged and rethrown unchanged, which skips the closing steps.
    const KLException* soft = asSoftException(failure);
    if (!soft) {
      Logr::logNewException(failure);
      throw;
    }
    setSoftException(*soft);
  }

  finishBringingBack(*context, "Recalled", "Recall");
}

}  // namespace kavrell
