/*
 * Holds the open archive documents and carries out what the client asks of them: opening,
 * creating, replacing, repairing and recovering after a failed open. An open looks the path up in
 * absolute form, builds and registers the document, makes its window, reports to the completion
 * and last queues the special instructions. A creation clears the path while it holds the
 * archive's lock, runs the engine through a hook and then opens the result in the same way. The
 * action chosen in a failed open's alert comes back here and leads to a repair, a key import, a
 * closed document or another open.
 */
#include "desktop/app/model/DocumentController.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "commands/ArchiveCommandSettings.h"
#include "desktop/app/model/DocumentErrorPresentation.h"
#include "desktop/shell/model/RepositoryKeyExport.h"
#include "foundation/AlertInfo.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "ipc/CommandInHelper.h"
#include "platform/ItemRemoval.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPathReference.h"

namespace kavrell {

namespace {

// The alerts of a failed creation, by the exception's explanation.
const AlertTemplate kNotReplacedAlert{
    kAlertStyleWarning, "Could not delete archive",
    "An error occurred while attempting to delete the archive. Move the archive to the trash in the file manager and try again.",
    nullptr, {kAlertActionOK, 0, 0}};
// The key must stay the same text that notReplaced sets as the explanation; with an explanation
// not listed here reportCreateFailure falls back to the general command alert.
const AlertTemplateEntry kCreateCommandAlerts[] = {{"notreplaced", &kNotReplacedAlert}, {nullptr, nullptr}};

// Default of the runCreate hook. Both blocks capture path and settings by reference, which relies
// on the synchronous call having finished with them before it returns.
std::optional<KLException> runCreateInHelper(const std::string& path, const std::optional<PlistDictionary>& settings) {
  return CommandInPrivilegedHelper::runSyncCommandName("create", {}, [&](CommandOnXPCConnection& connection) {
    connection.performOnLink([&](const std::shared_ptr<MessageConnection>& link) {
      RemoteArchiveCommandSettings remote(link);
      remote.setRepositoryRef(RepositoryPathReference::referenceToPath(path));
      remote.setSettings(settings);
    });
  });
}

// Only the last extension counts, and case matters: "Work.varnia.bak" gives ".bak" and is no
// archive. A path that ends in "/" has no file name, hence no extension, and gives false.
bool hasArchiveExtension(const std::string& path) {
  return std::filesystem::path(path).extension() == std::string(".") + DocumentController::kArchiveExtension;
}

// The explanation selects the alert the user sees, while the reason tells the refusals apart in
// the log and in the answer of removeExistingItem.
KLException notReplaced(const std::string& path, const std::string& reason) {
  return KLException(KLException::IO, reason).setStrPath(path).setExplanation("notreplaced");
}

// The holder is allocated once and never deleted, so a controller still in it is not destroyed
// among the static objects at exit. Answering a reference lets setShared replace what shared
// returns.
DocumentController::Ref& sharedController() {
  static auto* controller = new DocumentController::Ref();
  return *controller;
}

}  // namespace

// The controller has to be owned by a shared_ptr, because its callbacks are built on
// weak_from_this.
DocumentController::Ref DocumentController::shared() {
  Ref& controller = sharedController();
  if (!controller) controller = std::make_shared<DocumentController>();
  return controller;
}

// Setting null drops the current controller, and the next call of shared makes a new one with
// default hooks.
void DocumentController::setShared(Ref controller) { sharedController() = std::move(controller); }

// Only the three hooks below get a default. The panel, log, recovery and key-file hooks may stay
// empty and are tested where they are called.
DocumentController::DocumentController(Hooks hooks, RecentDocuments recents)
    : hooks_(std::move(hooks)), recents_(std::move(recents)) {
  if (!hooks_.runCreate) hooks_.runCreate = runCreateInHelper;
  if (!hooks_.onMain) hooks_.onMain = [](DispatchBlock block) { DispatchQueue::main().async(std::move(block)); };
  if (!hooks_.afterOnMain) {
    hooks_.afterOnMain = [](std::chrono::milliseconds delay, DispatchBlock block) {
      DispatchQueue::main().after(delay, std::move(block));
    };
  }
}

DocumentController::~DocumentController() = default;

// Works on the text alone: "/a/x/../b.varnia/" becomes "/a/b.varnia", whether or not "/a/x"
// exists. Symbolic links are not resolved, so a link and its target are two different keys. An
// empty path stays empty instead of turning into the working directory.
std::string DocumentController::absoluteArchivePath(const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
  // Normalizing keeps a trailing slash, so it is cut off here; the size test leaves the root "/"
  // whole.
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// ---- Documents ----

RepositoryDocument::Ref DocumentController::documentForPath(const std::string& path) const {
  // Two names are compared, since a document may have been opened under a name other than its
  // archive's complete path. The first match wins, and null means that no open document answers to
  // the path.
  const std::string absolute = absoluteArchivePath(path);
  for (const auto& document : documents_) {
    if (absoluteArchivePath(document->fileName()) == absolute) return document;
    if (document->repository() && document->repository()->completePath() == absolute) return document;
  }
  return nullptr;
}

// The hooks are copied at each open, so a password prompt set later reaches only documents opened
// after it. The attempter is a weak reference, so a document does not keep the controller alive.
RepositoryDocumentHooks DocumentController::documentHooks() {
  RepositoryDocumentHooks hooks;
  hooks.passwordPrompt = hooks_.passwordPrompt;
  hooks.afterOnMain = hooks_.afterOnMain;
  hooks.recoveryAttempter = weak_from_this();
  return hooks;
}

// The document is listed and its closed handler set before the window is made. If the window then
// raises, abandonOpen closes the document and that handler takes it off the list again. The path
// is noted as recent even without display.
std::optional<ErrorValue> DocumentController::addDocument(const RepositoryDocument::Ref& document, bool display) {
  documents_.push_back(document);
  std::weak_ptr<DocumentController> weak = weak_from_this();
  // The controller owns the document and the document owns this handler, so a strong reference
  // here would be a cycle that keeps both alive.
  document->setClosedHandler([weak](RepositoryDocument& closed) {
    if (auto controller = weak.lock()) controller->forgetDocument(closed);
  });
  noteNewRecentDocumentPath(document->fileName());
  if (!display) return std::nullopt;
  try {
    document->makeWindowControllers(hooks_.windowFactory);
    // Without a window factory there may be no window controller, and then there is nothing to
    // tell that it has loaded.
    if (document->mainWindowController()) document->windowControllerDidLoad();
  } catch (const std::exception& e) {
    // A damaged layer index or record is met only when the window composes the layers.
    return document->abandonOpen(e);
  }
  return std::nullopt;
}

// Compares addresses only, because erasing may release the last reference and destroy the document
// behind the parameter. Nothing may use it after the erase.
void DocumentController::forgetDocument(const RepositoryDocument& document) {
  std::erase_if(documents_, [&](const RepositoryDocument::Ref& kept) { return kept.get() == &document; });
}

// ---- Opening ----

void DocumentController::openDocumentWithContentsOfPath(const std::string& path, bool display,
                                                        const OpenCompletion& completion) {
  // On each way out the completion, if set, runs before this returns; callers depend on that when
  // they capture locals or a plain this.
  const std::string absolute = absoluteArchivePath(path);
  if (auto open = documentForPath(absolute)) {
    if (display) {
      if (auto window = open->mainWindowController()) window->showWindow();
    }
    if (completion) completion(open, true, std::nullopt);
    queueSpecialInstructions(open);
    return;
  }
  // An instruction flagged under another spelling of the path belongs to this open.
  if (absolute != path) {
    // This has to happen before the document is made: a flagged reindex, for example, makes the
    // archive open in the peek mode, so the flag must already stand under the absolute path.
    // "/a/./b.varnia" hands its flag to "/a/b.varnia".
    if (auto instruction = DocumentSpecialOpening::specialOpeningInstructionsForPath(path)) {
      DocumentSpecialOpening::flagSpecialOpenForPath(absolute, instruction->code, instruction->parameters);
    }
  }
  ErrorValue error;
  RepositoryDocument::Ref document = RepositoryDocument::makeWithContentsOfPath(absolute, documentHooks(), &error);
  if (!document) {
    if (completion) completion(nullptr, false, error);
    return;
  }
  // The document was made but its window failed, so the caller gets the error and a null document,
  // as if it had never opened.
  if (std::optional<ErrorValue> failure = addDocument(document, display)) {
    if (completion) completion(nullptr, false, failure);
    return;
  }
  if (completion) completion(document, false, std::nullopt);
  queueSpecialInstructions(document);
}

// The lambda may write to locals by reference since the completion runs within the call. The error
// is optional and stays untouched on success.
RepositoryDocument::Ref DocumentController::openDocumentWithContentsOfPath(const std::string& path, bool display,
                                                                          ErrorValue* error) {
  RepositoryDocument::Ref opened;
  openDocumentWithContentsOfPath(path, display,
                                 [&](const RepositoryDocument::Ref& document, bool, const std::optional<ErrorValue>& failure) {
                                   opened = document;
                                   if (failure && error) *error = *failure;
                                 });
  return opened;
}

// Queued rather than called, so the opener's caller finishes first. The document can be closed or
// released before the block runs, hence the weak reference and the test of isClosed.
void DocumentController::queueSpecialInstructions(const RepositoryDocument::Ref& document) {
  std::weak_ptr<RepositoryDocument> weak = document;
  hooks_.onMain([weak] {
    auto kept = weak.lock();
    if (kept && !kept->isClosed()) kept->performSpecialInstructions();
  });
}

void DocumentController::openDocument(const std::string& path) {
  openDocumentWithContentsOfPath(path, true,
                                 [this](const RepositoryDocument::Ref&, bool, const std::optional<ErrorValue>& error) {
                                   if (error) presentError(*error);
                                 });
}

void DocumentController::presentError(const ErrorValue& error) { DocumentErrorPresentation::presentModally(error); }

// ---- Recent archives ----

void DocumentController::noteNewRecentDocumentPath(const std::string& path) {
  // The name is tested as given, before it is made absolute.
  if (!hasArchiveExtension(path)) return;
  recents_.noteArchive(absoluteArchivePath(path));
}

std::vector<std::string> DocumentController::recentDocumentPaths() const {
  std::vector<std::string> paths;
  for (const RecentDocument& document : recents_.archives()) paths.push_back(document.path);
  return paths;
}

std::vector<QuickStartRecentItem> DocumentController::recentDocumentItems() const {
  // A model made for this one call: it reads the recent paths through the callback at reload and
  // works out the titles, so the menu and the quick start name archives alike.
  QuickStartModel menu([this] { return recentDocumentPaths(); }, {});
  menu.reload();
  return menu.recentItems();
}

// ---- New archives ----

void DocumentController::newDocument() {
  if (!hooks_.newArchivePanel) return;
  std::optional<NewArchiveRequest> request = hooks_.newArchivePanel();
  if (!request) return;
  newRepository(*request, [this](const RepositoryDocument::Ref&, bool, const std::optional<ErrorValue>& error) {
    if (error) presentError(*error);
  });
}

void DocumentController::newRepository(const NewArchiveRequest& request, const OpenCompletion& completion) {
  // Creation and opening must use the same absolute path, or a relative one could be resolved
  // twice. When the creation fails the completion is not called, as createRepository has already
  // shown the alert.
  NewArchiveRequest absolute = request;
  absolute.path = absoluteArchivePath(request.path);
  // An archive open here is never replaced (createRepository refuses it), so its
  // document stays open rather than being closed first.
  if (!createRepository(absolute)) return;
  openDocumentWithContentsOfPath(absolute.path, true, completion);
}

// First the path is cleared, if something is there, then the engine creates. Each failure on the
// way is thrown, so that the single handler below logs it, shows the alert and answers false.
bool DocumentController::createRepository(const NewArchiveRequest& request) {
  const std::string path = absoluteArchivePath(request.path);
  try {
    struct stat item {};
    // lstat also finds a symbolic link whose target is missing, which stat would report as absent;
    // refusalToReplace then turns the link down.
    if (::lstat(path.c_str(), &item) == 0) {
      if (!request.replaceConfirmed) throw notReplaced(path, "replacing the existing item was not confirmed");
      // The lock that proves nobody holds the archive is kept until it is gone, so no
      // process can take the archive in between.
      WBFileContentRef heldLock;
      if (auto refusal = refusalToReplace(path, heldLock)) throw notReplaced(path, *refusal);
      try {
        deleteExistingItem(path);
      } catch (...) {
        // The lock must be given up on a failed deletion too, since the archive stays in place and
        // others need to open it.
        if (heldLock) heldLock->closeReturningException();
        throw;
      }
      if (heldLock) heldLock->closeReturningException();
    }
    // The hook returns its exception instead of throwing it; thrown here, it takes the same way to
    // the alert as a refusal.
    if (std::optional<KLException> failure = hooks_.runCreate(path, request.settings)) throw *failure;
    return true;
  } catch (const std::exception& e) {
    reportCreateFailure(e);
    return false;
  }
}

// Goes through the same checks and deletion as createRepository, but needs no confirmation and
// shows no alert. A missing item passes the checks and the deletion, so the answer is none.
std::optional<std::string> DocumentController::removeExistingItem(const std::string& path) {
  const std::string absolute = absoluteArchivePath(path);
  WBFileContentRef heldLock;
  std::optional<std::string> refusal = refusalToReplace(absolute, heldLock);
  if (!refusal) {
    try {
      deleteExistingItem(absolute);
    } catch (const KLException& e) {
      refusal = e.reason();
    }
  }
  if (heldLock) heldLock->closeReturningException();
  return refusal;
}

// The checks run from cheap to costly: missing, link, open here, not a folder, then the locks.
// heldLock is set only when the answer is none, and the caller must close it after deleting.
std::optional<std::string> DocumentController::refusalToReplace(const std::string& path,
                                                                 WBFileContentRef& heldLock) const {
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return std::nullopt;
  if (S_ISLNK(item.st_mode)) return "the item is a symbolic link";
  if (documentForPath(path)) return "the archive is open in this window";
  if (!S_ISDIR(item.st_mode)) return std::nullopt;
  // A process that holds the archive holds a lock on its ownership file (or, for an
  // archive without one, on its data file); taking it exclusively tells whether any does.
  for (const char* name : {RepositoryPackage::kOwnerFileName, RepositoryPackage::kDataFileName}) {
    auto lockFile = WBFileContent::contentOfPath(path + "/" + name);
    struct stat file {};
    // A missing or irregular file passes the turn to the next name: without an ownership file the
    // data file is locked. A folder with neither may be replaced, and heldLock stays null.
    if (::lstat((path + "/" + name).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
    try {
      // Any failure to open counts as the archive being in use, so doubt leads to a refusal.
      // O_NOFOLLOW makes the open fail if a link has taken the file's place since lstat.
      lockFile->open(O_RDONLY | O_NOFOLLOW | WBFileContent::kExclusiveLockRequest);
    } catch (const std::exception&) {
      return "another process is using this archive";
    }
    heldLock = lockFile;
    break;
  }
  return std::nullopt;
}

// Needs a path without a trailing slash, so that "/a/b.varnia" splits into the folder "/a" and the
// name "b.varnia". An item that has already gone counts as deleted.
void DocumentController::deleteExistingItem(const std::string& path) {
  std::filesystem::path item(path);
  int error = removeItemBeneath(item.parent_path().string(), item.filename().string());
  if (error == 0 || error == ENOENT) return;
  ErrorValue failure;
  failure.domain = ErrorValue::kPOSIXDomain;
  failure.code = error;
  failure.userInfo[ErrorValue::kLocalizedDescriptionKey] = PlistValue(std::string(std::strerror(error)));
  failure.userInfo[ErrorValue::kFilePathKey] = PlistValue(path);
  Logr::logError(kLogFailure, kCouldNotDeleteMessage, failure);
  throw notReplaced(path, "could not delete the existing item").setPOSIXErr(error);
}

void DocumentController::reportCreateFailure(const std::exception& e) {
  // Logged before the alert is built, because "Open Log" below needs the line to open the log at.
  LogLine line = Logr::logException(e);
  const KLException* kl = asKLException(e);
  std::optional<std::string> explanation;
  if (kl) {
    // The explanation set by notReplaced is found under this key; it picks the alert from the
    // table.
    auto found = kl->details().find(".Explain");
    if (found != kl->details().end() && found->second.string()) explanation = *found->second.string();
  }
  std::shared_ptr<const AlertInfo> kind;
  if (auto created = ContextualAlertInfo::withTemplateIn(kCreateCommandAlerts, explanation ? &*explanation : nullptr)) {
    created->setContextUsingException(e);
    kind = created;
  } else {
    kind = AlertInfoForAnyCommand(&e);
  }
  if (!kind) return;
  auto info = ClientAlertInfo::make(kind);
  // The set is first cut down to "Open Log" and then given "OK". The refusal alert, which offers
  // only "OK", is thus left with "OK" alone, while a general alert that offers the log keeps both.
  info->actionSet().limitToSet(AlertActionSet({kAlertActionOpenLog}));
  info->actionSet().includeAction(kAlertActionOK);
  AlertRequest alert = info->alert();
  if (alert.runModal() == kAlertActionOpenLog && hooks_.openLog) hooks_.openLog(line);
}

// ---- Repair and reindex ----

void DocumentController::repairRepositoryAtPath(const std::string& path, int preset) {
  // The search covers open documents first, so a repair does not open an archive a second time. An
  // open document ends the request here.
  if (auto open = documentForPath(path)) {
    if (auto window = open->mainWindowController()) {
      window->showWindow();
      window->beginRepairWithPreset(preset);
    }
    return;
  }
  const std::string absolute = absoluteArchivePath(path);
  // The flag must be set before openDocument, which carries it out. Preset 1 flags a repair and
  // preset 0 a reindex.
  DocumentSpecialOpening::flagSpecialOpenForPath(absolute, preset == kPresetRepair ? kSpecialOpenRepair
                                                                                   : kSpecialOpenReindex);
  openDocument(absolute);
}

PanelRequest DocumentController::repairPanelRequest() {
  PanelRequest panel = PanelRequest::openPanel();
  panel.title = "Repair Archive";
  panel.prompt = "Repair";
  // An archive is a folder here: the panel chooses one folder named as an archive.
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.allowsMultipleSelection = false;
  panel.resolvesAliases = true;
  panel.allowedFileTypes = {kArchiveExtension};
  return panel;
}

void DocumentController::repairDocument() {
  // The panel may answer after the controller is gone, so the callback holds it weakly.
  std::weak_ptr<DocumentController> weak = weak_from_this();
  repairPanelRequest().begin([weak](long response, const PanelRequest& panel) {
    auto controller = weak.lock();
    if (controller && response == kPanelOKResponse && !panel.path().empty())
      controller->repairRepositoryAtPath(panel.path(), kPresetRepair);
  });
}

// ---- Recovery of failed opens ----

void DocumentController::closeDocumentOfError(const ErrorValue& error) {
  // An open that failed before it had a document carries none in its error, and then nothing is
  // closed.
  if (auto document = RepositoryDocument::documentOfError(error)) document->close();
}

// Recovery runs while the alert is still being presented; queueing lets that call return before
// the archive opens again.
void DocumentController::reopenLater(const std::string& path) {
  std::weak_ptr<DocumentController> weak = weak_from_this();
  hooks_.onMain([weak, path] {
    // The empty OpenCompletion is spelled out because a plain nullptr would select the overload
    // that takes an ErrorValue pointer.
    if (auto controller = weak.lock()) controller->openDocumentWithContentsOfPath(path, true, OpenCompletion());
  });
}

bool DocumentController::attemptRecoveryFromError(const ErrorValue& error, size_t optionIndex) {
  const std::string path = RepositoryDocument::repositoryPathOfError(error).value_or("");
  // The option's index picks a number from the error's own action list: with the list {4}, index 0
  // gives 4, the repair. An index without an action ends in the default branch, which does
  // nothing, and the answer is still true.
  const std::optional<uint32_t> action = recoveryActionOfError(error, optionIndex);
  bool reopen = false;
  switch (action.value_or(kAlertActionNone)) {
    case kAlertActionOK:
    case kAlertActionClose:
      closeDocumentOfError(error);
      break;
    case kAlertActionReindex:
      repairRepositoryAtPath(path, kPresetReindex);
      break;
    case kAlertActionRepair:
      repairRepositoryAtPath(path, kPresetRepair);
      break;
    case kAlertActionOpenLog:
      if (hooks_.openLog) hooks_.openLog(std::nullopt);
      closeDocumentOfError(error);
      break;
    case kAlertActionRecoverKey:
      // Only the two key actions ask for a reopen, and only when the key was really put back;
      // otherwise the same open would fail again.
      reopen = hooks_.recoverKey && hooks_.recoverKey(path);
      break;
    case kAlertActionImportKey:
      reopen = importEncryptionKeyForRepositoryPath(path);
      break;
    default:
      break;
  }
  if (reopen && !path.empty()) reopenLater(path);
  return true;
}

// The chosen file is tried as the alternate key file before anything is written, so a throw or a
// missing key info leaves the key folder as it was.
bool DocumentController::importEncryptionKeyForRepositoryPath(const std::string& path) {
  if (!hooks_.chooseKeyFile) return false;
  std::optional<std::string> chosen = hooks_.chooseKeyFile(kImportKeyTitle, kImportKeyMessage);
  if (!chosen) return false;
  try {
    std::shared_ptr<SecurityInfo> security = SecurityInfo::infoForRepositoryPath(path);
    if (!security) throw KLException(KLException::Security, "the archive has no security information").setStrPath(path);
    security->setAlternateKeyFilePath(*chosen);
    if (!security->encryptKeyInfo()) throw KLException(KLException::Security, "the archive uses no encryption key");
    // Cleared before the destination is asked for below, so that the copy goes to the archive's
    // regular key file.
    security->setAlternateKeyFilePath(std::nullopt);
    SecurityInfo::localEncryptionKeysPath()->create();
    // Whole or not at all, and readable by its owner only: it may hold the key in clear.
    RepositoryKeyExport::copyKeyFile(*chosen, security->encryptKeyFilePath());
    return true;
  } catch (const std::exception& e) {
    AlertRequest alert;
    alert.style = kAlertStyleInformational;
    alert.messageText = kImportKeyFailed;
    const KLException* kl = asKLException(e);
    alert.informativeText = kl ? kl->reason() : e.what();
    alert.addButton("OK");
    alert.runModal();
    return false;
  }
}

// ---- The application delegate ----

bool DocumentController::performSpecialInstructionsForPath(const std::string& path) {
  // Unlike an open, this acts at once and shows the window before the instructions run. False
  // tells the caller to open the archive itself.
  auto open = documentForPath(path);
  if (!open) return false;
  // The open request named this document, though perhaps not by its complete path: the
  // instruction goes to the path the document looks under.
  if (open->repository()) {
    const std::string complete = open->repository()->completePath();
    if (complete != path) {
      if (auto instruction = DocumentSpecialOpening::specialOpeningInstructionsForPath(path)) {
        DocumentSpecialOpening::flagSpecialOpenForPath(complete, instruction->code, instruction->parameters);
      }
    }
  }
  if (auto window = open->mainWindowController()) window->showWindow();
  open->performSpecialInstructions();
  return true;
}

// The launch hooks may outlive the controller, so they hold it weakly: once it is gone, performing
// answers false and opening does nothing. Flagging needs no controller, as its table is static.
void DocumentController::installInto(ClientLaunchHooks& hooks) {
  std::weak_ptr<DocumentController> weak = weak_from_this();
  hooks.flagSpecialOpen = [](const std::string& path, int code, const PlistValue& parameters) {
    DocumentSpecialOpening::flagSpecialOpenForPath(path, uint32_t(code), parameters);
  };
  hooks.performSpecialInstructions = [weak](const std::string& path) {
    auto controller = weak.lock();
    return controller && controller->performSpecialInstructionsForPath(path);
  };
  hooks.openDocument = [weak](const std::string& path) {
    if (auto controller = weak.lock()) controller->openDocument(path);
  };
}

}  // namespace kavrell
