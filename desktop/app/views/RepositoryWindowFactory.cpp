/*
 * Ties a document, a window controller and a window together with chosen ownership. The hooks
 * reach the document through weak pointers, and the sheets reach their controller the same way, so
 * neither keeps its target alive. makeRepositoryWindow joins the parts in a fixed order:
 * controller, key recovery, window, item browser, then windowDidLoad, and shows the window last. A
 * failure in windowDidLoad closes the unshown window and travels on to the caller. A close by the
 * user returns to the document on a later turn of the event loop.
 */
#include "desktop/app/views/RepositoryWindowFactory.h"

#include <QPointer>
#include <QTimer>

#include "desktop/app/model/CommandWaitingSheetController.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/DocumentErrorPresentation.h"
#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/model/RepositoryWaitingSheetController.h"
#include "desktop/shell/views/WaitingSheetDialog.h"
#include "desktop/app/views/ClientEncryptionRecovery.h"
#include "desktop/app/views/RepositoryProgressWindowController.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "foundation/Logr.h"

namespace kavrell {

RepositoryWindowController::Document repositoryWindowDocumentHooks(const std::shared_ptr<RepositoryDocument>& document) {
  std::weak_ptr<RepositoryDocument> weak = document;
  // Wraps an action so that it runs on the document while that still exists and does nothing
  // afterwards. The locked pointer keeps the document alive until the action returns, even if the
  // action makes its other owners let go.
  auto with = [weak](auto action) {
    return [weak, action] {
      if (auto strong = weak.lock()) action(*strong);
    };
  };
  RepositoryWindowController::Document hooks;
  hooks.document = [weak] { return weak.lock(); };
  hooks.repository = [weak]() -> std::shared_ptr<RepositoryPackage> {
    auto strong = weak.lock();
    return strong ? strong->repository() : nullptr;
  };
  hooks.stashedPassword = [weak]() -> std::optional<std::string> {
    auto strong = weak.lock();
    return strong ? strong->stashedPassword() : std::nullopt;
  };
  hooks.reopenRepository = with([](RepositoryDocument& d) { d.reopenRepository(); });
  hooks.closeRepository = with([](RepositoryDocument& d) { d.closeRepository(); });
  // The check makes a repeated close harmless: a window that goes down because its document closed
  // may ask for the close again.
  hooks.close = with([](RepositoryDocument& d) {
    if (!d.isClosed()) d.close();
  });
  hooks.prepareForBrowsing = with([](RepositoryDocument& d) { d.prepareForBrowsing(); });
  // Without the document there is no file name to report and nobody to report for, so the result
  // is empty rather than a half-filled error.
  hooks.openError = [weak](const KLException& e) -> std::optional<ErrorValue> {
    auto strong = weak.lock();
    if (!strong) return std::nullopt;
    return RepositoryDocument::openError(e, strong, strong->fileName(), nullptr);
  };
  // Needs no document, so an error already built can still be shown after the document has gone.
  hooks.presentError = [](const ErrorValue& error, AlertWindow window) {
    DocumentErrorPresentation::presentAsSheet(error, window);
  };
  return hooks;
}

namespace {

std::shared_ptr<WaitingSheet> makeDialog(WaitingSheetDialog::Layout layout) {
  return std::make_shared<DialogWaitingSheet>(layout);
}

class RepositoryWaitingSheet : public RepositoryWindowSheet {
 public:
  // weak_from_this() yields a usable pointer only once a shared_ptr owns the controller. For a
  // sheet made earlier, such as inside the controller's constructor, begin() would find nothing to
  // lock and show nothing.
  explicit RepositoryWaitingSheet(RepositoryWindowController& controller)
      : controller_(controller.weak_from_this()),
        sheet_(std::make_shared<RepositoryWaitingSheetController>(makeDialog(WaitingSheetDialog::Layout::RepositoryBusy))) {}
  bool isShown() const override { return sheet_->isAttached(); }
  void begin() override {
    if (auto controller = controller_.lock()) sheet_->beginSheetForRepositoryController(controller);
  }

 private:
  std::weak_ptr<RepositoryWindowController> controller_;
  std::shared_ptr<RepositoryWaitingSheetController> sheet_;
};

// Works like RepositoryWaitingSheet, but with the command sheet controller and its own dialog
// layout; a change to the weak hold or to begin() usually belongs in both.
class CommandWaitingSheet : public RepositoryWindowSheet {
 public:
  explicit CommandWaitingSheet(RepositoryWindowController& controller)
      : controller_(controller.weak_from_this()),
        sheet_(std::make_shared<CommandWaitingSheetController>(makeDialog(WaitingSheetDialog::Layout::CommandWaiting))) {}
  bool isShown() const override { return sheet_->isAttached(); }
  void begin() override {
    if (auto controller = controller_.lock()) sheet_->beginSheetForRepositoryController(controller);
  }

