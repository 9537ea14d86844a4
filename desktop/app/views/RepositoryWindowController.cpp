/*
 * Joins one archive document to its browsing window: it hands the opened archive to the data
 * model, the window and the item browser, starts archive commands and recalls, and reacts when
 * another action waits for or alters the archive. It reaches the document, the sheets and the
 * system through hooks given at construction. Most setup happens in windowDidLoad, which needs the
 * controller to be shared already, and windowWillClose takes it down again. Commands with a
 * progress sheet go through runRepositoryCommandName, while verify and recalls run without one.
 * Closures that may outlive the controller hold it weakly, whereas hooks kept by objects it owns
 * capture it directly.
 */
#include "desktop/app/views/RepositoryWindowController.h"

#include <cstdio>

#include "commands/ArchiveCommandSettings.h"
#include "commands/CommandInfo.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/PreviewObservation.h"
#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/model/RepositoryRepairOptionsController.h"
#include "desktop/app/model/RepositoryShowcaseRecalls.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/browser/model/ItemSelectionSets.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/shell/model/PanelRequest.h"
#include "foundation/Logr.h"
#include "ipc/CommandInHelper.h"
#include "ipc/CommandMessaging.h"
#include "ipc/CommandOnXPCConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {
namespace {

const char* const kStompingMessage = "An action is modifying this archive";
const char* const kStompingInformation =
    "Another action has begun modifying this archive.An archive cannot be browsed while it is being altered. You "
    "can either wait for the action to finish or close the window.";

void logUnbuilt(const std::string& what) { Logr::log(kLogDebug, what + " is not available in this window yet"); }

// Hooks are optional here; calling an empty std::function would throw std::bad_function_call.
void call(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

// Installation waiting, the notification center and the ping delay are not set here and keep the
// values the Services type gives them.
RepositoryWindowController::Services RepositoryWindowController::defaultServices() {
  Services services;
  services.switchboard = [] { return KLSwitchboardConnection::shared(); };
  services.connectCommand = [](const std::string& name) {
    return CommandInPrivilegedHelper::connectionWithCommandName(name, {}, CommandInfo::commandNeedsPrivileges(name));
  };
  services.configureCommand = [](CommandOnXPCConnection& command, const RepositoryPackage& repository,
                                 const std::optional<std::string>& password) {
    auto reference = RepositoryPathReference::referenceToRepository(repository);
    // The closure borrows the reference and the password, so performOnLink has to be finished with
    // it before returning. A password is sent only when one was given, leaving the setting
    // untouched otherwise.
    command.performOnLink([&](const std::shared_ptr<MessageConnection>& link) {
      RemoteArchiveCommandSettings settings(link);
      settings.setRepositoryRef(reference);
      if (password) settings.setPassword(password);
    });
  };
  services.applySettings = [](CommandOnXPCConnection& command, const RepositoryArchiveCommands::SettingsSetup& setup) {
    command.performOnLink([&](const std::shared_ptr<MessageConnection>& link) {
      RemoteArchiveCommandSettings settings(link);
      setup(settings);
    });
  };
  return services;
}

// The observers and command closures call weak_from_this(), which yields a usable pointer only for
// an object held by a shared_ptr, so controllers are to be made here.
std::shared_ptr<RepositoryWindowController> RepositoryWindowController::make(Document document, Sheets sheets,
                                                                             Services services) {
  return std::make_shared<RepositoryWindowController>(std::move(document), std::move(sheets), std::move(services));
}

RepositoryWindowController::RepositoryWindowController(Document document, Sheets sheets, Services services)
    : document_(std::move(document)), sheets_(std::move(sheets)), services_(std::move(services)) {
  // The address tells this controller's switchboard observers from those of other live
  // controllers, so removal by this prefix on closing leaves the others in place.
  char identifier[64];
  std::snprintf(identifier, sizeof identifier, "RepositoryWindow-%p", static_cast<const void*>(this));
  switchboardIdentifier_ = identifier;
  dataModel_ = BrowserDataModel::make();
}

// Observers go first, so nothing new is delivered during teardown. The window is then detached
// before its release runs, so it no longer refers to a controller that is going. After a regular
// close the observer removals find nothing left to do.
RepositoryWindowController::~RepositoryWindowController() {
  removeObservers();
  if (switchboard_) switchboard_->removeObserversWithPrefix(switchboardIdentifier_);
  if (window_ != nullptr) window_->detachController();
  if (releaseWindow_) releaseWindow_();
}

// The window is held as a plain pointer and must stay alive until the release closure runs, which
// happens at the end of the destructor.
void RepositoryWindowController::keepWindow(RepositoryWindowSurface* window, std::function<void()> release) {
  window_ = window;
  releaseWindow_ = std::move(release);
}

// Serves the lost-access and window-closing notifications. The view criteria are observed on the
// process's own center instead, so the two must not be swapped when adding or removing observers.
NotificationCenter& RepositoryWindowController::defaultCenter() const {
  return services_.defaultCenter != nullptr ? *services_.defaultCenter : NotificationCenter::defaultCenter();
}

std::shared_ptr<RepositoryDocument> RepositoryWindowController::document() const {
  return document_.document ? document_.document() : nullptr;
}

std::string RepositoryWindowController::repositoryPath() const {
  auto repository = document_.repository ? document_.repository() : nullptr;
  return repository ? repository->completePath() : std::string();
}

// ---- Life ----

void RepositoryWindowController::windowDidLoad() {
  viewCriteria_ = std::make_shared<RepositoryViewCriteria>();
  observeSwitchboard();
  observeLocalNotifications();
  auto repository = document_.repository ? document_.repository() : nullptr;
  // The document may have opened its archive before the window loaded; it is then taken up here.
  // Otherwise didOpenRepository is called later, once there is an open archive.
  if (!dataModel_->isOpen() && repository && repository->isOpen()) {
    // A window with a saved state gets its frame from that state, and cascading would move it away
    // again. This is settled before the archive reaches the window.
    if (window_ != nullptr && window_->hasSavedViewState()) window_->setShouldCascade(false);
    didOpenRepository(repository);
  }
}

void RepositoryWindowController::observeSwitchboard() {
  switchboard_ = services_.switchboard ? services_.switchboard() : nullptr;
  if (!switchboard_) return;
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  // The suffix lets windowWillClose remove this observer by its full name, while the shared prefix
  // removes whatever is left. A message without a string path is dropped; others are passed to the
  // main queue for any archive, and commandIsWaitingForRepository picks out those for this one.
  switchboard_->addObserver(switchboardIdentifier_ + ".waiting", kRepositoryWaitingNotification,
                            std::string(kRepositorySource),
                            [weak](const std::optional<std::string>&, const PlistDictionary& userInfo) {
                              auto found = userInfo.find(kRepositoryPathKey);
                              if (found == userInfo.end() || !found->second.isString()) return;
                              std::string path = found->second.stringValue();
                              DispatchQueue::main().async([weak, path] {
                                if (auto controller = weak.lock()) controller->commandIsWaitingForRepository(path);
                              });
                            });
}

void RepositoryWindowController::observeLocalNotifications() {
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  // The access monitor posts from its own thread; the window reacts on the main one.
  stompingObserver_ =
      defaultCenter().addObserver(kLostSharedReadAccessNotification, {}, [weak](const Notification& notification) {
        // On the main thread the archive is closed before the poster continues. From another
        // thread the notification is copied and queued; its object pointer is later only compared,
        // never dereferenced, so the archive may have gone by then.
        if (isMainThread()) {
          if (auto controller = weak.lock()) controller->dataStompingNotification(notification);
          return;
        }
        DispatchQueue::main().async([weak, notification] {
          if (auto controller = weak.lock()) controller->dataStompingNotification(notification);
        });
      });
}

// Each token is handed back to the center it came from, then cleared, so a second call from the
// destructor after a close does nothing.
void RepositoryWindowController::removeObservers() {
  if (criteriaObserver_) NotificationCenter::defaultCenter().removeObserver(*criteriaObserver_);
  criteriaObserver_.reset();
  if (stompingObserver_) defaultCenter().removeObserver(*stompingObserver_);
  stompingObserver_.reset();
}

// The flag makes repeated calls harmless. The closing notification is posted while the archive is
// still open, and the waiting observer goes before the archive does, so no new waiting message is
// taken during the close. The general removals come last.
void RepositoryWindowController::windowWillClose() {
  if (closed_) return;
  closed_ = true;
  defaultCenter().post(kWindowWillCloseNotification, static_cast<const void*>(this));
  if (switchboard_) switchboard_->removeObserver(switchboardIdentifier_ + ".waiting");
  willCloseRepository();
  removeObservers();
  if (switchboard_) switchboard_->removeObserversWithPrefix(switchboardIdentifier_);
}

// ---- Archive ----

void RepositoryWindowController::didOpenRepository(const std::shared_ptr<RepositoryPackage>& repository) {
  // The document hands over an archive the window already took when it loaded.
  if (dataModel_->isOpen() && dataModel_->repository() == repository) return;
  // Covers an archive that is handed over before windowDidLoad has made the criteria.
  if (!viewCriteria_) viewCriteria_ = std::make_shared<RepositoryViewCriteria>();
  dataModel_->setViewCriteria(viewCriteria_);
  // The criteria post their changes on the process's default center.
  if (criteriaObserver_) NotificationCenter::defaultCenter().removeObserver(*criteriaObserver_);
  std::weak_ptr<BrowserDataModel> model = dataModel_;
  // Registered for this controller's criteria object alone, so changes made in another window do
  // not reach this model. Any earlier observer was removed just above, which keeps one change from
  // being handled twice when an archive is reopened.
  criteriaObserver_ = NotificationCenter::defaultCenter().addObserver(
      kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(viewCriteria_.get()),
      [model](const Notification& notification) {
        if (auto strong = model.lock()) strong->viewCriteriaDidChangeNotification(notification);
      });
  // The model takes the archive first, so it is already set up when the window and then the item
  // browser are told. willCloseRepository goes through the three in reverse.
  dataModel_->didOpenRepository(repository);
  if (window_ != nullptr) window_->didOpenRepository();
  // The layer list and the calendar come with layer navigation.
  if (itemBrowserController_) itemBrowserController_->didOpenRepository();
  // Sent last, so that the observer registered above applies the current criteria to the model
  // once it has its archive.
  viewCriteria_->fireDidChangeNotification();
}

void RepositoryWindowController::willCloseRepository() {
  // Closing without an open archive, or a second time, stops here, so the window and the item
  // browser are not told to close something they never opened.
  if (!dataModel_->isOpen()) return;
  if (criteriaObserver_) NotificationCenter::defaultCenter().removeObserver(*criteriaObserver_);
  criteriaObserver_.reset();
  if (itemBrowserController_) itemBrowserController_->willCloseRepository();
  if (window_ != nullptr) window_->willCloseRepository();
  dataModel_->willCloseRepository();
}

// ---- Commands ----

void RepositoryWindowController::runRepositoryCommandName(const std::string& commandName,
                                                          const std::string& interfaceName, CommandSetup setup) {
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  // A true result means the hook has taken over: it holds a closure that repeats this call with
  // the same arguments, so nothing may be started now. A false result or an unset hook goes
  // straight on.
  if (services_.waitForInstallation && services_.waitForInstallation([weak, commandName, interfaceName, setup] {
        if (auto controller = weak.lock()) controller->runRepositoryCommandName(commandName, interfaceName, setup);
      })) {
    return;
  }
  // Made before the connection, so that the sheet can report a connection that fails.
  activeProgressWindowController_ = sheets_.progress ? sheets_.progress(*this, interfaceName) : nullptr;
  if (switchboard_) switchboard_->ping();
  try {
    auto command = services_.connectCommand ? services_.connectCommand(commandName) : nullptr;
    if (!command) throw KLException(KLException::Bug, "no command connection for " + commandName);
    auto repository = document_.repository ? document_.repository() : nullptr;
    if (repository && services_.configureCommand) {
      auto password = document_.stashedPassword ? document_.stashedPassword() : std::nullopt;
      services_.configureCommand(*command, *repository, password);
    }
    // Runs after the archive reference and password are set and before the sheet starts the
    // command, so the caller's settings are in place when it runs.
    if (setup) setup(*command);
    // The sheet is what starts the command; with none, this method connects and configures it but
    // does not run it.
    if (activeProgressWindowController_) {
      activeProgressWindowController_->connectToCommand(command);
      activeProgressWindowController_->runCommand();
    }
  } catch (const KLException& failure) {
    // The local copy keeps the sheet alive through the call even if the member is changed
    // meanwhile. When the sheet answers true it shows the failure itself and stays the active one;
    // otherwise the failure is logged, shown in an alert, and the sheet is dropped.
    auto sheet = activeProgressWindowController_;
    if (sheet && sheet->commandFailedToStart(failure, commandName)) return;
    Logr::log(kLogFailure, failure);
    AlertRequest alert;
    alert.messageText = "The command could not be started";
    alert.informativeText = failure.reason();
    alert.addButton("OK");
    alert.beginSheet(window_ != nullptr ? window_->alertWindow() : nullptr, [](long) {});
    activeProgressWindowController_.reset();
  }
}

// The action decides what follows the sheet: 1 and 5 reopen the archive, 2 closes the window, 3
// reindexes, 4 repairs, 6 recovers a key and 7 imports one. Other values only retire the sheet.
void RepositoryWindowController::progressWindowDidEnd(const std::shared_ptr<RepositoryProgressSheet>& sheet,
                                                      long action) {
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  switch (action) {
    case 1:
    case 5:
      call(document_.reopenRepository);
      break;
    case 2:
      // Closing waits for a later turn of the main queue, so this handler returns to the ended
      // sheet before its window goes.
      DispatchQueue::main().async([weak] {
        auto controller = weak.lock();
        if (controller) controller->closeWindow();
      });
      break;
    case 3:
      reindexRepository();
      break;
    case 4:
      repairRepository();
      break;
    case 6:
    case 7: {
      const auto& recover = action == 6 ? keyRecovery_.recoverKey : keyRecovery_.importKey;
      // Passed to the key hook, which calls it when it is done; without a hook the archive is
      // reopened at once. The weak pointer covers a window closed while the key is being asked
      // for.
      auto reopen = [weak] {
        if (auto controller = weak.lock()) call(controller->document_.reopenRepository);
      };
      if (recover) recover(repositoryPath(), reopen);
      else reopen();
      break;
    }
    default:
      break;
  }
  // The sheet may be the caller, so it is let go only after this method has returned. By then
  // action 3 or 4 may have led to a new command with a sheet of its own; the comparison keeps that
  // newer sheet.
  std::weak_ptr<RepositoryProgressSheet> ended = sheet;
  DispatchQueue::main().async([weak, ended] {
    auto controller = weak.lock();
    if (controller && controller->activeProgressWindowController_ == ended.lock())
      controller->activeProgressWindowController_.reset();
  });
}

// Reindexing and repairing take the same path and differ only in the preset passed on, 0 or 1.
void RepositoryWindowController::reindexRepository() { beginRepairWithPreset(0); }
void RepositoryWindowController::repairRepository() { beginRepairWithPreset(1); }
void RepositoryWindowController::beginRepairWithPreset(int preset) { archiveCommands().beginRepairWithPreset(preset); }

void RepositoryWindowController::mergeLayersInRange(LayerRange range) {
  Logr::debugFormat("merge layers %llu (%llu layers)", static_cast<unsigned long long>(range.location),
                    static_cast<unsigned long long>(range.length));
  archiveCommands().mergeLayersInRange(range);
}

void RepositoryWindowController::deleteLayersInRange(LayerRange range) {
  Logr::debugFormat("delete layers %llu (%llu layers)", static_cast<unsigned long long>(range.location),
                    static_cast<unsigned long long>(range.length));
  archiveCommands().deleteLayersInRange(range);
}

namespace {

// Null nodes and nodes without a layer node are skipped, so the result can be shorter than the
// selection, or empty. Five selected nodes of which two have no layer node give three items.
std::vector<RepositoryArchiveCommands::Item> commandItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& nodes) {
  std::vector<RepositoryArchiveCommands::Item> items;
  for (const auto& node : nodes) {
    auto layerNode = node ? node->layerNode() : nullptr;
    if (layerNode) items.push_back({layerNode->fullyQualifiedIdentifier(), node->displayName()});
  }
  return items;
}

}  // namespace

// Only this command reduces the selection through MinimalTreeOfItems first; combining and deleting
// pass on each selected node that has a layer node.
void RepositoryWindowController::recaptureItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  archiveCommands().recaptureItems(commandItems(MinimalTreeOfItems(items)));
}

