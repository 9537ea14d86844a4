// RestoreCommand: the options, the execution with its per-volume passes, the size
// preflight and the ownership check.
#include "commands/RestoreCommand.h"

#include <cctype>
#include <cmath>

#include "status/FileCommandStatus.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/Process.h"
#include "foundation/WBCachedPreferences.h"
#include "foundation/WBDirectory.h"
#include "ipc/CommandStatusMonitor.h"
#include "processing/Filter.h"
#include "processing/ItemCount.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/RestoreSetProcessor.h"
#include "processing/SpecificItemFilter.h"
#include "catalog/layer/CaptureStatistics.h"
#include "status/CommandSummary.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerPicker.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {

namespace {

// The name a list's last identifier is shown with: an owner's or volume's name when it
// has one, else the identifier's text.
std::string summaryOfIdentifier(const PlistValue& identifier) {
  // The checks run from the plainest form to the richest: plain text is answered as it stands, an
  // object is tried as owner and then as volume, and other kinds of value fall through to their
  // own description.
  if (const std::string* text = identifier.string()) return *text;
  if (const PlistObjectRef* object = identifier.object()) {
    // An owner without a name does not return here. It falls through to the object's description,
    // so the summary isn't left blank.
    if (auto client = std::dynamic_pointer_cast<const ClientIdentifier>(*object); client && !client->name().empty())
      return client->name();
    if (auto volume = std::dynamic_pointer_cast<const VolumeIdentifier>(*object); volume && volume->hasName())
      return volume->name();
    // The value may hold an object reference that is null, so the pointer is tested before its
    // description is taken.
    return *object ? (*object)->description() : std::string("(null)");
  }
  return identifier.description();
}

// Whether the captured volume kept owners: its folder record lacks the no-ownership flag.
bool capturedVolumeUsedOwnership(LayerVolumeNode& volumeNode) {
  auto details = volumeNode.resolvedDetails();
  // A volume whose details cannot be resolved counts as having kept owners, because only a flag
  // that is actually present makes this false.
  return !(details && details->hasPackageFlags(RestoreCommand::kNoOwnershipFlag));
}

// Where a node of a captured volume lies below the destination's root folder.
std::string destinationPathOfNode(const LayerNodeRef& node, const std::string& rootPath) {
  // Starts from the root path and appends one name per component. With root "/Volumes/Disk" and
  // the list owner, volume, "Library", "Fonts" the result is "/Volumes/Disk/Library/Fonts". A list
  // of only owner and volume, or a node without an identifier, gives the root path itself.
  std::string path = rootPath;
  auto identifier = node->fullyQualifiedIdentifier();
  if (!identifier) return path;
  const PlistArray components = identifier->identifiers();
  // Positions 0 and 1 are the owner and the volume; the rest are names below the root.
  for (size_t i = 2; i < components.size(); ++i) {
    // The slash is added only when the path doesn't already end in one, so a root of "/" gives
    // "/Library" and not "//Library".
    if (path.empty() || path.back() != '/') path += '/';
    path += FullyQualifiedIdentifier::nameOfNodeIdentifier(components[i]);
  }
  return path;
}

}  // namespace

// ---- Making ----

RestoreCommand::RestoreCommand(Private) {}

// The count is clamped at zero before the cast, since a negative int turned into size_t would ask
// reserve for an enormous size.
RestoreCommand::RestoreCommand(int reserveLists) { restoreList_.reserve(size_t(std::max(reserveLists, 0))); }

RestoreCommand::~RestoreCommand() = default;

// The command has to be owned by a shared_ptr, because bringBackItems and restoreVolumeOfFirstNode
// call shared_from_this on it.
std::shared_ptr<RestoreCommand> RestoreCommand::make() { return std::make_shared<RestoreCommand>(Private{}); }

void RestoreCommand::registerInCommandTable() {
  CommandInfo::registerCommandClass(kClassName, []() -> std::shared_ptr<Command> { return make(); });
}

// ---- Protocol ----

void RestoreCommand::setRestoreVolume(WBVolumeInfoRef volume) {
  std::lock_guard<std::mutex> guard(listMutex_);
  destinationVolume_ = std::move(volume);
}

WBVolumeInfoRef RestoreCommand::destinationVolume() const {
  // The reference is copied while the lock is held, so a caller keeps a usable volume even if
  // setRestoreVolume replaces it right afterwards.
  std::lock_guard<std::mutex> guard(listMutex_);
  return destinationVolume_;
}

