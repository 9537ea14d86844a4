// Layers of a captured archive cascaded into a folder container and recovered from it:
// into a new archive (each layer recalls equal), and refused before anything is erased
// when the stack is damaged.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "commands/testing/CommandRoundTrip.h"
#include "foundation/testing/TestSupport.h"
#include "processing/testing/KilledChild.h"
#include "platform/FileCalls.h"
#include "stacks/StackFiles.h"
#include "slicing/SliceCommit.h"
#include "slicing/SliceRestoration.h"
#include "slicing/SliceTransfer.h"
#include "slicing/Slicer.h"
#include "slicing/testing/SliceRoundTripFixture.h"
#include "slicing/testing/StackFolderTestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using testing::kTestArchiveID;
using testing::kTestStackID;

// A command that is canceled at its nth checkpoint.
class CancelingDelegate : public ProcessDelegate {
 public:
  explicit CancelingDelegate(int at) : at_(at) {}
  bool canceled() override { return checks_.load() >= at_; }
  void cancelCheckpoint() override {
    if (canceled()) throw KLException(KLException::Cancel, "canceled");
  }
  void pauseCheckpoint() override {}
  void cancelOrPauseCheckpoint() override {
    ++checks_;
    cancelCheckpoint();
  }
  void uncancel() override {}
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override { return nullptr; }

 private:
  const int at_;
  std::atomic<int> checks_{0};
};

// Counts the checkpoints passed on another thread than the one it was told is the
// command's.
class ThreadCheckingDelegate : public ProcessDelegate {
 public:
  std::atomic<std::thread::id> commandThread;
  std::atomic<int> passed{0};
  std::atomic<int> elsewhere{0};

  bool canceled() override { return false; }
  void cancelCheckpoint() override { note(); }
  void pauseCheckpoint() override { note(); }
  void cancelOrPauseCheckpoint() override { note(); }
  void uncancel() override {}
  std::shared_ptr<CommandStatusMonitoring> statusMonitor() override { return nullptr; }

 private:
  void note() {
    ++passed;
    if (std::this_thread::get_id() != commandThread.load()) ++elsewhere;
  }
};

class SliceRoundTrip : public testing::SliceRoundTripFixture {
 protected:
  void SetUp() override {
    SliceRoundTripFixture::SetUp();
    stackPath_ = place_.at("Layers.klstack");
  }

  const std::string& stackPath() const { return stackPath_; }
  std::shared_ptr<StackURLContainer> container() const {
    return StackURLContainer::make(stackPath(), kTestStackID, kTestArchiveID);
  }

  SliceWork workOn(const std::shared_ptr<RepositoryPackage>& repository, const StackContainer::Ref& stack,
                   const std::shared_ptr<StackState>& state) {
    SliceWork work{repository, stack, state, kTestStackID, delegate_, nullptr};
    work.encodingThreads = encodingThreads_;
    return work;
  }

