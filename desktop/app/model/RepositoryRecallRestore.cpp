/*
 * Asks what must be settled before archive items are written to disk, then builds a RecallLaunch
 * and gives it to the launch hook. A recall goes from the folder panel through recallItemsToPath
 * and recallPreflightItems to nextDecision, which settles name conflicts one by one before
 * launchRecall. A restore goes through the checks of restoreLayerNodes to launchRestore, and a
 * volume recalled onto a volume's root can switch to that path. The ownership answer travels in
 * two members, set while the alerts are gathered and read when the launch is built, so each
 * preflight must reset them first. Callbacks that use the object check a weak pointer to alive_
 * before touching it.
 */
#include "desktop/app/model/RepositoryRecallRestore.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "desktop/app/model/RecallAlertStack.h"
#include "desktop/app/model/RecallAlerts.h"
#include "desktop/shell/model/PanelRequest.h"
#include "foundation/Logr.h"
#include "foundation/WBPath.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Whether anything (a link included) has the name in the folder.
bool existsIn(const std::string& folder, const std::string& name) {
  struct stat info {};
  // lstat does not follow links, so a link with a missing target still counts as existing. An
  // empty name is refused because "folder/" would find the folder itself.
  return !name.empty() && ::lstat((folder + "/" + name).c_str(), &info) == 0;
}

// Falls back to the folder as given when no real path is found. The result is compared with a
// volume's path in recallItemsToPath, so both need the same form.
std::string destinationOf(const std::string& folder) {
  auto real = WBPath::pathWithPath(folder)->hardenedReal();
  return real ? real->path() : folder;
}

// "/a/b.txt" gives "b.txt", a path without a slash is returned whole, and one that ends in a slash
// gives an empty name.
std::string leafNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives "." for the current folder.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The state of one recall between its replace questions.
struct RepositoryRecallRestore::Decisions {
  // Everything still to be recalled, including the items whose replace question is open.
  std::vector<FullyQualifiedIdentifierRef> recallIDs;
  // Runs in step with overwriteIDs: the same position means the same item, so both are filled and
  // popped together.
  std::deque<RecallSubject> overwriteItems;
  std::deque<FullyQualifiedIdentifierRef> overwriteIDs;
  std::string folder;
  bool openAfter = false;

  // Settles the first conflict; the queues must not be empty. With recallIDs A, B, C and conflicts
  // A, C, a call with true leaves B, C to recall and C to ask about; with false A stays in
  // recallIDs and will be recalled over the existing item.
  void dropFirstOverwrite(bool fromRecall) {
    if (fromRecall) {
      auto it = std::find(recallIDs.begin(), recallIDs.end(), overwriteIDs.front());
      if (it != recallIDs.end()) recallIDs.erase(it);
    }
    overwriteItems.pop_front();
    overwriteIDs.pop_front();
  }
};

RepositoryRecallRestore::RepositoryRecallRestore(Hooks hooks) : hooks_(std::move(hooks)) {}

RepositoryRecallRestore::~RepositoryRecallRestore() { *alive_ = false; }

// Has no follow-up action: callers return right after it, so a failed check ends the whole
// operation before anything is launched.
void RepositoryRecallRestore::fail(const AlertRequest& alert) const {
  AlertRequest shown = alert;
  shown.beginSheet(window(), [](long) {});
}

// No value unless this round queued an ownership warning; only then does the checkbox decide
// between restoring and disregarding ownership.
std::optional<int32_t> RepositoryRecallRestore::ownershipEdict() const {
  if (!useAlertRestoreOwnershipChoice_) return std::nullopt;
  return restoreOwnershipOnRestore_ ? RecallLaunch::kOwnershipRestore : RecallLaunch::kOwnershipDisregard;
}

void RepositoryRecallRestore::addOwnershipWarning(const std::optional<RecallVolumeFacts>& volume,
                                                  const std::string& message, RecallAlertStack& stack) {
  // An unknown volume, or one that uses ownership, gets no warning, and ownershipEdict then stays
  // without a value.
  if (!volume || volume->usesOwnership) return;
  std::weak_ptr<bool> alive = alive_;
  stack.add(RecallAlerts::ignoresOwnership(volume->name, message, restoreOwnershipOnRestore_),
            [this, alive](bool checked) {
              if (alive.lock()) restoreOwnershipOnRestore_ = checked;
            });
  useAlertRestoreOwnershipChoice_ = true;
}

