// ClientDocumentWindows: puts the archive windows and dialogs into the client: the
// document controller gets the window factory, the password dialog and the
// new-archive panel; the application menu's New Archive…, Open… and Open Recent go
// through the document controller; the progress sheets open the log as the documents
// do. GUI thread only.
#pragma once

#include <optional>
#include <string>

namespace kavrell {

class ApplicationMenu;
class DocumentController;
struct NewArchiveRequest;

class ClientDocumentWindows {
 public:
  // Installs the hooks; the menu and the controller must outlive the windows.
  static void install(ApplicationMenu& menu, DocumentController& documents);
  // Runs the application menu's document commands ("newDocument", "openDocument");
  // false for any other command.
  static bool perform(const std::string& command, DocumentController& documents);
  // The new-archive panel, waited for (a free panel); none when cancelled.
  static std::optional<NewArchiveRequest> runNewArchivePanel();
  // The open panel for an archive (a ".varnia" folder); none when cancelled.
  static std::optional<std::string> chooseArchive();
};

}  // namespace kavrell
