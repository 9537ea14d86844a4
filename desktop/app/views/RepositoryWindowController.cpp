#include "desktop/app/views/RepositoryWindowController.h"

#include <cstdio>

#include "commands/ArchiveCommandSettings.h"
#include "commands/CommandInfo.h"
#include "desktop/app/model/PreviewObservation.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "foundation/Logr.h"
#include "ipc/CommandInHelper.h"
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

void call(const std::function<void()>& hook) {
  if (hook) hook();
}

}  // namespace

RepositoryWindowController::Services RepositoryWindowController::defaultServices() {
  Services services;
  services.switchboard = [] { return KLSwitchboardConnection::shared(); };
  services.connectCommand = [](const std::string& name) {
    return CommandInPrivilegedHelper::connectionWithCommandName(name, {}, CommandInfo::commandNeedsPrivileges(name));
  };
  services.configureCommand = [](CommandOnXPCConnection& command, const RepositoryPackage& repository,
                                 const std::optional<std::string>& password) {
    auto reference = RepositoryPathReference::referenceToRepository(repository);
    command.performOnLink([&](const std::shared_ptr<MessageConnection>& link) {
      RemoteArchiveCommandSettings settings(link);
      settings.setRepositoryRef(reference);
      if (password) settings.setPassword(password);
    });
  };
  return services;
}

std::shared_ptr<RepositoryWindowController> RepositoryWindowController::make(Document document, Sheets sheets,
                                                                             Services services) {
  return std::make_shared<RepositoryWindowController>(std::move(document), std::move(sheets), std::move(services));
}

RepositoryWindowController::RepositoryWindowController(Document document, Sheets sheets, Services services)
    : document_(std::move(document)), sheets_(std::move(sheets)), services_(std::move(services)) {
  char identifier[64];
  std::snprintf(identifier, sizeof identifier, "RepositoryWindow-%p", static_cast<const void*>(this));
  switchboardIdentifier_ = identifier;
  dataModel_ = BrowserDataModel::make();
}

RepositoryWindowController::~RepositoryWindowController() {
  removeObservers();
  if (switchboard_) switchboard_->removeObserversWithPrefix(switchboardIdentifier_);
  if (window_ != nullptr) window_->detachController();
  if (releaseWindow_) releaseWindow_();
}

void RepositoryWindowController::keepWindow(RepositoryWindowSurface* window, std::function<void()> release) {
  window_ = window;
  releaseWindow_ = std::move(release);
}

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
  if (!dataModel_->isOpen() && repository && repository->isOpen()) {
    if (window_ != nullptr && window_->hasSavedViewState()) window_->setShouldCascade(false);
    didOpenRepository(repository);
  }
}

void RepositoryWindowController::observeSwitchboard() {
  switchboard_ = services_.switchboard ? services_.switchboard() : nullptr;
  if (!switchboard_) return;
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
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
        if (isMainThread()) {
          if (auto controller = weak.lock()) controller->dataStompingNotification(notification);
          return;
        }
        DispatchQueue::main().async([weak, notification] {
          if (auto controller = weak.lock()) controller->dataStompingNotification(notification);
        });
      });
}

void RepositoryWindowController::removeObservers() {
  if (criteriaObserver_) NotificationCenter::defaultCenter().removeObserver(*criteriaObserver_);
  criteriaObserver_.reset();
  if (stompingObserver_) defaultCenter().removeObserver(*stompingObserver_);
  stompingObserver_.reset();
}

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
  if (!viewCriteria_) viewCriteria_ = std::make_shared<RepositoryViewCriteria>();
  dataModel_->setViewCriteria(viewCriteria_);
  // The criteria post their changes on the process's default center.
  if (criteriaObserver_) NotificationCenter::defaultCenter().removeObserver(*criteriaObserver_);
  std::weak_ptr<BrowserDataModel> model = dataModel_;
  criteriaObserver_ = NotificationCenter::defaultCenter().addObserver(
      kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(viewCriteria_.get()),
      [model](const Notification& notification) {
        if (auto strong = model.lock()) strong->viewCriteriaDidChangeNotification(notification);
      });
  dataModel_->didOpenRepository(repository);
  if (window_ != nullptr) window_->didOpenRepository();
  // The layer list and the calendar come with layer navigation.
  if (itemBrowserController_) itemBrowserController_->didOpenRepository();
  viewCriteria_->fireDidChangeNotification();
}

