// An action sets up real commands of this process through the in-process settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "actions/ActionItem.h"
#include "actions/ActionsRegistration.h"
#include "actions/CaptureVerb.h"
#include "actions/MergeVerb.h"
#include "actions/RepairVerb.h"
#include "actions/StackVerb.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "commands/ArchiveCommandSettings.h"
#include "commands/CaptureCommand.h"
#include "commands/MergeCommand.h"
#include "commands/ReindexCommand.h"
#include "commands/RepairCommand.h"
#include "commands/StackCommand.h"
#include "commands/testing/RecordingStackCommand.h"
#include "foundation/KLException.h"
#include "foundation/URLResourceChaparone.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryAliasReference.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

using testing::RecordingStackCommand;

// Each test starts with a new folder, an empty archive directory in it and an item that refers to
// that archive. The test gives the item a verb, passes a new command through setUp and then reads
// the settings back from the command itself.
class ActionSetupCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerActionClasses(); }

  void SetUp() override {
    fs::create_directory(at("Home.varnia"));
    item_ = ActionItem::make();
    item_->setRepositoryReference(RepositoryAliasReference::referenceToPath(at("Home.varnia")));
  }

  std::string at(const std::string& name) const { return folder_.at(name); }
  // Resolves every link in the path, including any above the temporary folder. The file must exist
  // already, since canonical throws otherwise.
  std::string real(const std::string& name) const { return fs::canonical(at(name)); }

  // Not the SetUp of the test framework: this one is called by the tests. The settings adapter
  // lives only for the call, so whatever an action sets has to end up in the command.
  void setUp(CommandMessaging& command, URLResourceChaparone* chaparone = nullptr) {
    LocalArchiveCommandSettings settings(command);
    item_->setupCommand(command, settings, chaparone);
  }

  testing::TemporaryFolder folder_;
  ActionItem::Ref item_;
};

TEST_F(ActionSetupCommand, CaptureTargetsAreHardenedRealPathsAndTheSwitchesFollowTheVerb) {
  fs::create_directories(at("data/photos"));
  // Gives data/photos a second name, linked/photos, so that a path given through the link can be
  // told from its real path.
  fs::create_directory_symlink(at("data"), at("linked"));
  testing::writeFile(at("pre.sh"), "#!/bin/sh\n");
  auto verb = std::make_shared<CaptureVerb>();
  // The first path goes through the link and lies inside the second one once resolved. Both are
  // expected as targets: the nested folder is not folded into its parent.
  verb->captureSet()->setPaths({WBPath::pathWithPath(at("linked/photos")), WBPath::pathWithPath(at("data"))});
  verb->setDisableDeDup(true);
  verb->setPostVerify(true);
  item_->setVerb(verb);
  item_->setProloguePath(WBBookmarkPath::makeWithPath(at("pre.sh")));
  item_->setScriptsNeedUI(true);

  auto capture = CaptureCommand::make();
  URLResourceChaparone chaparone;
  setUp(*capture, &chaparone);
  std::vector<std::string> targets;
  for (const auto& path : capture->captureItemPaths()) targets.push_back(path->path());
  // The list keeps its items in path order.
  EXPECT_EQ(targets, (std::vector<std::string>{real("data"), real("data/photos")}));
  EXPECT_TRUE(capture->deferDeDup());
  EXPECT_FALSE(capture->ignoreHistory());
  EXPECT_TRUE(capture->postCaptureVerify());
  // The archive path is compared as it was given, unlike the capture targets, which are compared
  // with their resolved paths.
  EXPECT_EQ(capture->repositoryRef()->path(), at("Home.varnia"));
  ASSERT_TRUE(capture->prologScriptPath());
  EXPECT_EQ(capture->prologScriptPath()->path(), at("pre.sh"));
  EXPECT_FALSE(capture->epilogScriptPath());
  EXPECT_TRUE(capture->scriptsNeedUI());
  // The chaparone sees the archive first, then the prologue script, then the capture paths. These
  // keep their given spelling, so linked/photos appears and not data/photos.
  const std::vector<std::string> urls{item_->repositoryReference()->url().value(),
                                      item_->prologuePath()->url(), WBPath::pathWithPath(at("data"))->url(),
                                      WBPath::pathWithPath(at("linked/photos"))->url()};
  EXPECT_EQ(chaparone.URLs(), urls);
}

TEST_F(ActionSetupCommand, RepairSetsItsOptionsAndReindexSetsNone) {
  auto verb = std::make_shared<RepairVerb>();
  verb->setRecoverLostFiles(true);
  item_->setVerb(verb);
  auto repair = RepairCommand::make();
  setUp(*repair);
  EXPECT_TRUE(repair->recoverLostFiles());
  EXPECT_FALSE(repair->recoverCorruptFiles());
  EXPECT_EQ(repair->correctionMode(), RepairVerb::kRebuildCorrectionMode);

  // A repair option on the reindex command would be refused as a bug.
  verb->setReindexOnly(true);
  // Both recover options are now on, the other one from the first half of the test, and neither
  // may reach the reindex command.
  verb->setRecoverCorruptFiles(true);
  auto reindex = ReindexCommand::make();
  EXPECT_NO_THROW(setUp(*reindex));
  EXPECT_EQ(reindex->repositoryRef()->path(), at("Home.varnia"));
}

TEST_F(ActionSetupCommand, MergeGivesTheCommandACopyOfItsPicker) {
  auto picker = NumberedLayerPicker::layerPickerWithLayerNumber(2, 5);
  item_->setVerb(std::make_shared<MergeVerb>(picker));
  auto merge = MergeCommand::make();
  setUp(*merge);
  ASSERT_TRUE(merge->layerPicker());
  // The pointers must differ while the archived data match, so the command holds an equal picker
  // of its own and does not share the verb's.
  EXPECT_NE(merge->layerPicker(), picker);
  EXPECT_EQ(LayerPicker::archivedData(merge->layerPicker()), LayerPicker::archivedData(picker));
}

TEST_F(ActionSetupCommand, StackVerbsSetTheStackOnlyWhenTheyHaveOne) {
  auto cascade = std::make_shared<CascadeVerb>();
  cascade->setPostVerify(true);
  item_->setVerb(cascade);
  auto without = std::make_shared<RecordingStackCommand>();
  setUp(*without);
  // Without a stack ID the command's identifier stays unset, but the other options of the verb are
  // still passed on.
  EXPECT_FALSE(without->stackIdentifier());
  EXPECT_EQ(without->postVerify, true);

  cascade->setStackID("5E1A");
  cascade->setStackDisplayName("Vault");
  auto with = std::make_shared<RecordingStackCommand>();
  setUp(*with);
  EXPECT_EQ(with->stackIdentifier(), "5E1A");
  EXPECT_EQ(with->bestStackDisplayName(), "Vault");

  auto audit = std::make_shared<VerifyStackVerb>();
  audit->setStackID("5E1A");
  audit->setVerificationLevel(3);
  item_->setVerb(audit);
  auto audited = std::make_shared<RecordingStackCommand>();
  setUp(*audited);
  EXPECT_EQ(audited->verificationLevel, 3);
  // A verification level is all this verb adds to the stack; the post-verify switch belongs to the
  // cascade verb above and stays off.
  EXPECT_FALSE(audited->postVerify);
}

}  // namespace
}  // namespace kavrell
