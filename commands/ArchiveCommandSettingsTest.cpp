/*
 * Checks that archive settings called on the tool's side end up in the engine's command with the
 * same values, and that calls a command does not take are refused. The link tests build a command,
 * join it to an EngineLink, call a RemoteArchiveCommandSettings on the link's tool end, and pass
 * link.barrier() before they read the command, because the calls travel as messages. Other tests
 * use LocalArchiveCommandSettings, which works on a command in the same process. The two differ in
 * how a refusal shows: across the link the engine closes it, while locally the call throws a
 * KLException named Bug.
 */
#include "commands/ArchiveCommandSettings.h"

#include <gtest/gtest.h>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/NumberedLayerPicker.h"
#include "catalog/layer/RelativeLayerPicker.h"
#include "catalog/layer/RollingLayerPicker.h"
#include "commands/CaptureCommand.h"
#include "commands/CombineCommand.h"
#include "commands/CompactCommand.h"
#include "commands/CorrectionCommand.h"
#include "commands/EncryptCommand.h"
#include "commands/RecallCommand.h"
#include "commands/RepairCommand.h"
#include "commands/testing/ArchiveSettingsLink.h"
#include "commands/testing/RecordingStackCommand.h"
#include "foundation/WBVolumeInfo.h"
#include "ipc/ProtocolBinding.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using EngineLink = testing::ArchiveSettingsLink;

// Pickers are compared by their archived data, since the one that arrives is a different object
// from the one sent.
PlistData archived(const std::shared_ptr<LayerPicker>& picker) { return LayerPicker::archivedData(picker); }

// The from and through offsets differ in sign and size (-3 and 2), so swapping the two ends or
// losing the sign gives a different picker.
std::shared_ptr<LayerPicker> relativePicker() {
  auto picker = std::make_shared<RelativeLayerPicker>();
  picker->setFromOffset(-3);
  picker->setFromScale(4);
  picker->setFromWhat(5);
  picker->setThroughOffset(2);
  picker->setThroughWhat(4);
  return picker;
}

// The values 7, 3 and 12 all differ, so one landing in another's place cannot go unnoticed.
std::shared_ptr<LayerPicker> rollingPicker() {
  auto picker = std::make_shared<RollingLayerPicker>();
  picker->setKeepCount(7);
  picker->setKeepScale(3);
  picker->setLayerCount(12, 1);
  return picker;
}

using testing::RecordingStackCommand;

TEST(ArchiveCommandSettings, RepairOptionsReachTheEnginesCommand) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    auto repair = RepairCommand::make();
    // The command starts with the opposite of what will be sent, so a call that never arrives
    // fails the check in both rounds. With on true, both flags start false.
    repair->setRecoverLostFiles(!on);
    repair->setRecoverCorruptFiles(!on);
    EngineLink link(repair);
    RemoteArchiveCommandSettings settings(link.tool);
    settings.setRecoverLostFiles(on);
    settings.setRecoverCorruptFiles(on);
    // The negative mode must come back as -7: the sign survives the crossing, and neither the link
    // nor the command limits the range here.
    settings.setCorrectionMode(on ? 2 : -7);
    link.barrier();
    EXPECT_EQ(repair->recoverLostFiles(), on);
    EXPECT_EQ(repair->recoverCorruptFiles(), on);
    EXPECT_EQ(repair->correctionMode(), on ? 2 : -7);
    // A refused call would have closed the link, so this shows that all three settings were
    // accepted.
    EXPECT_FALSE(link.engine->isClosed());
  }
}

