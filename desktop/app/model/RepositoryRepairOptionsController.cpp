/*
 * Runs the repair options sheet and turns its outcome into one answer for the caller's handler.
 * beginSheetModal stores the request and shows the sheet; sheetEnded then either finishes or, for
 * a recovery, opens the new-archive prompt, whose choice is checked in locationChosen. A cancelled
 * prompt or a refused place leads back to showSheet with the handler still pending, so the chain
 * can go round several times before finish is reached. The sheet itself comes from a process-wide
 * presenter slot guarded by a mutex.
 */
#include "desktop/app/model/RepositoryRepairOptionsController.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "foundation/Logr.h"

namespace kavrell {
namespace {

std::mutex presenterMutex;
// The static is built on first use, so setting a presenter during static initialization works too.
// Callers must hold presenterMutex while they use the reference.
std::shared_ptr<RepositoryRepairOptionsSheetPresenter>& presenterSlot() {
  static std::shared_ptr<RepositoryRepairOptionsSheetPresenter> presenter;
  return presenter;
}

// Both fields are compared, because an inode number is unique only within its device.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// The identity of what the path names, links followed.
std::optional<Identity> identityOf(const std::string& path) {
  struct stat item {};
  if (path.empty() || ::stat(path.c_str(), &item) != 0) return std::nullopt;
  return Identity{item.st_dev, item.st_ino};
}

// Trailing slashes are dropped first, so "/a/b/" gives "/a" and not "/a/b". A bare name gives ".",
// and "/x" gives "/"; "/" and "." are their own parents, which the loops below must stop on.
std::string parentOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// The folder that holds the path, resolved: links and "." or ".." taken as the system
// takes them. The nearest folder above that exists when the parent does not.
std::optional<std::string> resolvedParent(const std::string& path) {
  // With "/a/new/sub/X" and only "/a" existing, the loop tries "/a/new/sub", then "/a/new", and
  // returns the resolved "/a".
  std::string folder = parentOf(path);
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) != nullptr) return std::string(resolved);
    // These two cannot be shortened further; without the stop the loop would never end.
    if (folder == "/" || folder == ".") return std::nullopt;
    folder = parentOf(folder);
  }
}

// Whether an item of that identity is the resolved folder or one above it.
bool isFolderOrAbove(const std::string& resolvedFolder, const Identity& identity) {
  // The folder must be an absolute path from realpath: only then does dropping the last component
  // reach the real parent, and only then does the walk end at "/".
  std::string folder = resolvedFolder;
  for (;;) {
    if (identityOf(folder) == identity) return true;
    if (folder == "/") return false;
    folder = parentOf(folder);
  }
}

}  // namespace

void setRepositoryRepairOptionsSheetPresenter(std::shared_ptr<RepositoryRepairOptionsSheetPresenter> presenter) {
  std::lock_guard lock(presenterMutex);
  presenterSlot() = std::move(presenter);
}

std::shared_ptr<RepositoryRepairOptionsSheetPresenter> repositoryRepairOptionsSheetPresenter() {
  std::lock_guard lock(presenterMutex);
  // Returns a copy of the pointer, so the presenter stays alive for the caller even if another one
  // is installed after the lock is released.
  return presenterSlot();
}

std::shared_ptr<RepositoryRepairOptionsController> RepositoryRepairOptionsController::make(Hooks hooks) {
  return std::make_shared<RepositoryRepairOptionsController>(std::move(hooks));
}

RepositoryRepairOptionsController::RepositoryRepairOptionsController(Hooks hooks) : hooks_(std::move(hooks)) {
  // Only the prompt gets a default. An empty removeExistingItem stays empty, and locationChosen
  // then refuses any place that is already occupied.
  if (!hooks_.newArchivePrompt) hooks_.newArchivePrompt = NewRepositoryPanel::newArchivePrompt;
}

std::string RepositoryRepairOptionsController::repairButtonTitle(int action) {
  if (action == kActionReindex) return "Reindex";
  if (action == kActionRecover) return "Recover";
  return "Repair";
}

std::string RepositoryRepairOptionsController::correctionText(int mode) {
  switch (mode) {
    case 1:
      return "Redundant data is rebuilt as the archive is repaired. Use this when the media is reliable.";
    case 2:
      return "Existing redundant data is used once to reconstruct any damaaged or unreadable data. The rundandant "
             "data is then regenerated and replaced. Use this if you suspect corrupted data or transient I/O errors.";
    case 3:
      return "Redundant data is deleted. Useful to recover additional disk space.";
    default:
      return "";
  }
}

bool RepositoryRepairOptionsController::locationOverlapsArchive(const std::string& location,
                                                                const std::string& archivePath) {
  const auto archive = identityOf(archivePath);
  if (!archive) return false;
  // The place itself, or a folder it would go into, is the archive or inside it.
  if (identityOf(location) == archive) return true;
  // For archive "/b/A" and location "/b/A/in/New", the parent resolves to "/b/A/in"; the walk
  // misses there and matches one step up.
  if (auto parent = resolvedParent(location); parent && isFolderOrAbove(*parent, *archive)) return true;
  // The place holds the archive.
  const auto place = identityOf(location);
  // The same walk with the roles swapped: for archive "/b/A" and location "/b", it starts at
  // "/b/A" and matches at "/b". A location that does not exist has no identity and cannot hold
  // anything.
  char resolved[PATH_MAX];
  return place && ::realpath(archivePath.c_str(), resolved) != nullptr && isFolderOrAbove(resolved, *place);
}

