/*
 * Brings an existing installation up to date by running numbered steps in order from the stored
 * upgrade level, storing each level once its step is done. Step 2 converts actions that refer to
 * their archive by a legacy alias and moves their exclusions out, step 3 removes or moves
 * preference keys, and step 4 asks about volume culling. Step 2 hands one Pre20State to its
 * helpers, whose two flags choose the closing log line, the alert's text and whether schedules are
 * held. Preferences, clock, folders, actions and scheduler come from the environment.
 */
#include "desktop/app/model/ClientUpgrades.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "actions/ActionsIndex.h"
#include "actions/CaptureVerb.h"
#include "desktop/app/model/ClientPreferences.h"
#include "desktop/app/model/UpgradeLegacyAlias.h"
#include "desktop/shell/model/AlertRequest.h"
#include "foundation/HumanReadableString.h"
#include "foundation/KLPath.h"
#include "foundation/Logr.h"
#include "ipc/InstallComponent.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "platform/Dispatch.h"
#include "platform/ItemRemoval.h"
#include "platform/ReferenceDate.h"
#include "processing/ExcludeALaCarteFilterDef.h"
#include "processing/FileCapturePreferences.h"
#include "repository/package/RepositoryAliasReference.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Prefs = ClientPreferences;

// Old documents are a few kilobytes; the reader refuses far larger ones anyway.
constexpr std::streamsize kMaxDocumentBytes = 8 << 20;

// A file that cannot be opened and one above 8 MiB both give an empty result. The loop ends once
// the limit is passed, so at most one 64 KiB block beyond it is ever held.
PlistData documentBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  PlistData bytes;
  char buffer[65536];
  while (file && std::streamsize(bytes.size()) <= kMaxDocumentBytes) {
    file.read(buffer, sizeof buffer);
    // gcount() is smaller than the buffer for the last block, so only the bytes really read are
    // added.
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
  }
  return std::streamsize(bytes.size()) > kMaxDocumentBytes ? PlistData{} : bytes;
}

// The thread is checked first because a sync to the main queue from the main thread would wait for
// itself.
void runOnMain(const std::function<void()>& block) {
  if (isMainThread())
    block();
  else
    DispatchQueue::main().sync(block);
}

std::string cullingText() {
  return "Kavrell 3.0 has a new feature that will automatically cull (delete) volumes in an archive that are no "
         "longer being captured.\r\r"
         "Volumes that have not been recaptured in 18 months are now automatically deleted when the archive is "
         "compacted.\r\r"
         "To maintain the default behavior of retaining volumes indefinitely, click the \"Opt Out\" button.\r\r"
         "This choice can be changed later in the advanced settings, and any archive can override the default "
         "choice.";
}

}  // namespace

// Each of these members, when left unset, gets the process's real source, so a test can replace
// them one by one. The scheduler gets no default here: without one, holdSchedules() does nothing.
ClientUpgrades::ClientUpgrades(Environment environment) : env_(std::move(environment)) {
  if (!env_.preferences) env_.preferences = WBUserPreferences::sharedPreferences();
  if (!env_.now) env_.now = [] { return std::chrono::system_clock::now(); };
  if (env_.supportFolder.empty()) env_.supportFolder = KLPath::userKLApplicationSupportPath()->path();
  if (env_.actionsFolder.empty()) env_.actionsFolder = ActionSummary::documentPath();
  if (!env_.actionSummaries) env_.actionSummaries = [] { return ActionsIndex::sharedIndex()->actionSummaries(); };
  if (!env_.readAction) env_.readAction = [](const std::string& path) { return ActionItem::actionItemFromFile(path); };
}

const std::vector<std::string>& ClientUpgrades::obsoleteKeys() {
  static const std::vector<std::string> keys = {
      "KLLogWindowOpen",           "KLActionsWindowOpen",         "KLActionsScheduleDrawer",
      "KLInspectorWindowOpen",     "KLInspectorWindowPosition.width", "KLInspectorWindowPosition.x",
      "KLInspectorWindowPosition.y", "KLLogViewApps",             "KLLogViewLevel",
      "AnimatedProxyLayerDefaultDuration"};
  return keys;
}

