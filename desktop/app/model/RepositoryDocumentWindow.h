// RepositoryDocumentWindow: what an archive document asks of the window controller that
// shows it (the archive window's controller implements it). The document holds its
// window controllers strongly until it closes; a window controller holds its document
// weakly. Main thread only, like the windows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"
#include "foundation/KLException.h"

namespace kavrell {

class RepositoryDocument;
class RepositoryPackage;
class RepositorySecurity;

class RepositoryDocumentWindow {
 public:
  virtual ~RepositoryDocumentWindow() = default;

  // The window's document (held weakly; null once it is gone).
  virtual std::shared_ptr<RepositoryDocument> document() const = 0;

  // The package is open for browsing (or open again after a command): hand it to the
  // browser data model and the panes. Also called right after the factory made the
  // window when the document's archive is already open for browsing.
  virtual void didOpenRepository(const std::shared_ptr<RepositoryPackage>& package) = 0;
  // The package is about to close: the panes and the data model let go of it.
  virtual void willCloseRepository() = 0;
  // Another process holds the archive: show the archive-waiting sheet (it ends with
  // waitForRepositoryOver or by closing the document).
  virtual void waitForRepository() = 0;
  // The archive-waiting sheet saw the archive opened: browse it (the document's
  // prepareForBrowsing) and present its failure as a sheet.
  virtual void waitForRepositoryOver() = 0;
  // Run the engine's reindex / repair on the window's archive with a progress sheet.
  virtual void reindexRepository() = 0;
  virtual void repairRepository() = 0;
  // The repair chosen elsewhere (the document controller) for the window's archive:
  // preset 0 reindex, 1 repair, 2 recover.
  virtual void beginRepairWithPreset(int preset) {
    if (preset == 0) {
      reindexRepository();
    } else {
      repairRepository();
    }
  }
  // The slice panel in its recover mode.
  virtual void recoverSlices() = 0;
  // Shows the search field, puts the text in and starts the search.
  virtual void initiateSearchForString(const std::string& text) = 0;
  // Selects the items (absolute item paths of the captured volumes) in the item browser
  // and makes its active view the first responder. False when they could not be shown
  // (the document logs it; the window stays as it is).
  virtual bool revealItems(const std::vector<std::string>& paths) = 0;
  // Presents an error made by an alert info (ClientAlertInfo::errorWithRecoveryAttempter)
  // as a sheet on the window; the chosen option goes to the error's recovery attempter
  // (DocumentErrorPresentation::presentAsSheet does that).
  virtual void presentError(const ErrorValue& error) = 0;
  // Brings the window to the front (an open request for an archive already open).
  virtual void showWindow() = 0;
  // Closes the window without asking (the document is closing); the window lets go of
  // the archive first, as at willCloseRepository.
  virtual void closeWindow() = 0;
  // The window sheets attach to (AlertRequest::beginSheet); null before it is shown.
  virtual AlertWindow sheetWindow() const = 0;
};

// The answer of the password dialog: the typed password and whether the user asked to
// keep it in the keychain.
struct RepositoryPasswordAnswer {
  std::string password;
  bool saveOnKeychain = false;
};

// Runs the archive password dialog modally for the archive's security object with the
// prompt of the reason (0 first request, 1 the keychain's password was refused, 2 the
// last typed password was refused); none when the user cancelled. Installed by the views
// (the password dialog); tests install a stand-in.
using RepositoryPasswordPrompt =
    std::function<std::optional<RepositoryPasswordAnswer>(RepositorySecurity& security, int reason)>;

// Makes the window controller of a document (its window loaded and shown; the document
// then carries out its special instruction). Installed by the views on the shared
// DocumentController (setWindowFactory, setPasswordPrompt); without one a document has
// no window (tests, the command line).
using RepositoryWindowFactory =
    std::function<std::shared_ptr<RepositoryDocumentWindow>(const std::shared_ptr<RepositoryDocument>& document)>;

}  // namespace kavrell
