/*
 * Ties one archive package to its windows, from opening through passwords and special instructions
 * to closing. Reading a path creates the package and prepares it either for browsing or for a
 * properties peek; windows made afterwards are handed the open archive, and a special instruction
 * then acts on the first of them. A failure is caught, logged and turned into an ErrorValue from
 * which the document, exception and path can be read back. The document passes out shared
 * references to itself, so it must be owned by a shared_ptr before anything is read.
 */
#include "desktop/app/model/RepositoryDocument.h"

#include <algorithm>
#include <filesystem>

#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "desktop/app/model/AlertActionSet.h"
#include "foundation/AlertInfo.h"
#include "foundation/Logr.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryAliasReference.h"

namespace kavrell {

namespace {

// Keeps the exception of a failed open in its error.
class ExceptionObject : public PlistObject {
 public:
  explicit ExceptionObject(KLException exception) : exception_(std::move(exception)) {}
  const KLException& exception() const { return exception_; }
  std::string className() const override { return "KLException"; }
  std::string description() const override { return exception_.name() + ": " + exception_.reason(); }
  // Writes nothing, so the exception is available only from the live error and does not survive
  // archiving.
  void encodeWithCoder(KeyedArchiver&) const override {}

 private:
  KLException exception_;
};

// Gives the rest of the code one exception type to deal with: a foreign exception, such as a
// filesystem error, becomes a Bug with its what() text as the reason.
KLException asOpenException(const std::exception& e) {
  if (const KLException* kl = asKLException(e)) return *kl;
  return KLException(KLException::Bug, e.what());
}

bool isBusy(const std::exception& e) {
  const KLException* kl = asKLException(e);
  return kl && kl->hasFlag(".Busy");
}

void defaultAfterOnMain(std::chrono::milliseconds delay, DispatchBlock block) {
  DispatchQueue::main().after(delay, std::move(block));
}

}  // namespace

// ---- Opening ----

RepositoryDocument::Ref RepositoryDocument::makeWithContentsOfPath(const std::string& path,
                                                                   RepositoryDocumentHooks hooks, ErrorValue* error) {
  // The hooks are copied here because a second document may need them below, where they can be
  // moved.
  auto document = std::make_shared<RepositoryDocument>(path, hooks);
  if (document->readFromPath(path, error)) return document;
  const std::optional<KLException>& failure = document->lastReadException();
  // Only a busy archive earns a second attempt. The error was already filled by the first one and
  // is not cleared if the second succeeds, so callers must go by the returned document and not by
  // the error.
  if (!failure || !failure->hasFlag(".Busy")) return nullptr;
  // A properties peek takes no access, so the second document is not refused for the
  // same reason; its window then waits for the archive.
  DocumentSpecialOpening::flagSpecialOpenForPath(path, kSpecialOpenWait);
  auto waiting = std::make_shared<RepositoryDocument>(path, std::move(hooks));
  if (waiting->readFromPath(path, error)) return waiting;
  return nullptr;
}

RepositoryDocument::RepositoryDocument(std::string path, RepositoryDocumentHooks hooks)
    : fileName_(std::move(path)), hooks_(std::move(hooks)) {
  if (!hooks_.afterOnMain) hooks_.afterOnMain = defaultAfterOnMain;
}

RepositoryDocument::~RepositoryDocument() {
  if (stashedPassword_) std::fill(stashedPassword_->begin(), stashedPassword_->end(), '\0');
  if (pendingKeychainPassword_) std::fill(pendingKeychainPassword_->begin(), pendingKeychainPassword_->end(), '\0');
}

bool RepositoryDocument::readFromPath(const std::string& path, ErrorValue* error) {
  lastReadException_.reset();
  // Looked up before the package is made, since it decides the mode: no instruction, or one that
  // browses, opens for browsing; others get a properties peek.
  openSpecialInstructions_ = DocumentSpecialOpening::specialOpeningInstructionsForPath(path);
  try {
    // This reaches shared_from_this, which is why reading is a separate step and not part of the
    // constructor.
    setRepositoryWithPath(path);
    if (!openSpecialInstructions_ || openSpecialInstructions_->browses()) {
      prepareForBrowsing();
    } else {
      prepareForPropertiesPeek();
    }
    return true;
  } catch (const std::exception& e) {
    failRead(e, path, error);
    return false;
  }
}

void RepositoryDocument::failRead(const std::exception& e, const std::string& path, ErrorValue* error) {
  // Kept after the return so that makeWithContentsOfPath can test it for the busy flag.
  lastReadException_ = asOpenException(e);
  LogLine line = Logr::log(kLogWarning, "Unable to open document " + std::filesystem::path(path).filename().string());
  Logr::log(kLogDetails, line, "path", PlistValue(path));
  Logr::log(kLogDetails, line, "docType", PlistValue(kDocumentType));
  Logr::log(kLogDetails, line, e);
  if (repository_) {
    // A package that failed to open may fail to close as well. That second failure is only logged,
    // so the caller still gets the original cause.
    try {
      repository_->close();
    } catch (const std::exception& closing) {
      Logr::log(kLogDebug, line, closing);
    }
  }
  repository_.reset();
  // No document is passed, because a failed read leaves none that could be closed; openError picks
  // its buttons by that.
  if (error) *error = openError(e, nullptr, path, hooks_.recoveryAttempter.lock());
}

ErrorValue RepositoryDocument::abandonOpen(const std::exception& e) {
  // close() runs the closed handler, which may drop the last outside reference; this one keeps the
  // object alive until the error is returned.
  const Ref kept = shared_from_this();
  const std::string path = fileName_;
  // The windows let go of the archive before failRead closes it.
  auto controllers = windowControllers_;
  for (const auto& controller : controllers) controller->willCloseRepository();
  ErrorValue error;
  failRead(e, path, &error);
  // failRead has already released the package, so close() skips closeRepository and only closes
  // the windows and calls the handler.
  close();
  return error;
}

std::string RepositoryDocument::displayName() const { return std::filesystem::path(fileName_).filename().string(); }

// ---- The archive ----

void RepositoryDocument::setRepository(RepositoryPackage::Ref package) {
  repository_ = std::move(package);
  // Set before any preparation, so that a password request made while the package is prepared
  // reaches securityAsksForPassword.
  if (repository_) repository_->setSecurityDelegate(shared_from_this());
}

void RepositoryDocument::setRepositoryWithPath(const std::string& path) {
  setRepository(RepositoryPackage::makeWithRepositoryPath(path));
}

void RepositoryDocument::prepare(uint64_t mode) {
  repository_->prepareWithMode(mode);
  // Reached only if the preparation did not throw, so a password goes to the keychain only after
  // the archive has opened with it.
  storePendingKeychainPassword();
}

void RepositoryDocument::prepareForBrowsing() {
  if (!repository_) throw KLException(KLException::Bug, "document has no archive");
  // An archive that is already open is not prepared again, but the windows are still told about
  // it.
  if (!repository_->isOpen()) prepare(kBrowsingMode);
  // The list may change while a window takes the archive.
  auto controllers = windowControllers_;
  for (const auto& controller : controllers) controller->didOpenRepository(repository_);
}

// Unlike browsing, this does not hand the archive to the windows, and it prepares without asking
// whether the package is open.
void RepositoryDocument::prepareForPropertiesPeek() {
  if (!repository_) throw KLException(KLException::Bug, "document has no archive");
  prepare(kPropertiesPeekMode);
}

std::shared_ptr<RepositoryAliasReference> RepositoryDocument::repositoryReference() const {
  if (!repository_) throw KLException(KLException::Bug, "repositoryReference without an archive");
  return RepositoryAliasReference::referenceToRepository(*repository_);
}

// ---- Windows ----

void RepositoryDocument::addWindowController(std::shared_ptr<RepositoryDocumentWindow> controller) {
  if (controller) windowControllers_.push_back(std::move(controller));
}

void RepositoryDocument::makeWindowControllers(const RepositoryWindowFactory& factory) {
  if (!factory) return;
  // The factory may return null, for instance when it makes no window; the document then simply
  // has none.
  std::shared_ptr<RepositoryDocumentWindow> controller = factory(shared_from_this());
  if (!controller) return;
  addWindowController(controller);
  // The archive was read before the window existed: a browsing archive is handed over
  // now (a properties peek waits for its preparation).
  if (repository_ && repository_->isOpen() && (repository_->preparationMode() & PreparationMode::kRead)) {
    controller->didOpenRepository(repository_);
  }
}

// The first window added is the main one; special instructions and reopening errors go to it
// alone.
std::shared_ptr<RepositoryDocumentWindow> RepositoryDocument::mainWindowController() const {
  return windowControllers_.empty() ? nullptr : windowControllers_.front();
}

// ---- Special instructions ----

void RepositoryDocument::performSpecialInstructions() {
  // Taken out before it is carried out, so it runs once. A later call, such as the one after
  // reopening, finds none stored and looks for one flagged for the archive's current path.
  std::optional<SpecialOpeningInstruction> instruction = std::move(openSpecialInstructions_);
  // Moving from an optional leaves it engaged, so without this reset the next call would run an
  // emptied instruction.
  openSpecialInstructions_.reset();
  if (!instruction && repository_) {
    instruction = DocumentSpecialOpening::specialOpeningInstructionsForPath(repository_->completePath());
  }
  if (!instruction) return;
  switch (instruction->code) {
    case kSpecialOpenRevealItems:
      revealItems(*instruction);
      break;
    case kSpecialOpenSearch: {
      // Copied out because the instruction is gone by the time the delayed block runs.
      std::string text = instruction->searchText();
      runAfter(kSearchDelay, [text](RepositoryDocumentWindow& window) { window.initiateSearchForString(text); });
      break;
    }
    case kSpecialOpenWait:
      runAfter(kNextTurnDelay, [](RepositoryDocumentWindow& window) { window.waitForRepository(); });
      break;
    case kSpecialOpenReindex:
      runAfter(kNextTurnDelay, [](RepositoryDocumentWindow& window) { window.reindexRepository(); });
      break;
    case kSpecialOpenRepair:
      runAfter(kNextTurnDelay, [](RepositoryDocumentWindow& window) { window.repairRepository(); });
      break;
    case kSpecialOpenRecoverDamagedSlices:
      // With no damaged layer there is nothing to recover, so the case ends here; otherwise it
      // goes on exactly like an unconditional recovery.
      if (!anyLayerDamaged()) break;
      [[fallthrough]];
    case kSpecialOpenRecoverSlices:
      if (auto window = mainWindowController()) window->recoverSlices();
      break;
    default:
      break;
  }
}

void RepositoryDocument::runAfter(std::chrono::milliseconds delay,
                                  std::function<void(RepositoryDocumentWindow&)> request) {
  // The block holds the window weakly and does not hold the document at all. A window closed
  // during the delay is not kept alive, and its request is dropped.
  std::weak_ptr<RepositoryDocumentWindow> weak = mainWindowController();
  if (weak.expired()) return;
  hooks_.afterOnMain(delay, [weak, request = std::move(request)] {
    if (auto window = weak.lock()) request(*window);
  });
}

void RepositoryDocument::revealItems(const SpecialOpeningInstruction& instruction) {
  auto window = mainWindowController();
  if (!window) return;
  std::vector<std::string> paths = instruction.itemPaths();
  try {
    // Revealing is a convenience on an archive that is already open, so a false result or an
    // exception is logged and not shown.
    if (!window->revealItems(paths)) Logr::debugFormat("%s could not reveal %zu items", "performSpecialInstructions", paths.size());
  } catch (const std::exception& e) {
    Logr::log(kLogDebug, e);
  }
}

// Stops at the first damaged layer. No archive, no layer set or an empty one all count as
// undamaged.
bool RepositoryDocument::anyLayerDamaged() const {
  if (!repository_) return false;
  std::shared_ptr<LayerSet> layers = repository_->layerSet();
  if (!layers) return false;
  for (const LayerSessionRef& layer : layers->layers()) {
    if (layer && layer->damaged()) return true;
  }
  return false;
}

// ---- Closing ----

void RepositoryDocument::close() {
  if (closed_) return;
  // Set before the windows are closed, so a window that calls close() again from closeWindow
  // returns at once.
  closed_ = true;
  // The list is emptied before the windows close, so they cannot change it during the loop. It
  // also means that closeRepository below finds no windows, and closeWindow is the only call they
  // get here.
  auto controllers = std::move(windowControllers_);
  windowControllers_.clear();
  for (const auto& controller : controllers) controller->closeWindow();
  if (repository_ && repository_->isOpen()) {
    try {
      closeRepository();
    } catch (const std::exception& e) {
      logCloseFailure(e, kLogDetails);
    }
  }
  if (closedHandler_) {
    // The handler is moved to a local so that it outlives the member and cannot run twice. It may
    // release the last reference to this document, so nothing may touch a member after the call.
    auto handler = std::move(closedHandler_);
    closedHandler_ = nullptr;
    handler(*this);
  }
}

// The windows let go first, then the package is finished and closed. An exception at any step
// skips the remaining ones and is logged, not passed on. The package object itself is kept,
// because reopenRepository needs its directory.
void RepositoryDocument::closeRepository() {
  try {
    auto controllers = windowControllers_;
    for (const auto& controller : controllers) controller->willCloseRepository();
    if (repository_) {
      repository_->finish();
      repository_->close();
    }
  } catch (const std::exception& e) {
    logCloseFailure(e, kLogDebug);
  }
}

// Takes name and path from the package if there is one, else from the document. The class sets the
// log level for the exception alone; the warning is written either way.
void RepositoryDocument::logCloseFailure(const std::exception& e, int exceptionClass) const {
  std::string name = repository_ ? repository_->displayName() : displayName();
  LogLine line = Logr::log(kLogWarning, "Problem encountered while closing archive " + name);
  Logr::log(kLogDetails, line, "path", PlistValue(repository_ ? repository_->completePath() : fileName_));
  Logr::log(exceptionClass, line, e);
}

void RepositoryDocument::reopenRepository() {
  if (!repository_) return;
  // Read from the old package first, so that an error has a path to name even if the new package
  // cannot be made.
  std::string path = repository_->completePath();
  try {
    // A new package is made from the same directory, not from the stored path. Its own path is
    // then read back and becomes the file name, once browsing has succeeded. The old package is
    // replaced here, not closed.
    setRepository(RepositoryPackage::makeWithRepositoryDirectory(repository_->packageDirectory()));
    path = repository_->completePath();
    prepareForBrowsing();
    setFileName(path);
    performSpecialInstructions();
  } catch (const std::exception& e) {
    auto window = mainWindowController();
    if (!window) {
      Logr::log(kLogWarning, e);
    } else if (isBusy(e)) {
      // Busy is treated as temporary: the window waits for the archive and no error is shown.
      window->waitForRepository();
    } else {
      // Here the document does exist, so it travels with the error and the Close action stays
      // available.
      window->presentError(openError(e, shared_from_this(), path, hooks_.recoveryAttempter.lock()));
    }
  }
}

// ---- Menu ----

std::optional<bool> RepositoryDocument::validateUserInterfaceItem(int tag) {
  for (int fileTag : kDocumentFileTags) {
    if (tag == fileTag) return false;
  }
  return std::nullopt;
}

// ---- Passwords ----

std::optional<std::string> RepositoryDocument::securityAsksForPassword(RepositorySecurity& security,
                                                                       PasswordRequestReason reason) {
  int asked = int(reason);
  if (stashedPassword_) {
    if (reason == PasswordRequestReason::FirstRequest) {
      // Marks the answer as coming from the stash. If it is refused, the request that follows is
      // shown as a first request, because the user has not typed anything this time. After a typed
      // answer the flag is true and the prompt reports a wrong password.
      lastAnswerTyped_ = false;
      return stashedPassword_;
    }
    if (reason == PasswordRequestReason::PasswordWrong) {
      stashedPassword_.reset();
      // A stash the user typed long ago is asked for afresh; one typed just now was
      // mistyped, and the prompt says so.
      if (!lastAnswerTyped_) asked = int(PasswordRequestReason::FirstRequest);
    }
  }
  // The password typed last time was refused: it never goes to the keychain.
  if (reason == PasswordRequestReason::PasswordWrong) pendingKeychainPassword_.reset();
  // An empty result means that no password is available, either without a prompt or when the
  // prompt returns no answer.
  if (!hooks_.passwordPrompt) return std::nullopt;
  std::optional<RepositoryPasswordAnswer> answer = hooks_.passwordPrompt(security, asked);
  if (!answer) return std::nullopt;
  stashedPassword_ = answer->password;
  lastAnswerTyped_ = true;
  // Only put aside for now; prepare stores it once the archive has opened.
  if (answer->saveOnKeychain) pendingKeychainPassword_ = answer->password;
  std::fill(answer->password.begin(), answer->password.end(), '\0');
  return stashedPassword_;
}

void RepositoryDocument::storePendingKeychainPassword() {
  if (!pendingKeychainPassword_ || !repository_) return;
  // Taken out before the attempt, so a keychain that refuses the password is not asked again at
  // the next preparation.
  std::string password = std::move(*pendingKeychainPassword_);
  pendingKeychainPassword_.reset();
  try {
    // A failure here is only a warning: the archive is already open, and an exception would turn
    // that into a failed open.
    repository_->security()->addPasswordToKeychain(password, RepositorySecurity::kEncryptAccountType, {"."});
  } catch (const std::exception& e) {
    Logr::log(kLogWarning, e);
  }
  std::fill(password.begin(), password.end(), '\0');
}

// ---- Failed opens ----

ErrorValue RepositoryDocument::openError(const std::exception& e, const Ref& document, const std::string& path,
                                         const std::shared_ptr<AlertRecoveryAttempter>& attempter) {
  KLException exception = asOpenException(e);
  exception.setDetail(PlistValue("open"), ".Command");
  auto info = ClientAlertInfo::make(AlertInfoForAnyCommand(&exception));
  if (!document) {
    // Without a document there is nothing to close, so the alert offers OK in place of Close.
    info->actionSet().excludeAction(kAlertActionClose);
    info->actionSet().includeAction(kAlertActionOK);
  }
  // These entries are what documentOfError, exceptionOfError and repositoryPathOfError read back;
  // keys and value types have to match on both sides.
  PlistDictionary extra;
  extra[kErrorRepositoryPathKey] = PlistValue(path);
  extra[kErrorExceptionKey] = PlistValue(PlistObjectRef(std::make_shared<ExceptionObject>(exception)));
  if (document) extra[kErrorDocumentKey] = PlistValue(PlistObjectRef(document));
  return info->errorWithRecoveryAttempter(attempter, extra);
}

RepositoryDocument::Ref RepositoryDocument::documentOfError(const ErrorValue& error) {
  auto found = error.userInfo.find(kErrorDocumentKey);
  if (found == error.userInfo.end()) return nullptr;
  const PlistObjectRef* object = found->second.object();
  if (!object) return nullptr;
  // Objects in the error are held as const, so the cast restores the usual reference type. A value
  // of another class gives null, the same as a missing key.
  return std::const_pointer_cast<RepositoryDocument>(std::dynamic_pointer_cast<const RepositoryDocument>(*object));
}

std::optional<KLException> RepositoryDocument::exceptionOfError(const ErrorValue& error) {
  auto found = error.userInfo.find(kErrorExceptionKey);
  if (found == error.userInfo.end()) return std::nullopt;
  const PlistObjectRef* object = found->second.object();
  // The dynamic cast accepts only the wrapper made by openError; anything else under this key
  // gives no exception.
  auto kept = object ? std::dynamic_pointer_cast<const ExceptionObject>(*object) : nullptr;
  if (!kept) return std::nullopt;
  return kept->exception();
}

std::optional<std::string> RepositoryDocument::repositoryPathOfError(const ErrorValue& error) {
  auto found = error.userInfo.find(kErrorRepositoryPathKey);
  if (found == error.userInfo.end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

std::string RepositoryDocument::description() const { return std::string(kClassName) + "(" + fileName_ + ")"; }

}  // namespace kavrell