// Pairs a key with the domain that takes it over from the client's: three go to the scheduler,
// seven to the helper.
const std::vector<std::pair<std::string, std::string>>& ClientUpgrades::movedKeys() {
  static const std::vector<std::pair<std::string, std::string>> keys = {
      {"KLConcurrentArchiveVolumeLimit", Prefs::kSchedulerDomain},
      {"KLConcurrentActionLimit", Prefs::kSchedulerDomain},
      {"KLAutoUnmountArchiveVolume", Prefs::kSchedulerDomain},
      {"KLCompactFreeSpaceRatioMinimum", Prefs::kHelperDomain},
      {"KLNewDirectoriesOwnedByEUID", Prefs::kHelperDomain},
      {"KLLogCaptureDecisions", Prefs::kHelperDomain},
      {"KLCaptureFreeSpaceSweep", Prefs::kHelperDomain},
      {"KLAuditFileSystemHistoryDays", Prefs::kHelperDomain},
      {"KLLogFSEvents", Prefs::kHelperDomain},
      {"KLPhysicalMemoryMB", Prefs::kHelperDomain}};
  return keys;
}

LogLine ClientUpgrades::logParent() const {
  return Logr::logLineForKey(InstallComponent::kLogLineKey);
}

// ---- Levels ----

std::optional<PlistValue> ClientUpgrades::readPreference(const std::string& key, const std::string& domain) {
  // Two kinds of absence are kept apart: nullopt means the domain could not be read, None that it
  // was read and holds no value. upgradeIfNeeded() stops at the first and takes the second as a
  // new installation.
  try {
    // Strict: a value moves only between domains whose files are read.
    return env_.preferences->strictValueForKey(key, domain);
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogWarning, logParent(), "Preferences of " + domain + " could not be read; ignored");
    Logr::log(kLogDetails, line, e);
    return std::nullopt;
  }
}

// Writing None is how the steps remove a key. A failure is logged and returned as false, so that a
// caller moving a value can keep the old copy.
bool ClientUpgrades::writePreference(const PlistValue& value, const std::string& key, const std::string& domain) {
  try {
    env_.preferences->setValue(value, key, domain);
    return true;
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogWarning, logParent(), "Preference " + key + " of " + domain + " not changed");
    Logr::log(kLogDetails, line, e);
    return false;
  }
}

void ClientUpgrades::storeLevel(int64_t level) {
  // When the write fails the stored level stays as it was, and there is nothing to write out.
  if (!writePreference(PlistValue(level), Prefs::kUpgradeLevel, Prefs::kClientDomain)) return;
  // Written out now: a step must not run again because the process ended first.
  env_.preferences->synchronize();
}

void ClientUpgrades::upgradeIfNeeded() {
  std::optional<PlistValue> stored = readPreference(Prefs::kUpgradeLevel, Prefs::kClientDomain);
  if (!stored) return;  // the client's preferences are unreadable: nothing is run or written
  std::optional<int64_t> level;
  if (!stored->isNone()) {
    level = preferenceIntegerReading(*stored);
    if (!level)
      Logr::log(kLogWarning, logParent(),
                "Damaged upgrade level " + stored->description() + " ignored; taken as a new installation");
  }
  // A new installation has nothing to upgrade, so it is marked as current without running a step.
  if (!level) {
    storeLevel(kCurrentLevel);
    return;
  }
  // The first step is 2, so a stored 0 or 1 starts there, while a stored 3 starts at 4. A stored
  // level at or above kCurrentLevel runs nothing and is not lowered.
  for (int64_t next = std::max<int64_t>(*level + 1, 2); next <= kCurrentLevel; ++next) {
    try {
      // Steps open alerts and therefore run on the main thread. The block refers to the loop's own
      // variable, so it has to be finished before the loop goes on.
      runOnMain([&] { runStep(next); });
    } catch (const std::exception& e) {
      // Left at the last level done, so the failed step is tried again at the next launch.
      Logr::log(kLogFailure, logParent(), e);
      return;
    }
    // Stored after each step rather than at the end, so a failure in step 4 does not make steps 2
    // and 3 run again.
    storeLevel(next);
  }
}

void ClientUpgrades::runStep(int64_t level) {
  switch (level) {
    case 2: pre20Upgrade(); break;
    case 3: pre21Upgrade(); break;
    case 4: pre30Upgrade(); break;
    // A level without a step of its own does nothing and is then stored as done.
    default: break;
  }
}

// ---- pre21Upgrade ----

