// The captured tree that the benchmarks of the archive maintenance commands share, and
// how they run a command and time it against reading the archive's files.
//
// A tree of KAVRELL_BENCH_FILES files (default 50,000) holding KAVRELL_BENCH_BYTES bytes
// (default 1 GiB), of mixed sizes and bytes no two blocks share, is captured once into an
// archive; everything is read once before timing, so both sides read from the page cache.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "commands/RepositoryCommand.h"
#include "commands/testing/StartWithReply.h"
#include "platform/Dispatch.h"
#include "processing/testing/CaptureDriver.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryStatus.h"

namespace kavrell::bench {

inline constexpr int kFilesPerFolder = 50;

inline uint64_t treeFiles() { return std::max<uint64_t>(environmentSize("KAVRELL_BENCH_FILES", 50000), 1); }
inline uint64_t treeBytes() { return benchBytes(uint64_t(1) << 30); }

template <typename Work>
double timed(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void writeAll(const std::string& path, const uint8_t* bytes, size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::write(fd, bytes + done, length - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  ::close(fd);
}

// Reads every regular file below the folder to its end; answers the bytes read.
inline uint64_t readEveryByte(const std::string& root) {
  std::vector<char> buffer(128 * 1024);
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += uint64_t(n);
    ::close(fd);
  }
  return total;
}

// Writes every regular file below the folder to the disk. A fresh copy of an archive
// leaves its bytes dirty in the page cache; the first sync of a command working on it
// would otherwise write the whole copy back, inside that command's timed run.
inline void syncEveryFile(const std::string& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
  }
}

// The tree and its archive, made on first use and removed at the end of the run.
class CapturedTree {
 public:
  // The tree of this run; `name` names its folder the first time.
  static CapturedTree& shared(const std::string& name) {
    static CapturedTree tree(name);
    return tree;
  }
  // The same, its archive given the identifier a stack's container is checked against
  // (an archive made by the create command has one from the start).
  static CapturedTree& sharedWithIdentifier(const std::string& name) {
    static CapturedTree& tree = [&]() -> CapturedTree& {
      CapturedTree& made = shared(name);
      if (made.captured()) {
        RepositoryStatus::statusForRepository(*RepositoryPackage::makeWithRepositoryPath(made.archive()))->save();
      }
      return made;
    }();
    return tree;
  }
  const BenchFolder& folder() const { return folder_; }
  const std::string& root() const { return root_; }
  const std::string& archive() const { return archive_; }
  bool captured() const { return captured_; }

  // The tree captured again into an archive whose correction codes have
  // kCodedArchiveLevel (made on first use; empty when the capture failed).
  const std::string& codedArchive() {
    if (codedArchive_.empty() && captured_) {
      const std::string name = "archive-coded.varnia";
      if (makeArchive(folder_.path(), name, kCodedArchiveLevel)) codedArchive_ = folder_.at(name);
    }
    return codedArchive_;
  }

  // Level 4 of scheme 0: 4 code blocks to 32 data blocks, a ratio of 1:8.
  static constexpr int64_t kCodedArchiveLevel = 4;

  static bool makeArchive(const std::string& folder, const std::string& name, int64_t correctionLevel = 0) {
    registerLayerCatalog();
    auto package = RepositoryPackage::makeCreatingRepository(name, folder);
    if (correctionLevel != 0) {
      // The settings are in place before the data file is made, which takes its codes from them.
      package->clearSettings();
      package->setSetting(PlistValue(int64_t(0)), RepositoryPackage::kCorrectionCodeSchemeKey);
      package->setSetting(PlistValue(correctionLevel), RepositoryPackage::kCorrectionCodeLevelKey);
    }
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    auto result = testing::captureFolder(folder + "/" + name, folder + "/tree");
    return result.layer && !result.softException;
  }

 private:
  explicit CapturedTree(const std::string& name)
      : folder_(name), root_(folder_.at("tree")), archive_(folder_.at("archive.varnia")) {
    const uint64_t files = treeFiles();
    const uint64_t average = std::max<uint64_t>(treeBytes() / files, 1);
    const std::vector<uint8_t> pool = mixedBytes(size_t(32) << 20);
    std::mt19937_64 random(5);
    std::vector<uint8_t> content;
    std::filesystem::create_directories(root_);
    for (uint64_t i = 0; i < files; ++i) {
      const std::string sub = root_ + "/d" + std::to_string(i / kFilesPerFolder);
      if (i % kFilesPerFolder == 0) std::filesystem::create_directories(sub);
      // Sizes from 0 to twice the average, so that the total comes near the goal.
      const size_t length = std::min<size_t>(size_t(random() % (2 * average + 1)), pool.size() / 2);
      const size_t offset = random() % (pool.size() - length);
      content.assign(pool.begin() + ptrdiff_t(offset), pool.begin() + ptrdiff_t(offset + length));
      for (size_t at = 0; at + 16 <= content.size(); at += 4096) {
        std::memcpy(content.data() + at, &i, sizeof i);
        std::memcpy(content.data() + at + 8, &at, sizeof at);
      }
      writeAll(sub + "/f" + std::to_string(i), content.data(), content.size());
    }
    captured_ = makeArchive(folder_.path(), "archive.varnia");
  }

  BenchFolder folder_;
  std::string root_;
  std::string archive_;
  std::string codedArchive_;
  bool captured_ = false;
};

// Runs the command over the archive to its end, serving the main queue meanwhile as a
// program's main thread does (stored layers load their record sets there); whether it
// succeeded.
inline bool runOverArchive(const std::shared_ptr<RepositoryCommand>& command, const std::string& archive) {
  command->setRepositoryRef(RepositoryPathReference::referenceToPath(archive));
  auto reply = testing::startWithReply(command);
  while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) drainMainQueue();
  const bool passed = !reply.get();
  while (!command->finished()) drainMainQueue();
  return passed;
}

// Times `run` over an archive (the tree's by default) against reading every file of the
// archive package to its end, as cat does, in the same iteration; counter "ratio" = run
// / read.
template <typename Run>
void timeAgainstReading(benchmark::State& state, const std::string& archive, const std::string& what, Run&& run) {
  if (archive.empty()) {
    state.SkipWithError("the capture did not complete");
    return;
  }
  readEveryByte(archive);
  double work = 0, reference = 0;
  for (auto _ : state) {
    bool passed = false;
    work += timed([&] { passed = run(archive); });
    if (!passed) {
      state.SkipWithError((what + " failed on a sound archive").c_str());
      return;
    }
    reference += timed([&] { benchmark::DoNotOptimize(readEveryByte(archive)); });
  }
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["ratio"] = reference > 0 ? work / reference : 0;
  state.counters["work_s"] = work / iterations;
  state.counters["reference_s"] = reference / iterations;
}

template <typename Run>
void timeAgainstReading(benchmark::State& state, const CapturedTree& tree, const std::string& what, Run&& run) {
  timeAgainstReading(state, tree.captured() ? tree.archive() : std::string(), what, std::forward<Run>(run));
}

// The main of a maintenance bench: the layer catalog registered, then the benchmarks.
// "--once <archive>" instead runs the bench's command over the archive once (to profile
// it); the exit status says whether it succeeded.
template <typename Run>
int runMaintenanceBenchmarks(int argc, char** argv, Run&& once) {
  registerLayerCatalog();
  if (argc == 3 && std::string(argv[1]) == "--once") return once(std::string(argv[2])) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kavrell::bench
