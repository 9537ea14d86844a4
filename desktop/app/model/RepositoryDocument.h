// RepositoryDocument: the client's document for one archive shown in an archive window.
// It owns the open RepositoryPackage, opens it for browsing (shared reading) or only for
// a properties peek (settings, no access), carries out the special opening instruction
// flagged for its path once its window is loaded, closes the archive when the document
// closes or an exclusive command needs it and reopens it afterwards, and answers the
// archive's password requests (the dialog through the password prompt hook, keeping the
// last typed password as the stash). It never writes to the archive.
//
// Made by the document controller (shared_ptr: the package holds it weakly as its
// security delegate). It holds its window controllers until it closes; they hold it
// weakly. Main thread only; the password prompt runs a modal dialog there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/DocumentSpecialOpening.h"
#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "platform/PlistValue.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

class AlertRecoveryAttempter;
class RepositoryAliasReference;

// What a document reaches outside itself; an unset member does nothing (no dialog: the
// password request is refused).
struct RepositoryDocumentHooks {
  RepositoryPasswordPrompt passwordPrompt;
  // Runs a block on the main queue after a delay (the delayed window requests of the
  // special instructions); default: the dispatch layer's main queue.
  std::function<void(std::chrono::milliseconds delay, DispatchBlock block)> afterOnMain;
  // The recovery attempter of the errors of failed opens (the document controller).
  std::weak_ptr<AlertRecoveryAttempter> recoveryAttempter;
};

