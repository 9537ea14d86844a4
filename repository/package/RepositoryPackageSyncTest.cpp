// A commit whose files cannot be synced: the failure is raised and nothing is promoted,
// so that even a power cut right after leaves the archive as the last commit left it.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PackageIndex.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using testing::ArchiveFixture;

using RepositoryPackageSyncTest = ArchiveFixture;

TEST_F(RepositoryPackageSyncTest, AFailedSyncOfTheDataFileFailsTheCommitAndPromotesNothing) {
  const auto kept = randomBlock(30000, 1);
  auto package = openForCapture();
  const uint32_t keptNumber = package->writeData(kept.data(), kept.size());
  package->finish();
  package->close();
  auto before = filesOf(archivePath());

  const auto lost = randomBlock(30000, 2);
  uint32_t lostNumber = 0;
  {
    FaultyFileCalls faults;
    ScopedFileCalls installed(faults);
    package = openForCapture();
    faults.failSyncs(pathOf(PackageStore::kFileName), EIO);
    lostNumber = package->writeData(lost.data(), lost.size());
    try {
      package->finish();
      ADD_FAILURE() << "the commit went on after its data file failed to sync";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::IO) << e.what();
      EXPECT_EQ(e.details().at("POSIXErr").intValue(), EIO) << e.what();
    }
    package->setAbandon(true);
    try {
      package->close();
    } catch (const KLException&) {
      // The data file's close syncs it again, and says so again.
    }
    // The pages the failed syncs could not write may be gone.
    faults.powerCut();
  }

  // The index files as the last commit left them; the data file, changed in place,
  // keeps its mending marks for the next writer.
  auto after = filesOf(archivePath());
  before.erase(PackageStore::kFileName);
  after.erase(PackageStore::kFileName);
  expectSameFiles(before, after);
  package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  package->prepareWithMode(PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, keptNumber), kept);
  EXPECT_FALSE(package->packageIndex()->isAssigned(lostNumber));
  package->close();

  package = openForCapture();
  const uint32_t again = package->writeData(lost.data(), lost.size());
  package->finish();
  package->close();
  package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  package->prepareWithMode(PreparationMode::kRestore);
  EXPECT_EQ(readBlock(*package, keptNumber), kept);
  EXPECT_EQ(readBlock(*package, again), lost);
  package->close();
}

}  // namespace
}  // namespace kavrell