void RepositoryWindowController::combineItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  archiveCommands().combineItems(commandItems(items));
}

void RepositoryWindowController::deleteItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items) {
  archiveCommands().deleteItems(commandItems(items));
}

RepositoryArchiveCommands& RepositoryWindowController::archiveCommands() {
  if (!archiveCommands_) archiveCommands_ = std::make_unique<RepositoryArchiveCommands>(archiveCommandHooks());
  return *archiveCommands_;
}

RepositoryArchiveCommands::Hooks RepositoryWindowController::archiveCommandHooks() {
  // The commands live in this controller: their hooks may refer to it.
  RepositoryArchiveCommands::Hooks hooks;
  hooks.runCommand = [this](const std::string& name, const std::string& interface,
                            RepositoryArchiveCommands::SettingsSetup setup) {
    // The hook is copied, so the setup built from it does not depend on the controller: it may be
    // kept for a while when the command has to wait for the installation. With nothing to apply
    // the setup stays empty, and runRepositoryCommandName skips it.
    auto apply = services_.applySettings;
    CommandSetup commandSetup;
    if (setup && apply) commandSetup = [apply, setup](CommandOnXPCConnection& command) { apply(command, setup); };
    runRepositoryCommandName(name, interface, commandSetup);
  };
  hooks.runVerify = [this] { runVerify(); };
  hooks.repositoryPath = [this] { return repositoryPath(); };
  hooks.hasStacks = [this] {
    auto repository = document_.repository ? document_.repository() : nullptr;
    return repository && repository->hasStacks();
  };
  hooks.correctionSettings = [this] {
    auto repository = document_.repository ? document_.repository() : nullptr;
    // No archive, an absent setting and a value that is not a number all read as 0. The pair holds
    // the scheme first and the level second.
    auto number = [&](const char* key) {
      auto value = repository ? repository->settingForKey(key) : std::nullopt;
      return value && value->isNumber() ? value->unsignedValue() : uint64_t(0);
    };
    return std::make_pair(number(RepositoryPackage::kCorrectionCodeSchemeKey),
                          number(RepositoryPackage::kCorrectionCodeLevelKey));
  };
  hooks.sheetWindow = [this] { return sheetWindow(); };
  hooks.closeWindow = [this] { closeWindow(); };
  hooks.createRepository = [](const std::string& path, const std::optional<PlistDictionary>& settings) {
    return DocumentController::shared()->createRepository(NewArchiveRequest{path, settings, false});
  };
  hooks.switchToRepository = [this](const std::string& path) {
    if (auto owner = document()) owner->setRepositoryWithPath(path);
  };
  hooks.chooseItems = [](AlertWindow window, std::function<void(std::vector<std::string>)> chosen) {
    PanelRequest panel = PanelRequest::openPanel();
    panel.canChooseFiles = true;
    panel.canChooseDirectories = true;
    panel.allowsMultipleSelection = true;
    panel.resolvesAliases = true;
    // Cancelling the panel calls nothing, so the code behind this hook must not count on an
    // answer.
    panel.beginSheet(window, [chosen](long response, const PanelRequest& finished) {
      if (response == kPanelOKResponse) chosen(finished.paths);
    });
  };
  hooks.makeRepairOptionsController = [] {
    RepositoryRepairOptionsController::Hooks options;
    options.removeExistingItem = [](const std::string& path) {
      return DocumentController::shared()->removeExistingItem(path);
    };
    return RepositoryRepairOptionsController::make(options);
  };
  return hooks;
}