// The archive window runs repair, redundancy change, compact and combine in an engine.
TEST(ArchiveCommandSettings, TheWindowsMaintenanceOptionsReachTheEnginesCommands) {
  auto repair = RepairCommand::make();
  {
    // Each command has its own link in its own block, so one link is gone before the next command
    // is made.
    EngineLink link(repair);
    RemoteArchiveCommandSettings settings(link.tool);
    settings.setUseAutoRepair(true);
    // The quotation marks check that text crosses unchanged, with nothing escaped or cut short.
    settings.setRecoveryRepositoryPath("/volumes/spare/Recovered \"x\".varnia");
    link.barrier();
    EXPECT_TRUE(repair->repairUseAutoRepair());
    EXPECT_EQ(repair->recoveryRepositoryPath(), "/volumes/spare/Recovered \"x\".varnia");
    // The second round uses the same link and command. False and no path must overwrite the
    // earlier values, not pass for settings left alone.
    settings.setUseAutoRepair(false);
    settings.setRecoveryRepositoryPath(std::nullopt);
    link.barrier();
    EXPECT_FALSE(repair->repairUseAutoRepair());
    EXPECT_EQ(repair->recoveryRepositoryPath(), std::nullopt);
    EXPECT_FALSE(link.engine->isClosed());
  }
  auto correction = CorrectionCommand::make();
  {
    EngineLink link(correction);
    RemoteArchiveCommandSettings settings(link.tool);
    // Version and configuration index get different numbers, so a mix-up of the two calls would
    // show.
    settings.setVersion(2);
    settings.setConfigurationIndex(17);
    link.barrier();
    EXPECT_EQ(correction->version(), 2u);
    EXPECT_EQ(correction->configurationIndex(), 17u);
    EXPECT_FALSE(link.engine->isClosed());
  }
  auto compact = CompactCommand::make();
  {
    EngineLink link(compact);
    RemoteArchiveCommandSettings settings(link.tool);
    // Zero is a real value for this setting, so it must be accepted and read back as 0.0.
    settings.setMinimumFreeRatio(0);
    link.barrier();
    EXPECT_EQ(compact->minimumFreeRatio(), 0.0);
    EXPECT_FALSE(link.engine->isClosed());
  }
  auto combine = CombineCommand::make();
  {
    EngineLink link(combine);
    RemoteArchiveCommandSettings settings(link.tool);
    settings.addNodeIdentifiedBy(FullyQualifiedIdentifier::makeWithIdentifierArray({"*", "data", "a"}));
    settings.addNodeIdentifiedBy(FullyQualifiedIdentifier::makeWithIdentifierArray({"*", "data", "b"}));
    link.barrier();
    // Stops the test here on a wrong count, because the loop below indexes the list.
    ASSERT_EQ(combine->combineList().size(), 2u);
    // In order, each item whole (its volume crosses as a volume identifier).
    for (size_t i = 0; i < 2; ++i) {
      // Compares just the last two characters, \":a\" for the first item and \":b\" for the
      // second, so the form the volume takes in the text does not matter. The length of 3 shows
      // that no part was lost.
      const std::string item = combine->combineList()[i]->description();
      EXPECT_EQ(item.substr(item.size() - 2), i == 0 ? ":a" : ":b") << item;
      EXPECT_EQ(combine->combineList()[i]->length(), 3u);
    }
    EXPECT_FALSE(link.engine->isClosed());
  }
}

TEST(ArchiveCommandSettings, TheEncryptSubcommandReachesTheEnginesCommand) {
  for (int subcommand : {EncryptCommand::kDecrypt, EncryptCommand::kEncrypt, EncryptCommand::kRecoverKey}) {
    SCOPED_TRACE(subcommand);
    auto encrypt = EncryptCommand::make();
    // Starts from a different subcommand than the one sent: decrypt starts from encrypt, the other
    // two start from decrypt.
    encrypt->setSubcommand(subcommand == EncryptCommand::kDecrypt ? EncryptCommand::kEncrypt : EncryptCommand::kDecrypt);
    EngineLink link(encrypt);
    // The settings object is a temporary, gone before the barrier, so a call on its way must not
    // depend on the object that sent it.
    RemoteArchiveCommandSettings(link.tool).setSubcommand(subcommand);
    // A subcommand outside the three is refused by the command and changes nothing.
    RemoteArchiveCommandSettings(link.tool).setSubcommand(3);
    link.barrier();
    // The valid value was sent first, so reading it back shows both that it arrived and that the
    // later 3 did not replace it.
    EXPECT_EQ(encrypt->subcommand(), subcommand);
  }
}

