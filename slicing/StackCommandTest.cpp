// The stack command base over a real archive: finding and checking the configuration,
// the container it makes, and the script environment.
#include "commands/StackCommand.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/testing/ArchiveCommandFixture.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// The letters are lower case on purpose: one test types the same identifier in upper case and
// expects this spelling back.
constexpr const char* kStack = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr const char* kOther = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// A stack command that opens the archive, brings the container within reach and keeps
// what it found.
class OpenStackCommand : public StackCommand {
 public:
  // make_shared needs a public constructor, so this tag marks it as meant for make().
  struct Private {};
  explicit OpenStackCommand(Private) {}
  static std::shared_ptr<OpenStackCommand> make() { return std::make_shared<OpenStackCommand>(Private{}); }

  std::optional<std::string> commandName() const override { return std::string("openstack"); }
  uint64_t preparationMode() const override { return PreparationMode::kRead; }
  // The configuration and container are asked for before the archive is closed and kept in
  // members, so a test can look at them after the run has ended.
  void execute() override {
    prepareStackRepository();
    found = configuration();
    made = container();
    repository()->close();
  }
  using StackCommand::composePrologEnvironment;

  // Both stay null when the command was given no stack, which does not fail the run.
  std::shared_ptr<StackConfiguration> found;
  std::shared_ptr<StackContainer> made;
};

class StackCommandTest : public testing::ArchiveCommandTest {
 protected:
  // This hides the base's static method, so the base has to be called here or its own set-up would
  // be skipped. The model support puts in the container makers that container() depends on.
  static void SetUpTestSuite() {
    testing::ArchiveCommandTest::SetUpTestSuite();
    installStackModelSupport();
  }
  void SetUp() override { archive_ = createArchive(); }

  // Saves a folder stack configuration into the archive under the file name's identifier;
  // its container folder exists (a bookmark resolves only to an existing item).
  void saveConfiguration(const std::string& uuid, const std::string& fileIdentifier) {
    fs::create_directories(folder_.at("Shelf.klstack"));
    auto config = StackURLConfiguration::makeWithDefaults();
    config->setUUID(uuid);
    config->setName(std::string("Shelf"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(folder_.at("Shelf.klstack")));
    // The file is named for fileIdentifier while its content carries uuid, so passing two
    // different values gives a file that contradicts its own name.
    config->writeToPath(WBPath::pathWithPath(configurationFile(fileIdentifier)), true);
  }
  std::string configurationFile(const std::string& identifier) const {
    return archive_ + "/" + StackConfiguration::filenameForIdentifier(identifier);
  }
  // A nullopt stack gives a command that runs against the archive alone.
  std::shared_ptr<OpenStackCommand> command(std::optional<std::string> stack) {
    auto made = OpenStackCommand::make();
    made->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    made->setStack(std::move(stack));
    return made;
  }
  bool logged(const std::string& text) {
    for (const std::string& line : log_.logger()->flushed()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string archive_;
};

TEST_F(StackCommandTest, TheStackIsFoundWhateverTheLetterCase) {
  saveConfiguration(kStack, kStack);
  std::string upper = kStack;
  // The cast is needed because toupper is undefined for a negative char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto run = command(upper);
  ASSERT_EQ(runToEnd(run), std::nullopt);
  ASSERT_NE(run->found, nullptr);
  EXPECT_EQ(StackConfiguration::canonicalIdentifier(run->found->UUID()), kStack);
  ASSERT_NE(run->made, nullptr);
  // The container takes its identity from the configuration found, not from the upper-case text
  // given to the command.
  EXPECT_EQ(run->made->identity().stackID, run->found->UUID());
  EXPECT_EQ(run->bestStackDisplayName(), "Shelf");
  EXPECT_TRUE(logged("Shelf"));
}

TEST_F(StackCommandTest, AConfigurationHoldingAnotherStackIsRefusedAndKept) {
  saveConfiguration(kOther, kStack);  // the file named for kStack holds kOther
  const std::string file = configurationFile(kStack);
  // The content is compared before and after the run, since a refused configuration must be
  // neither rewritten nor removed.
  const std::string before = testing::readFile(file);
  std::optional<KLException> failure = runToEnd(command(std::string(kStack)));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->name(), KLException::Process);
  EXPECT_EQ(failure->reason(), StackCommand::kInconsistentStack);
  EXPECT_EQ(testing::readFile(file), before);
  EXPECT_TRUE(logged(StackCommand::kInvalidConfigurationFile));
}

TEST_F(StackCommandTest, AnUndefinedStackIsExplained) {
  std::optional<KLException> failure = runToEnd(command(std::string(kStack)));
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), StackCommand::kStackNotDefined);
  // Besides the reason, the failure carries a keyword under this key that names the explanation.
  EXPECT_EQ(failure->details().at(".Explain").stringValue(), "nostack");
}

TEST_F(StackCommandTest, WithoutAStackThereIsNoConfigurationNorStackVariable) {
  auto run = command(std::nullopt);
  // With neither a configuration nor a name given, the display name falls back to a fixed word; a
  // name set by hand then replaces it.
  EXPECT_EQ(run->bestStackDisplayName(), "stack");
  run->setStackDisplayName(std::string("Placeholder"));
  EXPECT_EQ(run->bestStackDisplayName(), "Placeholder");
  ASSERT_EQ(runToEnd(run), std::nullopt);
  EXPECT_EQ(run->found, nullptr);
  EXPECT_EQ(run->made, nullptr);
  Command::ScriptEnvironment environment;
  run->composePrologEnvironment(environment);
  EXPECT_EQ(environment.count("KL_STACK_UUID"), 0u);
}

// The command is never run here: composing the environment has to find the configuration by
// itself.
TEST_F(StackCommandTest, TheScriptEnvironmentNamesTheStack) {
  saveConfiguration(kStack, kStack);
  auto run = command(std::string(kStack));
  Command::ScriptEnvironment environment;
  run->composePrologEnvironment(environment);
  EXPECT_EQ(environment["KL_STACK_UUID"], kStack);
  EXPECT_EQ(environment["KL_STACK_DISPLAY_NAME"], "Shelf");
  EXPECT_EQ(environment["KL_STACK_TYPE"], "Document");
  // Just the last component of the container's path is handed on, not the whole path.
  EXPECT_EQ(environment["KL_STACK_CONTAINER"], "Shelf.klstack");
}

}  // namespace
}  // namespace kavrell