  // Every layer the slicer recommends, cascaded into the folder container (made when
  // missing); the exception it ended with, if any. `around` runs the transfers.
  std::optional<KLException> cascade(const std::function<void(const std::function<void()>&)>& around =
                                         [](const std::function<void()>& transfers) { transfers(); }) {
    if (!fs::exists(stackPath())) container()->createContainer();
    return onArchive(kCascadeMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      std::vector<SliceGroup::Ref> chosen;
      for (size_t index : slicer->recommendedUpdateSet()) chosen.push_back(slicer->groups()[index]);
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const auto& a, const auto& b) { return a->compareTransferOrder(*b) < 0; });
      SliceTransfer transfer(workOn(repository, stack, state));
      transfer.setPostVerify(postVerify_);
      around([&] {
        for (const auto& group : chosen) transfer.transferGroup(*group);
      });
      SliceCommit(workOn(repository, stack, state)).scrubScribble();
    });
  }

  // The stack's slice folders, as a new command finds them.
  size_t sliceFolderCount(bool scribble) {
    return container()->sliceFoldersPassingTest([&](uint32_t, bool s) { return s == scribble; }).size();
  }

  // The largest part file of a slice folder.
  std::string largestPart(const std::string& folder) {
    std::string largest;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() != ".data") continue;
      if (largest.empty() || entry.file_size() > fs::file_size(largest)) largest = entry.path();
    }
    return largest;
  }

  // Raises unless every final slice folder of the stack agrees with its index (a scribble
  // folder may hold anything an interrupted transfer left). With `partial`, so must every
  // scribble folder whose index can be read: a transfer may resume from it.
  void checkFinalSliceFolders(bool partial = false) {
    auto stack = container();
    for (const auto& folder : stack->sliceFoldersPassingTest([&](uint32_t, bool scribble) { return partial || !scribble; })) {
      SCOPED_TRACE(folder->name());
      Slice::Ref slice;
      try {
        slice = stack->readSliceInFolder(folder);
      } catch (const KLException&) {
        if (folder->isScribble()) continue;  // no index yet: nothing to resume
        throw;
      }
      stack->validateSlice(*slice);
      size_t records = 0;
      stack->processEnvelopeBatchesOfSlice(slice, nullptr, nullptr,
                                           [&](int, const std::vector<uint32_t>& numbers, const auto&) { records += numbers.size(); });
      uint64_t listed = 0;
      for (const auto& part : slice->parts()) listed += part->totalPackageCount();
      EXPECT_EQ(records, listed);
    }
  }

  std::string stackPath_;
  std::shared_ptr<ProcessDelegate> delegate_;
  bool postVerify_ = true;
  unsigned encodingThreads_ = 0;
};

const char* const kChildArchive = "KAVRELL_SLICE_KILL_ARCHIVE";
const char* const kChildStack = "KAVRELL_SLICE_KILL_STACK";
const char* const kChildReport = "KAVRELL_SLICE_KILL_FD";
// "<point>@<n>": the child kills itself the nth time it reaches the named FileCalls point.
const char* const kChildKillPoint = "KAVRELL_SLICE_KILL_POINT";
constexpr char kStarted = 's', kCascaded = 'c';

// The real calls, but for one named point, where the process kills itself on the nth
// arrival: a kill at exactly that step of the work.
class KillingAtPoint : public RealFileCalls {
 public:
  explicit KillingAtPoint(const std::string& where)
      : name_(where.substr(0, where.find('@'))), arrival_(std::stoi(where.substr(where.find('@') + 1))) {}
  void point(const char* name) override {
    if (name_ == name && ++arrivals_ == arrival_) ::kill(::getpid(), SIGKILL);
  }

 private:
  const std::string name_;
  const int arrival_;
  std::atomic<int> arrivals_{0};
};

// The child of the kill test: cascades the archive into the stack the environment names.
class SliceTransferKillChild : public SliceRoundTrip {};

TEST_F(SliceTransferKillChild, DISABLED_Cascade) {
  const char* archive = std::getenv(kChildArchive);
  const char* stack = std::getenv(kChildStack);
  const char* report = std::getenv(kChildReport);
  if (!archive || !stack || !report) GTEST_SKIP() << "run by the slice transfer kill test only";
  archivePath_ = archive;
  stackPath_ = stack;
  const int fd = std::atoi(report);
  ASSERT_EQ(::write(fd, &kStarted, 1), 1);
  std::optional<KillingAtPoint> killing;
  if (const char* point = std::getenv(kChildKillPoint)) killing.emplace(point);
  std::optional<ScopedFileCalls> installed;
  if (killing) installed.emplace(*killing);
  auto failure = cascade();
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(::write(fd, &kCascaded, 1), 1);
}

// Every file below the folder by its path inside it, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), folder)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Records are re-encoded on several threads and written in the order offered: the parts
// are byte for byte those of a cascade that re-encodes one record at a time.
TEST_F(SliceRoundTrip, PartsWrittenWithManyEncodingThreadsEqualThoseWrittenWithOne) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(2));
  encodingThreads_ = 1;
  stackPath_ = place_.at("One.klstack");
  ASSERT_FALSE(cascade());
  encodingThreads_ = 8;
  stackPath_ = place_.at("Many.klstack");
  ASSERT_FALSE(cascade());
  const auto one = filesBelow(place_.at("One.klstack"));
  const auto many = filesBelow(place_.at("Many.klstack"));
  size_t parts = 0;
  for (const auto& [path, bytes] : one) {
    if (fs::path(path).extension() != ".data") continue;
    ++parts;
    auto other = many.find(path);
    ASSERT_NE(other, many.end()) << path;
    EXPECT_TRUE(other->second == bytes) << path;
  }
  EXPECT_GE(parts, 3u);
  for (const auto& [path, bytes] : many) {
    if (fs::path(path).extension() == ".data") {
      EXPECT_TRUE(one.count(path)) << path;
    }
  }
}

