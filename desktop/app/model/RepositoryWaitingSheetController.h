// RepositoryWaitingSheetController: the sheet shown when the window cannot open its
// archive because another process uses it. It shows a spinner, listens for changes of
// the archive's access (from every process through the switchboard, and from the
// package's own watch of its lock files) and, once shared reading is possible, opens
// the archive for browsing and ends; the user may close the window instead.
//
// Made by the archive window's controller on first use and kept; it holds the window
// controller weakly and owns its sheet. Main thread only: notifications are moved to
// the main queue; the pause before an attempt blocks the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/model/RepositoryDocumentWindow.h"
#include "desktop/shell/model/WaitingSheet.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class RepositoryAccessChangeObserver;

class RepositoryWaitingSheetController : public std::enable_shared_from_this<RepositoryWaitingSheetController> {
 public:
  static constexpr const char* kAccessDidChange = "RepositoryAccessDidChange";
  static constexpr const char* kRepositorySource = "Repository";
  // Other processes need a moment to settle into the mode they just announced.
  static constexpr std::chrono::milliseconds kSettleDelay{1500};

  struct Hooks {
    // Blocks the main thread for the settle delay (default: sleep).
    std::function<void(std::chrono::milliseconds)> pause;
    // Queues a block on the main queue (default: the dispatch layer's).
    std::function<void(DispatchBlock)> onMain;
  };

  explicit RepositoryWaitingSheetController(std::shared_ptr<WaitingSheet> sheet, Hooks hooks = {});
  ~RepositoryWaitingSheetController();

  // Shows the sheet with its spinner and starts listening (switchboard observer
  // "RepositoryWaitingAlert-%p", the package's local notifications and its access-change
  // token). When it ends everything is let go; code 1 calls the window's
  // waitForRepositoryOver, any other code closes the window's document.
  void beginSheetForRepositoryController(const std::shared_ptr<RepositoryDocumentWindow>& windowController);
  bool isAttached() const { return sheet_->isAttached(); }
  void stopReturning(int code) { sheet_->end(code); }
  void close() { sheet_->end(kWaitingSheetStopCode); }

  // An access change of an archive: for the window's archive with shared reading among
  // the possible modes, after a pause, a new package is opened for browsing and becomes
  // the document's (sheet ends with 1); still busy keeps waiting; any other failure
  // closes.
  void didChangeAccessToRepository(const std::string& path, const std::vector<uint32_t>& possibleModes);
  // The same from a notification's user information ("RepositoryPath", "ProbablyModes").
  void repositoryAccessChangeNotification(const PlistDictionary& userInfo);
  // What an access-change notification says: the archive's path (empty when missing) and
  // the modes others may take (numbers only; anything else is left out).
  struct AccessChange {
    std::string path;
    std::vector<uint32_t> possibleModes;
  };
  static AccessChange accessChangeOfUserInfo(const PlistDictionary& userInfo);

  const std::string& windowSpecificNotificationName() const { return windowSpecificNotificationName_; }

 private:
  void startListening();
  void stopListening();
  void sheetEnded(int code);

  std::shared_ptr<WaitingSheet> sheet_;
  Hooks hooks_;
  std::weak_ptr<RepositoryDocumentWindow> windowController_;
  std::shared_ptr<RepositoryAccessChangeObserver> accessChangeObserver_;
  std::string windowSpecificNotificationName_;
  std::optional<NotificationCenter::Observer> localObserver_;
};

}  // namespace kavrell
