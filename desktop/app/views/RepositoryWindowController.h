// RepositoryWindowController: the controller of one archive window. It owns the window's
// browser data model and view criteria, relays the archive's opening and closing to the
// window's parts in a fixed order, launches engine commands on the archive with a
// progress sheet, and handles an archive that another process holds or starts altering
// (the waiting sheets, the "LostSharedReadAccess" alert).
//
// What it needs of its document, of the sheets and of the process's services comes in
// as hooks (Document, Sheets, Services), so the document owns the controller and the
// controller refers back to nothing it would keep alive. The window (RepositoryWindow)
// is made by the views that show it and attached with attachWindow; the controller
// tells it of the archive and closes it, and the window tells the controller when it
// closes (windowWillClose).
//
// Made by make() (shared; notification blocks hold it weakly). Main thread only; the
// switchboard's block only hands its path to the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryArchiveCommands.h"
#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "desktop/app/model/RepositoryRecallRestore.h"
#include "desktop/shell/model/AlertRequest.h"
#include "desktop/shell/model/RepositoryWindowCommands.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class BrowserDataModel;
class ItemBrowserNode;
class CommandOnXPCConnection;
class ItemBrowserNode;
class RepositoryShowcaseRecalls;
class ShowcaseItem;
class ItemBrowserControllerModel;
class PreviewObservation;
class KLSwitchboardConnection;
class RepositoryDocument;
class RepositoryPackage;
class RepositoryViewCriteria;

// What the controller's window does for it; the Qt window implements it, tests fake it.
class RepositoryWindowSurface {
 public:
  virtual ~RepositoryWindowSurface() = default;
  // The window's own reactions to the archive opening and closing.
  virtual void didOpenRepository() = 0;
  virtual void willCloseRepository() = 0;
  // Whether the window's view-state file exists (a saved window is not cascaded).
  virtual bool hasSavedViewState() const { return false; }
  virtual void setShouldCascade(bool /*cascade*/) {}
  // Stops (or resumes) redrawing while the archive is busy.
  virtual void setAutodisplay(bool /*on*/) {}
  // The window as the alert presenter knows it, for sheets.
  virtual AlertWindow alertWindow() const { return nullptr; }
  // Closes the window (which then calls windowWillClose).
  virtual void closeWindow() = 0;
  // Brings the window to the front.
  virtual void showWindow() {}
  // Shows the text in the search field and starts searching for it.
  virtual void initiateSearchForString(const std::string& /*text*/) {}
  // The controller goes: the window must not call it any more.
  virtual void detachController() {}
};

// A progress sheet of the launcher: shows the command's progress and, at its end,
// calls the controller's progressWindowDidEnd with itself and an action code.
class RepositoryProgressSheet {
 public:
  virtual ~RepositoryProgressSheet() = default;
  virtual void connectToCommand(std::shared_ptr<CommandOnXPCConnection> command) = 0;
  virtual void runCommand() = 0;
  // The command could not be made or started; a sheet that ends itself with the
  // command's alert answers true (the controller then shows nothing of its own).
  virtual bool commandFailedToStart(const KLException& /*failure*/, const std::string& /*commandName*/) {
    return false;
  }
};

// A sheet made on first use and begun on the controller (the waiting sheets).
class RepositoryWindowSheet {
 public:
  virtual ~RepositoryWindowSheet() = default;
  virtual bool isShown() const = 0;
  virtual void begin() = 0;
};

