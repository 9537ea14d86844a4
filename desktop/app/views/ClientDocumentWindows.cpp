/*
 * Connects the document controller to the client's dialogs: install sets the presenters, window
 * factory, password prompt and hooks, and perform carries out document commands by name. The
 * new-archive panel answers through callbacks while its hook must return a request, so
 * runNewArchivePanel waits in a nested event loop that the wrapping presenter ends. install must
 * therefore run before that panel is used. Its callbacks hold the controller by pointer, so the
 * controller must outlive them.
 */
#include "desktop/app/views/ClientDocumentWindows.h"

#include <QEventLoop>
#include <QFileDialog>
#include <utility>

#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/MonitorComponent.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/RepositoryRepairOptionsDialog.h"
#include "desktop/app/views/RepositoryProgressWindowController.h"
#include "desktop/app/views/ClientEncryptionRecovery.h"
#include "desktop/app/views/RepositoryWindowFactory.h"
#include "desktop/shell/model/NewRepositoryPanel.h"
#include "desktop/shell/views/NewRepositoryPanelDialog.h"
#include "desktop/shell/views/RepairVolumeDialog.h"
#include "desktop/shell/views/RepositoryPasswordController.h"

namespace kavrell {
namespace {

// The panel's presenter, telling when a panel has ended (its completion may never run:
// a cancelled volume-size alert drops it).
class EndingPanelPresenter : public NewRepositoryPanelPresenter {
 public:
  explicit EndingPanelPresenter(std::shared_ptr<NewRepositoryPanelPresenter> inner) : inner_(std::move(inner)) {}
  void beginPanel(AlertWindow window, PanelRequest& request, RedundancyPicker& picker,
                  std::function<void(long response)> done) override {
    // done goes first because it may lead to the completion that delivers the settings; only then
    // may the waiting loop end. The exchange empties the slot before the call, so a waiter is told
    // once.
    inner_->beginPanel(window, request, picker, [done](long response) {
      if (done) done(response);
      if (auto ended = std::exchange(panelEnded(), nullptr)) ended();
    });
  }
  // One slot for the whole process, shared with runNewArchivePanel, which has no handle on the
  // presenter. It is empty when nobody waits, and it serves one wait at a time.
  static std::function<void()>& panelEnded() {
    static std::function<void()> ended;
    return ended;
  }

 private:
  std::shared_ptr<NewRepositoryPanelPresenter> inner_;
};

}  // namespace

void ClientDocumentWindows::install(ApplicationMenu& menu, DocumentController& documents) {
  setNewRepositoryPanelPresenter(std::make_shared<EndingPanelPresenter>(
      std::make_shared<NewRepositoryPanelDialogPresenter>()));
  setRepairVolumeSheetPresenter(std::make_shared<RepairVolumeDialogPresenter>());
  setRepositoryRepairOptionsSheetPresenter(std::make_shared<RepositoryRepairOptionsDialogPresenter>());
  documents.setWindowFactory(makeRepositoryWindowFactory(&menu));
  // The dialog stores a password the user wants kept on the keychain itself.
  documents.setPasswordPrompt([](RepositorySecurity& security, int reason) -> std::optional<RepositoryPasswordAnswer> {
    auto password = RepositoryPasswordController::askForPassword(&security, reason);
    if (!password) return std::nullopt;
    return RepositoryPasswordAnswer{*password, false};
  });
  documents.hooks().newArchivePanel = [] { return runNewArchivePanel(); };
  // The progress sheets' "Open Log" goes where the documents' goes; their Stop has its
  // Close form for the commands the activity monitor says it shows.
  RepositoryProgressWindowController::ProcessHooks progress = RepositoryProgressWindowController::processHooks();
  // The controller's hook is looked up at each click, so it may be set after install; without one,
  // the click does nothing.
  progress.openLog = [controller = &documents](const std::optional<LogLine>& line) {
    if (controller->hooks().openLog) controller->hooks().openLog(line);
  };
  progress.canMonitorCommand = [](const std::string& commandName) {
    return MonitorComponent().canMonitorCommandName(commandName);
  };
  // The set began as the current hooks, so the ones not assigned above keep their values.
  RepositoryProgressWindowController::setProcessHooks(std::move(progress));
  ClientEncryptionRecovery::install(documents);
  DocumentController* controller = &documents;
  menu.setRecentDocuments(
      [controller] {
        std::vector<ApplicationMenu::RecentItem> items;
        for (const QuickStartRecentItem& item : controller->recentDocumentItems())
          items.push_back({item.title(), item.path});
        return items;
      },
      [controller](const std::string& path) { controller->openDocument(path); });
}

// True means the command was recognised, not that a document opened: cancelling the folder panel
// still returns true. False leaves the command to the caller.
bool ClientDocumentWindows::perform(const std::string& command, DocumentController& documents) {
  if (command == "newDocument") {
    documents.newDocument();
    return true;
  }
  if (command == "repairDocument") {
    documents.repairDocument();
    return true;
  }
  if (command == "openDocument") {
    if (auto path = chooseArchive()) documents.openDocument(*path);
    return true;
  }
  return false;
}

std::optional<NewArchiveRequest> ClientDocumentWindows::runNewArchivePanel() {
  std::optional<NewRepositorySettings> chosen;
  bool finished = false;
  QEventLoop loop;
  // Captures this function's locals by reference, so it must not stay in the slot after the
  // return.
  EndingPanelPresenter::panelEnded() = [&] {
    finished = true;
    loop.quit();
  };
  // A panel that ends without this completion leaves chosen empty, which becomes nullopt below.
  NewRepositoryPanel::newArchivePrompt(nullptr, {}, {}, {}, [&](std::optional<NewRepositorySettings> settings) {
    chosen = std::move(settings);
  });
  // The panel may already have ended during the call above. Quitting a loop that is not yet
  // running has no effect, so entering it then would wait for an end that has passed.
  if (!finished) loop.exec();
  // Normally emptied by the presenter already; this covers a loop that stopped for another reason,
  // such as the application quitting.
  EndingPanelPresenter::panelEnded() = nullptr;
  if (!chosen) return std::nullopt;
  NewArchiveRequest request;
  request.path = chosen->path;
  request.settings = chosen->settings();
  request.replaceConfirmed = chosen->replaceConfirmed;
  return request;
}

std::optional<std::string> ClientDocumentWindows::chooseArchive() {
  // Archives are folders: the panel picks a folder and takes only ".varnia" ones.
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, QObject::tr("Open Archive"));
  // The dialog reports a cancel as an empty string.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

}  // namespace kavrell