void RepositoryRecallRestore::start(const RecallLaunch& launch, LaunchCompletion completion) const {
  try {
    // Thrown so that a missing hook is logged and shown in the same way as a launch that fails. In
    // both cases this method does not call the completion itself.
    if (!hooks_.launch) throw KLException(KLException::Bug, "no way to start " + launch.commandName);
    hooks_.launch(launch, std::move(completion));
  } catch (const KLException& failure) {
    Logr::log(kLogFailure, failure);
    AlertRequest alert;
    alert.messageText = "The command could not be started";
    alert.informativeText = failure.reason();
    alert.addButton("OK");
    fail(alert);
  }
}

// ---- Recall ----

void RepositoryRecallRestore::recallItems(const Subjects& items, bool openAfter) {
  PanelRequest panel = PanelRequest::openPanel();
  panel.prompt = "Recall";
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.allowsMultipleSelection = false;
  panel.resolvesAliases = true;
  std::weak_ptr<bool> alive = alive_;
  panel.beginSheet(window(), [this, alive, items, openAfter](long response, const PanelRequest& chosen) {
    if (!alive.lock() || response != kPanelOKResponse || chosen.path().empty()) return;
    recallItemsToPath(items, chosen.path(), openAfter);
  });
}

void RepositoryRecallRestore::recallItemsToPath(const Subjects& items, const std::string& folder, bool openAfter) {
  const std::string destination = destinationOf(folder);
  // Only a single, fully captured volume is worth the question, since it could be meant either as
  // a folder to recall or as contents to restore.
  if (items.size() == 1 && items.front().volume && !items.front().transparent && hooks_.askRecallVolume) {
    auto volume = hooks_.volumeOfPath ? hooks_.volumeOfPath(destination) : std::nullopt;
    // Holds only when the chosen folder is the volume's root; a folder inside the volume has a
    // longer path and goes straight to the recall.
    if (volume && volume->path == destination) {
      std::weak_ptr<bool> alive = alive_;
      hooks_.askRecallVolume(items.front(), *volume, [this, alive, items, destination, openAfter, volume](bool recall) {
        if (!alive.lock()) return;
        if (recall) {
          recallPreflightItems(items, destination, openAfter);
        } else {
          // Declining the recall restores the volume's contents onto the chosen volume, which is
          // passed as the target.
          restoreLayerNodes(items, volume);
        }
      });
      return;
    }
  }
  recallPreflightItems(items, destination, openAfter);
}

void RepositoryRecallRestore::recallPreflightItems(const Subjects& items, const std::string& folder, bool openAfter) {
  // Shared because the questions are answered after this method has returned, and each answer
  // changes the same state.
  auto decisions = std::make_shared<Decisions>();
  decisions->folder = folder;
  decisions->openAfter = openAfter;
  std::set<std::string> names;
  bool anyContainer = false;
  bool anyOwnership = false;
  for (const RecallSubject& item : items) {
    // Checked before the name, so an item that is skipped cannot cause a duplicate name alert.
    if (!item.identifier) {
      Logr::debugFormat("Recall skipped an item without archive identity: %s", item.name.c_str());
      continue;
    }
    // Two items with one name would land on the same path in the folder, so the whole recall stops
    // here, before any question is asked.
    if (!names.insert(item.name).second) {
      fail(RecallAlerts::duplicateNames(item.name));
      return;
    }
    decisions->recallIDs.push_back(item.identifier);
    // A conflict is queued in addition to its entry in recallIDs; it leaves that list only if the
    // user chooses not to replace.
    if (existsIn(folder, item.name)) {
      decisions->overwriteItems.push_back(item);
      decisions->overwriteIDs.push_back(item.identifier);
    }
    anyContainer = anyContainer || item.container;
    anyOwnership = anyOwnership || item.volumeUsedOwnership;
  }
  // Forgets the choice of an earlier operation; otherwise its ownership answer would be applied to
  // this launch.
  useAlertRestoreOwnershipChoice_ = false;
  RecallAlertStack stack;
  if (anyOwnership) {
    // A recall offers the ownership choice switched off, while restoreLayerNodes offers it
    // switched on.
    restoreOwnershipOnRestore_ = false;
    addOwnershipWarning(hooks_.volumeOfPath ? hooks_.volumeOfPath(folder) : std::nullopt,
                        RecallAlerts::kRecallOwnershipText, stack);
  }
  if (anyContainer && showsDeletedItems()) stack.add(RecallAlerts::recallingDeletedItems());
  std::weak_ptr<bool> alive = alive_;
  stack.present(window(), [this, alive, decisions] {
    if (alive.lock()) nextDecision(decisions);
  });
}

