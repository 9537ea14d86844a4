/*
 * Runs the exchange around a volume check: beginSheet looks the volume up and either finishes at
 * once or hands the controller to the presenter, whose actions then start, stop or leave a check.
 * While check_ is set a check is running, which blocks a second one and disables the buttons. The
 * checker's callbacks go through the onMain hook to append and checkEnded. Every way out passes
 * through endSheet, which calls the completion.
 */
#include "desktop/shell/model/RepairVolumeController.h"

#include <filesystem>
#include <mutex>

#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {
namespace {

std::mutex presenterMutex;
std::shared_ptr<RepairVolumeSheetPresenter>& presenterSlot() {
  static std::shared_ptr<RepairVolumeSheetPresenter> presenter;
  return presenter;
}

// The format must contain %s: without it find returns npos and replace throws. The argument is
// inserted as it is, so a %s in a file name stays plain text.
std::string formatted(const char* format, const std::string& argument) {
  std::string text = format;
  text.replace(text.find("%s"), 2, argument);
  return text;
}

std::string checkerName(const std::string& fsType) { return fsType == "btrfs" ? "btrfs scrub" : "xfs_scrub"; }

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

void setRepairVolumeSheetPresenter(std::shared_ptr<RepairVolumeSheetPresenter> presenter) {
  std::lock_guard lock(presenterMutex);
  presenterSlot() = std::move(presenter);
}

std::shared_ptr<RepairVolumeSheetPresenter> repairVolumeSheetPresenter() {
  std::lock_guard lock(presenterMutex);
  return presenterSlot();
}

RepairVolumeController::Hooks RepairVolumeController::defaultHooks() {
  Hooks hooks;
  hooks.volumeForPath = [](const std::string& path) -> std::optional<VolumeFacts> {
    try {
      auto volume = WBVolumeInfo::volumeInfoForPath(path);
      if (!volume) return std::nullopt;
      return VolumeFacts{volume->path(), volume->cFilesystemType(), volume->isLocal(), volume->isWritable()};
    } catch (const std::exception& e) {
      Logr::log(kLogDebug, e);
      return std::nullopt;
    }
  };
  hooks.invocation = [](const VolumeFacts& volume, VolumeCheck::Mode mode) {
    return VolumeCheck::invocationFor(volume.fsType, volume.mountPoint, mode);
  };
  hooks.onMain = [](DispatchBlock block) { DispatchQueue::main().async(std::move(block)); };
  return hooks;
}

std::shared_ptr<RepairVolumeController> RepairVolumeController::make(Hooks hooks) {
  // Shared ownership matters here: startCheck takes weak_from_this, which is empty for a
  // controller not held by a shared_ptr, and the checker's output would then be dropped.
  return std::make_shared<RepairVolumeController>(std::move(hooks));
}

RepairVolumeController::RepairVolumeController(Hooks hooks) : hooks_(std::move(hooks)) {}

RepairVolumeController::~RepairVolumeController() = default;

void RepairVolumeController::beginSheet(const std::string& packagePath, AlertWindow window,
                                        std::function<void(bool)> whenFinished) {
  hostWindow_ = window;
  targetPath_ = packagePath;
  whenFinished_ = std::move(whenFinished);
  title_ = formatted(kTitleFormat, std::filesystem::path(packagePath).filename().string());
  canVerify_ = canRepair_ = true;
  const auto volume = hooks_.volumeForPath ? hooks_.volumeForPath(packagePath) : std::nullopt;
  if (volume && volume->local && !volume->writable) {
    // A volume this process cannot write could not take the repair either.
    endSheet(false);
    return;
  }
  prose_ = std::string(kProseIntroduction) + "\n\n";
  // An unknown volume is treated like an uncheckable one: advice, no Verify or Repair, but
  // Continue still works.
  const bool checkable = volume && volume->local && VolumeCheck::checksFileSystem(volume->fsType);
  if (checkable) {
    prose_ += formatted(kCheckableFormat, checkerName(volume->fsType));
  } else {
    prose_ += kUncheckable;
    canVerify_ = canRepair_ = false;
  }
  outputShown_ = false;
  output_.clear();
  auto presenter = repairVolumeSheetPresenter();
  if (!presenter) {
    Logr::debugMessage("no volume check sheet: the archive repair goes on");
    endSheet(true);
    return;
  }
  // Set before the presenter is called, so an action sent from within its beginSheet still closes
  // the sheet.
  sheetShown_ = true;
  presenter->beginSheet(window, *this);
  notify();
}

void RepairVolumeController::verifyVolume() { startCheck(VolumeCheck::Mode::Verify); }
void RepairVolumeController::repairVolume() { startCheck(VolumeCheck::Mode::Repair); }

void RepairVolumeController::repairArchive() {
  if (!running()) endSheet(true);
}

void RepairVolumeController::cancel() {
  if (check_) {
    // check_ stays set until checkEnded runs, so the sheet remains busy for that time and another
    // cancel goes to the checker again.
    check_->cancel();
    return;
  }
  endSheet(false);
}

void RepairVolumeController::startCheck(VolumeCheck::Mode mode) {
  if (running()) return;
  output_.clear();
  outputShown_ = true;
  const auto volume = hooks_.volumeForPath ? hooks_.volumeForPath(targetPath_) : std::nullopt;
  const auto invocation = volume && hooks_.invocation ? hooks_.invocation(*volume, mode) : std::nullopt;
  if (!volume || !invocation) {
    // The buttons stay as they were: the user may try again.
    append(formatted(kNoVolumeFormat, targetPath_), true);
    return;
  }
  // checkEnded turns these back on after a failure; after a success they stay off until the next
  // beginSheet.
  canVerify_ = canRepair_ = false;
  std::string arguments;
  for (const auto& argument : invocation->arguments) arguments += (arguments.empty() ? "" : " ") + argument;
  outputLogLine_ = Logr::debugFormat("launch %s [%s]", invocation->program.c_str(), arguments.c_str());
  // The controller owns check_, so callbacks holding a strong pointer could keep both alive in a
  // cycle; with a weak one, blocks that run after the controller is gone do nothing.
  std::weak_ptr<RepairVolumeController> weak = weak_from_this();
  auto onMain = hooks_.onMain;
  try {
    check_ = std::make_unique<VolumeCheck>(
        *invocation,
        [weak, onMain](const std::string& chunk, bool error) {
          onMain([weak, chunk, error] {
            if (auto controller = weak.lock()) controller->append(chunk, error);
          });
        },
        [weak, onMain](ChildExit exit) {
          onMain([weak, exit] {
            if (auto controller = weak.lock()) controller->checkEnded(exit);
          });
        });
  } catch (const std::exception& e) {
    Logr::log(kLogFailure, Logr::log(kLogFailure, kLaunchFailed), e);
    append(kLaunchFailed, true);
    // After a throw check_ is still null and no exit is reported, so this call restores the
    // buttons and logs the message.
    checkEnded(ChildExit{false, 127});
    return;
  }
  notify();
}

void RepairVolumeController::append(const std::string& text, bool standardError) {
  // Neighbouring chunks of one stream share a run: "a" and "b" on output, then "c" on error, give
  // two runs, "ab" and "c".
  if (!output_.empty() && output_.back().standardError == standardError) {
    output_.back().text += text;
  } else {
    output_.push_back({text, standardError});
  }
  notify();
}

void RepairVolumeController::checkEnded(ChildExit exit) {
  // A failed or interrupted verify can be followed by a repair.
  if (!exit.succeeded()) canVerify_ = canRepair_ = true;
  check_.reset();
  std::string text;
  // The runs are joined before splitting, since a chunk may end in the middle of a line.
  for (const auto& run : output_) text += run.text;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    // The last line needs no newline: end becomes the text's size and start then moves one past
    // it, which stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string paragraph = trimmed(text.substr(start, end - start));
    if (!paragraph.empty() && outputLogLine_) Logr::log(kLogDebug, outputLogLine_, paragraph);
    start = end + 1;
  }
  outputLogLine_.reset();
  notify();
}

void RepairVolumeController::endSheet(bool goOn) {
  auto presenter = sheetShown_ ? repairVolumeSheetPresenter() : nullptr;
  sheetShown_ = false;
  if (presenter) presenter->endSheet(*this);
  // Taken out and cleared before the call, so the completion runs once and may itself call
  // beginSheet on this controller without losing the new completion.
  auto finished = std::move(whenFinished_);
  whenFinished_ = nullptr;
  if (finished) finished(goOn);
}

void RepairVolumeController::notify() {
  if (changed_) changed_();
}

}  // namespace kavrell