void ClientUpgrades::pre21Upgrade() {
  for (const auto& key : obsoleteKeys()) {
    std::optional<PlistValue> value = readPreference(key, Prefs::kClientDomain);
    // Keys that are unset or unreadable are left alone, so a write happens only where there is
    // something to remove.
    if (value && !value->isNone()) writePreference(PlistValue(), key, Prefs::kClientDomain);
  }
  // The client's value replaces one the target domain may already have. If the target cannot be
  // read or written, the value stays in the client's domain.
  for (const auto& [key, domain] : movedKeys()) {
    std::optional<PlistValue> value = readPreference(key, Prefs::kClientDomain);
    if (!value || value->isNone()) continue;
    // Removed only once the target holds it, so a value is never lost.
    if (readPreference(key, domain) && writePreference(*value, key, domain))
      writePreference(PlistValue(), key, Prefs::kClientDomain);
  }
}

// ---- pre30Upgrade ----

void ClientUpgrades::pre30Upgrade() {
  AlertRequest alert;
  alert.style = kAlertStyleInformational;
  alert.messageText = "New Volume Culling Feature";
  alert.informativeText = "Opt in or stay with legacy behavior.";
  alert.addButton("New Behavior");
  alert.addButton("Opt Out");
  alert.accessoryText = cullingText();
  // Opting out stores 0 months for the helper. Any other answer writes nothing and leaves the
  // helper's preference as it was.
  if (alert.runModal() == kAlertSecondButtonReturn)
    writePreference(PlistValue(int64_t(0)), kCullUncapturedVolumeMonths, Prefs::kHelperDomain);
}

// ---- pre20Upgrade ----

void ClientUpgrades::removeLeftovers() {
  for (const char* name : {kBundledHelperLeftover, kMonitorLeftover}) {
    // Failures (a missing item among them) are of no concern: the items are unused.
    (void)removeItemBeneath(env_.supportFolder, name, [](const ItemRemovalProblem&) { return true; });
  }
}

void ClientUpgrades::pre20Upgrade() {
  removeLeftovers();
  // Shared by all actions of this run, so a single failure or a single change shows in the closing
  // message.
  Pre20State state;
  std::vector<ActionSummary::Ref> summaries = env_.actionSummaries();
  // In file-name order, so the log reads the same on every run.
  std::sort(summaries.begin(), summaries.end(),
            [](const ActionSummary::Ref& a, const ActionSummary::Ref& b) { return a->fileName() < b->fileName(); });
  for (const auto& summary : summaries)
    if (summary) upgradeAction(*summary, state);

  bool incomplete = false;
  if (state.allUpdated) {
    Logr::log(kLogPlain, logParent(), "All actions were successfully updated");
  } else {
    Logr::log(kLogCaution, logParent(), "Some actions were not updated; please review them");
    // If something failed and nothing was changed, the step ends with the log line: no alert is
    // shown and no schedule is held. If something was changed as well, the alert appears and
    // points to the log.
    if (!state.changed) return;
    incomplete = true;
  }
  std::string text;
  if (!incomplete) text += "Kavrell was successfully updated to 2.0. ";
  if (state.changed) text += "One or more actions have been updated. ";
  if (incomplete) text += "Not all upgrade tasks were completed; review the log for details. ";
  // Held before the alert is queued, since the returned sentence, empty when nothing was held, is
  // part of the alert's text.
  text += holdSchedules();
  // Queued rather than run here, so the step can return and its level be stored without waiting
  // for the user. The text is captured by copy because this call is over by the time the alert
  // opens.
  DispatchQueue::main().async([text] {
    AlertRequest alert;
    alert.style = kAlertStyleInformational;
    alert.messageText = "Kavrell Updated";
    alert.informativeText = text;
    alert.addButton("OK");
    alert.runModal();
  });
}