void RestoreCommand::setIncludeDeleted(bool on) { includeDeleted_ = on; }

void RestoreCommand::setOwnershipEdict(int32_t edict) { ownershipEdict_ = edict; }

bool RestoreCommand::supportsOperation(const std::string& operation) const {
  static const char* const operations[] = {"addNodeIdentifiedBy",       "addNodeIdentifiedByIDList",
                                           "addNodeIdentifiedByString", "setRestoreVolume",
                                           "setIncludeDeleted",         "setOwnershipEdict",
                                           "setDefaultOwnershipDecision"};
  // A linear search by text over the names this class adds; a name not found here is left to the
  // base class to decide.
  for (const char* name : operations)
    if (operation == name) return true;
  return RepositoryCommand::supportsOperation(operation);
}

// ---- Descriptions ----

std::string RestoreCommand::subjectSummary() const {
  std::lock_guard<std::mutex> guard(listMutex_);
  if (restoreList_.empty()) return "something";
  if (restoreList_.size() == 1) {
    // This refers into the guarded list without copying it, which holds only because the lock is
    // kept until the function returns.
    const PlistArray& list = restoreList_.front();
    return list.empty() ? std::string("something") : summaryOfIdentifier(list.back());
  }
  return std::to_string(restoreList_.size()) + " items";
}

// Without an archive name the answer is just "Restore", brief or not. Otherwise the brief form
// leaves out the subject, as in "Restore from X" against "Restore 3 items from X". The long form
// takes listMutex_ through subjectSummary, so it must not be called with that mutex held.
std::string RestoreCommand::functionalDescriptionBrief(bool brief) const {
  const std::string archive = repositoryDisplayName();
  if (archive.empty()) return "Restore";
  return brief ? "Restore from " + archive : "Restore " + subjectSummary() + " from " + archive;
}

void RestoreCommand::loadPreferences() {
  auto preferences = WBCachedPreferences::sharedPreferences();
  preferences->cacheValuesForKeys({kOptimizeSystemDylibCacheKey}, kClientDomain);
  preferences->cacheValuesForKeys(
      {kBlessSystemVolumeKey, "KLBlessSystemPath", "KLBlessSystemTool", "KLBlessSystemExtraArguments"},
      kHelperDomain);
  RepositoryCommand::loadPreferences();
}

// ---- Shared with the recall ----

void RestoreCommand::checkSingleRange(const char* verb) {
  auto picker = layerPicker();
  // A missing picker counts as zero ranges and so is refused like an empty one; the count goes
  // into the failure as a detail.
  const uint64_t count = picker ? picker->count() : 0;
  if (count == 1) return;
  throw KLException(KLException::Syntax,
                    std::string("invalid number of layer ranges; ") + verb + " must specify exactly one range")
      .setDecimalDetail(long(count), "count");
}

void RestoreCommand::preflightRestoreSizeForNodes(const std::vector<LayerNodeRef>& nodes, FileCommandStatus& status) {
  // Starting at 1 keeps a known but empty total apart from 0, which stands for an unknown size.
  // Two files of 100 and 250 bytes give 351.
  int64_t total = 1;
  for (const auto& node : nodes) {
    if (auto file = std::dynamic_pointer_cast<LayerFileInfo>(node)) {
      total += file->totalLength();
      continue;
    }
    auto container = std::dynamic_pointer_cast<LayerContainerNode>(node);
    auto details = container ? container->resolvedDetails() : nullptr;
    // A node that is neither a file entry nor a container with resolved details adds nothing and
    // leaves the estimate known.
    if (!details) continue;
    // One container of unknown size makes the whole sum meaningless, so the total drops to 0 and
    // the remaining nodes are not looked at.
    if (!details->knowsAggregateSize()) {
      total = 0;
      break;
    }
    total += details->aggregateSize();
  }
  status.setEstimate(total);
}

