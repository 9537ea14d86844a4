// The crash sweep of the stack verbs (see commands/testing/WritingVerbSweep.h): a cascade
// of an archive of three layers into a new folder stack, and a revert of that stack into
// a new archive that carries the lost archive's identifier. The stops are counted on the
// files of the archive and of the stack folder. After each stop the archive must recall
// as before or as after (a revert, which commits each slice group, also as after its
// first groups), take the next capture and verify; a cascade's stack must take a further
// cascade, and a revert's restored layers come with the settings the stack carries. A
// deletion of the last two slices of a cascaded stack must leave every complete slice
// whole (the others incomplete), and the next cascade a whole stack that the archive's
// cached state describes.
//
// CI tries a few call numbers per verb and stop; KAVRELL_SWEEP_ALL=1 tries every one.
// A failing case is reproduced by its verb and stop with the call number named:
//   KAVRELL_SWEEP_CALLS=17 slicing_tests
//     --gtest_filter='StackVerbs/StackVerbSweepStopTest.*/revert_kill'
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/testing/WritingVerbSweep.h"
#include "foundation/WBBookmarkPath.h"
#include "repository/package/RepositoryStatus.h"
#include "catalog/layer/ArbitraryLayerPicker.h"
#include "slicing/CascadeCommand.h"
#include "slicing/DeleteSliceCommand.h"
#include "slicing/StackModelSupport.h"
#include "slicing/StackUtilityCommand.h"
#include "slicing/testing/StackRecoveryFixture.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

using testing::KnownSweepFailure;
using testing::SweepCase;
using testing::SweepPlace;
using testing::WritingVerb;

constexpr uint64_t kSampledCalls = 3;
// A setting of the archive the stack carries for a revert to bring back.
constexpr int64_t kCarriedCompressionLevel = 7;

// The cases that fail as the code stands, each with the fault it shows; they are skipped
// until the fault is mended.
const std::vector<KnownSweepFailure> kKnownFailing = {
};

class StackVerbSweepVerbs : public testing::WritingVerbSweepTest {
 public:
  static std::shared_ptr<CascadeCommand> cascadeOf(const std::string& archive, int32_t direction) {
    auto command = CascadeCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    command->setStack(std::string(testing::kStack));
    command->setDirection(direction);
    return command;
  }
  static std::optional<KLException> cascade(const SweepPlace& at) {
    return runToEnd(cascadeOf(at.archive, CascadeCommand::kToStack));
  }

  // The folder stack of the archive, made by the stack utility command and connected.
  static std::shared_ptr<StackURLConfiguration> makeStack(const SweepPlace& at) {
    auto config = StackURLConfiguration::makeWithDefaults(RepositoryPathReference::referenceToPath(at.archive));
    config->setUUID(testing::kStack);
    config->setName(std::string("Offsite"));
    config->setContainerPath(WBBookmarkPath::makeWithPath(at.stack));
    auto create = StackUtilityCommand::make();
    create->setConfiguration(config);
    create->setSubCommand(StackUtilityCommand::kCreate);
    auto failure = runToEnd(create);
    EXPECT_FALSE(failure) << "making the stack: " << failure->what();
    connect(*config, at.archive);
    return config;
  }
  static void connect(const StackConfiguration& config, const std::string& archive) {
    config.writeToPath(
        WBPath::pathWithPath(archive + "/" + StackConfiguration::filenameForIdentifier(testing::kStack)), true);
  }

  // The archive's layers cascaded with a setting of its own; then the archive is lost and
  // an empty one with its identifier takes its place, connected to the stack.
  static void cascadeAndLoseTheArchive(const SweepPlace& at) {
    auto package = RepositoryPackage::makeWithRepositoryPath(at.archive);
    package->prepareWithMode(PreparationMode::kModify);
    package->setCaptureCompressionLevel(kCarriedCompressionLevel);
    package->finish();
    package->close();
    auto config = makeStack(at);
    auto failure = cascade(at);
    ASSERT_FALSE(failure) << "cascading: " << failure->what();
    const std::string identifier = RepositoryPathReference::referenceToPath(at.archive)->repositoryUUID().value_or("");
    ASSERT_FALSE(identifier.empty());
    std::filesystem::remove_all(at.archive);
    auto recovery = CreateRepositoryCommand::createPackageAtPath(at.archive, std::nullopt);
    auto status = RepositoryStatus::statusForRepository(*recovery);
    status->setRepositoryUUID(identifier);
    status->save();
    recovery->finish();
    recovery->close();
    connect(*config, at.archive);
  }

  // Once a layer is restored, the archive has the settings the stack carries.
  static void expectCarriedSettingsWithLayers(const SweepPlace& at) {
    auto package = RepositoryPackage::makeWithRepositoryPath(at.archive);
    package->prepareWithMode(PreparationMode::kRestore);
    const int64_t level = package->captureCompressionLevel();
    const size_t layers = package->layerSet()->layers().size();
    package->close();
    if (layers > 0) {
      EXPECT_EQ(level, kCarriedCompressionLevel) << "restored layers without the stack's settings";
    }
  }

  // A further cascade succeeds, and the stack then holds every layer whole.
  static void expectFurtherCascade(const SweepPlace& at) {
    auto failure = cascade(at);
    ASSERT_FALSE(failure) << "a further cascade: " << failure->what();
    auto config = StackConfiguration::readFromURL(
        WBPath::pathWithPath(at.archive + "/" + StackConfiguration::filenameForIdentifier(testing::kStack)), 0);
    ASSERT_TRUE(config);
    auto state = config->makeContainer()->readStackState();
    EXPECT_EQ(state->slices().size(), 3u);
    EXPECT_TRUE(state->incompleteSlices().empty());
  }