// Touches an action only if its archive reference is a legacy alias, or if its document holds an
// alias record that did not decode; others are left as they are. For an alias that is still valid,
// the reference is converted first, then exclusions and ignored items are moved, and the document
// is saved last.
void ClientUpgrades::upgradeAction(const ActionSummary& summary, Pre20State& state) {
  const std::string path = env_.actionsFolder + "/" + summary.fileName();
  ActionItem::Ref item;
  try {
    item = env_.readAction(path);
  } catch (const std::exception& e) {
    LogLine line = Logr::log(kLogCaution, logParent(), "Action document could not be read; not upgraded");
    Logr::log(kLogDetails, line, "path", PlistValue(path));
    Logr::log(kLogDetails, line, e);
    return;
  }
  if (!item) return;
  RepositoryReference::Ref reference = item->repositoryReference();
  auto alias = std::dynamic_pointer_cast<RepositoryAliasReference>(reference);
  const bool legacy = alias && alias->legacyAlias();
  // An old alias record does not decode here: the document reads without a reference.
  const bool unresolvableRecord = !reference && documentHoldsLegacyAliasRecord(documentBytes(path));
  if (!legacy && !unresolvableRecord) return;

  LogLine line = Logr::log(kLogPlain, logParent(), "Upgrading action " + item->displayDescription());
  // Null for an action whose verb is not a capture, which then has no exclusions or ignored items
  // to move.
  auto capture = std::dynamic_pointer_cast<const CaptureVerb>(item->verb());
  // `legacy` is tested first because alias may be null here, when only the raw document shows the
  // old record.
  if (!legacy || !alias->valid()) {
    reportUnreachable(legacy ? alias->path() : std::nullopt, capture != nullptr, line, state);
    return;
  }
  const std::optional<std::string> archivePath = alias->path();
  convertReference(*item, line, state);
  // Exclusions go into the archive's settings and so need its path; ignored items become
  // preferences on the items themselves and do not.
  if (capture && (capture->legacyExcludeDef() || capture->legacyIgnoreDef())) {
    if (capture->legacyExcludeDef() && archivePath)
      moveLegacyExclusion(*archivePath, capture->legacyExcludeDef(), line, state);
    if (capture->legacyIgnoreDef()) setIgnoreOnItems(capture->legacyIgnoreDef(), line, state);
  }
  try {
    // Until this write the converted reference exists in memory only, so a failure counts the
    // action as not updated even if `changed` is already set.
    item->writeToFile(path);
  } catch (const std::exception& e) {
    LogLine failed = Logr::log(kLogFailure, line, "could not save the upgraded action");
    Logr::log(kLogDetails, failed, e);
    state.allUpdated = false;
  }
}

void ClientUpgrades::convertReference(ActionItem& item, const LogLine& line, Pre20State& state) {
  RepositoryReference::Ref old = item.repositoryReference();
  const PlistValue archive(old->path().value_or(""));
  // A null result means no bookmark could be made; the item then keeps its old reference and
  // `changed` is not set here.
  if (auto bookmark = RepositoryAliasReference::referenceToURL(old->url())) {
    LogLine converted = Logr::log(kLogPlain, line, "archive reference converted to bookmark");
    Logr::log(kLogDetails, converted, "archive", archive);
    item.setRepositoryReference(bookmark);
    state.changed = true;
  } else {
    LogLine failed = Logr::log(kLogFailure, line, "could not create new bookmark for archive");
    Logr::log(kLogDetails, failed, "archive", archive);
  }
}

void ClientUpgrades::moveLegacyExclusion(const std::string& archivePath, const PlistObjectRef& exclusion,
                                         const LogLine& line, Pre20State& state) {
  try {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath);
    package->loadSettings();
    std::optional<PlistValue> current = package->settingForKey(RepositoryPackage::kExcludeFilterKey);
    const PlistObjectRef* object = current ? current->object() : nullptr;
    // An archive that already has a filter of this type keeps it, and the action's exclusions are
    // not merged in. With no filter, or one of another type, the action's own is stored.
    if (object && std::dynamic_pointer_cast<const ExcludeALaCarteFilterDef>(*object)) {
      LogLine kept = Logr::log(kLogPlain, line, "The archive's settings already define the set of excluded items");
      Logr::log(kLogDetails, kept, "Please review this archive's settings");
    } else {
      package->setSetting(PlistValue(exclusion), RepositoryPackage::kExcludeFilterKey);
      LogLine moved = Logr::log(kLogPlain, line, "Excluded items were moved to archive's settings");
      Logr::log(kLogDetails, moved, "exclude", PlistValue(exclusion->description()));
      state.changed = true;
    }
    package->finish();
    package->close();
  } catch (const std::exception& e) {
    // The archive could not take the setting: the action is reported as not updated.
    LogLine failed = Logr::log(kLogFailure, line, "Excluded items could not be moved to archive's settings");
    Logr::log(kLogDetails, failed, e);
    // The exception ends here, so upgradeAction() goes on to the ignored items and still saves the
    // action.
    state.allUpdated = false;
  }
}