void RestoreCommand::adjustVolumeOwnership(const WBVolumeInfoRef& volume, bool usesOwnership) {
  if (!volume) return;
  // An edict that was given wins over the default decision. The default starts as disregard and is
  // switched to restore by restoreVolumeOfFirstNode when a whole volume is brought back, so a
  // restore of single items normally stops at the next test.
  const int32_t treatment = ownershipEdict_ != kOwnershipNotGiven ? int32_t(ownershipEdict_)
                                                                  : int32_t(defaultOwnershipDecision_);
  if (treatment == kOwnershipDisregard) {
    Logr::debugFormat("%s ignoring ownership of volume '%s'", "-[RestoreCommand adjustVolumeOwnership:to:]",
                      volume->name().c_str());
    return;
  }
  if (volume->usesOwnership() == usesOwnership) return;
  // Whether a volume keeps owners follows from its file-system type here; there is no
  // setting to switch, so a mismatch is only reported.
  const std::string volumeText = "volume '" + volume->displayName() + "' (" + volume->cFilesystemType() + ")";
  // The two mismatches differ in weight: losing captured owners is a caution, while a destination
  // that keeps owners the captured volume lacked is only a minor note.
  if (usesOwnership) {
    Logr::log(kLogCaution, nullptr, "Owners cannot be kept: " + volumeText + " keeps no owners");
  } else {
    Logr::log(kLogMinutia, nullptr, "Ownership not changed: " + volumeText + " keeps owners");
  }
}

// The order matters here: privileges are dropped first, the end time is fixed before the elapsed
// time is read, the summary is published before the archive is closed, and the soft exception is
// set last for execute to throw.
void RestoreCommand::finishBringingBack(RestoreContext& context, const std::string& done, const std::string& noun) {
  Process::runAsUser();
  auto stats = context.stats();
  stats->setEndTime();
  const int64_t items = itemsTaken(*stats);
  auto head = Logr::log(kLogPlain, nullptr,
                        done + " " + std::to_string(items) + (items == 1 ? " item, " : " items, ") +
                            stringWithReadableSizeDetail(uint64_t(std::max<int64_t>(stats->logicalData(), 0))));
  Logr::log(kLogDetails, head, "files", PlistValue(stringWithReadableInt(int(stats->fileCount()))));
  Logr::log(kLogDetails, head, "folders", PlistValue(stringWithReadableInt(int(stats->directoryCount()))));
  const double elapsed = stats->elapsedTime();
  // The elapsed seconds are turned into minutes before dividing: 3,000,000 bytes in 90 seconds is
  // 1.5 minutes, so 2,000,000 bytes per minute. With no elapsed time a dash is shown, which avoids
  // a division by zero.
  const std::string rate =
      elapsed > 0 ? stringWithReadableSize(uint64_t(std::trunc(double(stats->logicalData()) / (elapsed / 60.0))))
                  : std::string("-");
  Logr::log(kLogDetails, head, "rate: " + rate + "/min");
  if (context.recalledDeletedItems()) Logr::log(kLogCaution, nullptr, noun + " included deleted items");
  const uint64_t replaced = context.replacedItems();
  if (replaced != 0) {
    Logr::log(kLogDetails, head, "replaced", PlistValue(stringWithReadableLongLong(static_cast<long long>(replaced))));
  }
  if (auto monitor = statusMonitor()) {
    CommandSummary summary{done};
    summary.items = items;
    summary.bytesWritten = stats->logicalData();
    // The field is filled in only when something was replaced, matching the log line above, which
    // is also left out at zero.
    if (replaced != 0) summary.replaced = int64_t(replaced);
    summary.publish(*monitor);
  }

  repository()->close();
  if (const uint64_t missing = context.unrecalledItems()) {
    // Items the archive could not give back were each named where they were met; the
    // rest was brought back, so the run ends with problems, not as a failure.
    std::string verb = done;
    // The past participle is lowered to fit mid-sentence, so "Restored" gives "2 items could not
    // be restored". The cast to unsigned char is needed because tolower is undefined for negative
    // char values.
    for (auto& c : verb) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string reason = std::to_string(missing) + (missing == 1 ? " item" : " items") + " could not be " + verb;
    Logr::log(kLogCaution, nullptr, reason);
  }
  if (auto monitor = statusMonitor()) monitor->setStatusWithDescription(noun + " complete");
  // Items skipped or left unfinished (each named where it was met) make a run with
  // problems, as failed items do.
  const bool leftOut = context.leftOutItems().count() != 0;
  // A soft exception that is already set is kept, since it tells more about what stopped the run
  // than this general one.
  if (!softException() && (stats->fileFailures() != 0 || stats->directoryFailures() != 0 || leftOut)) {
    KLException problems(KLException::Info, "problems encountered");
    problems.setExplanation("iffyrecall").setSoft(true).setFlag(".Complete").setPreferredLogClass(kLogCaution);
    context.leftOutItems().describeIn(problems);
    setSoftException(problems);
  }
}

// ---- The execution ----

