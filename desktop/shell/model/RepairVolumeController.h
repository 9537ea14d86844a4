// RepairVolumeController: the sheet that, before an archive is repaired, offers to check
// the volume that holds it: it explains why, lets the user have the volume's file-system
// checker (VolumeCheck) verify or repair the mounted volume while its output scrolls by,
// and then continue with the archive repair or give up. Only the checker's exit status
// is used; its output is shown as it arrives and logged under the run's log line.
//
// A local volume that cannot be written skips the sheet (the completion gets false at
// once). A volume without an online checker here (a network volume, or a local file
// system such as ext4 that cannot be checked while mounted) shows advice with neither
// Verify nor Repair.
//
// The sheet itself is the process's RepairVolumeSheetPresenter (the views install the
// dialog); it reads this controller's state whenever the change handler is called and
// sends the actions. Without a presenter there is nothing to ask and the repair goes on.
//
// The archive window keeps one controller and reuses it. Main thread only: the checker's
// output and end are handed to the main queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"
#include "foundation/LogLineIdent.h"
#include "platform/Dispatch.h"
#include "platform/VolumeCheck.h"

namespace kavrell {

class RepairVolumeController;

// Shows the controller's sheet on a window and closes it when the controller ends it.
class RepairVolumeSheetPresenter {
 public:
  virtual ~RepairVolumeSheetPresenter() = default;
  virtual void beginSheet(AlertWindow window, RepairVolumeController& controller) = 0;
  virtual void endSheet(RepairVolumeController& controller) = 0;
};

void setRepairVolumeSheetPresenter(std::shared_ptr<RepairVolumeSheetPresenter> presenter);
std::shared_ptr<RepairVolumeSheetPresenter> repairVolumeSheetPresenter();

class RepairVolumeController : public std::enable_shared_from_this<RepairVolumeController> {
 public:
  static constexpr const char* kTitleFormat = "Check volume containing “%s”";
  static constexpr const char* kProseIntroduction =
      "Before repairing an archive, it is strongly recommended that you first verify—and repair, if needed—the volume "
      "that contains the archive. A corrupted volume structure can manifest itself as data corruption, I/O errors, "
      "and other unexpected behavior. Writing to a corrupted volume may cause additional data loss.";
  // With the checker's name.
  static constexpr const char* kCheckableFormat =
      "Click the Verify Volume or Repair Volume buttons to have %s examine the volume. Alternatively, use your "
      "favorite disk diagnostic and repair utility before continuing.";
  static constexpr const char* kUncheckable =
      "Only btrfs and xfs volumes can be checked while they are mounted. You should use your favorite disk "
      "diagnostic and repair utility, or appropriate server diagnostics on a remote volume, before continuing.";
  static constexpr const char* kNoVolumeFormat = "Unable to access volume containing %s";
  static constexpr const char* kLaunchFailed = "Unable to launch the volume checker";

  // What the sheet needs to know of the volume that holds a path.
  struct VolumeFacts {
    std::string mountPoint;
    std::string fsType;
    bool local = true;
    bool writable = true;
  };
  struct OutputRun {
    std::string text;
    bool standardError = false;
    bool operator==(const OutputRun&) const = default;
  };
  struct Hooks {
    // The volume holding the path, looked up afresh; none when there is no information.
    std::function<std::optional<VolumeFacts>(const std::string& path)> volumeForPath;
    // The checker's command line; none when the volume has no online checker.
    std::function<std::optional<VolumeCheck::Invocation>(const VolumeFacts& volume, VolumeCheck::Mode mode)>
        invocation;
    std::function<void(DispatchBlock)> onMain;
  };
  static Hooks defaultHooks();

  static std::shared_ptr<RepairVolumeController> make(Hooks hooks = defaultHooks());
  explicit RepairVolumeController(Hooks hooks);
  ~RepairVolumeController();

  // beginSheetForVolumeContainingURL:inWindow:whenFinished: with the archive's package
  // folder: whenFinished gets true to go on with the archive repair.
  void beginSheet(const std::string& packagePath, AlertWindow window, std::function<void(bool)> whenFinished);

  // ---- Actions ----
  void verifyVolume();
  void repairVolume();
  // Continue: ends the sheet with true.
  void repairArchive();
  // Stops a running checker (the sheet stays); otherwise ends the sheet with false.
  void cancel();

  // ---- State the sheet shows ----
  const std::string& title() const { return title_; }
  const std::string& prose() const { return prose_; }
  bool outputShown() const { return outputShown_; }
  const std::vector<OutputRun>& output() const { return output_; }
  bool running() const { return check_ != nullptr; }
  bool verifyEnabled() const { return canVerify_ && !running(); }
  bool repairEnabled() const { return canRepair_ && !running(); }
  bool continueEnabled() const { return !running(); }
  AlertWindow hostWindow() const { return hostWindow_; }
  // Called after every change of the state above (the dialog's refresh).
  void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

 private:
  void startCheck(VolumeCheck::Mode mode);
  void append(const std::string& text, bool standardError);
  void checkEnded(ChildExit exit);
  void endSheet(bool goOn);
  void notify();

  Hooks hooks_;
  std::string targetPath_;
  AlertWindow hostWindow_ = nullptr;
  std::function<void(bool)> whenFinished_;
  std::string title_;
  std::string prose_;
  bool canVerify_ = false;
  bool canRepair_ = false;
  bool outputShown_ = false;
  bool sheetShown_ = false;
  std::vector<OutputRun> output_;
  std::unique_ptr<VolumeCheck> check_;
  LogLine outputLogLine_;
  std::function<void()> changed_;
};

}  // namespace kavrell
