/*
 * Runs the volume check controller against a shell script that takes the checker's place and a
 * presenter that records whether a sheet is up. The fixture passes volume facts and the script's
 * path in through hooks, then begins a sheet on the new controller. The tests start a check, drain
 * the main queue until it ends, and compare buttons, output runs and the answers given to the
 * finish handler. The presenter is set apart from the controllers, so it has to be in place before
 * a sheet begins and is removed after the controller is released.
 */
#include "desktop/shell/model/RepairVolumeController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Facts = RepairVolumeController::VolumeFacts;
using Output = RepairVolumeController::OutputRun;

// Records the sheet's life.
class RecordingSheet : public RepairVolumeSheetPresenter {
 public:
  void beginSheet(AlertWindow window, RepairVolumeController&) override {
    windows.push_back(window);
    shown = true;
  }
  void endSheet(RepairVolumeController&) override { shown = false; }
  std::vector<AlertWindow> windows;
  bool shown = false;
};

class RepairVolumeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { setRepairVolumeSheetPresenter(sheet_); }
  void TearDown() override {
    // The controller goes first, then work that is already queued runs while the presenter is
    // still set. Clearing the presenter earlier could leave that work without one.
    controller_.reset();
    drainMainQueue();
    setRepairVolumeSheetPresenter(nullptr);
  }

  // A controller on a volume of these facts whose checker is the stand-in script.
  void make(std::optional<Facts> facts, const std::string& checkerBody = "exit 0\n") {
    checker_ = folder_.path() + "/checker";
    // The "#!/bin/sh" line and the 0755 mode let the file be started as a program by its path
    // alone, as the invocation below does.
    testing::writeFile(checker_, "#!/bin/sh\n" + checkerBody);
    ::chmod(checker_.c_str(), 0755);
    RepairVolumeController::Hooks hooks = RepairVolumeController::defaultHooks();
    // The facts are captured by value because the hook is called again after make() has returned,
    // when a check starts.
    hooks.volumeForPath = [facts](const std::string&) { return facts; };
    // The mode is noted after the file system test, so modes_ lists just the checks that had a
    // checker to run.
    hooks.invocation = [this](const Facts& volume, VolumeCheck::Mode mode) -> std::optional<VolumeCheck::Invocation> {
      if (!VolumeCheck::checksFileSystem(volume.fsType)) return std::nullopt;
      modes_.push_back(mode);
      // The mount point becomes the script's $1, which is how a body can print "scrubbed
      // /mnt/disk".
      return VolumeCheck::Invocation{checker_, {volume.mountPoint}};
    };
    controller_ = RepairVolumeController::make(hooks);
    // The answer is true to go on with the archive and false to stop. The tests also check that it
    // comes once and not while the sheet is still up.
    controller_->beginSheet("/mnt/disk/Backups.varnia", &window_, [this](bool goOn) { finished_.push_back(goOn); });
  }

  // Polls until the checker has ended, for at most 60 seconds, and drains the main queue at each
  // poll. A timeout fails the test but leaves just this helper, so the caller's next expectations
  // still run.
  void runUntilEnded() {
    ASSERT_TRUE(testing::waitUntil(
        [this] {
          drainMainQueue();
          return !controller_->running();
        },
        std::chrono::seconds(60)));
  }

  struct Buttons {
    bool verify, repair, continueOn;
    bool operator==(const Buttons&) const = default;
  };
  Buttons buttons() const {
    return {controller_->verifyEnabled(), controller_->repairEnabled(), controller_->continueEnabled()};
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<RecordingSheet> sheet_ = std::make_shared<RecordingSheet>();
  std::shared_ptr<RepairVolumeController> controller_;
  std::string checker_;
  // Only its address matters: it stands for the window the sheet belongs to.
  int window_ = 0;
  std::vector<bool> finished_;
  std::vector<VolumeCheck::Mode> modes_;
};