// Asks about the first open conflict and comes back here after each answer until none is left,
// then launches. Without the question hook it launches at once with all the items.
void RepositoryRecallRestore::nextDecision(std::shared_ptr<Decisions> decisions) {
  if (decisions->overwriteItems.empty() || !hooks_.askDecision) {
    launchDecidedRecall(*decisions);
    return;
  }
  RecallDecisionQuestion question;
  question.itemDisplayName = decisions->overwriteItems.front().displayName;
  question.allowingAll = decisions->overwriteItems.size() > 1;
  question.multipleItems = !decisions->recallIDs.empty();
  std::weak_ptr<bool> alive = alive_;
  hooks_.askDecision(decisions->overwriteItems.front(), question,
                     [this, alive, decisions, allowingAll = question.allowingAll](long answer, bool applyToAll) {
                       if (!alive.lock()) return;
                       if (answer != RecallDecisionQuestion::kReplace &&
                           answer != RecallDecisionQuestion::kDontReplace)
                         return;  // stop: nothing is recalled
                       const bool skip = answer == RecallDecisionQuestion::kDontReplace;
                       // The answer settles the first conflict, and with "apply to all" the loop
                       // gives the rest the same one. For conflicts A, B, C, declining for all
                       // takes the three out of recallIDs, while replacing for all keeps them and
                       // only empties the queues.
                       decisions->dropFirstOverwrite(skip);
                       while (allowingAll && applyToAll && !decisions->overwriteItems.empty())
                         decisions->dropFirstOverwrite(skip);
                       // The next question is posted to the main queue, so it starts after this
                       // answer's callback has returned instead of nesting inside it.
                       DispatchQueue::main().async([this, alive, decisions] {
                         if (alive.lock()) nextDecision(decisions);
                       });
                     });
}

void RepositoryRecallRestore::launchDecidedRecall(const Decisions& decisions) {
  // May capture this directly, because launchRecall calls it before returning and does not store
  // it.
  auto configure = [this](RecallLaunch& launch) {
    launch.firstLayer = hooks_.firstLayer ? hooks_.firstLayer() : 0;
    launch.lastLayer = hooks_.lastLayer ? hooks_.lastLayer() : 0;
    launch.includeDeleted = showsDeletedItems();
    launch.ownershipEdict = ownershipEdict();
    launch.monitorAutoconnect = true;
  };
  RecallCompletion completion;
  if (decisions.openAfter) {
    std::weak_ptr<bool> alive = alive_;
    completion = [this, alive](const std::vector<std::string>& paths, const std::optional<KLException>& failure) {
      if (alive.lock()) autoOpenRecalledItems(paths, failure);
    };
  }
  launchRecall(decisions.recallIDs, decisions.folder, configure, completion);
}

void RepositoryRecallRestore::launchRecall(const std::vector<FullyQualifiedIdentifierRef>& identifiers,
                                           const std::string& folder,
                                           const std::function<void(RecallLaunch&)>& configure,
                                           RecallCompletion completion) {
  // Happens when every item was skipped or declined: nothing is launched and the completion is not
  // called.
  if (identifiers.empty()) return;
  RecallLaunch launch;
  launch.commandName = RecallLaunch::kRecall;
  launch.recallPath = folder;
  std::vector<std::string> paths;
  for (const auto& identifier : identifiers) {
    if (!identifier) continue;
    launch.identifiers.push_back(identifier);
    // Built in step with the launch's identifiers, from the leaf name in the archive, so the
    // completion knows where each item was meant to go.
    paths.push_back(folder + "/" + identifier->nameOfLeafIdentifier());
  }
  if (configure) configure(launch);
  LaunchCompletion ended;
  if (completion) {
    ended = [paths, completion](const std::optional<KLException>& failure) { completion(paths, failure); };
  }
  start(launch, std::move(ended));
}

// Tries every path whatever the recall's outcome, then reports on the main queue those that did
// not open.
void RepositoryRecallRestore::autoOpenRecalledItems(const std::vector<std::string>& paths,
                                                    const std::optional<KLException>& /*failure*/) {
  if (paths.empty()) return;
  // Openers may take their time: they run off the main thread, and what failed comes back.
  auto open = hooks_.open;
  std::weak_ptr<bool> alive = alive_;
  // The background block holds only copies and the weak pointer, so it never touches this object
  // off the main thread.
  DispatchQueue::global().async([open, paths, alive] {
    std::vector<std::string> failed;
    for (const auto& path : paths)
      if (!open || !open(path)) failed.push_back(path);
    bool folderOpened = true;
    // Opened only if some item failed, to let the user reach the items there. The first path is
    // enough, as launchRecall puts them all in one folder.
    if (!failed.empty()) folderOpened = open && open(parentOf(paths.front()));
    DispatchQueue::main().async([failed, folderOpened, alive] {
      if (failed.empty() || !alive.lock()) return;
      LogLine heading =
          Logr::logPlaceholder(kLogCaution, nullptr, "Problems opening recalled items", "openafterwards");
      for (const auto& path : failed) {
        LogLine line = Logr::log(kLogCaution, heading, "Unable to open " + leafNameOf(path));
        Logr::log(kLogDetails, line, "path", PlistValue(path));
      }
      if (!folderOpened) Logr::log(kLogCaution, heading, "Unable to open enclosing folder");
      AlertRequest alert = RecallAlerts::itemsNotOpened();
      alert.runModal();
    });
  });
}

