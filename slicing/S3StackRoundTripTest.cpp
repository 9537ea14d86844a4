// Layers of a captured archive cascaded into an S3 stack on a local S3 server, the
// stack made and removed through the stack utility command: the archive, lost, is
// rebuilt from the stack and every layer recalls equal; a cascade killed at random
// moments (during uploads and commits) leaves no slice counted that is not whole, and
// the next one finishes; the secret is in no log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "processing/testing/KilledChild.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/SliceCommit.h"
#include "slicing/SliceRestoration.h"
#include "slicing/SliceTransfer.h"
#include "slicing/Slicer.h"
#include "slicing/StackUtilityCommand.h"
#include "slicing/testing/SliceRoundTripFixture.h"
#include "stacks/s3/S3BucketContainer.h"
#include "stacks/s3/S3Client.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "slicing/testing/S3StackTestSupport.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// Fixed identifiers, so that the kill test's parent and its child process describe the same stack.
constexpr const char* kStackID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
// Set as the reference's cached UUID, so each configuration names the same archive, even after
// recovery has put a new one at the path.
constexpr const char* kArchiveID = "11111111-2222-4333-8444-555555555555";

// Environment variables by which the kill test hands its child the archive, the server and the
// descriptor to report on.
const char* const kChildArchive = "KAVRELL_S3_KILL_ARCHIVE";
const char* const kChildEndpoint = "KAVRELL_S3_KILL_ENDPOINT";
const char* const kChildReport = "KAVRELL_S3_KILL_FD";
// One-byte reports from the child: the first just before its cascade, the second only after the
// cascade succeeded.
constexpr char kStarted = 's', kCascaded = 'c';

class S3StackRoundTrip : public testing::SliceRoundTripFixture {
 protected:
  void SetUp() override {
    KAVRELL_SKIP_WITHOUT_S3RVER();
    SliceRoundTripFixture::SetUp();
    // A child gets its parent's endpoint and must not start a server of its own, which would not
    // hold the stack under test.
    if (const char* endpoint = std::getenv(kChildEndpoint)) {
      endpoint_ = endpoint;
    } else {
      server_ = std::make_unique<S3TestServer>();
      endpoint_ = server_->endpoint();
    }
  }

  std::shared_ptr<StackS3ishConfiguration> configuration() const {
    auto reference = RepositoryPathReference::referenceToPath(archivePath_);
    reference->setCachedRepUUID(std::string(kArchiveID));
    return testing::s3TestStackConfiguration(reference, kStackID, "Layers", endpoint_);
  }

  // A new container on each call, so a check does not lean on what the container that wrote the
  // slices holds in memory.
  std::shared_ptr<StackContainer> container() const { return configuration()->makeContainer(); }

