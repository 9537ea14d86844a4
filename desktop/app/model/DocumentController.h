// DocumentController: the client's shared document controller. It keeps one
// RepositoryDocument per absolute archive path and opens archives (menu, recent list,
// command line, the open handler's refusals) with their windows, notes the recent
// archives (".varnia" only) in the desktop's recent list, creates new archives through
// the engine's "create" command from the new-archive panel's answer, starts a repair or
// reindex of an archive chosen by path, and is the recovery attempter of the errors of
// failed opens: it carries out the action the user picked in their alert.
//
// Windows, dialogs and the engine come through hooks the program fills (the views
// install the window factory, the password dialog and the panels); an unset hook does
// nothing, so the model runs without a window system. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/AlertActionSet.h"
#include "desktop/app/model/ClientLaunchHooks.h"
#include "desktop/app/model/QuickStartModel.h"
#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "desktop/shell/model/PanelRequest.h"
#include "foundation/LogLineIdent.h"
#include "foundation/WBFileContent.h"
#include "platform/RecentDocuments.h"

namespace kavrell {

// The new-archive panel's answer.
struct NewArchiveRequest {
  std::string path;                         // where the archive goes (made absolute here)
  std::optional<PlistDictionary> settings;  // {"CorrectionCodeLevel": n}; none for level 0
  // The user confirmed replacing the item that exists at the path.
  bool replaceConfirmed = false;
};

class DocumentController : public AlertRecoveryAttempter, public std::enable_shared_from_this<DocumentController> {
 public:
  using Ref = std::shared_ptr<DocumentController>;
  // (document or null, whether it was open already, the error of a failed open)
  using OpenCompletion =
      std::function<void(const RepositoryDocument::Ref& document, bool alreadyOpen, const std::optional<ErrorValue>& error)>;

  static constexpr const char* kArchiveExtension = "varnia";
  static constexpr const char* kCouldNotDeleteMessage = "Could not delete existing archive";
  static constexpr const char* kImportKeyTitle = "Import Encryption Key File";
  static constexpr const char* kImportKeyMessage =
      "Choose the backup of the encryption key file that was created for this archive.";
  static constexpr const char* kImportKeyFailed = "Could not import key file";
  // Presets of repairRepositoryAtPath.
  static constexpr int kPresetReindex = 0;
  static constexpr int kPresetRepair = 1;
  static constexpr int kPresetRecover = 2;

  struct Hooks {
    RepositoryWindowFactory windowFactory;
    RepositoryPasswordPrompt passwordPrompt;
    // The new-archive panel; none when the user cancelled.
    std::function<std::optional<NewArchiveRequest>()> newArchivePanel;
    // Runs the engine's "create" on the archive path with the settings and waits for its
    // end: the exception that ended it, none on success. Default: the privileged-helper
    // command connection (up to 120 seconds).
    std::function<std::optional<KLException>(const std::string& path, const std::optional<PlistDictionary>& settings)>
        runCreate;
    // Opens the log window at the line (none: at the log's end).
    std::function<void(const std::optional<LogLine>& line)> openLog;
    // The recovery-key dialog for the archive, modal; true when the key was recovered.
    std::function<bool(const std::string& archivePath)> recoverKey;
    // The open panel of a key file to import (title, message; "plist" files only); none
    // when cancelled.
    std::function<std::optional<std::string>(const std::string& title, const std::string& message)> chooseKeyFile;
    // Queues a block on the main queue (default: the dispatch layer's).
    std::function<void(DispatchBlock block)> onMain;
    std::function<void(std::chrono::milliseconds delay, DispatchBlock block)> afterOnMain;
  };

  // The process's controller (made on first use with the default hooks and the user's
  // recent list).
  static Ref shared();
  static void setShared(Ref controller);

  explicit DocumentController(Hooks hooks = {}, RecentDocuments recents = RecentDocuments());
  ~DocumentController() override;

  Hooks& hooks() { return hooks_; }
  void setWindowFactory(RepositoryWindowFactory factory) { hooks_.windowFactory = std::move(factory); }
  void setPasswordPrompt(RepositoryPasswordPrompt prompt) { hooks_.passwordPrompt = std::move(prompt); }