// Connects and configures the command as runRepositoryCommandName does, but a failure is only
// logged, since there is no sheet to show it. The missing connection is thrown so that it ends in
// the same handler as other failures.
void RepositoryWindowController::runVerify() {
  try {
    auto command = services_.connectCommand ? services_.connectCommand("verify") : nullptr;
    if (!command) throw KLException(KLException::Bug, "no command connection for verify");
    auto repository = document_.repository ? document_.repository() : nullptr;
    if (repository && services_.configureCommand) {
      auto password = document_.stashedPassword ? document_.stashedPassword() : std::nullopt;
      services_.configureCommand(*command, *repository, password);
    }
    // No sheet: the activity monitor follows the verify.
    command->performOnCommand([](CommandMessaging& verify) {
      // Set before the run, so that the monitor's connection is already asked for when the verify
      // begins.
      verify.setMonitorAutoconnect(true);
      verify.run();
    });
  } catch (const KLException& failure) {
    Logr::log(kLogFailure, failure);
  }
}
void RepositoryWindowController::recoverSlices() { logUnbuilt("Recovering slices"); }

// ---- Recall, restore and previews ----

void RepositoryWindowController::setRecallPanels(RepositoryRecallRestore::Hooks panels) {
  // recallRestore() copies the panels when it builds its object, so the existing one is dropped
  // and the next use picks up the new panels.
  recallPanels_ = std::move(panels);
  recallRestore_.reset();
}