TEST_F(SliceRoundTrip, ALostArchiveIsRebuiltFromItsStackAndEveryLayerRecallsEqual) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_FALSE(cascade());
  auto state = container()->readStackState();
  ASSERT_EQ(state->slices().size(), 3u);
  EXPECT_TRUE(state->incompleteSlices().empty());
  for (const auto& slice : state->slices()) EXPECT_FALSE(slice->sliceBroken()) << slice->sessionNumber();

  // The archive is lost; a new one takes its place and gets its layers from the stack.
  fs::rename(archive(), place_.at("lost.varnia"));
  makeArchive();
  withArchive(kRevertMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
    auto stack = container();
    auto stackState = stack->readStackState();
    auto slicer = Slicer::makeWithRepository(repository, *stackState);
    SliceRestoration restoration(workOn(repository, stack, stackState));
    for (size_t index : slicer->recommendedRecoverySet()) restoration.restoreGroup(*slicer->groups()[index]);
  });
  ASSERT_EQ(layerFacts().size(), 3u);
  std::vector<std::string> rebuilt;
  for (int layer = 1; layer <= 3; ++layer) {
    rebuilt.push_back(recallSource("rebuilt-" + std::to_string(layer), layers(layer, layer)));
    expectSameTree(original_[size_t(layer - 1)], rebuilt.back(), "layer " + std::to_string(layer));
  }
  EXPECT_TRUE(fs::exists(rebuilt[1] + "/added.txt"));
  EXPECT_FALSE(fs::exists(rebuilt[2] + "/added.txt"));
  EXPECT_EQ(fs::file_size(rebuilt[2] + "/third.txt"), 300000u);
  EXPECT_EQ(fs::file_size(rebuilt[0] + "/" + testing::SampleTree::kMidFile), testing::SampleTree::kMidFileSize);
}

// A revert of the middle layer over the archive's own copy of it: its session, folder
// and list records are erased and written again from the stack, its file and data
// records are accepted as the archive holds them, and the layer takes its old place.
TEST_F(SliceRoundTrip, ARevertOverTheArchivesOwnLayerPutsItBackInPlace) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_FALSE(cascade());
  const uint32_t session = container()->readStackState()->slices()[1]->sessionNumber();
  testing::DataRecordCounts recordsBefore;
  int64_t unhashedBefore = 0;
  dataRecords(recordsBefore, unhashedBefore);
  withArchive(kRevertMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
    auto stack = container();
    auto state = stack->readStackState();
    auto slicer = Slicer::makeWithRepository(repository, *state);
    int restored = 0;
    for (const auto& group : slicer->groups()) {
      if (group->downstreamSlices().size() == 1 && group->downstreamSlices()[0]->sessionNumber() == session) {
        ASSERT_EQ(group->upstreamSlices().size(), 1u);
        SliceRestoration(workOn(repository, stack, state)).restoreGroup(*group);
        ++restored;
      }
    }
    EXPECT_EQ(restored, 1);
  });
  const auto facts = layerFacts();
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[1].session, session);
  testing::DataRecordCounts recordsAfter;
  int64_t unhashedAfter = 0;
  dataRecords(recordsAfter, unhashedAfter);
  EXPECT_EQ(recordsAfter, recordsBefore);
  for (int layer = 1; layer <= 3; ++layer) {
    expectSameTree(original_[size_t(layer - 1)], recallSource("reverted-" + std::to_string(layer), layers(layer, layer)),
                   "layer " + std::to_string(layer));
  }
}