// ---- Restore ----

void RepositoryRecallRestore::restoreItems(const Subjects& items) { restoreLayerNodes(items, std::nullopt); }

void RepositoryRecallRestore::restoreVolume(const RecallSubject& volume) {
  if (!volume.identifier) return;
  // A partially captured volume is turned down with a log entry and no alert.
  if (volume.transparent) {
    Logr::log(kLogCurious, "Restore To... command issued for partially captured volume “" + volume.name + "”");
    return;
  }
  if (!hooks_.chooseVolume) return;
  std::weak_ptr<bool> alive = alive_;
  hooks_.chooseVolume("Restore the contents of volume “" + volume.displayName + "” to volume:", "Restore",
                      [this, alive, volume](std::optional<RecallVolumeFacts> chosen) {
                        if (alive.lock() && chosen) restoreLayerNodes({volume}, chosen);
                      });
}

// Checks every node before showing a question, and the first one that cannot be restored stops the
// whole set. A target replaces the original volume only for volume nodes; other items go back to
// their own folder and need it, and their volume, to be present.
void RepositoryRecallRestore::restoreLayerNodes(const Subjects& nodes, const std::optional<RecallVolumeFacts>& target) {
  if (nodes.empty()) return;
  useAlertRestoreOwnershipChoice_ = false;
  RecallAlertStack stack;
  std::set<std::string> handled;
  bool volumeRestored = false;
  bool containerInvolved = false;
  bool someExists = false;
  for (const RecallSubject& node : nodes) {
    std::optional<RecallVolumeFacts> destination;
    if (node.volume) {
      destination = target ? target : node.onlineVolume;
      if (!destination) return fail(RecallAlerts::volumeCannotBeRestored(node.displayName));
      volumeRestored = containerInvolved = true;
    } else {
      destination = node.onlineVolume;
      if (!node.ownerFolder || !destination) return fail(RecallAlerts::itemCannotBeRestored(node.displayName));
      containerInvolved = containerInvolved || node.container;
      someExists = someExists || existsIn(*node.ownerFolder, node.name);
    }
    if (!destination->writable) return fail(RecallAlerts::readOnlyVolume(destination->displayName));
    // One warning for each destination volume: three such items bound for the same volume add a
    // single alert. Nodes whose volume did not use ownership leave the set alone, so they cannot
    // suppress a later warning.
    if (node.volumeUsedOwnership && handled.insert(destination->path).second) {
      restoreOwnershipOnRestore_ = true;
      addOwnershipWarning(destination, RecallAlerts::kRecallOwnershipText, stack);
    }
  }
  if (containerInvolved && showsDeletedItems()) stack.add(RecallAlerts::restoringDeletedItems());
  // At most one of these two alerts is added; the one for volumes takes precedence even if single
  // items would also be replaced.
  if (volumeRestored) {
    stack.add(RecallAlerts::restoringVolume());
  } else if (someExists) {
    stack.add(RecallAlerts::restoringExistingItems());
  }
  std::weak_ptr<bool> alive = alive_;
  stack.present(window(), [this, alive, nodes, target] {
    if (alive.lock()) launchRestore(nodes, target);
  });
}

// Runs after the alerts, so the ownership choice is final when it is read. Nodes without an
// identifier are left out, and without a target the launch names no volume.
void RepositoryRecallRestore::launchRestore(const Subjects& nodes, const std::optional<RecallVolumeFacts>& target) {
  RecallLaunch launch;
  launch.commandName = RecallLaunch::kRestore;
  launch.firstLayer = hooks_.firstLayer ? hooks_.firstLayer() : 0;
  launch.lastLayer = hooks_.lastLayer ? hooks_.lastLayer() : 0;
  launch.ownershipEdict = ownershipEdict();
  launch.includeDeleted = showsDeletedItems();
  if (target) launch.restoreVolume = target->info;
  for (const RecallSubject& node : nodes)
    if (node.identifier) launch.identifiers.push_back(node.identifier);
  launch.monitorAutoconnect = true;
  // No completion is passed, so nothing here follows the end of a restore, unlike a recall that
  // opens its items afterwards.
  start(launch, nullptr);
}

}  // namespace kavrell
