// RepositoryWindowFactory: builds the archive window of a document: its controller
// (hooked to the document, held by it), the window with the item browser in the
// centre, then the controller's set-up, and shows it. Closing the window closes the
// document. The views install makeRepositoryWindowFactory() as the document
// controller's window factory. GUI thread only.
#pragma once

#include <memory>

#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "desktop/app/views/RepositoryWindowController.h"

namespace kavrell {

class ApplicationMenu;
class RepositoryDocument;
class RepositoryWindow;

// The controller's document hooks over a document, held weakly.
RepositoryWindowController::Document repositoryWindowDocumentHooks(const std::shared_ptr<RepositoryDocument>& document);
// The sheets of the client: the waiting sheets and the progress sheet.
RepositoryWindowController::Sheets repositoryWindowSheets();

// The window controller of the document, its window built and shown.
// The application menu (optional) joins the window's own menus.
std::shared_ptr<RepositoryWindowController> makeRepositoryWindow(const std::shared_ptr<RepositoryDocument>& document,
                                                                 ApplicationMenu* menu = nullptr,
                                                                 RepositoryWindowController::Services services =
                                                                     RepositoryWindowController::defaultServices());
RepositoryWindowFactory makeRepositoryWindowFactory(ApplicationMenu* menu = nullptr);

// The window a controller shows (none when it has none or it is not a RepositoryWindow).
RepositoryWindow* repositoryWindowOf(const RepositoryWindowController& controller);

}  // namespace kavrell