void RestoreCommand::execute() {
  // File entries read from here on keep their records, which the writing needs.
  LayerFileInfo::setKeepPackages(true);
  // A failure is logged and the archive closed before the bare throw passes on the original
  // exception with its type intact. A soft exception is thrown after this block, so it does not go
  // through endWithFailure; finishBringingBack has done the closing by then.
  try {
    bringBackItems();
  } catch (const std::exception& failure) {
    endWithFailure(failure);
    throw;
  }
  if (auto soft = softException()) throw *soft;
}

void RestoreCommand::endWithFailure(const std::exception& failure) {
  Process::runAsUser();
  // The failure may have come before the repository was there or opened, or after
  // finishBringingBack had closed it, so both are tested.
  if (auto package = repository(); package && package->isOpen()) {
    try {
      package->close();
    } catch (const std::exception& closing) {
      // A problem while closing is logged and not thrown, so that it cannot hide the failure that
      // brought the run here.
      log(kLogFailure, std::string("Problem closing archive"), &closing);
    }
  }
  log(-1, std::nullopt, &failure);
  Logr::shared()->flush();
}

// Prepares the archive, resolves the item lists into nodes of one composite tree, and then
// restores them one captured volume at a time. All checks of range, lists and destination come
// before the switch to root, so a wrong request fails before anything is written.
void RestoreCommand::bringBackItems() {
  loadPreferences();
  prepareRepository();
  Process::assertSingleNoIdleSleepWithDescription(logDescription());
  if (auto monitor = commandStatusMonitor()) monitor->startRunTimeBroadcasting();

  auto self = std::static_pointer_cast<RestoreCommand>(shared_from_this());
  auto context = std::make_shared<RestoreContext>(self, repository());
  context->startStats();
  context->createStatusReporters();

  auto layerSet = repository()->layerSet();
  const auto layers = layerSet ? layerSet->layers() : std::vector<std::shared_ptr<LayerSession>>();
  auto picker = layerPicker();
  if (!picker) {
    // With no picker given, all layers are taken, and the picker is stored because
    // checkSingleRange fetches it again through layerPicker.
    picker = NumberedLayerPicker::layerPickerWithAllLayers();
    setLayerPicker(picker);
  }
  // The picker needs the actual layers before its ranges can be counted or read below.
  picker->setLayers(std::vector<LayerPickingRef>(layers.begin(), layers.end()));

  const std::vector<PlistArray> lists = restoreList();
  if (layers.empty() && !lists.empty())
    throw KLException(KLException::Syntax, "cannot restore from an empty archive");
  checkSingleRange("restore");
  const LayerRange range = picker->singleRange();
  if (range.location != 0) throw KLException(KLException::Syntax, "restore must include first layer");

  // The last layer is given inclusively, hence the minus one: location 0 with length 5 covers
  // layers 0 to 4.
  auto tree = layerSet->compositeLayersFrom(int64_t(range.location), int64_t(range.location + range.length - 1),
                                            bool(includeDeleted_));
  // convertIDArray orders the nodes from the shortest list to the longest, so a folder comes
  // before what it contains. The reduction relies on this, as it drops a node only when a
  // container kept earlier holds it.
  std::vector<LayerNodeRef> nodes = minimalTreeOfRestoreNodes(convertIDArray(lists, tree));

  const WBVolumeInfoRef destination = destinationVolume();
  // A chosen destination can receive just one captured volume as a whole. An empty node list
  // passes, and nothing is then restored.
  if (destination && !nodes.empty()) {
    if (!std::dynamic_pointer_cast<LayerVolumeNode>(nodes.front()))
      throw KLException(KLException::Syntax, "restore can only restore an entire volume");
    if (nodes.size() != 1) throw KLException(KLException::Syntax, "restore can only restore a single volume");
  }
  if (auto status = context->statusReporter()) preflightRestoreSizeForNodes(nodes, *status);

  Process::runAsRoot();
  // Each pass below takes the nodes of one captured volume and hands back the others. A soft
  // exception ends the loop early, but the summary and the closing of the archive still follow.
  const LogLine itemsLine = Logr::rootLogLine()->next();
  while (!nodes.empty() && !softException()) nodes = restoreVolumeOfFirstNode(nodes, context, itemsLine);
  if (itemsLine->count() > 1)
    Logr::log(kLogPlain, itemsLine->pinned(), "Restoring " + std::to_string(itemsLine->count()) + " items");

  finishBringingBack(*context, "Restored", "Restore");
}