TEST_F(RepairVolumeControllerTest, TheVolumeDecidesWhatTheSheetOffers) {
  // A false sheet means that none opens. The buttons value is the expected state of verify and
  // repair together, and proseEnd may match anywhere in the prose.
  struct Case {
    const char* name;
    std::optional<Facts> facts;
    bool sheet;
    bool buttons;
    const char* proseEnd;
  };
  const std::vector<Case> cases = {
      {"local btrfs", Facts{"/mnt/disk", "btrfs", true, true}, true, true,
       "to have btrfs scrub examine the volume. Alternatively, use your favorite disk diagnostic and repair utility "
       "before continuing."},
      {"local xfs", Facts{"/mnt/disk", "xfs", true, true}, true, true, "to have xfs_scrub examine"},
      {"local ext4: never checked while mounted", Facts{"/mnt/disk", "ext4", true, true}, true, false,
       RepairVolumeController::kUncheckable},
      {"network volume", Facts{"/mnt/disk", "nfs4", false, true}, true, false, RepairVolumeController::kUncheckable},
      {"no volume information", std::nullopt, true, false, RepairVolumeController::kUncheckable},
      {"read-only local volume", Facts{"/mnt/disk", "btrfs", true, false}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so the answer of the case before has to go first.
    finished_.clear();
    make(c.facts);
    EXPECT_EQ(sheet_->shown, c.sheet);
    if (!c.sheet) {
      // A read-only local volume is answered with false straight from beginSheet. There is no
      // sheet to examine, so the case ends here.
      EXPECT_EQ(finished_, std::vector<bool>{false});
      continue;
    }
    EXPECT_TRUE(finished_.empty());
    EXPECT_EQ(controller_->title(), "Check volume containing “Backups.varnia”");
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    EXPECT_EQ(controller_->prose().rfind(RepairVolumeController::kProseIntroduction, 0), 0u);
    EXPECT_NE(controller_->prose().find(c.proseEnd), std::string::npos) << controller_->prose();
    EXPECT_EQ(buttons(), (Buttons{c.buttons, c.buttons, true}));
    EXPECT_FALSE(controller_->outputShown());
    // Continuing without a check closes the sheet. That also resets the shown flag, on which the
    // next case's first expectation relies.
    controller_->repairArchive();
    EXPECT_FALSE(sheet_->shown);
    EXPECT_EQ(finished_, std::vector<bool>{true});
  }
}

TEST_F(RepairVolumeControllerTest, AVerifyThatSucceedsLeavesOnlyContinue) {
  make(Facts{"/mnt/disk", "btrfs", true, true}, "echo \"scrubbed $1\"\nexit 0\n");
  controller_->verifyVolume();
  EXPECT_EQ(buttons(), (Buttons{false, false, false}));
  EXPECT_TRUE(controller_->outputShown());
  runUntilEnded();
  EXPECT_EQ(controller_->output(), (std::vector<Output>{{"scrubbed /mnt/disk\n", false}}));
  EXPECT_EQ(buttons(), (Buttons{false, false, true}));
  EXPECT_EQ(modes_, std::vector<VolumeCheck::Mode>{VolumeCheck::Mode::Verify});
}

TEST_F(RepairVolumeControllerTest, AFailedRepairOffersVerifyAndRepairAgainWithItsErrorsInOrder) {
  // Each write waits until the one before was shown, so the order does not depend on timing.
  const std::string gate = folder_.path() + "/gate";
  // The script stops after each of its first two writes until a numbered gate file exists, and its
  // exit status 1 makes the repair a failed one.
  make(Facts{"/mnt/disk", "xfs", true, true},
       "wait_for() { while [ ! -e \"" + gate + "$1\" ]; do sleep 0.01; done; }\n"
       "echo phase 1\nwait_for 1\necho corrupt inode >&2\nwait_for 2\necho phase 2\nexit 1\n");
  int shown = 0;
  controller_->setChangeHandler([&] {
    // One gate opens for each new output run: when "phase 1" is shown, the size 1 exceeds 0 and
    // gate1 is written, which releases the error line; that one in turn opens gate2.
    if (int(controller_->output().size()) > shown) testing::writeFile(gate + std::to_string(++shown), "");
  });
  controller_->repairVolume();
  runUntilEnded();
  EXPECT_EQ(controller_->output(),
            (std::vector<Output>{{"phase 1\n", false}, {"corrupt inode\n", true}, {"phase 2\n", false}}));
  EXPECT_EQ(buttons(), (Buttons{true, true, true}));
  EXPECT_EQ(modes_, std::vector<VolumeCheck::Mode>{VolumeCheck::Mode::Repair});
}

TEST_F(RepairVolumeControllerTest, CancelStopsTheCheckerFirstAndClosesTheSheetSecond) {
  // The script waits on a long sleep, so within the time limit it ends because it was cancelled
  // and not by itself.
  make(Facts{"/mnt/disk", "btrfs", true, true}, "echo started\nsleep 600 &\nwait\n");
  controller_->verifyVolume();
  // Waiting for the first output proves that the script is running before it is cancelled.
  ASSERT_TRUE(testing::waitUntil(
      [this] {
        drainMainQueue();
        return !controller_->output().empty();
      },
      std::chrono::seconds(60)));
  // While a check runs, cancel asks it to stop and leaves the sheet up without an answer. The
  // second cancel below finds nothing running, closes the sheet and answers false.
  controller_->cancel();
  EXPECT_TRUE(sheet_->shown);
  runUntilEnded();
  EXPECT_TRUE(sheet_->shown);
  EXPECT_TRUE(finished_.empty());
  EXPECT_EQ(buttons(), (Buttons{true, true, true}));
  controller_->cancel();
  EXPECT_FALSE(sheet_->shown);
  EXPECT_EQ(finished_, std::vector<bool>{false});
}

TEST_F(RepairVolumeControllerTest, AVolumeThatVanishedIsReportedInTheOutput) {
  make(Facts{"/mnt/disk", "btrfs", true, true});
  controller_ = RepairVolumeController::make([] {
    auto hooks = RepairVolumeController::defaultHooks();
    int calls = 0;
    // The count lives in the lambda itself, hence mutable. The lookup by beginSheet is call 0 and
    // finds the volume; the one by verifyVolume is call 1 and finds none.
    hooks.volumeForPath = [calls](const std::string&) mutable -> std::optional<Facts> {
      if (calls++ == 0) return Facts{"/mnt/disk", "btrfs", true, true};
      return std::nullopt;
    };
    return hooks;
  }());
  controller_->beginSheet("/mnt/disk/Backups.varnia", &window_, [this](bool goOn) { finished_.push_back(goOn); });
  controller_->verifyVolume();
  // No checker was started, so the result is there at once and needs no waiting. The message
  // counts as an error run and the buttons come back for another try.
  EXPECT_FALSE(controller_->running());
  EXPECT_EQ(controller_->output(),
            (std::vector<Output>{{"Unable to access volume containing /mnt/disk/Backups.varnia", true}}));
  EXPECT_EQ(buttons(), (Buttons{true, true, true}));
}

}  // namespace
}  // namespace kavrell