TEST_F(SliceRoundTrip, ADamagedSliceIsRefusedBeforeTheArchiveIsTouched) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  ASSERT_FALSE(cascade());
  const uint32_t session = container()->readStackState()->slices()[1]->sessionNumber();
  const std::string folder = stackPath() + "/" + StackContainer::sliceFolderNameForSession(session);
  // The largest part holds data the archive still has; the second holds the folders.
  const std::string dataPart = largestPart(folder);
  const std::string folderPart = folder + "/000/01.data";
  ASSERT_FALSE(dataPart.empty());
  ASSERT_NE(dataPart, folderPart);
  testing::DataRecordCounts recordsBefore;
  int64_t unhashedBefore = 0;
  dataRecords(recordsBefore, unhashedBefore);

  auto shortened = [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); };
  auto flipped = [](std::string bytes) {
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x10);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string part;
    std::function<std::string(std::string)> damage;
  };
  const std::vector<Case> cases = {
      {"a data part one byte short", dataPart, shortened},
      {"a flipped byte in a data part", dataPart, flipped},
      {"a flipped byte in the folders' part", folderPart, flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string intact = ::kavrell::testing::readFile(c.part);
    std::ofstream(c.part, std::ios::binary | std::ios::trunc) << c.damage(intact);
    // A revert of the second layer over the archive's own copy of it.
    auto failure = onArchive(kRevertMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
      auto stack = container();
      auto state = stack->readStackState();
      auto slicer = Slicer::makeWithRepository(repository, *state);
      for (const auto& group : slicer->groups()) {
        for (const auto& slice : group->downstreamSlices()) {
          if (slice->sessionNumber() == session) SliceRestoration(workOn(repository, stack, state)).restoreGroup(*group);
        }
      }
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), KLException::Data) << failure->what();
    testing::DataRecordCounts recordsAfter;
    int64_t unhashedAfter = 0;
    dataRecords(recordsAfter, unhashedAfter);
    EXPECT_EQ(recordsAfter, recordsBefore);
    ASSERT_EQ(layerFacts().size(), 3u);
    for (int layer = 1; layer <= 3; ++layer) {
      expectSameTree(original_[size_t(layer - 1)], recallSource("after-" + std::to_string(layer), layers(layer, layer)),
                     "layer " + std::to_string(layer));
    }
    std::ofstream(c.part, std::ios::binary | std::ios::trunc) << intact;
  }
}

// A cascade killed at a random moment (after a part, in an index write, in a commit)
// leaves no final slice folder that disagrees with its index, and the next cascade
// resumes or restarts and ends with every layer in the stack, whole.
TEST_F(SliceRoundTrip, AKilledCascadeLeavesSoundSlicesAndTheNextOneFinishes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "kill tests start and kill children";
#endif
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(2));
  auto startChild = [&] {
    return testing::KilledChild::start("slicing_tests", "SliceTransferKillChild.DISABLED_Cascade",
                                       {{kChildArchive, archive()}, {kChildStack, stackPath()}}, kChildReport);
  };
  std::chrono::microseconds cycle{0};
  {
    auto child = startChild();
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.waitFor(kCascaded, std::chrono::seconds(240))) << "the child did not cascade";
    cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const int status = child.reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  const char* seedText = std::getenv("KAVRELL_KILL_SEED");
  const uint64_t seed = seedText && *seedText ? std::strtoull(seedText, nullptr, 0) : std::random_device()();
  std::mt19937_64 random(seed);
  const char* secondsText = std::getenv("KAVRELL_KILL_SECONDS");
  const double seconds = secondsText && *secondsText ? std::strtod(secondsText, nullptr) : 3;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
  int kills = 0;
  while ((std::chrono::steady_clock::now() < end || kills < 4) && !HasFailure()) {
    SCOPED_TRACE("KAVRELL_KILL_SEED=" + std::to_string(seed) + ", kill " + std::to_string(kills + 1));
    fs::remove_all(stackPath());
    container()->createContainer();
    auto child = startChild();
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    child.killAfterRandomDelay(cycle, random, kCascaded);
    ++kills;
    try {
      checkFinalSliceFolders();
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the kill: " << e.what();
    }
    auto failure = cascade();
    ASSERT_FALSE(failure) << failure->what();
    auto state = container()->readStackState();
    EXPECT_EQ(state->slices().size(), 3u);
    EXPECT_EQ(sliceFolderCount(true), 0u);
    try {
      checkFinalSliceFolders();
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the next cascade: " << e.what();
    }
  }
  std::cout << kills << " kills (cascade " << cycle.count() / 1000 << " ms, KAVRELL_KILL_SEED=" << seed << ")\n";
}