void RepositoryRepairOptionsController::beginSheetModal(AlertWindow window, int preset,
                                                        const std::string& repositoryPath,
                                                        std::function<void(bool)> handler) {
  window_ = window;
  repositoryPath_ = repositoryPath;
  handler_ = std::move(handler);
  // The preset replaces only the selected action; the other values keep what the last use left in
  // them.
  values_.repairAction = preset;
  recoveryPath_.reset();
  recoverySettings_.reset();
  showSheet();
}

// Also the way back after a cancelled prompt or a refusal, so it must not reset the values or the
// handler.
void RepositoryRepairOptionsController::showSheet() {
  auto presenter = repositoryRepairOptionsSheetPresenter();
  if (!presenter) {
    Logr::debugMessage("no repair options sheet: the repair is not started");
    sheetEnded(0);
    return;
  }
  // The callback holds no ownership, so a sheet that outlives the controller does nothing when it
  // ends. This needs the controller to be owned by a shared_ptr, as make() arranges; otherwise the
  // weak pointer is empty and the callbacks are ignored.
  std::weak_ptr<RepositoryRepairOptionsController> weak = weak_from_this();
  presenter->beginSheet(window_, *this, [weak](long code) {
    if (auto controller = weak.lock()) controller->sheetEnded(code);
  });
}

void RepositoryRepairOptionsController::sheetEnded(long code) {
  // The action is read now and not at the start, because the user may have switched tabs in the
  // sheet.
  if (code == 1 && values_.repairAction == kActionRecover) {
    promptForLocation();
    return;
  }
  finish(code == 1);
}

void RepositoryRepairOptionsController::promptForLocation() {
  const std::filesystem::path archive(repositoryPath_);
  // "/b/Backups.varnia" proposes the name "Backups-Recovered" in "/b", without the extension.
  const std::string name = archive.stem().string() + kRecoveredNameSuffix;
  std::weak_ptr<RepositoryRepairOptionsController> weak = weak_from_this();
  hooks_.newArchivePrompt(window_, kRecoveryPromptTitle, name, archive.parent_path().string(),
                          [weak](std::optional<NewRepositorySettings> chosen) {
                            auto controller = weak.lock();
                            if (!controller) return;
                            if (!chosen) {
                              controller->showSheet();
                              return;
                            }
                            controller->locationChosen(*chosen);
                          });
}

// The overlap check has to come before any removal, or the archive under repair could be the item
// deleted. The chosen place is stored ahead of both checks, so a refused one stays in
// recoveryPath_ until another choice or the next start.
void RepositoryRepairOptionsController::locationChosen(const NewRepositorySettings& chosen) {
  recoveryPath_ = chosen.path;
  recoverySettings_ = chosen.settings();
  // Compared by identity: another spelling of the archive's place is the same place.
  if (locationOverlapsArchive(chosen.path, repositoryPath_)) {
    refuse(kCopiedToItselfMessage, kCopiedToItselfInformation);
    return;
  }
  struct stat item {};
  // lstat looks at the link and not its target, so even a dangling link counts as an item in the
  // way.
  if (::lstat(chosen.path.c_str(), &item) != 0) {
    finish(true);
    return;
  }
  // An item that appeared after the prompt was never agreed to be replaced.
  std::optional<std::string> refusal = std::string("replacing it was not confirmed");
  if (chosen.replaceConfirmed)
    refusal = hooks_.removeExistingItem ? hooks_.removeExistingItem(chosen.path) : std::string("no deletion");
  // An empty refusal means the item is gone and the place is free.
  if (refusal) {
    Logr::log(kLogFailure, std::string(kNotReplacedMessage) + ": " + chosen.path + ": " + *refusal);
    refuse(kNotReplacedMessage, kNotReplacedInformation);
    return;
  }
  finish(true);
}

void RepositoryRepairOptionsController::refuse(const char* message, const char* information) {
  AlertRequest alert;
  alert.style = kAlertStyleWarning;
  alert.messageText = message;
  alert.informativeText = information;
  alert.addButton("OK");
  std::weak_ptr<RepositoryRepairOptionsController> weak = weak_from_this();
  alert.beginSheet(window_, [weak](long) {
    if (auto controller = weak.lock()) controller->showSheet();
  });
}

void RepositoryRepairOptionsController::finish(bool goOn) {
  // The handler is moved out and cleared before the call, so it may start a new sheet from inside
  // without its new handler being wiped, and a second finish finds nothing to call.
  auto handler = std::move(handler_);
  handler_ = nullptr;
  if (handler) handler(goOn);
}

}  // namespace kavrell
