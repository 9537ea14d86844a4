#include "desktop/app/views/RepositoryWindowFactory.h"

#include <QPointer>
#include <QTimer>

#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/browser/views/ItemBrowserView.h"
#include "foundation/Logr.h"

namespace kavrell {

RepositoryWindowController::Document repositoryWindowDocumentHooks(const std::shared_ptr<RepositoryDocument>& document) {
  std::weak_ptr<RepositoryDocument> weak = document;
  auto with = [weak](auto action) {
    return [weak, action] {
      if (auto strong = weak.lock()) action(*strong);
    };
  };
  RepositoryWindowController::Document hooks;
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
  hooks.close = with([](RepositoryDocument& d) {
    if (!d.isClosed()) d.close();
  });
  hooks.prepareForBrowsing = with([](RepositoryDocument& d) { d.prepareForBrowsing(); });
  hooks.openError = [weak](const KLException& e) -> std::optional<ErrorValue> {
    auto strong = weak.lock();
    if (!strong) return std::nullopt;
    return RepositoryDocument::openError(e, strong, strong->fileName(), nullptr);
  };
  hooks.presentError = [](const ErrorValue& error, AlertWindow window) {
    AlertRequest alert;
    alert.style = kAlertStyleWarning;
    auto text = [&error](const char* key) {
      auto found = error.userInfo.find(key);
      return found != error.userInfo.end() ? found->second.stringValue() : std::string();
    };
    alert.messageText = text(ErrorValue::kLocalizedDescriptionKey);
    alert.informativeText = text(ErrorValue::kLocalizedFailureReasonKey);
    alert.addButton("OK");
    alert.beginSheet(window, [](long) {});
  };
  return hooks;
}

RepositoryWindowController::Sheets repositoryWindowSheets() { return {}; }

std::shared_ptr<RepositoryWindowController> makeRepositoryWindow(const std::shared_ptr<RepositoryDocument>& document,
                                                                 RepositoryWindowController::Services services) {
  auto controller =
      RepositoryWindowController::make(repositoryWindowDocumentHooks(document), repositoryWindowSheets(), services);
  auto* window = new RepositoryWindow(*controller);
  QPointer<RepositoryWindow> guarded(window);
  controller->keepWindow(window, [guarded] {
    if (guarded) guarded->deleteLater();
  });
  auto browserController = ItemBrowserView::makeController(controller->dataModel());
  controller->setItemBrowserController(browserController);
  window->setBrowserWidget(new ItemBrowserView(browserController));
  // The user closing the window closes the document (which lets go of the controller).
  std::weak_ptr<RepositoryDocument> weak = document;
  QObject::connect(window, &RepositoryWindow::closed, [weak] {
    QTimer::singleShot(0, [weak] {
      auto strong = weak.lock();
      if (strong && !strong->isClosed()) strong->close();
    });
  });
  controller->windowDidLoad();
  window->showWindow();
  return controller;
}

RepositoryWindowFactory makeRepositoryWindowFactory() {
  return [](const std::shared_ptr<RepositoryDocument>& document) -> std::shared_ptr<RepositoryDocumentWindow> {
    return makeRepositoryWindow(document);
  };
}

RepositoryWindow* repositoryWindowOf(const RepositoryWindowController& controller) {
  return dynamic_cast<RepositoryWindow*>(controller.window());
}

}  // namespace kavrell