  std::optional<KLException> stackUtility(const StackConfiguration::Ref& config, int32_t subCommand) {
    auto command = StackUtilityCommand::make();
    command->setConfiguration(config);
    command->setSubCommand(subCommand);
    return runToEnd(command);
  }
  // A fatal assertion only leaves the function it stands in, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void stackUtilityMustWork(int32_t subCommand) {
    std::optional<KLException> failure = stackUtility(configuration(), subCommand);
    ASSERT_FALSE(failure) << failure->what() << " " << failure->description();
  }

  SliceWork workOn(const std::shared_ptr<RepositoryPackage>& repository, const StackContainer::Ref& stack,
                   const std::shared_ptr<StackState>& state) {
    return SliceWork{repository, stack, state, kStackID, nullptr, nullptr};
  }

  // Every recommended layer cascaded into the stack, as the cascade verb does.
  std::optional<KLException> cascade() {
    return onArchive(kCascadeMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      stack->beginSession();
      // One state object serves the slicer, the transfer and the commit, so all of them work from
      // the same picture of the stack.
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      std::vector<SliceGroup::Ref> chosen;
      for (size_t index : slicer->recommendedUpdateSet()) chosen.push_back(slicer->groups()[index]);
      // The recommended set only says which groups to copy; the transfer order is set here, and
      // groups that compare equal keep their recommended order.
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const auto& a, const auto& b) { return a->compareTransferOrder(*b) < 0; });
      SliceTransfer transfer(workOn(repository, stack, state));
      for (const auto& group : chosen) transfer.transferGroup(*group);
      // Scrubbing waits until all the groups are transferred and still belongs to the session.
      SliceCommit(workOn(repository, stack, state)).scrubScribble();
      stack->endSession();
    });
  }

  // Every slice folder a new command sees has an index that its parts agree with.
  void checkSliceFolders() {
    auto stack = container();
    // The test accepts each folder, so scribble folders are visited along with the complete ones.
    for (const auto& folder : stack->sliceFoldersPassingTest([](uint32_t, bool) { return true; })) {
      SCOPED_TRACE(folder->name());
      Slice::Ref slice = stack->readSliceInFolder(folder);
      // A scribble folder may lack parts after a kill, so it is enough that its index could be
      // read above; a complete folder must also validate.
      if (folder->isScribble()) continue;
      stack->validateSlice(*slice);
    }
  }

  void recoverIntoNewArchive() {
    // Moving the old archive away frees its path and keeps the rebuild from drawing on it: the
    // layers can come only from the stack.
    fs::rename(archive(), place_.at("lost.varnia"));
    makeArchive();
    auto failure = onArchive(kRevertMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      SliceRestoration restoration(workOn(repository, stack, state));
      // Groups are restored in the order the slicer recommends, without the sorting that cascade()
      // does.
      for (size_t index : slicer->recommendedRecoverySet()) restoration.restoreGroup(*slicer->groups()[index]);
    });
    ASSERT_FALSE(failure) << failure->what();
  }

  // Stays null in the child, which knows the server only by endpoint_.
  std::unique_ptr<S3TestServer> server_;
  std::string endpoint_;
};

// The child of the kill test: cascades the archive into the stack the environment names.
class S3StackKillChild : public S3StackRoundTrip {};

// The DISABLED_ prefix keeps gtest from running this in an ordinary run; the kill test starts it
// by name.
TEST_F(S3StackKillChild, DISABLED_Cascade) {
  const char* archivePath = std::getenv(kChildArchive);
  const char* report = std::getenv(kChildReport);
  // Also covers a run that includes disabled tests but has no parent to set the environment.
  if (!archivePath || !report || endpoint_.empty()) GTEST_SKIP() << "run by the S3 kill test only";
  // Must precede cascade(), since configuration() builds its reference from this path.
  archivePath_ = archivePath;
  const int fd = std::atoi(report);
  // Sent once set-up is done, so the parent's clock and its kill delay start at the cascade and
  // not at the process start.
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  auto failure = cascade();
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kCascaded, 1), 1);
}

TEST_F(S3StackRoundTrip, ALostArchiveIsRebuiltFromItsS3StackAndEveryLayerRecallsEqual) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(1));

  // An undefined stack is refused, naming the field; a defined one is made.
  auto undefined = configuration();
  // S3 bucket names have at least three characters, so this one makes the configuration invalid.
  undefined->setBucketName("x");
  std::optional<KLException> refused = stackUtility(undefined, StackUtilityCommand::kCreate);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->details().count("field"), 1u);
  ASSERT_NO_FATAL_FAILURE(stackUtilityMustWork(StackUtilityCommand::kCreate));

  ASSERT_FALSE(cascade());
  auto state = container()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  EXPECT_TRUE(state->incompleteSlices().empty());
  ASSERT_NO_FATAL_FAILURE(recoverIntoNewArchive());
  ASSERT_EQ(layerFacts().size(), 3u);
  for (int layer = 1; layer <= 3; ++layer) {
    // Each layer is recalled on its own and compared with the tree recalled before the loss; layer
    // 3 is matched with original_[2].
    std::string rebuilt = recallSource("rebuilt-" + std::to_string(layer), layers(layer, layer));
    expectSameTree(original_[size_t(layer - 1)], rebuilt, "layer " + std::to_string(layer));
  }

  // Destroying the stack leaves nothing of it in the bucket.
  ASSERT_NO_FATAL_FAILURE(stackUtilityMustWork(StackUtilityCommand::kDestroy));
  size_t left = 0;
  // Lists the bucket directly instead of asking the container, so leftovers the container would
  // not recognise count too. The callback runs once per page, hence the sum.
  S3Client(server_->clientConfig()).listAllObjects("Layers.klstack/", [&](const S3ListPage& page) {
    left += page.objects.size();
  });
  EXPECT_EQ(left, 0u);

  // Checked last, so the log lines of creating, cascading, recovering and destroying are all
  // covered.
  for (const std::string& line : log_.logger()->flushed()) {
    EXPECT_EQ(line.find(S3TestServer::kSecretKey), std::string::npos) << line;
  }
}