RepositoryRecallRestore& RepositoryWindowController::recallRestore() {
  if (recallRestore_) return *recallRestore_;
  // Starts from the caller's panels, then overwrites the window, first layer, last layer,
  // deleted-items and launch hooks; values set for these five through setRecallPanels have no
  // effect. The layers and criteria are read when asked for, so they follow the archive's current
  // state.
  RepositoryRecallRestore::Hooks hooks = recallPanels_;
  hooks.window = [this] { return sheetWindow(); };
  hooks.firstLayer = [this] { return dataModel_->firstLayer(); };
  hooks.lastLayer = [this] { return dataModel_->lastLayer(); };
  hooks.showsDeletedItems = [this] { return viewCriteria_ && viewCriteria_->showDeletedItems(); };
  hooks.launch = [this](const RecallLaunch& launch, RepositoryRecallRestore::LaunchCompletion completion) {
    launchRecallCommand(launch, std::move(completion));
  };
  recallRestore_ = std::make_unique<RepositoryRecallRestore>(std::move(hooks));
  return *recallRestore_;
}

namespace {

// The selection is reduced before it is filtered: null entries and placeholders left in the
// minimal tree are dropped, so the subjects may come out empty.
RepositoryRecallRestore::Subjects subjectsOf(const RepositoryWindowController::BrowserNodes& items) {
  RepositoryRecallRestore::Subjects subjects;
  for (const auto& item : MinimalTreeOfItems(items)) {
    if (item && !item->isPlaceholder()) subjects.push_back(RecallSubject::ofNode(item));
  }
  return subjects;
}

}  // namespace

