/*
 * Checks the lookups of the command table, the protocol chain, the registration of makers, the
 * name an object answers for itself, and the script extensions read from a preference. The lookups
 * are static, so they need no command object; small subclasses of CommandInfo stand in where an
 * object's own class matters. Makers and the extensions already read belong to the whole process,
 * so tests that change them put them back: the maker test ends by removing its maker, and the
 * script fixture clears both preference and cached extensions around its tests.
 */
#include "commands/CommandInfo.h"

#include <string>

#include <gtest/gtest.h>

#include "foundation/CommandNames.h"
#include "foundation/WBUserPreferences.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Classes named as the table names them, and one that is not in the table.
class CaptureCommand : public CommandInfo {};
// Inherits commandName without overriding it. The lookup must use the object's own class, which
// has no table entry, so the answer is none and not the "capture" of its base.
class ScheduledCapture : public CaptureCommand {};
class CorrectionCommand : public CommandInfo {};
// This class name has no table entry, so the answer "create" can come from the override alone.
class NamedCommand : public CommandInfo {
 public:
  std::optional<std::string> commandName() const override { return "create"; }
};

TEST(CommandInfoTest, TableAnswersForEachName) {
  // className is none for a name that has no class in the table. Such names fall back to
  // "CommandMessaging" and "Command", except that "open" still has a display name of its own.
  struct Case {
    std::string name;
    std::optional<std::string> className;
    std::string protocol;
    std::string displayName;
    bool privileged;
  } cases[] = {
      {"install", "InstallCommand", "InstallCommandMessaging", "Install", true},
      {"create", "CreateRepositoryCommand", "CreateRepositoryCommandMessaging", "Create", false},
      {"capture", "CaptureCommand", "CaptureCommandMessaging", "Capture", true},
      {"restore", "RestoreCommand", "RestoreCommandMessaging", "Restore", true},
      {"recall", "RecallCommand", "RecallCommandMessaging", "Recall", true},
      {"delete", "DeleteLayerCommand", "RepositoryCommandMessaging", "Delete", false},
      {"erase", "DeleteItemCommand", "DeleteItemCommandMessaging", "Delete", false},
      {"verify", "VerifyCommand", "RepositoryCommandMessaging", "Verify", false},
      {"reindex", "ReindexCommand", "RepositoryCommandMessaging", "Reindex", false},
      {"correction", "CorrectionCommand", "CorrectionCommandMessaging", "Inflate", false},
      {"stackutil", "StackUtilityCommand", "StackUtilCommandMessaging", "Container", false},
      {"auditstack", "VerifyStackCommand", "VerifyStackCommandMessaging", "Audit", false},
      {"deleteslice", "DeleteSliceCommand", "DeleteSliceCommandMessaging", "Delete", false},
      {"dump", "DumpCommand", "DumpCommandMessaging", "Dump", false},
      // Not commands: the exact, case-sensitive name only.
      {"Capture", std::nullopt, "CommandMessaging", "Command", false},
      {"open", std::nullopt, "CommandMessaging", "Open", false},
      {"", std::nullopt, "CommandMessaging", "Command", false},
      {"capture ", std::nullopt, "CommandMessaging", "Command", false},
  };
  for (const auto& c : cases) {
    // The quotes make the empty name and the trailing space of "capture " visible in a failure
    // message.
    SCOPED_TRACE("\"" + c.name + "\"");
    EXPECT_EQ(CommandInfo::classNameForCommandName(c.name), c.className);
    EXPECT_EQ(CommandInfo::protocolForName(c.name), c.protocol);
    EXPECT_EQ(CommandInfo::humanReadableNameForCommandName(c.name), c.displayName);
    EXPECT_EQ(CommandInfo::commandNeedsPrivileges(c.name), c.privileged);
    // Alerts of the foundation see the same display names.
    EXPECT_EQ(CommandNames::humanReadableNameForCommandName(c.name), c.displayName);
  }
}

TEST(CommandInfoTest, ProtocolsAdoptUpToTheBaseProtocol) {
  // The loop below follows parents until one is none, so the chain has to end at the base
  // protocol; a cycle would keep the test from ending.
  std::vector<std::string> chain{CommandInfo::protocolForName("recall")};
  while (auto parent = CommandInfo::parentProtocol(chain.back())) chain.push_back(*parent);
  EXPECT_EQ(chain, (std::vector<std::string>{"RecallCommandMessaging", "RestoreCommandMessaging",
                                             "RepositoryCommandMessaging", "CommandMessaging"}));
  // No command of the cases above uses StackCommandMessaging directly, yet as a protocol in the
  // middle of a chain it has a parent too.
  EXPECT_EQ(CommandInfo::parentProtocol("DeleteSliceCommandMessaging"), "StackCommandMessaging");
  EXPECT_EQ(CommandInfo::parentProtocol("StackCommandMessaging"), "RepositoryCommandMessaging");
  EXPECT_EQ(CommandInfo::parentProtocol("InstallCommandMessaging"), "CommandMessaging");
  EXPECT_EQ(CommandInfo::parentProtocol("Capture"), std::nullopt);
}