void RepositoryWindowController::willCloseRepository() {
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
  if (services_.waitForInstallation && services_.waitForInstallation([weak, commandName, interfaceName, setup] {
        if (auto controller = weak.lock()) controller->runRepositoryCommandName(commandName, interfaceName, setup);
      })) {
    return;
  }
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
    if (setup) setup(*command);
    if (activeProgressWindowController_) {
      activeProgressWindowController_->connectToCommand(command);
      activeProgressWindowController_->runCommand();
    }
  } catch (const KLException& failure) {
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

void RepositoryWindowController::progressWindowDidEnd(const std::shared_ptr<RepositoryProgressSheet>& sheet,
                                                      long action) {
  std::weak_ptr<RepositoryWindowController> weak = weak_from_this();
  switch (action) {
    case 1:
    case 5:
      call(document_.reopenRepository);
      break;
    case 2:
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
  std::weak_ptr<RepositoryProgressSheet> ended = sheet;
  DispatchQueue::main().async([weak, ended] {
    auto controller = weak.lock();
    if (controller && controller->activeProgressWindowController_ == ended.lock())
      controller->activeProgressWindowController_.reset();
  });
}

void RepositoryWindowController::reindexRepository() {
  runRepositoryCommandName("reindex", "IndexProgress", nullptr);
}

void RepositoryWindowController::repairRepository() { runRepositoryCommandName("repair", "IndexProgress", nullptr); }

void RepositoryWindowController::mergeLayersInRange(LayerRange /*range*/) { logUnbuilt("Merging layers"); }
void RepositoryWindowController::deleteLayersInRange(LayerRange /*range*/) { logUnbuilt("Deleting layers"); }
void RepositoryWindowController::recoverSlices() { logUnbuilt("Recovering slices"); }

// ---- Busy archive ----

void RepositoryWindowController::commandIsWaitingForRepository(const std::string& path) {
  if (path.empty() || path != repositoryPath() || !sheets_.commandWaiting) return;
  if (!commandWaitingSheet_) commandWaitingSheet_ = sheets_.commandWaiting(*this);
  if (commandWaitingSheet_ && !commandWaitingSheet_->isShown()) commandWaitingSheet_->begin();
}

void RepositoryWindowController::dataStompingNotification(const Notification& notification) {
  auto repository = document_.repository ? document_.repository() : nullptr;
  const auto* object = std::get_if<const void*>(&notification.object);
  if (!repository || object == nullptr || *object != static_cast<const void*>(repository.get())) return;
  if (!repository->isOpen()) return;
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
    if (response != kAlertFirstButtonReturn) {
      call(controller->document_.close);
      return;
    }
    controller->waitForRepository();
    DispatchQueue::main().after(controller->services_.waitPingDelay, [weak] {
      auto later = weak.lock();
      auto repository = later && later->document_.repository ? later->document_.repository() : nullptr;
      if (repository) repository->pingAccessChangeObserver();
    });
  });
}

RepositoryWindowSheet& RepositoryWindowController::repositoryWaitingSheet() {
  if (!repositoryWaitingSheet_) repositoryWaitingSheet_ = sheets_.repositoryWaiting(*this);
  return *repositoryWaitingSheet_;
}

void RepositoryWindowController::waitForRepository() {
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
    auto error = document_.openError ? document_.openError(failure) : std::nullopt;
    if (error) presentError(*error);
  }
}

void RepositoryWindowController::setItemBrowserController(std::shared_ptr<ItemBrowserControllerModel> controller) {
  previewObservation_.reset();
  itemBrowserController_ = std::move(controller);
  if (!itemBrowserController_) return;
  // The preview panel itself comes with the window commands.
  previewObservation_ = std::make_unique<PreviewObservation>(
      *itemBrowserController_, dataModel_, [](const PreviewObservation::Nodes& items) {
        Logr::log(kLogDebug, "No preview panel shows the " + std::to_string(items.size()) + " selected items yet");
      });
}

void RepositoryWindowController::initiateSearchForString(const std::string& text) {
  if (window_ != nullptr) window_->initiateSearchForString(text);
}

bool RepositoryWindowController::revealItems(const std::vector<std::string>& paths) {
  if (!itemBrowserController_ || !dataModel_->isOpen()) return false;
  return itemBrowserController_->revealItemsAtPaths(paths);
}

void RepositoryWindowController::presentError(const ErrorValue& error) {
  if (document_.presentError) document_.presentError(error, sheetWindow());
}

void RepositoryWindowController::showWindow() {
  if (window_ != nullptr) window_->showWindow();
}

void RepositoryWindowController::closeWindow() {
  if (window_ != nullptr) {
    window_->closeWindow();
  } else {
    windowWillClose();
  }
}

AlertWindow RepositoryWindowController::sheetWindow() const {
  return window_ != nullptr ? window_->alertWindow() : nullptr;
}

}  // namespace kavrell