void RepositoryWindowController::recallItems(const BrowserNodes& items, bool openAfter) {
  recallRestore().recallItems(subjectsOf(items), openAfter);
}

void RepositoryWindowController::restoreItems(const BrowserNodes& items) {
  recallRestore().restoreItems(subjectsOf(items));
}

void RepositoryWindowController::restoreVolume(const std::shared_ptr<ItemBrowserNode>& item) {
  if (item) recallRestore().restoreVolume(RecallSubject::ofNode(item));
}

void RepositoryWindowController::launchRecallCommand(const RecallLaunch& launch,
                                                     RepositoryRecallRestore::LaunchCompletion completion) {
  // A missing connection is thrown to the caller here, not shown or logged as in the other two
  // command paths, and the completion is then never called.
  if (switchboard_) switchboard_->ping();
  auto command = services_.connectCommand ? services_.connectCommand(launch.commandName) : nullptr;
  if (!command) throw KLException(KLException::Bug, "no command connection for " + launch.commandName);
  auto repository = document_.repository ? document_.repository() : nullptr;
  if (repository && services_.configureCommand) {
    auto password = document_.stashedPassword ? document_.stashedPassword() : std::nullopt;
    services_.configureCommand(*command, *repository, password);
  }
  // The launch is applied twice: here to the settings reached over the link, and below to the
  // command interface itself. Both closures borrow it, so each has to run before this method
  // returns.
  command->performOnLink([&launch](const std::shared_ptr<MessageConnection>& link) {
    RemoteArchiveCommandSettings settings(link);
    launch.apply(settings);
  });
  // The reply holds the connection: the command runs on while nobody else does.
  command->performOnCommand([&launch, command, completion](CommandMessaging& engine) {
    launch.apply(engine);
    engine.runWithReply([command, completion](const CommandMessaging::ExceptionData& data) {
      std::optional<KLException> failure;
      // No data in the reply means the command succeeded. The outcome is passed to the main queue,
      // and the connection is captured once more so that it lasts until the completion has been
      // called.
      if (data) failure = exceptionFromData(*data);
      DispatchQueue::main().async([command, completion, failure] {
        if (completion) completion(failure);
      });
    });
  });
}