class RepositoryDocument : public RepositorySecurityDelegate,
                           public PlistObject,
                           public std::enable_shared_from_this<RepositoryDocument> {
 public:
  using Ref = std::shared_ptr<RepositoryDocument>;

  static constexpr const char* kClassName = "RepositoryDocument";
  // The document type of archives (the desktop's type name).
  static constexpr const char* kDocumentType = "application/x-kavrell-archive";
  // Preparation words: browsing (shared reading, icon cache, the data file, package
  // index, free-space map, name and layer indexes read-only) and a properties peek (no
  // access, settings only, icon cache).
  static constexpr uint64_t kBrowsingMode = 0x152A04011;
  static constexpr uint64_t kPropertiesPeekMode = 0x10;
  // Delays of the window requests of the special instructions.
  static constexpr std::chrono::milliseconds kSearchDelay{100};
  static constexpr std::chrono::milliseconds kNextTurnDelay{0};
  // Menu tags of the document-file commands (save, save as, revert...), never enabled.
  static constexpr int kDocumentFileTags[] = {910, 911, 912, 1201, 1202};
  // Keys of the errors of failed opens.
  static constexpr const char* kErrorDocumentKey = "KLDocument";
  static constexpr const char* kErrorRepositoryPathKey = "KLRepositoryPath";
  static constexpr const char* kErrorExceptionKey = "KLException";

  // Opens the document of the archive at path (absolute): reads it with its pending
  // instruction; an archive another process holds is opened again once, as a
  // properties peek with the wait instruction. Null on failure, with the open error
  // in *error when given.
  static Ref makeWithContentsOfPath(const std::string& path, RepositoryDocumentHooks hooks, ErrorValue* error);

  RepositoryDocument(std::string path, RepositoryDocumentHooks hooks);
  ~RepositoryDocument() override;
  RepositoryDocument(const RepositoryDocument&) = delete;
  RepositoryDocument& operator=(const RepositoryDocument&) = delete;

  // ---- Reading ----
  // Takes the pending instruction, makes the package and prepares it (browsing, or a
  // properties peek for codes 3-5). False on failure (logged, package dropped, the
  // error in *error when given); lastReadException() then holds what failed.
  bool readFromPath(const std::string& path, ErrorValue* error);
  const std::optional<KLException>& lastReadException() const { return lastReadException_; }
  // Writes nothing and answers true: the archive changes only through engine commands.
  bool write() const { return true; }

  // The document's file: the archive's path as opened (then its complete path after a
  // reopen), and its last component.
  const std::string& fileName() const { return fileName_; }
  void setFileName(std::string path) { fileName_ = std::move(path); }
  std::string displayName() const;

  // ---- The archive ----
  const RepositoryPackage::Ref& repository() const { return repository_; }
  // Makes the document the package's security delegate.
  void setRepository(RepositoryPackage::Ref package);
  void setRepositoryWithPath(const std::string& path);
  // Prepares the package for browsing when it is not open yet, then tells every window
  // controller didOpenRepository.
  void prepareForBrowsing();
  void prepareForPropertiesPeek();
  // A bookmark reference to the archive; raises "Bug" without an archive.
  std::shared_ptr<RepositoryAliasReference> repositoryReference() const;

  // ---- Windows ----
  void addWindowController(std::shared_ptr<RepositoryDocumentWindow> controller);
  // Makes the document's window controller through the factory (none without one) and
  // hands it the archive when it is open for browsing.
  void makeWindowControllers(const RepositoryWindowFactory& factory);
  const std::vector<std::shared_ptr<RepositoryDocumentWindow>>& windowControllers() const {
    return windowControllers_;
  }
  std::shared_ptr<RepositoryDocumentWindow> mainWindowController() const;
  // The window has loaded: carry out the instruction.
  void windowControllerDidLoad() { performSpecialInstructions(); }
  // The archive raised while its window was made or first browsed it: logs the
  // failure as an open's, closes the document (its windows and archive) and answers
  // the open error to present.
  ErrorValue abandonOpen(const std::exception& e);

  // ---- Special instructions ----
  // Carries out the instruction taken at reading, else the one pending for the
  // archive's complete path, once; then drops it.
  void performSpecialInstructions();
  const std::optional<SpecialOpeningInstruction>& openSpecialInstructions() const { return openSpecialInstructions_; }

  // ---- Closing ----
  // Closes the windows, then the archive when it is open; tells the closed handler.
  void close();
  bool isClosed() const { return closed_; }
  // The window controllers let go of the archive, which is finished and closed (it
  // stays the document's, closed). Failures are logged.
  void closeRepository();
  // A new package on the same folder, prepared for browsing, and the instruction flagged
  // meanwhile carried out; a busy archive shows the waiting sheet, any other failure is
  // presented on the main window.
  void reopenRepository();
  // Called once after close (the document controller forgets the document).
  void setClosedHandler(std::function<void(RepositoryDocument&)> handler) { closedHandler_ = std::move(handler); }

  // ---- Menu ----
  // False for the document-file tags; none for every other tag (validated elsewhere).
  static std::optional<bool> validateUserInterfaceItem(int tag);

  // ---- Passwords ----
  // Reason 0 with a stash answers the stash; reason 2 drops the stash and asks as for
  // reason 0, or, when the refused password was typed in the last dialog, with the
  // "incorrect" prompt of reason 2; reason 1 asks. The typed password is stashed; when the user asked to keep
  // it in the keychain it is stored there once the archive accepted it.
  std::optional<std::string> securityAsksForPassword(RepositorySecurity& security,
                                                     PasswordRequestReason reason) override;
  const std::optional<std::string>& stashedPassword() const { return stashedPassword_; }
  void setStashedPassword(std::optional<std::string> password) { stashedPassword_ = std::move(password); }

  // ---- Failed opens ----
  // The error that presents a failed open: the alert of the command alerts for the
  // exception (as command "open"), "OK" in place of "Close" without a document, the
  // attempter as recovery attempter, and "KLRepositoryPath", "KLException" and (with a
  // document) "KLDocument".
  static ErrorValue openError(const std::exception& e, const Ref& document, const std::string& path,
                              const std::shared_ptr<AlertRecoveryAttempter>& attempter);
  // What an open error carries.
  static Ref documentOfError(const ErrorValue& error);
  static std::optional<KLException> exceptionOfError(const ErrorValue& error);
  static std::optional<std::string> repositoryPathOfError(const ErrorValue& error);

  std::string className() const override { return kClassName; }
  std::string description() const override;
  // Not stored: documents live only in this process.
  void encodeWithCoder(KeyedArchiver&) const override {}

 private:
  void prepare(uint64_t mode);
  void failRead(const std::exception& e, const std::string& path, ErrorValue* error);
  void runAfter(std::chrono::milliseconds delay, std::function<void(RepositoryDocumentWindow&)> request);
  void revealItems(const SpecialOpeningInstruction& instruction);
  bool anyLayerDamaged() const;
  void storePendingKeychainPassword();
  void logCloseFailure(const std::exception& e, int exceptionClass) const;

  std::string fileName_;
  RepositoryDocumentHooks hooks_;
  RepositoryPackage::Ref repository_;
  std::optional<SpecialOpeningInstruction> openSpecialInstructions_;
  std::optional<std::string> stashedPassword_;
  // A password the user asked to keep in the keychain, stored once the archive took it.
  std::optional<std::string> pendingKeychainPassword_;
  // The last password answered came from the dialog (not from the stash).
  bool lastAnswerTyped_ = false;
  std::optional<KLException> lastReadException_;
  std::vector<std::shared_ptr<RepositoryDocumentWindow>> windowControllers_;
  std::function<void(RepositoryDocument&)> closedHandler_;
  bool closed_ = false;
};

}  // namespace kavrell
