// Two records with one number after a killed writer: a writer that rewrote a record under
// its number, killed between the data file's commit and the promotion of its index files,
// leaves its copy in space the committed free-space map holds as a hole, ahead of the
// committed copy. With the package index lost, the repair keeps the committed copy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "commands/RepairCommand.h"
#include "commands/testing/ReindexFixture.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/NewDataPackage.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

using testing::readFile;

class RepairCommandKilledCopyTest : public testing::ReindexTest {
 protected:
  std::optional<KLException> repair() {
    auto command = RepairCommand::make();
    command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive_));
    return runToEnd(command, std::chrono::seconds(120));
  }

  // A committed record that nothing refers to; its number.
  uint32_t writeLooseRecord(size_t length) {
    uint32_t number = 0;
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          number = writeBlock(*package, noise(length, 40));
          package->finish();
        },
        PreparationMode::captureWithDataHash());
    return number;
  }

  // Erases the record: its space becomes a hole. Answers its position.
  uint64_t eraseRecord(uint32_t number) {
    uint64_t position = 0;
    inspect(
        [&](const RepositoryPackage::Ref& package) {
          position = package->packageIndex()->positionOfPackage(number);
          package->packageStore()->erasePackage(number);
          PackageNumberSet erased;
          erased.addPackage(number);
          package->dataHash()->removePackagesUpdatingSet(erased, nullptr);
          package->finish();
        },
        PreparationMode::captureWithDataHash());
    return position;
  }

  // A child writes other bytes under the record's number, as a writer that rewrites a
  // record does; they land in the hole. It commits the data file and is killed before the
  // index files are promoted. Answers the child's exit status.
  int killWriterReplacing(uint32_t number, const std::vector<uint8_t>& bytes) {
    return testing::runInChild([&] {
      try {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive_);
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        auto store = package->packageStore();
        NewDataPackage record(store->packageSink()->envelopeSink());
        record.setData(bytes.data(), bytes.size());
        record.setNumber(number);
        store->replacePackage(record, false, false);
        store->packageSink()->writePendingPackages();
        store->willCommit();
        store->commit();
        ::kill(::getpid(), SIGKILL);
        return 2;
      } catch (...) {
        return 1;
      }
    });
  }
};

TEST_F(RepairCommandKilledCopyTest, KilledWritersCopyInACommittedHoleNeverWinsOverTheCommittedOne) {
  writeFile("a", noise(300000, 1));
  writeFile("folder/b", noise(20000, 2));
  captureSource();
  const uint32_t loose = writeLooseRecord(60000);
  writeFile("folder/e", noise(40000, 6));
  captureSource();
  const uint64_t hole = eraseRecord(loose);
  // A record of the last layer lying after the hole, shorter than what the child writes.
  uint32_t number = 0;
  uint64_t committedAt = 0;
  for (const auto& [candidate, position] : dataPositions()) {
    if (position > hole && position > committedAt) {
      number = candidate;
      committedAt = position;
    }
  }
  ASSERT_NE(number, 0u) << "no record after the hole";
  const auto recalled = recallEveryLayer();
  const auto positions = dataPositions();

  const auto killed = noise(45000, 41);
  ASSERT_EQ(killWriterReplacing(number, killed), 128 + SIGKILL);
  const std::string data = readFile(dataFile());
  const size_t killedAt = data.find(std::string(reinterpret_cast<const char*>(killed.data()), 64));
  ASSERT_TRUE(killedAt > hole && killedAt < committedAt) << "the killed writer's copy is not in the hole";
  deleteIndexFiles("package");

  auto failure = repair();
  ASSERT_FALSE(failure) << failure->description();
  EXPECT_EQ(dataPositions().at(number), committedAt);
  EXPECT_TRUE(recallEveryLayer() == recalled) << "a layer recalls other bytes than were committed";
  EXPECT_EQ(dataPositions(), positions);
  failure = verify();
  EXPECT_FALSE(failure) << failure->description();
}

}  // namespace
}  // namespace kavrell
