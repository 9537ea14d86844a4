/*
 * Checks that the values of a launch arrive unchanged at a recall or restore command after
 * crossing a settings link. Each case in the table builds a launch, applies it to remote settings,
 * waits at the link's barrier and then reads the values back from the command itself.
 */
#include "desktop/app/model/RecallLaunch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/RecallCommand.h"
#include "commands/RestoreCommand.h"
#include "commands/testing/ArchiveSettingsLink.h"
#include "foundation/WBVolumeInfo.h"

namespace kavrell {
namespace {

// The name is the last component, below "owner", so back() on a received item gives the name
// again.
FullyQualifiedIdentifierRef identifier(const std::string& name) {
  return FullyQualifiedIdentifier::make(PlistValue(name), FullyQualifiedIdentifier::make(PlistValue("owner")));
}

// The settings reach a command as an engine serves it: the target volume arrives as the
// restore volume and never among the items, and the rest as the window gave it.
TEST(RecallLaunchTest, SettingsCrossToTheEngineAsGiven) {
  struct Case {
    const char* command;
    bool withVolume;
    std::optional<int32_t> edict;
    bool includeDeleted;
  };
  const Case cases[] = {{"restore", true, RecallLaunch::kOwnershipRestore, true},
                        {"restore", false, std::nullopt, false},
                        {"recall", false, RecallLaunch::kOwnershipDisregard, true}};
  auto volume = WBVolumeInfo::volumeInfoForPath(std::filesystem::temp_directory_path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RecallLaunch launch;
    launch.commandName = c.command;
    launch.identifiers = {identifier("a"), identifier("b")};
    if (launch.commandName == RecallLaunch::kRecall) launch.recallPath = "/somewhere/out";
    if (c.withVolume) launch.restoreVolume = volume;
    launch.firstLayer = 3;
    launch.lastLayer = 5;
    launch.includeDeleted = c.includeDeleted;
    launch.ownershipEdict = c.edict;

    std::shared_ptr<RestoreCommand> command;
    if (launch.commandName == RecallLaunch::kRecall) {
      command = RecallCommand::make();
    } else {
      command = RestoreCommand::make();
    }
    testing::ArchiveSettingsLink link(command);
    RemoteArchiveCommandSettings settings(link.tool);
    launch.apply(settings);
    // Comes before the first read of the command, so that settings still crossing the link are not
    // missed.
    link.barrier();

    const auto items = command->restoreList();
    // Asserted rather than expected, because the next line indexes the second item.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].back().stringValue(), "b");
    EXPECT_EQ(command->destinationVolume() != nullptr, c.withVolume);
    if (c.withVolume) {
      EXPECT_EQ(command->destinationVolume()->path(), volume->path());
    }
    EXPECT_EQ(command->includeDeleted(), c.includeDeleted);
    // The second case gives no edict, and the command must then report its "not given" value
    // instead of one of the two edicts.
    EXPECT_EQ(command->ownershipEdict(), c.edict.value_or(RestoreCommand::kOwnershipNotGiven));
    // The cast succeeds just for the recall case; a plain restore has no recall path to compare.
    if (auto recall = std::dynamic_pointer_cast<RecallCommand>(command)) {
      EXPECT_EQ(recall->recallPath(), "/somewhere/out");
    }
  }
}

}  // namespace
}  // namespace kavrell