// A cascade killed at exact steps: in the middle of an index replacement (the first one,
// in the first slice, and a later one), and between a commit's removal of replaced
// folders and its renaming of the new ones (the first group's commit and the second's).
// No final slice folder disagrees with its index, and the next cascade finishes.
TEST_F(SliceRoundTrip, ACascadeKilledAtEachCrashPointLeavesSoundSlicesAndTheNextOneFinishes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "kill tests start and kill children";
#endif
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(1));
  const std::string written = std::string(kStackFileWrittenPoint);
  const std::string removed = std::string(SliceCommit::kReplacedRemovedPoint);
  for (const std::string& point : {written + "@1", written + "@4", removed + "@1", removed + "@2"}) {
    SCOPED_TRACE(point);
    fs::remove_all(stackPath());
    container()->createContainer();
    auto child = testing::KilledChild::start("slicing_tests", "SliceTransferKillChild.DISABLED_Cascade",
                                             {{kChildArchive, archive()}, {kChildStack, stackPath()},
                                              {kChildKillPoint, point}},
                                             kChildReport);
    ASSERT_TRUE(child.waitFor(kStarted, std::chrono::seconds(60))) << "the child did not start";
    const int status = child.reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
    try {
      checkFinalSliceFolders();
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the kill: " << e.what();
    }
    auto failure = cascade();
    ASSERT_FALSE(failure) << failure->what();
    EXPECT_EQ(container()->readStackState()->slices().size(), 3u);
    EXPECT_EQ(sliceFolderCount(true), 0u);
    try {
      checkFinalSliceFolders();
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the next cascade: " << e.what();
    }
  }
}

// The transfer's checkpoints belong to the command's thread, also while a folder's many
// file records are read by workers and offered through a queue. (The verification reads
// parts on the command's thread and checks their batches on the container's queue.)
TEST_F(SliceRoundTrip, CheckpointsArePassedOnTheCommandsThreadOnly) {
  makeArchive();
  makeSampleSource();
  fs::create_directories(at("many"));
  for (int i = 0; i < 600; ++i) std::ofstream(at("many/file-" + std::to_string(i))) << "file " << i;
  ASSERT_FALSE(capture());
  auto delegate = std::make_shared<ThreadCheckingDelegate>();
  delegate_ = delegate;
  postVerify_ = false;
  auto failure = cascade([&](const std::function<void()>& transfers) {
    delegate->commandThread = std::this_thread::get_id();
    transfers();
  });
  ASSERT_FALSE(failure) << failure->what();
  EXPECT_GT(delegate->passed.load(), 600);
  EXPECT_EQ(delegate->elsewhere.load(), 0);
}

// A tmpfs mounted for one test in a mount namespace of this process's own, so that it
// goes with the process whatever happens; unmounted when the object goes.
class SmallDisk {
 public:
  // False when this process may not make the namespace or mount (not root, or a
  // confined machine).
  bool mount(const std::string& folder, const char* size) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    folder_ = folder;
    return true;
  }
  ~SmallDisk() {
    if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }

 private:
  std::string folder_;
};

TEST_F(SliceRoundTrip, ACascadeOntoATooSmallDiskReportsFullStorageAndLeavesNoScribble) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(1));
  SmallDisk disk;
  const std::string mountPoint = place_.at("small-disk");
  if (!disk.mount(mountPoint, "512k")) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  stackPath_ = mountPoint + "/Layers.klstack";
  auto failure = cascade();
  ASSERT_TRUE(failure.has_value()) << "a cascade larger than the disk succeeded";
  EXPECT_EQ(failure->reason(), "container storage full") << failure->what();
  EXPECT_EQ(sliceFolderCount(true), 0u);
  for (const auto& entry : fs::recursive_directory_iterator(stackPath())) {
    EXPECT_EQ(entry.path().string().find("_scribble"), std::string::npos) << entry.path();
  }
}