TEST_F(S3StackRoundTrip, ACascadeKilledAtRandomMomentsCountsNoPartialSliceAndTheNextOneFinishes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "kill tests start and kill children";
#endif
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(2));
  auto startChild = [&] {
    return testing::KilledChild::start("slicing_tests", "S3StackKillChild.DISABLED_Cascade",
                                       {{kChildArchive, archive()}, {kChildEndpoint, endpoint_}}, kChildReport);
  };
  // Each round starts from an empty stack; otherwise the child would find the slices of the round
  // before and have little left to copy.
  auto destroyAndCreate = [&] {
    ASSERT_NO_FATAL_FAILURE(stackUtilityMustWork(StackUtilityCommand::kDestroy));
    ASSERT_NO_FATAL_FAILURE(stackUtilityMustWork(StackUtilityCommand::kCreate));
  };
  ASSERT_NO_FATAL_FAILURE(stackUtilityMustWork(StackUtilityCommand::kCreate));
  // The time of one undisturbed cascade, measured first, gives the kill delays their scale.
  std::chrono::microseconds cycle{0};
  {
    auto child = startChild();
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.waitFor(kCascaded, std::chrono::seconds(240))) << "the child did not cascade";
    cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const int status = child.reap();
    // The last report alone is not enough: the child must also leave its test with success.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  const char* seedText = std::getenv("KAVRELL_KILL_SEED");
  // Base 0 lets the seed be given in decimal or with a 0x prefix, so 0x10 means 16; an unset or
  // empty variable draws a random one.
  const uint64_t seed = seedText && *seedText ? std::strtoull(seedText, nullptr, 0) : std::random_device()();
  std::mt19937_64 random(seed);
  // Stops at the first failing round, whose trace names the seed to repeat. The cycle is measured
  // anew in a repeat, so the moments of the kills may still shift a little.
  for (int kill = 1; kill <= 4 && !HasFailure(); ++kill) {
    SCOPED_TRACE("KAVRELL_KILL_SEED=" + std::to_string(seed) + ", kill " + std::to_string(kill));
    ASSERT_NO_FATAL_FAILURE(destroyAndCreate());
    auto child = startChild();
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    child.killAfterRandomDelay(cycle, random, kCascaded);
    // An unreadable index or a slice that does not validate throws; caught here, it becomes a
    // failure and the round still goes on to the next cascade.
    try {
      checkSliceFolders();
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the kill: " << e.what();
    }
    // This cascade runs in the parent, on whatever the killed child left in the bucket.
    auto failure = cascade();
    ASSERT_FALSE(failure) << failure->what();
    auto state = container()->readStackState();
    // Exactly three: slices the child had finished are not copied twice, and interrupted ones are
    // not missing.
    EXPECT_EQ(state->slices().size(), 3u);
    EXPECT_TRUE(state->unreadableSliceFolders().empty());
    try {
      checkSliceFolders();
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the next cascade: " << e.what();
    }
  }
  std::cout << "cascade " << cycle.count() / 1000 << " ms, KAVRELL_KILL_SEED=" << seed << "\n";
}

}  // namespace
}  // namespace kavrell