 private:
  std::weak_ptr<RepositoryWindowController> controller_;
  std::shared_ptr<CommandWaitingSheetController> sheet_;
};

}  // namespace

// Hands out makers, not sheets: a dialog is built when the controller calls one. The waiting
// sheets pass to the caller as sole owner, while the progress sheet is shared.
RepositoryWindowController::Sheets repositoryWindowSheets() {
  RepositoryWindowController::Sheets sheets;
  sheets.repositoryWaiting = [](RepositoryWindowController& controller) -> std::unique_ptr<RepositoryWindowSheet> {
    return std::make_unique<RepositoryWaitingSheet>(controller);
  };
  sheets.commandWaiting = [](RepositoryWindowController& controller) -> std::unique_ptr<RepositoryWindowSheet> {
    return std::make_unique<CommandWaitingSheet>(controller);
  };
  sheets.progress = [](RepositoryWindowController& controller,
                       const std::string& interface) -> std::shared_ptr<RepositoryProgressSheet> {
    return RepositoryProgressWindowController::make(controller, interface);
  };
  return sheets;
}

// The failure alerts' "Recover Key" and "Import Key" run the client's key dialogs; the
// archive reopens whatever the user chose, so the window never stays on a closed archive.
static RepositoryWindowController::KeyRecovery clientKeyRecovery() {
  RepositoryWindowController::KeyRecovery recovery;
  // reopen() comes after the dialog call so that the new attempt to open can find a key the user
  // has just recovered.
  recovery.recoverKey = [](const std::string& path, std::function<void()> reopen) {
    ClientEncryptionRecovery::recoverKey(path);
    reopen();
  };
  recovery.importKey = [](const std::string& path, std::function<void()> reopen) {
    DocumentController::shared()->importEncryptionKeyForRepositoryPath(path);
    reopen();
  };
  return recovery;
}

// The window has to be complete before windowDidLoad, since that is where the controller takes it
// over and the archive may raise. The caller receives the controller; the document is held weakly
// throughout, so keeping the controller does not keep the document.
std::shared_ptr<RepositoryWindowController> makeRepositoryWindow(const std::shared_ptr<RepositoryDocument>& document,
                                                                 ApplicationMenu* menu,
                                                                 RepositoryWindowController::Services services) {
  auto controller =
      RepositoryWindowController::make(repositoryWindowDocumentHooks(document), repositoryWindowSheets(), services);
  controller->setKeyRecovery(clientKeyRecovery());
  // Created without a parent, so no Qt object deletes it; the release callback given to keepWindow
  // below does that.
  auto* window = new RepositoryWindow(*controller);
  if (menu != nullptr) window->addApplicationMenu(*menu);
  QPointer<RepositoryWindow> guarded(window);
  // deleteLater() waits for the event loop, so the window is not destroyed while one of its own
  // handlers is still on the stack. The QPointer turns null if the window was deleted some other
  // way, which prevents a second delete.
  controller->keepWindow(window, [guarded] {
    if (guarded) guarded->deleteLater();
  });
  // The window controller and the view share this one browser controller, so the selection that
  // commands read is the one the user sees.
  auto browserController = ItemBrowserView::makeController(controller->dataModel());
  controller->setItemBrowserController(browserController);
  window->setBrowserWidget(new ItemBrowserView(browserController));
  // The user closing the window closes the document (which lets go of the controller).
  std::weak_ptr<RepositoryDocument> weak = document;
  // The zero timer puts the close off until the signal has returned. Closing at once would let go
  // of the controller, and with it the window, in the middle of the window's own signal. The
  // document is looked up and checked again inside the timer because it may have closed or gone in
  // between.
  QObject::connect(window, &RepositoryWindow::closed, [weak] {
    QTimer::singleShot(0, [weak] {
      auto strong = weak.lock();
      if (strong && !strong->isClosed()) strong->close();
    });
  });
  try {
    controller->windowDidLoad();
  } catch (...) {
    // The archive raised while the window took it: the window goes, the document
    // presents the failure.
    controller->closeWindow();
    throw;
  }
  window->showWindow();
  return controller;
}

// The menu is captured as a plain pointer, so it must outlive each call of the returned factory.
// Services are left at their defaults.
RepositoryWindowFactory makeRepositoryWindowFactory(ApplicationMenu* menu) {
  return [menu](const std::shared_ptr<RepositoryDocument>& document) -> std::shared_ptr<RepositoryDocumentWindow> {
    return makeRepositoryWindow(document, menu);
  };
}

RepositoryWindow* repositoryWindowOf(const RepositoryWindowController& controller) {
  return dynamic_cast<RepositoryWindow*>(controller.window());
}

}  // namespace kavrell
