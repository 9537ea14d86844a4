// The crash sweep of every writing verb of the commands (see WritingVerbSweep.h): each
// verb starts from an archive of three captured layers (readied for it where it needs
// more), is stopped before a sample of its mutating file calls by a kill or a power cut,
// and must leave the archive readable, recalling as before or as after it, and able to
// take the next capture and verify. Its recorded calls must never rename an item or
// write the data file's header while an archive file holds unsynced writes.
//
// CI tries a few call numbers per verb and stop; KAVRELL_SWEEP_ALL=1 tries every one.
// A failing case is reproduced by its verb and stop with the call number named:
//   KAVRELL_SWEEP_KNOWN=1 KAVRELL_SWEEP_CALLS=17 commands_tests
//     --gtest_filter='WritingVerbs/WritingVerbSweepStopTest.*/merge_kill'
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/SessionPackage.h"
#include "commands/CombineCommand.h"
#include "commands/CompactCommand.h"
#include "commands/CorrectionCommand.h"
#include "commands/DeleteLayerCommand.h"
#include "commands/EncryptCommand.h"
#include "commands/MergeCommand.h"
#include "commands/MigrateCommand.h"
#include "commands/ReindexCommand.h"
#include "commands/RepairCommand.h"
#include "commands/testing/EraseFixture.h"
#include "commands/testing/WritingVerbSweep.h"
#include "processing/testing/CaptureDriver.h"

namespace kavrell {
namespace {

using testing::KnownSweepFailure;
using testing::SweepCase;
using testing::SweepPlace;
using testing::WritingVerb;

// Level 4: 16 data blocks and 2 code blocks per stripe (the ratio 1:8).
constexpr uint64_t kInflatedLevel = 4;
// Call numbers tried per verb and stop in CI.
constexpr uint64_t kSampledCalls = 3;
// The owner the combine joins the installation's own to (numbered unlike any such).
const ClientIdentifierRef kOtherOwner = ClientIdentifier::make("other", 0x5EED0002);

// The cases that fail as the code stands, each with the fault it shows; they are skipped
// until the fault is mended, and taking an entry out runs its case again.
const std::vector<KnownSweepFailure> kKnownFailing = {
};

class WritingVerbSweepCommandsTest : public testing::WritingVerbSweepTest {
 public:
  static std::optional<KLException> run(const std::shared_ptr<RepositoryCommand>& command, const std::string& archive) {
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
    return runToEnd(command);
  }
  static std::shared_ptr<const FullyQualifiedIdentifier> itemAt(const std::string& path) {
    struct EraseItems : testing::EraseTest {
      using EraseTest::itemAtPath;
    };
    return EraseItems::itemAtPath(path);
  }
  static std::shared_ptr<LayerPicker> layerRange(int64_t first, int64_t last) { return layers(first, last); }
  static std::string itemListOf(const std::string& path) { return itemList(path); }

  static std::optional<KLException> correction(const std::string& archive, uint64_t level) {
    auto command = CorrectionCommand::make();
    command->setVersion(0);
    command->setConfigurationIndex(level);
    return run(command, archive);
  }
  static std::optional<KLException> deleteNewestLayer(const std::string& archive) {
    auto command = DeleteLayerCommand::make();
    command->setLayerPicker(layerRange(3, 3));
    return run(command, archive);
  }
  static void expectDone(const std::optional<KLException>& failure) {
    ASSERT_FALSE(failure) << "readying the archive: " << failure->what();
  }
  // A fourth layer, of another owner: the combine relabels the installation's own owner
  // of the first three as that one.
  static void captureForAnotherOwner(const SweepPlace& at) {
    testing::SampleTree::writeFile(at.source + "/other-owner", testing::SampleTree::patternBytes(3000, 4));
    testing::CaptureOptions options;
    options.client = kOtherOwner;
    auto result = testing::captureFolder(at.archive, at.source, options);
    ASSERT_TRUE(result.layer);
    ASSERT_FALSE(result.softException) << result.softException->what();
  }
  // The owner of the first layer (read past any counting or stopping file calls).
  static ClientIdentifierRef firstLayersOwner(const std::string& archive) {
    ScopedFileCalls real(FileCalls::real());
    auto package = RepositoryPackage::makeWithRepositoryPath(archive);
    package->prepareWithMode(PreparationMode::kRestore);
    ClientIdentifierRef owner;
    auto layers = package->layerSet()->layers();
    if (!layers.empty()) {
      layers.front()->growStumps();
      if (auto record = layers.front()->sessionPackage(); record && record->clients() && !record->clients()->empty())
        owner = record->clients()->front();
    }
    package->close();
    if (!owner) throw std::runtime_error("the first layer names no owner");
    return owner;
  }