RepositoryShowcaseRecalls& RepositoryWindowController::showcaseRecalls() {
  if (!showcaseRecalls_) {
    // The password is looked up through the closure when it is needed, so one stashed after this
    // object was made is still found.
    showcaseRecalls_ = std::make_unique<RepositoryShowcaseRecalls>(dataModel_, [this] {
      return document_.stashedPassword ? document_.stashedPassword() : std::nullopt;
    });
  }
  return *showcaseRecalls_;
}

RepositoryWindowController::ShowcaseItems RepositoryWindowController::previewItems(const BrowserNodes& items,
                                                                                 std::function<void()> refresh) {
  return showcaseRecalls().previewItems(items, std::move(refresh));
}

void RepositoryWindowController::recallToTempAndOpen(const BrowserNodes& items) {
  // The recall may finish after the window has closed, and its result is then dropped. Otherwise
  // paths and failure go on together, leaving autoOpenRecalledItems to deal with both.
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  showcaseRecalls().recallToTempAndOpen(
      items, [weak](const std::vector<std::string>& paths, const std::optional<KLException>& failure) {
        if (auto controller = weak.lock()) controller->recallRestore().autoOpenRecalledItems(paths, failure);
      });
}

// ---- Busy archive ----

void RepositoryWindowController::commandIsWaitingForRepository(const std::string& path) {
  // The path is empty when there is no archive, so without the first test an empty message would
  // match a window that has none. Other windows' archives are turned away by the comparison.
  if (path.empty() || path != repositoryPath() || !sheets_.commandWaiting) return;
  // The sheet is made once and reused; further messages while it is shown change nothing.
  if (!commandWaitingSheet_) commandWaitingSheet_ = sheets_.commandWaiting(*this);
  if (commandWaitingSheet_ && !commandWaitingSheet_->isShown()) commandWaitingSheet_->begin();
}