std::vector<LayerNodeRef> RestoreCommand::restoreVolumeOfFirstNode(const std::vector<LayerNodeRef>& nodes,
                                                                   const std::shared_ptr<RestoreContext>& context,
                                                                   const LogLine& itemsLine) {
  // The captured volume is found through the first node's container, and every node in the list is
  // then sorted by whether it belongs to that volume. For nodes on volumes A, B, A the first pass
  // takes both from A and answers the one from B.
  auto container = nodes.front()->containerNode();
  std::shared_ptr<LayerVolumeNode> volumeNode = container ? container->volumeNode() : nullptr;
  if (!volumeNode)
    throw KLException(KLException::Bug, "restore node not contained in a volume").setDetail("RestoreCommand", "Source");

  std::vector<LayerNodeRef> here;
  std::vector<LayerNodeRef> remaining;
  bool wholeVolume = false;
  for (const auto& node : nodes) {
    const bool isVolume = node.get() == volumeNode.get();
    if (!isVolume && !volumeNode->containsNode(node)) {
      remaining.push_back(node);
      continue;
    }
    if (isVolume) {
      wholeVolume = true;
      // This must be set before adjustVolumeOwnership runs below, which reads it when no edict was
      // given.
      defaultOwnershipDecision_ = kOwnershipRestore;
    }
    here.push_back(node);
    auto line = Logr::log(kLogPlain, itemsLine, "Restoring " + node->name().value_or(std::string()));
    Logr::log(kLogDetails, line, "Path", PlistValue(node->hfsPath()));
  }

  WBVolumeInfoRef destination = destinationForVolumeNode(*volumeNode);
  // Checked before a processor is made, so a read-only volume fails with a clear message and not
  // at the first write.
  if (!destination->isWritable())
    throw KLException(KLException::IO, "destination volume is read-only")
        .setDetail(PlistValue(destination->displayName()), "Volume");
  adjustVolumeOwnership(destination, capturedVolumeUsedOwnership(*volumeNode));

  auto root = destination->rootDirectory();
  std::shared_ptr<RestoreProcessor> processor;
  // A whole volume needs no item list, since the processor walks everything under the volume node;
  // otherwise the chosen nodes are handed over as a set.
  if (wholeVolume) {
    processor = CatalogProcessor::make<RestoreProcessor>(root, volumeNode, context);
  } else {
    processor = CatalogProcessor::make<RestoreSetProcessor>(root, volumeNode, here, context);
  }
  processor->setFilter(NotFilter::filterInverting(RepositoryFilter::filterForRepository(*repository(), nullptr)));
  processor->setDelegate(std::static_pointer_cast<RestoreCommand>(shared_from_this()));
  try {
    processor->process();
    // The system steps look at what was written: the whole volume, or the chosen items.
    std::vector<std::string> written;
    if (wholeVolume) {
      written.push_back(root->path());
    } else {
      // The chosen nodes are known by their place in the archive, so each is mapped to its path
      // under the destination's root.
      for (const auto& node : here) written.push_back(destinationPathOfNode(node, root->path()));
    }
    // Reached only when processing returned normally; the system steps are skipped after a
    // failure. A failure inside them is handled by the same catch.
    postRestoreInPaths(written);
  } catch (const std::exception& failure) {
    // A soft failure is stored and the function returns as usual, which stops the loop in
    // bringBackItems and lets the run finish with its summary. Any other failure is logged and
    // passed on to execute.
    if (const KLException* soft = asSoftException(failure)) {
      setSoftException(*soft);
      return remaining;
    }
    Logr::logNewException(failure);
    throw;
  }
  return remaining;
}

WBVolumeInfoRef RestoreCommand::destinationForVolumeNode(const LayerVolumeNode& volumeNode) {
  // A chosen volume wins and is logged; otherwise the mounted volume closest to the captured
  // identity is used. The answer is never null, because finding none throws, and the caller relies
  // on that.
  if (WBVolumeInfoRef chosen = destinationVolume()) {
    Logr::log(kLogPlain, nullptr, "To volume " + chosen->displayName());
    return chosen;
  }
  VolumeIdentifierRef identity = volumeNode.volumeID();
  WBVolumeInfoRef found = identity ? identity->closestOnlineVolume() : nullptr;
  // Covers both a volume node without an identity, shown as "(none)", and an identity that no
  // mounted volume matches.
  if (!found)
    throw KLException(KLException::IO, "volume not found")
        .setDetail(PlistValue(identity ? identity->description() : std::string("(none)")), "Volume");
  return found;
}

}  // namespace kavrell