  // The key documents are kept under: absolute and lexically normal, no trailing "/".
  static std::string absoluteArchivePath(const std::string& path);

  // ---- Documents ----
  RepositoryDocument::Ref documentForPath(const std::string& path) const;
  const std::vector<RepositoryDocument::Ref>& documents() const { return documents_; }

  // ---- Opening ----
  // Opens the archive's document (or finds the open one), makes and shows its window
  // when display is set, notes it as recent, calls completion, then queues the
  // document's special instructions on the main queue (so an open document carries out
  // an instruction flagged for it just before).
  void openDocumentWithContentsOfPath(const std::string& path, bool display, const OpenCompletion& completion);
  // The same, answering the document (null on failure, the error in *error).
  RepositoryDocument::Ref openDocumentWithContentsOfPath(const std::string& path, bool display, ErrorValue* error);
  // Opens with display and presents a failure (menu, recent list, command line, the
  // open handler's refusals).
  void openDocument(const std::string& path);
  // Presents an error modally; the chosen recovery option goes to its attempter.
  void presentError(const ErrorValue& error);

  // ---- Recent archives ----
  // Only archives (".varnia") are noted.
  void noteNewRecentDocumentPath(const std::string& path);
  std::vector<std::string> recentDocumentPaths() const;
  // The recent archives as menu items: the display name, and after " — " the folder's
  // name when another recent archive has the same name.
  std::vector<QuickStartRecentItem> recentDocumentItems() const;

  // ---- New archives ----
  // The new-archive panel, then newRepository with its answer; errors presented.
  void newDocument();
  // Closes the document open at the path, creates the archive and opens it.
  void newRepository(const NewArchiveRequest& request, const OpenCompletion& completion);
  // Creates the archive with the settings: an item at the path is deleted first, only
  // when the user confirmed replacing it and it is not an archive open here or held by
  // another process, nor a symbolic link. False on failure (logged, alert shown).
  bool createRepository(const NewArchiveRequest& request);
  // Deletes the item at the path as createRepository replaces one: refused for an archive
  // open here or held by another process, or a symbolic link; removed by descriptor. None
  // when the item is gone (or was never there), else why it stays.
  std::optional<std::string> removeExistingItem(const std::string& path);

  // ---- Repair and reindex ----
  // An open document's window starts it; otherwise the archive opens with the repair
  // (preset 1) or reindex instruction.
  void repairRepositoryAtPath(const std::string& path, int preset);
  // File > "Repair Archive…": a free panel choosing one archive, then its repair.
  void repairDocument();
  static PanelRequest repairPanelRequest();

  // ---- Recovery of failed opens ----
  bool attemptRecoveryFromError(const ErrorValue& error, size_t optionIndex) override;
  // Imports the archive's key file chosen by the user; true when it was imported.
  bool importEncryptionKeyForRepositoryPath(const std::string& path);

  // ---- The application delegate ----
  // Fills the delegate's document hooks: flags go to the special-opening table, an
  // archive already open performs its instructions (window brought forward), and a
  // path the delegate did not take opens here.
  void installInto(ClientLaunchHooks& hooks);
  // The open handler's "perform in the open document": false when no document is open.
  bool performSpecialInstructionsForPath(const std::string& path);

 private:
  RepositoryDocumentHooks documentHooks();
  // Registers the document and, with display, makes its window; the open error when the
  // archive raised while the window took it (the document is closed again).
  std::optional<ErrorValue> addDocument(const RepositoryDocument::Ref& document, bool display);
  void forgetDocument(const RepositoryDocument& document);
  void queueSpecialInstructions(const RepositoryDocument::Ref& document);
  // Why the existing item at path may not be deleted (the "notreplaced" refusal), or
  // none; then heldLock may hold the archive's ownership lock, taken exclusively.
  std::optional<std::string> refusalToReplace(const std::string& path, WBFileContentRef& heldLock) const;
  void deleteExistingItem(const std::string& path);
  void reportCreateFailure(const std::exception& e);
  void closeDocumentOfError(const ErrorValue& error);
  void reopenLater(const std::string& path);

  Hooks hooks_;
  RecentDocuments recents_;
  std::vector<RepositoryDocument::Ref> documents_;
};

}  // namespace kavrell
