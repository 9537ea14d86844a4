// Speed of reindexing an archive, against reading the archive's files.
//
// A tree of KAVRELL_BENCH_FILES files (default 50,000) holding KAVRELL_BENCH_BYTES bytes
// (default 1 GiB), of mixed sizes and bytes no two blocks share, is captured once into an
// archive; everything is read once before timing, so both sides read from the page cache.
//
// - BM_Reindex: the reindex command over the archive; counter "ratio" = reindex time / the
//   time to read every file of the archive package to its end, as cat does, timed in the
//   same iteration (goal at most 3).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "commands/ReindexCommand.h"
#include "commands/testing/StartWithReply.h"
#include "processing/testing/CaptureDriver.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositoryPathReference.h"

namespace {

using kavrell::bench::BenchFolder;

constexpr int kFilesPerFolder = 50;

uint64_t treeFiles() { return std::max<uint64_t>(kavrell::bench::environmentSize("KAVRELL_BENCH_FILES", 50000), 1); }
uint64_t treeBytes() { return kavrell::bench::benchBytes(uint64_t(1) << 30); }

template <typename Work>
double timed(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeAll(const std::string& path, const uint8_t* bytes, size_t length) {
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
uint64_t readEveryByte(const std::string& root) {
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

// The tree and its archive, made on first use and removed at the end of the run.
class CapturedTree {
 public:
  static CapturedTree& shared() {
    static CapturedTree tree;
    return tree;
  }
  const BenchFolder& folder() const { return folder_; }
  const std::string& root() const { return root_; }
  const std::string& archive() const { return archive_; }
  bool captured() const { return captured_; }

  static bool makeArchive(const std::string& folder, const std::string& name) {
    kavrell::registerLayerCatalog();
    auto package = kavrell::RepositoryPackage::makeCreatingRepository(name, folder);
    package->prepareWithMode(kavrell::PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    auto result = kavrell::testing::captureFolder(folder + "/" + name, folder + "/tree");
    return result.layer && !result.softException;
  }

 private:
  CapturedTree() : folder_("reindex-bench"), root_(folder_.at("tree")), archive_(folder_.at("archive.varnia")) {
    const uint64_t files = treeFiles();
    const uint64_t average = std::max<uint64_t>(treeBytes() / files, 1);
    const std::vector<uint8_t> pool = kavrell::bench::mixedBytes(size_t(32) << 20);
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
  bool captured_ = false;
};

bool reindex(const std::string& archive) {
  auto command = kavrell::ReindexCommand::make();
  command->setRepositoryRef(kavrell::RepositoryPathReference::referenceToPath(archive));
  auto reply = kavrell::testing::startWithReply(command);
  const bool passed = !reply.get();
  while (!command->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return passed;
}

void BM_Reindex(benchmark::State& state) {
  const CapturedTree& tree = CapturedTree::shared();
  if (!tree.captured()) {
    state.SkipWithError("the capture did not complete");
    return;
  }
  readEveryByte(tree.archive());
  double work = 0, reference = 0;
  for (auto _ : state) {
    bool passed = false;
    work += timed([&] { passed = reindex(tree.archive()); });
    if (!passed) {
      state.SkipWithError("reindex failed on a sound archive");
      return;
    }
    reference += timed([&] { benchmark::DoNotOptimize(readEveryByte(tree.archive())); });
  }
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["ratio"] = reference > 0 ? work / reference : 0;
  state.counters["work_s"] = work / iterations;
  state.counters["reference_s"] = reference / iterations;
}
BENCHMARK(BM_Reindex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kavrell::registerLayerCatalog();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