void RepositoryWindowController::dataStompingNotification(const Notification& notification) {
  auto repository = document_.repository ? document_.repository() : nullptr;
  // The notification names its archive by address. get_if gives null when the object holds another
  // type, and such a notification is ignored like one for a different archive.
  const auto* object = std::get_if<const void*>(&notification.object);
  if (!repository || object == nullptr || *object != static_cast<const void*>(repository.get())) return;
  if (!repository->isOpen()) return;
  // The archive is closed before the user is asked anything, so browsing has ended whichever
  // button is chosen. A repeated notification then stops at the check above.
  call(document_.closeRepository);
  showStompingAlert();
}

void RepositoryWindowController::showStompingAlert() {
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = kStompingMessage;
  alert.informativeText = kStompingInformation;
  alert.addButton("Wait");
  alert.addButton("Close");
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  alert.beginSheet(window_ != nullptr ? window_->alertWindow() : nullptr, [weak](long response) {
    auto controller = weak.lock();
    if (!controller) return;
    // Any response but the first button, Wait, closes the document.
    if (response != kAlertFirstButtonReturn) {
      call(controller->document_.close);
      return;
    }
    controller->waitForRepository();
    // The archive is looked up again after the delay, as the document may have closed or changed
    // it in the meantime. The ping goes to whichever one it has then, or to none.
    DispatchQueue::main().after(controller->services_.waitPingDelay, [weak] {
      auto later = weak.lock();
      auto repository = later && later->document_.repository ? later->document_.repository() : nullptr;
      if (repository) repository->pingAccessChangeObserver();
    });
  });
}