class RepositoryWindowController : public RepositoryDocumentWindow,
                                   public RepositoryWindowCommands,
                                   public std::enable_shared_from_this<RepositoryWindowController> {
 public:
  static constexpr const char* kRepositoryWaitingNotification = "RepositoryWaiting";
  static constexpr const char* kRepositorySource = "Repository";
  static constexpr const char* kRepositoryPathKey = "RepositoryPath";
  static constexpr const char* kLostSharedReadAccessNotification = "LostSharedReadAccess";
  static constexpr const char* kWindowWillCloseNotification = "RepositoryWindowWillClose";

  // What the controller asks of its document; an empty hook does nothing.
  struct Document {
    // The document itself (none in tests without one).
    std::function<std::shared_ptr<RepositoryDocument>()> document;
    // The document's archive (open or closed), or none.
    std::function<std::shared_ptr<RepositoryPackage>()> repository;
    std::function<std::optional<std::string>()> stashedPassword;
    std::function<void()> reopenRepository;
    std::function<void()> closeRepository;
    // Closes the document and its windows.
    std::function<void()> close;
    // Opens the archive again and tells its window controllers; raises when it fails.
    std::function<void()> prepareForBrowsing;
    // The open error of the exception, to present on the window.
    std::function<std::optional<ErrorValue>(const KLException&)> openError;
    // Presents an error as a sheet on the window (its recovery attempter takes the choice).
    std::function<void(const ErrorValue&, AlertWindow)> presentError;
  };

  // The sheets, made on first use by these factories (none: nothing is shown).
  struct Sheets {
    std::function<std::unique_ptr<RepositoryWindowSheet>(RepositoryWindowController&)> repositoryWaiting;
    std::function<std::unique_ptr<RepositoryWindowSheet>(RepositoryWindowController&)> commandWaiting;
    std::function<std::shared_ptr<RepositoryProgressSheet>(RepositoryWindowController&, const std::string& interface)>
        progress;
  };

  // The process's services; the defaults reach the real ones.
  struct Services {
    std::function<std::shared_ptr<KLSwitchboardConnection>()> switchboard;
    // Answers true when installation still runs (the block then runs when it ends).
    std::function<bool(DispatchBlock)> waitForInstallation;
    std::function<std::shared_ptr<CommandOnXPCConnection>(const std::string& commandName)> connectCommand;
    // Sets the archive and the password on the command before its setup runs.
    std::function<void(CommandOnXPCConnection&, const RepositoryPackage&, const std::optional<std::string>&)>
        configureCommand;
    // Sets the options of the archive commands on the command (default: over its link).
    std::function<void(CommandOnXPCConnection&, const RepositoryArchiveCommands::SettingsSetup&)> applySettings;
    NotificationCenter* defaultCenter = nullptr;
    // Delay of the access-change ping after "Wait".
    DispatchClock::duration waitPingDelay = std::chrono::seconds(1);
  };
  static Services defaultServices();

  static std::shared_ptr<RepositoryWindowController> make(Document document, Sheets sheets = {},
                                                          Services services = defaultServices());
  RepositoryWindowController(Document document, Sheets sheets, Services services);
  ~RepositoryWindowController() override;
  RepositoryWindowController(const RepositoryWindowController&) = delete;
  RepositoryWindowController& operator=(const RepositoryWindowController&) = delete;

  // ---- Life ----
  // The window the controller drives; it must outlive the controller or be detached.
  void attachWindow(RepositoryWindowSurface* window) { window_ = window; }
  // Hands the window to the controller: when the controller goes it detaches the window
  // and calls release (which deletes it once its events are done).
  void keepWindow(RepositoryWindowSurface* window, std::function<void()> release);
  RepositoryWindowSurface* window() const { return window_; }
  // The set-up sequence once the window is built: criteria, switchboard and local
  // observers, and the archive when the document's is open already.
  void windowDidLoad();
  // The window is closing: tells everyone and closes the archive's view.
  void windowWillClose();

  // ---- Archive (RepositoryDocumentWindow) ----
  void didOpenRepository(const std::shared_ptr<RepositoryPackage>& repository) override;
  void willCloseRepository() override;
  void initiateSearchForString(const std::string& text) override;
  bool revealItems(const std::vector<std::string>& paths) override;
  void presentError(const ErrorValue& error) override;
  void showWindow() override;
  void closeWindow() override;
  AlertWindow sheetWindow() const override;
  // The item browser's controller, made by whoever builds the window's browser; the
  // controller tells it of the archive and the view state keeps it.
  void setItemBrowserController(std::shared_ptr<ItemBrowserControllerModel> controller);
  const std::shared_ptr<ItemBrowserControllerModel>& itemBrowserController() const { return itemBrowserController_; }
  // The preview panel's watch of the browser's selection: one per window, made with the
  // item browser's controller (none before).
  PreviewObservation* previewObservation() const { return previewObservation_.get(); }
  const std::shared_ptr<BrowserDataModel>& dataModel() const { return dataModel_; }
  const std::shared_ptr<RepositoryViewCriteria>& viewCriteria() const { return viewCriteria_; }
  const Document& documentHooks() const { return document_; }
  std::shared_ptr<RepositoryDocument> document() const override;
  // The archive's complete path, empty without an archive.
  std::string repositoryPath() const;
  // "RepositoryWindow-%p".
  const std::string& switchboardIdentifier() const { return switchboardIdentifier_; }

  // ---- Commands ----
  void runRepositoryCommandName(const std::string& commandName, const std::string& interfaceName,
                                CommandSetup setup) override;
  void reindexRepository() override;
  void repairRepository() override;
  void mergeLayersInRange(LayerRange range) override;
  void deleteLayersInRange(LayerRange range) override;
  void recoverSlices() override;
  void beginRepairWithPreset(int preset) override;
  // The archive-changing commands (capture, recapture, redundancy, verify, repair,
  // compact, combine, erase), made on first use.
  RepositoryArchiveCommands& archiveCommands();
  void captureToRepository() { archiveCommands().captureToRepository(); }
  void captureItems(const std::vector<std::string>& paths) { archiveCommands().captureItems(paths); }
  // The items' minimal tree is recaptured.
  void recaptureItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items);
  void changeCodeCorrectionVersion(uint64_t scheme, uint64_t level) {
    archiveCommands().changeCodeCorrectionVersion(scheme, level);
  }
  void verifyRepository() { archiveCommands().verifyRepository(); }
  void launchRepairCommand() { archiveCommands().launchRepairCommand(); }
  void compactRepository() { archiveCommands().compactRepository(); }
  void combineItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items);
  void deleteItems(const std::vector<std::shared_ptr<ItemBrowserNode>>& items);
  const std::shared_ptr<RepositoryProgressSheet>& activeProgressWindowController() const {
    return activeProgressWindowController_;
  }
  // The end of a progress sheet, by action code: 1 and 5 reopen, 2 closes the window,
  // 3 reindexes, 4 repairs, 6 and 7 recover or import the key (then reopen), any other
  // nothing.
  void progressWindowDidEnd(const std::shared_ptr<RepositoryProgressSheet>& sheet, long action);
  // Recovering or importing the archive's key after a failed command: each gets the
  // archive's path and a block that reopens the archive. A progress alert offers "Recover
  // Key" / "Import Key" only when its hook is set.
  struct KeyRecovery {
    std::function<void(const std::string& repositoryPath, std::function<void()> reopen)> recoverKey;
    std::function<void(const std::string& repositoryPath, std::function<void()> reopen)> importKey;
  };
  void setKeyRecovery(KeyRecovery recovery) { keyRecovery_ = std::move(recovery); }
  const KeyRecovery& keyRecovery() const { return keyRecovery_; }

  // ---- Recall, restore and previews ----
  using BrowserNodes = std::vector<std::shared_ptr<ItemBrowserNode>>;
  using ShowcaseItems = std::vector<std::shared_ptr<ShowcaseItem>>;
  // The window's panels of recall and restore (askDecision, askRecallVolume,
  // chooseVolume, open); the controller fills in the rest of the hooks.
  void setRecallPanels(RepositoryRecallRestore::Hooks panels);
  RepositoryRecallRestore& recallRestore();
  // The window's commands, over the selected real items.
  void recallItems(const BrowserNodes& items, bool openAfter);
  void restoreItems(const BrowserNodes& items);
  void restoreVolume(const std::shared_ptr<ItemBrowserNode>& item);
  void recallToTempAndOpen(const BrowserNodes& items);
  // The preview items of the items, each recall burst started; refresh runs on the main
  // queue as each burst ends.
  ShowcaseItems previewItems(const BrowserNodes& items, std::function<void()> refresh);
  // Who shows a preview when the selection changes while the preview panel is controlled.
  void setPreviewPanelHook(std::function<void(const BrowserNodes&)> hook) { previewPanelHook_ = std::move(hook); }
  // Starts an engine recall or restore (no sheet); the completion hears its end on the
  // main queue. Raises when the command cannot be reached.
  void launchRecallCommand(const RecallLaunch& launch, RepositoryRecallRestore::LaunchCompletion completion);

  // ---- Busy archive ----
  void commandIsWaitingForRepository(const std::string& path);
  void dataStompingNotification(const Notification& notification);
  void waitForRepository() override;
  void waitForRepositoryOver() override;

 private:
  RepositoryShowcaseRecalls& showcaseRecalls();
  void observeSwitchboard();
  void observeLocalNotifications();
  void removeObservers();
  RepositoryArchiveCommands::Hooks archiveCommandHooks();
  void runVerify();
  void showStompingAlert();
  RepositoryWindowSheet& repositoryWaitingSheet();
  NotificationCenter& defaultCenter() const;

  Document document_;
  Sheets sheets_;
  Services services_;
  RepositoryWindowSurface* window_ = nullptr;
  std::function<void()> releaseWindow_;
  std::shared_ptr<BrowserDataModel> dataModel_;
  std::shared_ptr<RepositoryViewCriteria> viewCriteria_;
  std::shared_ptr<ItemBrowserControllerModel> itemBrowserController_;
  std::unique_ptr<PreviewObservation> previewObservation_;  // after the browser: goes first
  std::string switchboardIdentifier_;
  std::shared_ptr<KLSwitchboardConnection> switchboard_;
  std::optional<NotificationCenter::Observer> criteriaObserver_;
  std::optional<NotificationCenter::Observer> stompingObserver_;
  std::shared_ptr<RepositoryProgressSheet> activeProgressWindowController_;
  std::unique_ptr<RepositoryWindowSheet> repositoryWaitingSheet_;
  std::unique_ptr<RepositoryWindowSheet> commandWaitingSheet_;
  RepositoryRecallRestore::Hooks recallPanels_;
  std::unique_ptr<RepositoryRecallRestore> recallRestore_;
  std::function<void(const BrowserNodes&)> previewPanelHook_;
  std::unique_ptr<RepositoryShowcaseRecalls> showcaseRecalls_;
  std::unique_ptr<RepositoryArchiveCommands> archiveCommands_;
  KeyRecovery keyRecovery_;
  bool closed_ = false;
};

}  // namespace kavrell