void ClientUpgrades::setIgnoreOnItems(const PlistObjectRef& ignore, const LogLine& line, Pre20State& state) {
  auto definition = std::dynamic_pointer_cast<const ExcludeSpecificItemsFilterDef>(ignore);
  // Only a filter that lists specific items can be turned into preferences on items. Another type
  // or an empty list leaves before the heading line is logged, so no heading stands without
  // entries for that reason.
  if (!definition || !definition->itemArray() || definition->itemArray()->paths().empty()) return;
  LogLine placeholder = Logr::logPlaceholder(kLogPlain, line, "Item capture preferences set to ignore changes; please review",
                                             kIgnorePlaceholderKey);
  FileCapturePreferences preferences;
  preferences.option = FileCapturePreferences::kIgnoreChanges;
  for (const WBPathRef& item : definition->itemArray()->paths()) {
    if (!item) continue;
    LogLine record;
    // Caught for each item separately, so one that fails does not keep the rest from being set.
    try {
      // An item's existing preferences win over the action's ignore list, which also means that an
      // item set for one action is left alone when a later action lists it too.
      if (FileCapturePreferences::capturePreferencesForPath(*item)) {
        record = Logr::log(kLogPlain, placeholder, "Item '" + item->name() + "' already has capture preferences; not changed");
      } else {
        preferences.setPreferencesAtPath(*item);
        record = Logr::log(kLogPlain, placeholder, "Item '" + item->name() + "' now set to ignore changes");
        state.changed = true;
      }
    } catch (const std::exception&) {
      record = Logr::log(kLogCurious, placeholder, "Could not set capture preferences for item '" + item->name() + "'");
    }
    Logr::log(kLogDetails, record, "path", PlistValue(item->path()));
  }
}

// The caller returns after this without saving, so the document keeps its old alias. The step
// still counts as done and is not repeated at the next launch, which is why the log tells the user
// what to do by hand.
void ClientUpgrades::reportUnreachable(const std::optional<std::string>& archivePath, bool captureVerb,
                                       const LogLine& line, Pre20State& state) {
  LogLine unreachable = Logr::log(kLogCaution, line, "Archive was unreachable");
  // An old alias record that cannot be read names no path.
  if (archivePath) Logr::log(kLogDetails, unreachable, "archive", PlistValue(*archivePath));
  Logr::log(kLogDetails, unreachable, "Alias to archive could not be updated; edit the action and select the archive again");
  if (captureVerb)
    Logr::log(kLogDetails, nullptr,
              "Items excluded/ignored could not be transferred to the archive/items; review the archive's settings");
  state.allUpdated = false;
}

// Returns the sentence for the alert, or empty text when nothing was held: there is no scheduler,
// it gave no answer during the call, or its present hold already lasts long enough.
std::string ClientUpgrades::holdSchedules() {
  if (!env_.scheduler) return {};
  // A late answer may come from another thread after this returns: it lands in a box
  // that outlives this call.
  struct Answer {
    std::mutex mutex;
    // Empty until the reply has run, which keeps "no answer" apart from an answer of 0.
    std::optional<double> time;
  };
  auto answer = std::make_shared<Answer>();
  env_.scheduler->queryHoldTimeWithReply([answer](double time) {
    std::lock_guard lock(answer->mutex);
    answer->time = time;
  });
  std::optional<double> held;
  {
    // Copied under the lock, because a late reply could write the box at this very moment. An
    // answer that comes after this copy is ignored.
    std::lock_guard lock(answer->mutex);
    held = answer->time;
  }
  // A scheduler that does not answer at once is not reached: nothing is held or claimed.
  if (!held) return {};
  const PlistDate until = env_.now() + std::chrono::seconds(int64_t(kHoldSeconds));
  const double untilInterval = referenceIntervalOfDate(until);
  // A hold is only ever extended. If the new one would end at 4000, a present hold until 5000
  // stays, while one until 3000 is moved to 4000.
  if (*held >= untilInterval) return {};
  env_.scheduler->setHoldTime(untilInterval);
  return "Scheduled actions have been held until " + stringWithReadableTime(until, 1) +
         " so that you can review these changes.";
}

}  // namespace kavrell