// Callers must know that the repositoryWaiting factory is set, as it is called here without a
// test; waitForRepository checks it first.
RepositoryWindowSheet& RepositoryWindowController::repositoryWaitingSheet() {
  if (!repositoryWaitingSheet_) repositoryWaitingSheet_ = sheets_.repositoryWaiting(*this);
  return *repositoryWaitingSheet_;
}

void RepositoryWindowController::waitForRepository() {
  // The display is frozen even when there is no sheet to show, so the window keeps its last
  // picture until waitForRepositoryOver releases it.
  if (window_ != nullptr) window_->setAutodisplay(false);
  if (!sheets_.repositoryWaiting) return;
  RepositoryWindowSheet& sheet = repositoryWaitingSheet();
  if (!sheet.isShown()) sheet.begin();
}

void RepositoryWindowController::waitForRepositoryOver() {
  if (window_ != nullptr) window_->setAutodisplay(true);
  try {
    call(document_.prepareForBrowsing);
  } catch (const KLException& failure) {
    // The document translates the failure into an error to present; when it returns none, the
    // failure ends here silently.
    auto error = document_.openError ? document_.openError(failure) : std::nullopt;
    if (error) presentError(*error);
  }
}

void RepositoryWindowController::setItemBrowserController(std::shared_ptr<ItemBrowserControllerModel> controller) {
  // The observation was built on the old browser, so it ends before that browser may be released.
  // Passing null leaves no browser and no observation.
  previewObservation_.reset();
  itemBrowserController_ = std::move(controller);
  if (!itemBrowserController_) return;
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  // The panel hook is looked up at each change, so it can be set or replaced after the browser.
  previewObservation_ = std::make_unique<PreviewObservation>(
      *itemBrowserController_, dataModel_, [weak](const PreviewObservation::Nodes& items) {
        auto controller = weak.lock();
        if (controller && controller->previewPanelHook_) controller->previewPanelHook_(items);
      });
}

void RepositoryWindowController::initiateSearchForString(const std::string& text) {
  if (window_ != nullptr) window_->initiateSearchForString(text);
}

bool RepositoryWindowController::revealItems(const std::vector<std::string>& paths) {
  // False also covers a window without an item browser or without an open archive; otherwise the
  // answer is the browser's own.
  if (!itemBrowserController_ || !dataModel_->isOpen()) return false;
  return itemBrowserController_->revealItemsAtPaths(paths);
}

void RepositoryWindowController::presentError(const ErrorValue& error) {
  if (document_.presentError) document_.presentError(error, sheetWindow());
}

void RepositoryWindowController::showWindow() {
  if (window_ != nullptr) window_->showWindow();
}

// Without a window no close event will arrive, so the closing steps are run directly.
void RepositoryWindowController::closeWindow() {
  if (window_ != nullptr) {
    window_->closeWindow();
  } else {
    windowWillClose();
  }
}

// Null when there is no window. The hooks ask for it each time instead of keeping the pointer, so
// they follow a window set later.
AlertWindow RepositoryWindowController::sheetWindow() const {
  return window_ != nullptr ? window_->alertWindow() : nullptr;
}

}  // namespace kavrell