TEST(CommandInfoTest, ClassesAreTheMakersRegisteredForTheirNames) {
  // A name known to the table but without a maker answers an empty function. This holds only as
  // long as nothing in the process has registered VerifyCommand before.
  EXPECT_FALSE(CommandInfo::classForCommandName("verify"));
  int made = 0;
  // The maker may answer a null pointer because the test counts calls and uses no command. Looking
  // the maker up must not call it: the count is 1 after the explicit call.
  CommandInfo::registerCommandClass("VerifyCommand", [&made] {
    ++made;
    return std::shared_ptr<Command>();
  });
  auto maker = CommandInfo::classForCommandName("verify");
  ASSERT_TRUE(maker);
  maker();
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(CommandInfo::classForCommandName("Verify"));
  EXPECT_FALSE(CommandInfo::classForCommandName("VerifyCommand"));  // a class name is not a command name
  EXPECT_FALSE(CommandInfo::classForCommandName("reindex"));
  // The maker refers to the local counter, so it must be gone before the test returns.
  CommandInfo::registerCommandClass("VerifyCommand", nullptr);
  EXPECT_FALSE(CommandInfo::classForCommandName("verify"));
}

TEST(CommandInfoTest, CommandNameIsThatOfTheObjectsOwnClass) {
  EXPECT_EQ(CaptureCommand().commandName(), "capture");
  EXPECT_EQ(CorrectionCommand().commandName(), "correction");
  EXPECT_EQ(ScheduledCapture().commandName(), std::nullopt);  // a subclass is not the table's class
  EXPECT_EQ(CommandInfo().commandName(), std::nullopt);
  EXPECT_EQ(NamedCommand().commandName(), "create");
  const CommandInfo& base = CaptureCommand();
  EXPECT_EQ(base.commandName(), "capture");
}

class ScriptExtensionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kavrell::testing::usePrivateUserLibrary();  // this suite changes preferences
  }
  void SetUp() override {
    // An empty value means no preference, so "scpt" applies. Clearing it is not enough by itself,
    // because extensions read earlier stay cached until the reset.
    setExtensions(PlistValue());
    CommandInfo::resetScriptExtensionsForTesting();
  }
  void TearDown() override {
    setExtensions(PlistValue());
    CommandInfo::resetScriptExtensionsForTesting();
    // Nothing may be left to write out when the process exits.
    WBUserPreferences::sharedPreferences()->synchronize();
  }
  static void setExtensions(const PlistValue& value) {
    WBUserPreferences::sharedPreferences()->setValue(value, CommandInfo::kScriptExtensionsKey,
                                                     CommandInfo::kScriptExtensionsDomain);
  }
};

TEST_F(ScriptExtensionsTest, DefaultIsTheCompiledScriptExtensionOnly) {
  // The last extension of the last path component decides: "prologue.scpt.sh" counts as "sh",
  // ".scpt" is a name without an extension, and the dot in "/Users/a.scpt/prologue" belongs to a
  // folder.
  struct Case {
    std::string path;
    bool script;
  } cases[] = {
      {"/Users/a/prologue.scpt", true},   {"/Users/a/prologue.SCPT", false}, {"/Users/a/prologue", false},
      {"/Users/a/prologue.scpt.sh", false}, {"/Users/a/prologue.sh", false}, {"/Users/a/.scpt", false},
      {"/Users/a.scpt/prologue", false},  {"relative.scpt", true},           {"/Users/a/prologue.", false},
      {"/Users/a/run.applescript", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandInfo::fileIsOSAScript(c.path), c.script) << c.path;
}

TEST_F(ScriptExtensionsTest, ExtensionsAreReadOncePerProcess) {
  setExtensions(PlistValue("scpt:applescript"));
  // This first call reads and keeps the preference, so it must come after setExtensions.
  EXPECT_TRUE(CommandInfo::fileIsOSAScript("/a/run.applescript"));
  EXPECT_TRUE(CommandInfo::fileIsOSAScript("/a/run.scpt"));
  EXPECT_FALSE(CommandInfo::fileIsOSAScript("/a/run.sh"));
  // Changed after the first use: no effect in this process.
  setExtensions(PlistValue("sh"));
  EXPECT_TRUE(CommandInfo::fileIsOSAScript("/a/run.applescript"));
  EXPECT_FALSE(CommandInfo::fileIsOSAScript("/a/run.sh"));
}

}  // namespace
}  // namespace kavrell
