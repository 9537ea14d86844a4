// RepositoryRecallRestore: recall and restore as the archive window runs them. A
// request goes from the user's action through its checks, a series of warnings and,
// for a recall, one replace question per item that already exists in the destination,
// to the engine's "recall" or "restore" command; nothing starts while a question is
// open, and an error ("Duplicate item names", "Volume cannot be restored", "Item
// cannot be restored", "Read-Only Volume") ends the request with nothing started.
// The command runs without a progress sheet: the activity monitor connects to it.
//
// Everything it needs of the window comes in as hooks, so that tests script the
// panels and record the commands it would start. The window must outlive it; main
// thread only (launch completions are brought back to the main queue by the launcher).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/model/RecallDecisionQuestion.h"
#include "desktop/app/model/RecallLaunch.h"
#include "desktop/app/model/RecallSubject.h"
#include "desktop/shell/model/AlertRequest.h"
#include "foundation/KLException.h"

namespace kavrell {

class RecallAlertStack;

class RepositoryRecallRestore {
 public:
  using Subjects = std::vector<RecallSubject>;
  // How a launched command ended: none on success.
  using LaunchCompletion = std::function<void(const std::optional<KLException>& failure)>;
  // The files a recall brought, and how it ended.
  using RecallCompletion =
      std::function<void(const std::vector<std::string>& paths, const std::optional<KLException>& failure)>;

  struct Hooks {
    std::function<AlertWindow()> window;
    // The window's visible layer range (0-based) and whether deleted items are shown.
    std::function<int64_t()> firstLayer;
    std::function<int64_t()> lastLayer;
    std::function<bool()> showsDeletedItems;
    // Starts the engine command; with a completion, it hears the end on the main queue.
    // Raises when the command cannot be started.
    std::function<void(const RecallLaunch& launch, LaunchCompletion completion)> launch;
    // The volume that holds a folder.
    std::function<std::optional<RecallVolumeFacts>(const std::string& path)> volumeOfPath =
        [](const std::string& path) { return RecallVolumeFacts::ofPath(path); };
    RecallDecisionAsk askDecision;
    // The recall-or-restore question for one whole volume recalled onto the top of a
    // volume: answers true to recall its items, false to restore it; not at all on cancel.
    std::function<void(const RecallSubject& volume, const RecallVolumeFacts& destination,
                       std::function<void(bool recall)> answer)>
        askRecallVolume;
    // The volume chooser: the chosen volume, or none.
    std::function<void(const std::string& message, const std::string& buttonLabel,
                       std::function<void(std::optional<RecallVolumeFacts>)> chosen)>
        chooseVolume;
    // Opens a file or folder with the desktop's default application; false on failure.
    std::function<bool(const std::string& path)> open;
  };

  explicit RepositoryRecallRestore(Hooks hooks);
  ~RepositoryRecallRestore();

  // ---- Recall ----
  // Asks for a folder (an open panel on the window), then recallItemsToPath.
  void recallItems(const Subjects& items, bool openAfter);
  // The items (already reduced to their minimal tree) into the folder: one whole opaque
  // volume onto the top of a volume asks whether to recall or restore it.
  void recallItemsToPath(const Subjects& items, const std::string& folder, bool openAfter);
  // The checks, the warnings and the replace questions, then the recall.
  void recallPreflightItems(const Subjects& items, const std::string& folder, bool openAfter);
  // Starts a recall of the identifiers into the folder (nothing for none); the
  // completion hears the recalled paths (folder/leaf name) and the failure.
  void launchRecall(const std::vector<FullyQualifiedIdentifierRef>& identifiers, const std::string& folder,
                    const std::function<void(RecallLaunch&)>& configure, RecallCompletion completion);
  // Opens the recalled files; any that fail are logged, their folder opened, and the
  // user told once. The failure itself is not shown.
  void autoOpenRecalledItems(const std::vector<std::string>& paths, const std::optional<KLException>& failure);

  // ---- Restore ----
  void restoreItems(const Subjects& items);
  // Asks for a volume to restore the captured volume onto.
  void restoreVolume(const RecallSubject& volume);
  // The checks and warnings, then the restore; a target volume is used only for volume items.
  void restoreLayerNodes(const Subjects& nodes, const std::optional<RecallVolumeFacts>& target);

  // ---- State ----
  bool restoreOwnershipOnRestore() const { return restoreOwnershipOnRestore_; }
  bool useAlertRestoreOwnershipChoice() const { return useAlertRestoreOwnershipChoice_; }

 private:
  struct Decisions;

  void addOwnershipWarning(const std::optional<RecallVolumeFacts>& volume, const std::string& message,
                           RecallAlertStack& stack);
  void nextDecision(std::shared_ptr<Decisions> decisions);
  void launchDecidedRecall(const Decisions& decisions);
  void launchRestore(const Subjects& nodes, const std::optional<RecallVolumeFacts>& target);
  std::optional<int32_t> ownershipEdict() const;
  bool showsDeletedItems() const { return hooks_.showsDeletedItems && hooks_.showsDeletedItems(); }
  void fail(const AlertRequest& alert) const;
  void start(const RecallLaunch& launch, LaunchCompletion completion) const;
  AlertWindow window() const { return hooks_.window ? hooks_.window() : nullptr; }

  Hooks hooks_;
  bool restoreOwnershipOnRestore_ = false;
  bool useAlertRestoreOwnershipChoice_ = false;
  // Lets queued decisions find out whether this object still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kavrell