  static std::optional<KLException> deleteLastTwoSlices(const SweepPlace& at) {
    auto command = DeleteSliceCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(at.archive));
    command->setStack(std::string(testing::kStack));
    command->setLayerPicker(std::make_shared<ArbitraryLayerPicker>(IndexSet{1, 2}));
    return runToEnd(command);
  }

  static std::shared_ptr<StackContainer> containerOf(const SweepPlace& at) {
    auto config = StackConfiguration::readFromURL(
        WBPath::pathWithPath(at.archive + "/" + StackConfiguration::filenameForIdentifier(testing::kStack)), 0);
    return config ? config->makeContainer() : nullptr;
  }

  // Complete slices whole, then a further cascade that the cached state describes.
  static void expectWholeSlicesAndACachedState(const SweepPlace& at) {
    auto container = containerOf(at);
    ASSERT_TRUE(container);
    for (const auto& slice : container->readStackState()->slices()) {
      EXPECT_NO_THROW(container->validateSlice(*slice)) << "complete slice " << slice->sessionNumber();
    }
    ASSERT_NO_FATAL_FAILURE(expectFurtherCascade(at));
    auto state = containerOf(at)->readStackState();
    auto package = RepositoryPackage::makeWithRepositoryPath(at.archive);
    package->prepareWithMode(PreparationMode::kRead);
    auto cached = package->readStackStateForIdentifier(testing::kStack);
    package->close();
    ASSERT_TRUE(cached);
    ASSERT_EQ(cached->slices().size(), state->slices().size());
    EXPECT_TRUE(cached->incompleteSlices().empty());
    for (const auto& slice : state->slices()) {
      auto same = cached->sliceForSessionNumber(slice->sessionNumber());
      EXPECT_TRUE(same && same->isEqual(*slice)) << "cached slice " << slice->sessionNumber();
    }
  }

  static const std::vector<WritingVerb>& verbs();
};

const std::vector<WritingVerb>& StackVerbSweepVerbs::verbs() {
  static const std::vector<WritingVerb> table = {
      {"cascade", [](const SweepPlace& at) { makeStack(at); }, cascade, nullptr, false, expectFurtherCascade},
      {"revert", cascadeAndLoseTheArchive,
       [](const SweepPlace& at) { return runToEnd(cascadeOf(at.archive, CascadeCommand::kIntoArchive)); }, nullptr,
       true, expectCarriedSettingsWithLayers},
      {"deleteslice",
       [](const SweepPlace& at) {
         makeStack(at);
         auto failure = cascade(at);
         ASSERT_FALSE(failure) << "cascading: " << failure->what();
       },
       deleteLastTwoSlices, nullptr, false, expectWholeSlicesAndACachedState},
  };
  return table;
}

// The child: runs the verb its environment names, stopping where it says.
class StackVerbSweepChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    installStackModelSupport();
  }
};

TEST_F(StackVerbSweepChild, DISABLED_Run) {
  if (!testing::runSweepChild(StackVerbSweepVerbs::verbs())) GTEST_SKIP() << "run by the sweep only";
}

class StackVerbSweepFixture : public StackVerbSweepVerbs {
 protected:
  static void SetUpTestSuite() {
    StackVerbSweepVerbs::SetUpTestSuite();
    installStackModelSupport();
  }
  void SetUp() override {
    StackVerbSweepVerbs::SetUp();
    program_ = "slicing_tests";
  }
};

class StackVerbSweepStopTest : public StackVerbSweepFixture,
                               public ::testing::WithParamInterface<std::tuple<std::string, SweepCase>> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sweep starts and stops children";
#endif
    StackVerbSweepFixture::SetUp();
  }
};

TEST_P(StackVerbSweepStopTest, StopLeavesTheArchiveAsBeforeOrAsAfter) {
  const auto& [name, stop] = GetParam();
  if (const auto* known = testing::knownSweepFailure(kKnownFailing, name, stop))
    GTEST_SKIP() << "known to fail: " << known->fault;
  const WritingVerb& verb = testing::verbNamed(verbs(), name);
  ASSERT_NO_FATAL_FAILURE(readyFor(verb));
  sweepStops(verb, stop, kKnownFailing, "StackVerbSweepChild.DISABLED_Run", kSampledCalls);
}

class StackVerbSyncOrderTest : public StackVerbSweepFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(StackVerbSyncOrderTest, NoRenameOrHeaderWriteWhileAnArchiveFileHoldsUnsyncedWrites) {
  const std::string& name = GetParam();
  if (const auto* known = testing::knownSweepFailure(kKnownFailing, name, SweepCase::SyncOrder))
    GTEST_SKIP() << "known to fail: " << known->fault;
  expectSyncOrder(testing::verbNamed(verbs(), name));
}

INSTANTIATE_TEST_SUITE_P(StackVerbs, StackVerbSweepStopTest,
                         ::testing::Combine(::testing::ValuesIn(testing::verbNames(StackVerbSweepVerbs::verbs())),
                                            ::testing::Values(SweepCase::Kill, SweepCase::PowerCut)),
                         testing::stopCaseName);
INSTANTIATE_TEST_SUITE_P(StackVerbs, StackVerbSyncOrderTest,
                         ::testing::ValuesIn(testing::verbNames(StackVerbSweepVerbs::verbs())),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kavrell
