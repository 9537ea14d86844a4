/*
 * Keeps a sheet up while another process holds the archive, and ends it once the archive can be
 * opened for browsing. Access changes arrive from the switchboard and from the package's local
 * notifications; both are brought to the main queue and meet in didChangeAccessToRepository, which
 * tries to open a new package. Success or failure ends the sheet with a code, and sheetEnded then
 * stops listening and tells the window to go on or closes its document. Callbacks hold the
 * controller weakly, so it must be owned by a shared_ptr.
 */
#include "desktop/app/model/RepositoryWaitingSheetController.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop/app/model/RepositoryDocument.h"
#include "foundation/SwitchboardNotifications.h"
#include "repository/package/RepositoryAccessChangeMonitor.h"

namespace kavrell {

namespace {

// The address makes the observer name differ between controllers alive at the same time.
std::string addressText(const void* address) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", address);
  return text;
}

}  // namespace

RepositoryWaitingSheetController::RepositoryWaitingSheetController(std::shared_ptr<WaitingSheet> sheet, Hooks hooks)
    : sheet_(std::move(sheet)), hooks_(std::move(hooks)) {
  // Missing hooks are filled in here so that later calls need no check; calling an empty
  // std::function would throw.
  if (!hooks_.pause) hooks_.pause = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
  if (!hooks_.onMain) hooks_.onMain = [](DispatchBlock block) { DispatchQueue::main().async(std::move(block)); };
}

RepositoryWaitingSheetController::~RepositoryWaitingSheetController() { stopListening(); }

void RepositoryWaitingSheetController::beginSheetForRepositoryController(
    const std::shared_ptr<RepositoryDocumentWindow>& windowController) {
  windowController_ = windowController;
  std::weak_ptr<RepositoryWaitingSheetController> weak = weak_from_this();
  // The sheet is owned by this controller, so a strong reference in its end callback would keep
  // both alive in a cycle.
  sheet_->begin(windowController ? windowController->sheetWindow() : nullptr, [weak](int code) {
    if (auto controller = weak.lock()) controller->sheetEnded(code);
  });
  sheet_->setSpinning(true);
  startListening();
}

void RepositoryWaitingSheetController::startListening() {
  // Dropping earlier registrations first keeps a repeated begin from leaving a second set of
  // observers behind.
  stopListening();
  auto windowController = windowController_.lock();
  auto document = windowController ? windowController->document() : nullptr;
  RepositoryPackage::Ref package = document ? document->repository() : nullptr;

  std::weak_ptr<RepositoryWaitingSheetController> weak = weak_from_this();
  windowSpecificNotificationName_ = "RepositoryWaitingAlert-" + addressText(this);
  auto onMain = hooks_.onMain;
  SwitchboardNotifications::shared()->addObserver(
      windowSpecificNotificationName_, kAccessDidChange, kRepositorySource,
      [weak, onMain](const PlistDictionary& userInfo) {
        // The user information is copied into the block because it runs later, after the
        // switchboard's reference may have ended.
        onMain([weak, userInfo] {
          if (auto controller = weak.lock()) controller->repositoryAccessChangeNotification(userInfo);
        });
      });
  // Without a package there is no object to observe locally, so only the switchboard observer
  // stays.
  if (!package) return;
  localObserver_ = NotificationCenter::defaultCenter().addObserver(
      kAccessDidChange, static_cast<const void*>(package.get()), [weak, onMain](const Notification& note) {
        PlistDictionary userInfo = note.userInfo;
        auto deliver = [weak, userInfo] {
          if (auto controller = weak.lock()) controller->repositoryAccessChangeNotification(userInfo);
        };
        // A change posted on the main thread is handled at once; one from another thread is
        // queued.
        if (isMainThread()) deliver();
        else onMain(deliver);
      });
  accessChangeObserver_ = package->newAccessChangeObserverToken();
}

void RepositoryWaitingSheetController::stopListening() {
  if (!windowSpecificNotificationName_.empty()) {
    // Each field is emptied before its observer is removed, so a second call, such as the
    // destructor's after sheetEnded, finds nothing left to do.
    SwitchboardNotifications::shared()->removeObserver(std::exchange(windowSpecificNotificationName_, std::string()));
  }
  if (localObserver_) NotificationCenter::defaultCenter().removeObserver(*std::exchange(localObserver_, std::nullopt));
  accessChangeObserver_.reset();
}

void RepositoryWaitingSheetController::sheetEnded(int code) {
  sheet_->setSpinning(false);
  stopListening();
  auto windowController = windowController_.lock();
  if (!windowController) return;
  if (code == WaitingSheet::kOpenedCode) {
    windowController->waitForRepositoryOver();
  } else if (auto document = windowController->document()) {
    document->close();
  }
}

RepositoryWaitingSheetController::AccessChange RepositoryWaitingSheetController::accessChangeOfUserInfo(
    const PlistDictionary& userInfo) {
  AccessChange change;
  if (auto path = userInfo.find("RepositoryPath"); path != userInfo.end() && path->second.string()) {
    change.path = *path->second.string();
  }
  auto modes = userInfo.find("ProbablyModes");
  if (modes == userInfo.end() || !modes->second.array()) return change;
  for (const PlistValue& mode : *modes->second.array()) {
    // Values that do not fit 32 bits are dropped rather than cut: 4294967295 is kept, 4294967296
    // would wrap to 0 and is left out.
    if (mode.isNumber() && mode.unsignedValue() <= UINT32_MAX) change.possibleModes.push_back(uint32_t(mode.unsignedValue()));
  }
  return change;
}

void RepositoryWaitingSheetController::repositoryAccessChangeNotification(const PlistDictionary& userInfo) {
  AccessChange change = accessChangeOfUserInfo(userInfo);
  didChangeAccessToRepository(change.path, change.possibleModes);
}

void RepositoryWaitingSheetController::didChangeAccessToRepository(const std::string& path,
                                                                   const std::vector<uint32_t>& possibleModes) {
  // A block queued before the sheet ended can still arrive afterwards; it must not open the
  // archive again.
  if (!sheet_->isAttached()) return;
  auto windowController = windowController_.lock();
  auto document = windowController ? windowController->document() : nullptr;
  if (!document || !document->repository()) return;
  RepositoryPackage::Ref current = document->repository();
  // The switchboard observer is not bound to one package, so changes of other archives are sorted
  // out here by exact path.
  if (path != current->completePath()) return;
  if (std::find(possibleModes.begin(), possibleModes.end(), RepositoryPackage::kAccessReadShared) ==
      possibleModes.end()) {
    return;
  }
  hooks_.pause(kSettleDelay);
  try {
    RepositoryPackage::Ref package = RepositoryPackage::makeWithRepositoryDirectory(current->packageDirectory());
    // The document answers the new package's password requests while it opens.
    package->setSecurityDelegate(document);
    package->prepareWithMode(RepositoryDocument::kBrowsingMode);
    // The document gets the new package only after prepareWithMode has succeeded; if it throws,
    // the document keeps its current one.
    document->setRepository(package);
    stopReturning(WaitingSheet::kOpenedCode);
  } catch (const std::exception& e) {
    const KLException* kl = asKLException(e);
    // Returning leaves the sheet and its observers in place, so the next access change starts
    // another attempt. Other errors end the sheet with the stop code, and sheetEnded then closes
    // the document.
    if (kl && kl->hasFlag(".Busy")) return;
    close();
  }
}

}  // namespace kavrell