TEST(ArchiveCommandSettings, StackPostVerifyAndAuditLevelReachTheEnginesStackCommand) {
  auto stack = std::make_shared<RecordingStackCommand>();
  EngineLink link(stack);
  RemoteArchiveCommandSettings settings(link.tool);
  settings.setStack("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  // Quotation marks and a non-ASCII letter check that the name crosses byte for byte.
  settings.setStackDisplayName("Offsite \"B\" é");
  settings.setPostVerify(true);
  settings.setVerificationLevel(3);
  link.barrier();
  EXPECT_EQ(stack->stackIdentifier(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(stack->bestStackDisplayName(), "Offsite \"B\" é");
  EXPECT_EQ(stack->postVerify, true);
  EXPECT_EQ(stack->verificationLevel, 3);

  // None clears the choice again.
  settings.setStack(std::nullopt);
  settings.setStackDisplayName(std::nullopt);
  settings.setPostVerify(false);
  link.barrier();
  EXPECT_EQ(stack->stackIdentifier(), std::nullopt);
  // With both identifier and name cleared, the command answers with its fallback text, not with
  // the earlier name.
  EXPECT_EQ(stack->bestStackDisplayName(), "stack");
  EXPECT_EQ(stack->postVerify, false);
  EXPECT_FALSE(link.engine->isClosed());
}

TEST(ArchiveCommandSettings, RecallSettingsReachTheEnginesCommand) {
  // Declared first and so destroyed last: the folder that the recall path and volume refer to
  // outlives the command and the link.
  testing::TemporaryFolder folder;
  auto recall = RecallCommand::make();
  EngineLink link(recall);
  RemoteArchiveCommandSettings settings(link.tool);
  const auto picker = relativePicker();
  settings.setLayerPicker(picker);
  settings.addNodeIdentifiedBy(FullyQualifiedIdentifier::makeWithIdentifierArray({"*", "data", "photos", "a b.jpg"}));
  // The two items have four parts and two, so items of different depth are shown to share one
  // list.
  settings.addNodeIdentifiedBy(FullyQualifiedIdentifier::makeWithIdentifierArray({"alice", "*"}));
  settings.setIncludeDeleted(true);
  settings.setOwnershipEdict(RestoreCommand::kOwnershipDisregard);
  settings.setRestoreVolume(WBVolumeInfo::volumeInfoForPath(folder.path()));
  settings.setRecallPath(folder.path());
  link.barrier();

  ASSERT_TRUE(recall->layerPicker());
  // This compares pointers: the engine must hold its own decoded picker, not the tool's object.
  // The next check compares the contents.
  EXPECT_NE(recall->layerPicker(), picker);
  EXPECT_EQ(archived(recall->layerPicker()), archived(picker));
  // The recall keeps each item as an array of its parts, which must read as given and stand in the
  // order sent.
  const std::vector<PlistArray> expected = {{"*", "data", "photos", "a b.jpg"}, {"alice", "*"}};
  EXPECT_EQ(recall->restoreList(), expected);
  EXPECT_TRUE(recall->includeDeleted());
  EXPECT_EQ(recall->ownershipEdict(), RestoreCommand::kOwnershipDisregard);
  ASSERT_TRUE(recall->destinationVolume());
  // The volume is compared by path with a fresh lookup of the same folder, not by object identity.
  EXPECT_EQ(recall->destinationVolume()->path(), WBVolumeInfo::volumeInfoForPath(folder.path())->path());
  EXPECT_EQ(recall->recallPath(), folder.path());
  EXPECT_FALSE(link.engine->isClosed());
}

TEST(ArchiveCommandSettings, EveryLayerChoiceOfTheToolCrossesUnchanged) {
  const std::vector<std::shared_ptr<LayerPicker>> pickers = {NumberedLayerPicker::layerPickerWithAllLayers(),
                                                             NumberedLayerPicker::layerPickerWithLayerNumber(2, 5),
                                                             relativePicker(), rollingPicker()};
  for (const auto& picker : pickers) {
    SCOPED_TRACE(picker->description());
    // A new command for each picker, so one left from an earlier round cannot pass for the one
    // just sent.
    auto recall = RecallCommand::make();
    EngineLink link(recall);
    RemoteArchiveCommandSettings settings(link.tool);
    settings.setLayerPicker(picker);
    link.barrier();
    ASSERT_TRUE(recall->layerPicker());
    // Checked apart from the data, so that a picker arriving as another class is reported as such.
    EXPECT_EQ(recall->layerPicker()->className(), picker->className());
    EXPECT_EQ(archived(recall->layerPicker()), archived(picker));
  }
}

// Calls the engine must refuse: each closes the link and leaves the command as it was.
TEST(ArchiveCommandSettings, ASettingTheCommandDoesNotTakeClosesTheLink) {
  struct Case {
    const char* name;
    // A factory instead of a command, so that each case starts with an untouched one.
    std::function<std::shared_ptr<CommandMessaging>()> command;
    std::string method;
    PlistValue argument;
  };
  const auto identifier = PlistValue(PlistObjectRef(FullyQualifiedIdentifier::makeWithIdentifierArray({"*", "v"})));
  const auto arbitrary = std::make_shared<ArbitraryLayerPicker>();
  // The rows fail for two kinds of reason: the command has no such setting, as with a stack for a
  // capture, or the argument is unfit, as with text where an item belongs or a volume dictionary
  // holding just a name.
  const std::vector<Case> cases = {
      {"recall folder of a restore", [] { return RestoreCommand::make(); }, "setRecallPath", PlistValue("/tmp")},
      {"item of a capture", [] { return CaptureCommand::make(); }, "addNodeIdentifiedBy", identifier},
      {"picker of another class", [] { return RecallCommand::make(); }, "setLayerPicker",
       PlistValue(PlistObjectRef(arbitrary))},
      {"text for an item", [] { return RecallCommand::make(); }, "addNodeIdentifiedBy", PlistValue("*:v")},
      {"no item", [] { return RecallCommand::make(); }, "addNodeIdentifiedBy", PlistValue()},
      {"volume without mount point", [] { return RecallCommand::make(); }, "setRestoreVolume",
       PlistValue(PlistDictionary{{"name", PlistValue("v")}})},
      {"repair option of a recall", [] { return RecallCommand::make(); }, "setRecoverLostFiles", PlistValue(true)},
      {"stack of a capture", [] { return CaptureCommand::make(); }, "setStack", PlistValue("S")},
      {"audit level of a repair", [] { return RepairCommand::make(); }, "setVerificationLevel",
       PlistValue(int64_t(2))},
      {"post-verify of a repair", [] { return RepairCommand::make(); }, "setPostVerify", PlistValue(true)},
      {"text for a correction mode", [] { return RepairCommand::make(); }, "setCorrectionMode", PlistValue("2")},
      {"recovery archive of a compact", [] { return CompactCommand::make(); }, "setRecoveryRepositoryPath",
       PlistValue("/tmp/r.varnia")},
      {"free-space ratio of a repair", [] { return RepairCommand::make(); }, "setMinimumFreeRatio", PlistValue(0.0)},
      {"redundancy level of a compact", [] { return CompactCommand::make(); }, "setConfigurationIndex",
       PlistValue(int64_t(3))},
      {"subcommand of a repair", [] { return RepairCommand::make(); }, "setSubcommand", PlistValue(int64_t(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = c.command();
    // Null for commands of other classes, for which closing the link is the whole check.
    auto recall = std::dynamic_pointer_cast<RecallCommand>(command);
    // The picker is noted beforehand and compared later, so the test need not assume that a new
    // recall has none.
    const auto pickerBefore = recall ? recall->layerPicker() : nullptr;
    EngineLink link(command);
    // The method must be one the protocol declares. Otherwise the link could close over an unknown
    // name and the case would prove nothing about its own reason.
    ASSERT_TRUE(archiveCommandProtocol().method(c.method));
    // Sent as a peer that keeps to no declaration would send it.
    ArgumentClasses anyClass = argument_classes::propertyList();
    // Adds the argument's own class to the classes this made-up declaration admits, so the sending
    // side lets it through and the engine has to refuse it. An absent argument has no class to
    // add.
    if (!c.argument.isNone()) anyClass.insert(messageClassOf(c.argument));
    link.tool->send(0, MethodDeclaration{c.method, {anyClass}, std::nullopt}, {c.argument});
    EXPECT_TRUE(link.engineCloses());
    if (recall) {
      EXPECT_TRUE(recall->restoreList().empty());
      EXPECT_EQ(recall->layerPicker(), pickerBefore);
      EXPECT_FALSE(recall->destinationVolume());
    }
  }
}

TEST(ArchiveCommandSettings, APickerTheProtocolDoesNotCarryIsRefusedBeforeItIsSent) {
  auto recall = RecallCommand::make();
  EngineLink link(recall);
  RemoteArchiveCommandSettings settings(link.tool);
  // Here the real declaration applies, so the call throws on the tool's side. The null picker that
  // follows is accepted, and the open link shows that the failed call did it no harm.
  EXPECT_THROW(settings.setLayerPicker(std::make_shared<ArbitraryLayerPicker>()), KLException);
  settings.setLayerPicker(nullptr);
  link.barrier();
  EXPECT_FALSE(link.engine->isClosed());
}

// Without a link there is no peer to refuse: a setting the command does not take is a programming
// error, raised at the call itself.
TEST(ArchiveCommandSettings, TheToolsOwnCommandOfAnotherClassIsABug) {
  auto capture = CaptureCommand::make();
  LocalArchiveCommandSettings settings(*capture);
  try {
    settings.setRecallPath("/tmp");
    FAIL() << "a capture took a recall folder";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Bug);
  }
}

// No barrier is needed, since the local settings act on the command directly and the values can be
// read at once.
TEST(ArchiveCommandSettings, RepairOptionsReachTheRepairCommandInThisProcess) {
  auto repair = RepairCommand::make();
  LocalArchiveCommandSettings settings(*repair);
  settings.setRecoverLostFiles(true);
  settings.setRecoverCorruptFiles(true);
  settings.setCorrectionMode(1);
  EXPECT_TRUE(repair->recoverLostFiles());
  EXPECT_TRUE(repair->recoverCorruptFiles());
  EXPECT_EQ(repair->correctionMode(), 1);
}

TEST(ArchiveCommandSettings, RepairAndStackOptionsOnAnotherCommandAreABug) {
  auto capture = CaptureCommand::make();
  LocalArchiveCommandSettings settings(*capture);
  // The calls are held as functions so that each can be tried, and named in a failure, on its own.
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"setRecoverLostFiles", [&] { settings.setRecoverLostFiles(true); }},
      {"setCorrectionMode", [&] { settings.setCorrectionMode(1); }},
      {"setStack", [&] { settings.setStack("S"); }},
      {"setVerificationLevel", [&] { settings.setVerificationLevel(2); }}};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    try {
      call();
      // Unlike FAIL, this does not leave the test, so the remaining calls are still tried.
      ADD_FAILURE() << "a capture took the option";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Bug);
    }
  }
}

}  // namespace
}  // namespace kavrell
