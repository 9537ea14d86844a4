// Stack files in the archive package: finding, caching and linking configurations
// into chains, unlinking a stack, the change notification, and the state files.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "stacks/StackConfiguration.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/StackState.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
using Chain = std::vector<std::string>;

// Runs the stack methods on a real archive in a temporary folder, which the fixture creates,
// commits and reopens for each test. addStack() writes configuration files into that folder
// without going through the package's map, so a test decides when the package first meets them,
// and chains() reduces the result to identifiers that can be compared. The state tests turn byte
// strings into a state with stateOf() and back with entriesOf(), which makes written and read
// states comparable. The failure tests make writes fail, kill the writer or damage the file, then
// check what can still be read.
constexpr const char* kA = "10000000-0000-0000-0000-00000000000A";
constexpr const char* kB = "20000000-0000-0000-0000-00000000000B";
constexpr const char* kC = "30000000-0000-0000-0000-00000000000C";
constexpr const char* kD = "40000000-0000-0000-0000-00000000000D";

// The identifiers above end in an upper-case letter, so their canonical form differs from the
// constant and expected values have to pass through here.
std::string lower(const std::string& id) { return StackConfiguration::canonicalIdentifier(id); }

// A state standing for a list of byte strings: one slice per string (session numbers 1,
// 2, ...) whose part holds one package per byte, numbered (from 1) by position and value.
StackState stateOf(const std::vector<PlistData>& entries) {
  StackState state;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto part = std::make_shared<SlicePart>();
    // The bytes {1, 2, 3} become the numbers 2, 259 and 516. Numbers rise with the position, so
    // equal bytes at different places stay distinct.
    for (size_t j = 0; j < entries[i].size(); ++j) part->addPackage(uint32_t(1 + j * 256 + entries[i][j]), 1, 1);
    auto slice = std::make_shared<Slice>();
    slice->setSessionNumber(uint32_t(i + 1));
    slice->addPart(part);
    state.addSlice(slice);
  }
  return state;
}

// The byte strings a state read back stands for; none for no state.
std::optional<std::vector<PlistData>> entriesOf(const std::shared_ptr<StackState>& state) {
  if (!state) return std::nullopt;
  std::vector<PlistData> entries;
  for (const auto& slice : state->slices()) {
    PlistData bytes;
    // A string of no bytes has either no package set or an empty one; both come back as an empty
    // string.
    if (auto set = slice->parts().empty() ? nullptr : slice->parts()[0]->packageSetForType(1)) {
      // Taking off the 1 and the multiples of 256 leaves the byte: 259 gives 258 % 256 = 2. The
      // order is right as long as the set lists its numbers ascending.
      for (uint32_t number : set->allPackages()) bytes.push_back(uint8_t((number - 1) % 256));
    }
    entries.push_back(bytes);
  }
  return entries;
}

class RepositoryPackageStacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The archive has to be committed and closed before it can be opened again by its path, which
    // is how the tests use it.
    auto creating = RepositoryPackage::makeCreatingRepository("archive", folder_.path());
    creating->prepareWithMode(PreparationMode::kCreateArchive);
    creating->finish();
    creating->close();
    package_ = RepositoryPackage::makeWithRepositoryPath(folder_.at("archive"));
    package_->prepareWithMode(PreparationMode::kRestore);
  }
  void TearDown() override {
    // A test may have let go of the package itself, as the change notification test does.
    if (package_) package_->close();
  }

  std::string pathOf(const std::string& name) const { return folder_.at("archive/" + name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(pathOf(name)); }

  // Saves a configuration file into the package as the stack engine would.
  void addStack(const std::string& id, std::optional<std::string> upstream = std::nullopt) {
    auto config = StackConfiguration::make(id);
    config->setUpstreamStackID(upstream);
    // The path comes from the package, so the file gets the very name that its folder scan and
    // lookups expect.
    config->setFileInRepository(package_->stackConfigurationURLForIdentifier(id));
    config->save();
  }

  // The chains as lists of lower-case identifiers, sorted.
  std::vector<Chain> chains() {
    std::vector<Chain> result;
    for (const auto& chain : package_->stackChains()) {
      Chain ids;
      for (const auto& config : chain) ids.push_back(lower(config->UUID()));
      result.push_back(ids);
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  TemporaryFolder folder_;
  RepositoryPackage::Ref package_;
};

TEST_F(RepositoryPackageStacksTest, PackageWithoutStacks) {
  EXPECT_FALSE(package_->hasStacks());
  EXPECT_EQ(package_->stackState(), 2);
  EXPECT_TRUE(package_->stackConfigurations().empty());
  EXPECT_TRUE(package_->stackChains().empty());
  EXPECT_EQ(package_->stackConfigurationForIdentifier(kA), nullptr);
  EXPECT_EQ(package_->readStackStateForIdentifier(kA), nullptr);
  // The identifier is given in upper case, but the file name carries the lower-case form.
  EXPECT_EQ(package_->stackConfigurationURLForIdentifier(kA)->path(),
            pathOf("10000000-0000-0000-0000-00000000000a.klstackconfig"));
  EXPECT_EQ(package_->stackStateURLForIdentifier(kA)->path(),
            pathOf("10000000-0000-0000-0000-00000000000a-state.index"));
  // A stack added later is noticed once the cached answer is forgotten.
  addStack(kA);
  // The first hasStacks() stored 2 and nothing has been loaded since, so the new file is not
  // looked for yet.
  EXPECT_FALSE(package_->hasStacks());
  // Called directly because no configuration has been loaded and the package therefore does not
  // observe notifications yet.
  package_->stackConfigurationDidChange(std::nullopt);
  EXPECT_TRUE(package_->hasStacks());
  EXPECT_EQ(package_->stackState(), 1);
}

TEST_F(RepositoryPackageStacksTest, IdentifiersThatAreNoUUIDsMakeNoPath) {
  // The third one begins with a valid UUID and must still be refused, so the whole string has to
  // match and not just its start.
  for (const std::string id : {"../archive2/x", "", "10000000-0000-0000-0000-00000000000A/..", "a"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(package_->stackConfigurationURLForIdentifier(id), nullptr);
    EXPECT_EQ(package_->stackStateURLForIdentifier(id), nullptr);
    EXPECT_EQ(package_->stackConfigurationForIdentifier(id), nullptr);
    EXPECT_EQ(package_->readStackStateForIdentifier(id), nullptr);
    // Reading treats a bad identifier as "no state", but writing must raise, or the caller would
    // believe the state was stored.
    EXPECT_EQ(testing::raised([&] { package_->writeStackState(StackState(), id); }).name(), KLException::Bug);
  }
}

TEST_F(RepositoryPackageStacksTest, ConfigurationsAreCachedUnderEitherCase) {
  addStack(kA);
  auto upper = package_->stackConfigurationForIdentifier(kA);
  ASSERT_TRUE(upper);
  // Comparing pointers shows that the second spelling found the cached object rather than loading
  // an equal one.
  EXPECT_EQ(package_->stackConfigurationForIdentifier(lower(kA)), upper);
  EXPECT_EQ(package_->stackConfigurations().size(), 1u);
  EXPECT_EQ(package_->stackConfigurations().front(), upper);
}

TEST_F(RepositoryPackageStacksTest, ChainsRunFromTheMostUpstreamStack) {
  addStack(kA);
  addStack(kB, std::string(kA));
  addStack(kC, std::string(kB));
  EXPECT_EQ(chains(), (std::vector<Chain>{{lower(kA), lower(kB), lower(kC)}}));
  auto c = package_->stackConfigurationForIdentifier(kC);
  ASSERT_TRUE(c->upstreamConfig() && c->upstreamConfig()->upstreamConfig());
  // The links must lead to the cached objects themselves; separate copies would miss later
  // changes.
  EXPECT_EQ(c->upstreamConfig()->upstreamConfig(), package_->stackConfigurationForIdentifier(kA));

  addStack(kD, std::string(kA));
  // A is listed twice because each chain is complete from its top: A>B>C and A>D share only their
  // start.
  EXPECT_EQ(chains(), (std::vector<Chain>{{lower(kA), lower(kB), lower(kC)}, {lower(kA), lower(kD)}}));
  auto downstream = package_->downstreamStackConfigurationsFor(*package_->stackConfigurationForIdentifier(kA));
  std::set<std::string> ids;
  for (const auto& config : downstream) ids.insert(lower(config->UUID()));
  // C is absent although A is further up its chain: only stacks that name A directly count as
  // downstream.
  EXPECT_EQ(ids, (std::set<std::string>{lower(kB), lower(kD)}));
}

TEST_F(RepositoryPackageStacksTest, UnknownUpstreamAndCirclesEndTheChain) {
  // The upstream cannot be loaded, so A gets no link and forms a chain of its own.
  addStack(kA, std::string(kD));  // D has no file
  addStack(kB, std::string(kC));
  addStack(kC, std::string(kB));  // B and C name each other
  auto chainsNow = chains();
  ASSERT_EQ(chainsNow.size(), 2u);
  EXPECT_EQ(chainsNow[0], (Chain{lower(kA)}));
  // Whichever of B and C is loaded first ends up on top, because the other links to it and the
  // link back is refused. That depends on the folder order, so only the length is checked.
  EXPECT_EQ(chainsNow[1].size(), 2u);
  EXPECT_TRUE(package_->hasStacks());
}

TEST_F(RepositoryPackageStacksTest, UnlinkingClosesTheGapAndRemovesTheFiles) {
  addStack(kA);
  addStack(kB, std::string(kA));
  addStack(kC, std::string(kB));
  // Gives B a state file too, so that the removal of both files can be seen.
  package_->writeStackState(stateOf({PlistData{1}}), kB);
  ASSERT_TRUE(package_->hasStacks());
  // Held across the unlinking to show that the cached object itself is changed, not replaced.
  auto c = package_->stackConfigurationForIdentifier(kC);

  package_->unlinkStackConfiguration(package_->stackConfigurationForIdentifier(kB));
  // hasStacks() had stored 1; the notification posted at the end of the unlinking came back to
  // this package and cleared it.
  EXPECT_EQ(package_->stackState(), 0);
  EXPECT_FALSE(exists(StackConfiguration::filenameForIdentifier(kB)));
  EXPECT_FALSE(exists(StackConfiguration::stateFilenameForIdentifier(kB)));
  EXPECT_EQ(c->upstreamStackID(), std::optional<std::string>(kA));
  EXPECT_EQ(c->upstreamConfig(), package_->stackConfigurationForIdentifier(kA));
  // Reads a second copy past the map, which proves that the new upstream was saved and not only
  // set in memory.
  auto cOnDisk = StackConfiguration::readFromURL(pathOf(StackConfiguration::filenameForIdentifier(kC)), 0);
  EXPECT_EQ(cOnDisk->upstreamStackID(), std::optional<std::string>(kA));
  EXPECT_EQ(chains(), (std::vector<Chain>{{lower(kA), lower(kC)}}));
  EXPECT_TRUE(package_->hasStacks());

  package_->unlinkStackConfiguration(package_->stackConfigurationForIdentifier(kA));
  EXPECT_EQ(c->upstreamStackID(), std::nullopt);
  package_->unlinkStackConfiguration(c);
  EXPECT_FALSE(package_->hasStacks());
  // With the last stack gone the map is empty, so hasStacks() scans the folder again, finds no
  // file and stores 2.
  EXPECT_EQ(package_->stackState(), 2);
}

TEST_F(RepositoryPackageStacksTest, FailedSaveOfADownstreamStackUnlinksNothing) {
  addStack(kA);
  addStack(kB, std::string(kA));
  auto b = package_->stackConfigurationForIdentifier(kB);
  {
    FaultyFileCalls faults;
    ScopedFileCalls installed(faults);
    // Saving the changed copy of B is the first write, so the exception comes before the cached B
    // changes and before the files of A are removed.
    faults.failWritesFrom(1, ENOSPC);
    EXPECT_THROW(package_->unlinkStackConfiguration(package_->stackConfigurationForIdentifier(kA)), KLException);
  }
  EXPECT_TRUE(exists(StackConfiguration::filenameForIdentifier(kA)));
  EXPECT_EQ(b->upstreamStackID(), std::optional<std::string>(kA));
  EXPECT_EQ(chains(), (std::vector<Chain>{{lower(kA), lower(kB)}}));
}

TEST_F(RepositoryPackageStacksTest, ChangeNotificationReloadsAndRelinks) {
  addStack(kA);
  addStack(kB, std::string(kA));
  addStack(kC, std::string(kB));
  auto c = package_->stackConfigurationForIdentifier(kC);
  auto oldB = package_->stackConfigurationForIdentifier(kB);
  ASSERT_TRUE(package_->hasStacks());

  // Another holder of the archive points B somewhere else and says so.
  auto edited = StackConfiguration::readFromURL(package_->stackConfigurationURLForIdentifier(kB), 0);
  // This object was read separately from the cached one, so the package learns of the edit only
  // through the notification below.
  edited->setUpstreamStackID(std::nullopt);
  edited->save();
  edited->postDidChange();

  auto newB = package_->stackConfigurationForIdentifier(kB);
  ASSERT_TRUE(newB);
  EXPECT_NE(newB, oldB);
  EXPECT_EQ(newB->upstreamStackID(), std::nullopt);
  // C was not reloaded; the handler moved its link from the old B to the new one.
  EXPECT_EQ(c->upstreamConfig(), newB);
  EXPECT_EQ(package_->stackState(), 0);
  // B is now the top of its own chain and takes C along, which leaves A alone.
  EXPECT_EQ(chains(), (std::vector<Chain>{{lower(kA)}, {lower(kB), lower(kC)}}));

  // A package that went away no longer listens.
  std::weak_ptr<RepositoryPackage> gone = package_;
  package_->close();
  package_.reset();
  // Expiry shows that the registered observer did not keep the package alive. The post that
  // follows must then find no callback working on it.
  EXPECT_TRUE(gone.expired());
  NotificationCenter::defaultCenter().post(StackConfiguration::kDidChangeNotification);
}

TEST_F(RepositoryPackageStacksTest, StateRoundTripsAndIsReplacedWhole) {
  // Covers an empty string, the smallest and largest byte values, and one long entry of 70000
  // packages.
  const std::vector<PlistData> entries{PlistData{}, PlistData{0, 1, 2, 0xFF}, PlistData(70000, 0x5A)};
  package_->writeStackState(stateOf(entries), kA);
  auto state = package_->readStackStateForIdentifier(lower(kA));
  ASSERT_TRUE(state);
  EXPECT_EQ(entriesOf(state), entries);

  package_->writeStackState(stateOf({PlistData{7}}), kA);
  EXPECT_EQ(entriesOf(package_->readStackStateForIdentifier(kA)), (std::vector<PlistData>{PlistData{7}}));
  package_->writeStackState(StackState(), kA);
  // An empty state is still a state: it reads back with no slices, whereas a missing file would
  // give null and no value at all.
  EXPECT_EQ(entriesOf(package_->readStackStateForIdentifier(kA)), std::vector<PlistData>{});
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(exists(StackConfiguration::stateFilenameForIdentifier(kA) + ".new"));
}

TEST_F(RepositoryPackageStacksTest, FailedStateWriteKeepsTheOldState) {
  package_->writeStackState(stateOf({PlistData{1, 2, 3}}), kA);
  // Each round fails a different write, so the old state has to survive an error at the start as
  // well as one further into the batch.
  for (uint64_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    {
      FaultyFileCalls faults;
      ScopedFileCalls installed(faults);
      faults.failWrite(nth, EIO);
      EXPECT_THROW(package_->writeStackState(stateOf({PlistData(5000, 9), PlistData{4}}), kA), KLException);
    }
    EXPECT_EQ(entriesOf(package_->readStackStateForIdentifier(kA)), (std::vector<PlistData>{PlistData{1, 2, 3}}));
    EXPECT_FALSE(exists(StackConfiguration::stateFilenameForIdentifier(kA) + ".new"));
  }
}

TEST_F(RepositoryPackageStacksTest, KilledStateWriteLeavesOneWholeState) {
  const std::vector<PlistData> before{PlistData{1, 2, 3}};
  const std::vector<PlistData> after{PlistData(5000, 9), PlistData{4}};
  package_->writeStackState(stateOf(before), kA);
  for (uint64_t nth : {1, 3}) {  // the batch header, the last object
    SCOPED_TRACE(nth);
    // The kill ends the whole process, so the write runs in a child and the parent looks at what
    // is left on disk.
    int status = testing::runInChild([&] {
      FaultyFileCalls faults;
      ScopedFileCalls installed(faults);
      faults.killAtWrite(nth);
      package_->writeStackState(stateOf(after), kA);
      return 0;
    });
    // Only the first write is certain to be reached. In the other round the child may finish, and
    // status 0 then means that the new state must be there.
    if (nth == 1) {
      EXPECT_EQ(status, 128 + SIGKILL);
    }
    auto state = package_->readStackStateForIdentifier(kA);
    ASSERT_TRUE(state);
    EXPECT_EQ(entriesOf(state), status == 0 ? after : before) << status;
    // A finished child replaced the file, so the old state is put back for the next round.
    if (status == 0) package_->writeStackState(stateOf(before), kA);
  }
}

TEST_F(RepositoryPackageStacksTest, DamagedStateFileIsReported) {
  package_->writeStackState(stateOf({PlistData{1, 2, 3}, PlistData{4}}), kA);
  const std::string path = pathOf(StackConfiguration::stateFilenameForIdentifier(kA));
  const std::string good = testing::readFile(path);
  size_t undetected = 0;
  testing::forEachDamagedCopy(std::vector<uint8_t>(good.begin(), good.end()), 0, {0x01},
                              [&](const std::vector<uint8_t>& damaged) {
                                std::filesystem::remove(path);  // a new file: no sync on close
                                testing::writeFile(path, std::string(damaged.begin(), damaged.end()));
                                // Damage may either raise or read back as exactly the original
                                // entries. A null state fails the comparison too, since it gives
                                // no value.
                                try {
                                  auto state = package_->readStackStateForIdentifier(kA);
                                  // Only bytes outside every checksum (padding) may change unnoticed.
                                  if (entriesOf(state) !=
                                      std::vector<PlistData>{PlistData{1, 2, 3}, PlistData{4}})
                                    ADD_FAILURE() << "damage read as another state";
                                  ++undetected;
                                } catch (const KLException&) {
                                }
                              });
  EXPECT_LT(undetected, good.size());
}

}  // namespace
}  // namespace kavrell