TEST_F(SliceRoundTrip, ACanceledCascadeLeavesIncompleteSlicesThatTheNextOneResumes) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(2));
  delegate_ = std::make_shared<CancelingDelegate>(40);
  auto failure = cascade();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->name(), KLException::Cancel) << failure->what();
  EXPECT_GE(sliceFolderCount(true), 1u);
  EXPECT_EQ(sliceFolderCount(false), 0u);
  // The archive's copy of the stack state lists what was written as incomplete.
  std::shared_ptr<StackState> cached;
  withArchive(kCascadeMode, [&](const std::shared_ptr<RepositoryPackage>& repository) {
    cached = repository->readStackStateForIdentifier(kTestStackID);
  });
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->slices().empty());
  ASSERT_FALSE(cached->incompleteSlices().empty());
  EXPECT_FALSE(cached->incompleteSlices().front()->parts().empty());

  delegate_ = nullptr;
  ASSERT_FALSE(cascade());
  EXPECT_FALSE(logHas("could not be resumed"));
  EXPECT_FALSE(logHas("partial transfer is inconsistent"));
  auto state = container()->readStackState();
  EXPECT_EQ(state->slices().size(), 3u);
  EXPECT_EQ(sliceFolderCount(true), 0u);
  checkFinalSliceFolders();
}

// A power cut at points spread over a cascade's writes: what was not synced is lost,
// yet every final slice folder agrees with its index, and the next cascade finishes.
TEST_F(SliceRoundTrip, APowerCutDuringACascadeLeavesSoundSlicesAndTheNextOneFinishes) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers(1));
  uint64_t writes = 0;
  ASSERT_FALSE(cascade([&](const std::function<void()>& transfers) {
    FaultyFileCalls counting;
    ScopedFileCalls installed(counting);
    transfers();
    writes = counting.writeCount();
  }));
  ASSERT_GT(writes, 20u);
  for (double share : {0.02, 0.2, 0.45, 0.7, 0.9, 0.99}) {
    const uint64_t nth = std::max<uint64_t>(1, uint64_t(double(writes) * share));
    SCOPED_TRACE("power cut at write " + std::to_string(nth) + " of " + std::to_string(writes));
    fs::remove_all(stackPath());
    auto failure = cascade([&](const std::function<void()>& transfers) {
      FaultyFileCalls faulty;
      faulty.failWritesFrom(nth, EIO);
      ScopedFileCalls installed(faulty);
      try {
        transfers();
      } catch (...) {
        faulty.powerCut();
        throw;
      }
      faulty.powerCut();
    });
    EXPECT_TRUE(failure);
    try {
      checkFinalSliceFolders(true);
    } catch (const KLException& e) {
      ADD_FAILURE() << "after the power cut: " << e.what();
    }
    ASSERT_FALSE(cascade());
    EXPECT_EQ(container()->readStackState()->slices().size(), 3u);
    EXPECT_EQ(sliceFolderCount(true), 0u);
    checkFinalSliceFolders();
  }
}

TEST_F(SliceRoundTrip, FullStorageRemovesTheSliceBeingWrittenAndTheNextCascadeStartsOver) {
  ASSERT_NO_FATAL_FAILURE(captureThreeLayers());
  for (int err : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(err);
    auto failure = cascade([&](const std::function<void()>& transfers) {
      FaultyFileCalls faulty;
      faulty.failWritesFrom(3, err);
      ScopedFileCalls installed(faulty);
      transfers();
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "container storage full") << failure->what();
    EXPECT_EQ(sliceFolderCount(true), 0u);
    EXPECT_EQ(sliceFolderCount(false), 0u);
  }
  ASSERT_FALSE(cascade());
  auto state = container()->readStackState();
  EXPECT_EQ(state->slices().size(), 3u);
  for (const auto& slice : state->slices()) container()->validateSlice(*slice);
}

}  // namespace
}  // namespace kavrell