  static const std::vector<WritingVerb>& verbs();
};

const std::vector<WritingVerb>& WritingVerbSweepCommandsTest::verbs() {
  static const std::vector<WritingVerb> table = {
      {"capture", nullptr,
       [](const SweepPlace& at) {
         auto command = CaptureCommand::make();
         command->addTargetPath(WBPath::pathWithPath(at.source));
         command->setDisableSnapshots(true);
         return run(command, at.archive);
       }},
      {"recall", nullptr,
       [](const SweepPlace& at) {
         std::filesystem::create_directories(at.scratch);
         auto command = RecallCommand::make();
         command->setRecallPath(at.scratch);
         command->addNodeIdentifiedByString(itemListOf(at.source));
         command->setLayerPicker(layerRange(1, 2));
         return run(command, at.archive);
       }},
      {"restore", nullptr,
       [](const SweepPlace& at) {
         auto command = RestoreCommand::make();
         command->addNodeIdentifiedByString(itemListOf(at.source));
         command->setLayerPicker(layerRange(1, 2));
         return run(command, at.archive);
       }},
      {"merge", nullptr,
       [](const SweepPlace& at) {
         auto command = MergeCommand::make();
         command->setLayerPicker(layerRange(1, 2));
         return run(command, at.archive);
       }},
      {"delete", nullptr, [](const SweepPlace& at) { return deleteNewestLayer(at.archive); }},
      {"erase", nullptr,
       [](const SweepPlace& at) {
         auto command = DeleteItemCommand::make();
         command->addNodeIdentifiedBy(itemAt(at.source + "/folder-0"));
         command->addNodeIdentifiedBy(itemAt(at.source + "/large"));
         return run(command, at.archive);
       }},
      {"compact", [](const SweepPlace& at) { expectDone(deleteNewestLayer(at.archive)); },
       [](const SweepPlace& at) { return run(CompactCommand::make(), at.archive); }},
      {"encrypt", nullptr,
       [](const SweepPlace& at) {
         auto command = EncryptCommand::make();
         command->setSubcommand(EncryptCommand::kEncrypt);
         return run(command, at.archive);
       }},
      {"inflate", nullptr, [](const SweepPlace& at) { return correction(at.archive, kInflatedLevel); }},
      {"deflate", [](const SweepPlace& at) { expectDone(correction(at.archive, kInflatedLevel)); },
       [](const SweepPlace& at) { return correction(at.archive, 0); }},
      {"migrate",
       [](const SweepPlace& at) {
         auto other = CreateRepositoryCommand::createPackageAtPath(at.other, std::nullopt);
         other->finish();
         other->close();
       },
       [](const SweepPlace& at) {
         auto command = MigrateCommand::make();
         command->addMigrationTask(int(MigrateCommand::kExchangeTask));
         command->setAlternateRepPath(at.other);
         return run(command, at.archive);
       }},
      {"combine", captureForAnotherOwner,
       [](const SweepPlace& at) {
         auto command = CombineCommand::make();
         for (const auto& owner : {firstLayersOwner(at.archive), kOtherOwner})
           command->addNodeIdentifiedBy(FullyQualifiedIdentifier::make(PlistValue(PlistObjectRef(owner))));
         return run(command, at.archive);
       },
       [](const SweepPlace& at) {
         return std::vector<std::string>{std::to_string(firstLayersOwner(at.archive)->serialNumber()),
                                         std::to_string(kOtherOwner->serialNumber())};
       }},
      {"repair", nullptr, [](const SweepPlace& at) { return run(RepairCommand::make(), at.archive); }},
      {"reindex", nullptr, [](const SweepPlace& at) { return run(ReindexCommand::make(), at.archive); }},
  };
  return table;
}

// The child: runs the verb its environment names, stopping where it says.
class WritingVerbSweepChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerLayerCatalog();
    EncryptCommand::setReservedCapacityShareForTesting(0);
  }
};

TEST_F(WritingVerbSweepChild, DISABLED_Run) {
  if (!testing::runSweepChild(WritingVerbSweepCommandsTest::verbs())) GTEST_SKIP() << "run by the sweep only";
}

class WritingVerbSweepStopTest : public WritingVerbSweepCommandsTest,
                                 public ::testing::WithParamInterface<std::tuple<std::string, SweepCase>> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sweep starts and stops children";
#endif
    WritingVerbSweepCommandsTest::SetUp();
  }
};

TEST_P(WritingVerbSweepStopTest, StopLeavesTheArchiveAsBeforeOrAsAfter) {
  const auto& [name, stop] = GetParam();
  if (const auto* known = testing::knownSweepFailure(kKnownFailing, name, stop))
    GTEST_SKIP() << "known to fail: " << known->fault;
  const WritingVerb& verb = testing::verbNamed(verbs(), name);
  ASSERT_NO_FATAL_FAILURE(readyFor(verb));
  sweepStops(verb, stop, kKnownFailing, "WritingVerbSweepChild.DISABLED_Run", kSampledCalls);
}

class WritingVerbSyncOrderTest : public WritingVerbSweepCommandsTest,
                                 public ::testing::WithParamInterface<std::string> {};

TEST_P(WritingVerbSyncOrderTest, NoRenameOrHeaderWriteWhileAnArchiveFileHoldsUnsyncedWrites) {
  const std::string& name = GetParam();
  if (const auto* known = testing::knownSweepFailure(kKnownFailing, name, SweepCase::SyncOrder))
    GTEST_SKIP() << "known to fail: " << known->fault;
  expectSyncOrder(testing::verbNamed(verbs(), name));
}

INSTANTIATE_TEST_SUITE_P(WritingVerbs, WritingVerbSweepStopTest,
                         ::testing::Combine(::testing::ValuesIn(testing::verbNames(WritingVerbSweepCommandsTest::verbs())),
                                            ::testing::Values(SweepCase::Kill, SweepCase::PowerCut)),
                         testing::stopCaseName);
INSTANTIATE_TEST_SUITE_P(WritingVerbs, WritingVerbSyncOrderTest,
                         ::testing::ValuesIn(testing::verbNames(WritingVerbSweepCommandsTest::verbs())),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kavrell
