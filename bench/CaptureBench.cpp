// Speed of capturing a folder tree into an archive and restoring it, against what the
// same tree costs the file system in the same run.
//
// The tree is built once per run in a temporary folder: KAVRELL_BENCH_FILES files
// (default 50,000) in two levels of folders (50 files a folder), KAVRELL_BENCH_BYTES
// bytes in all (default 200 MiB): mostly small files, some of tens of KiB and a few of
// several hundred KiB, filled with mixed, partly compressible bytes that no two blocks
// share. Everything is read once before timing, so every pass reads from the page cache.
//
// References, each timed in the same iteration as the work it is set against, so that
// both see the same load on the machine:
// - read every byte: every file opened, read to its end and closed, as cat does;
// - metadata walk: every entry's attributes read with fstatat, as find does.
// Work:
// - BM_FirstCapture: a new archive, the tree captured into its first layer;
//   counter "ratio" = capture time / read-every-byte time (goal at most 1.5).
// - BM_UnchangedSecondCapture: a further capture of the unchanged tree into an archive
//   that holds a capture of it; counter "ratio" = capture time / metadata-walk time
//   (goal at most 3).
// - BM_RestoreIntoEmptyFolder: the captured layer recalled into an empty folder;
//   counter "ratio" = restore time / read-every-byte time.
// The counters "work_s" and "reference_s" give the seconds per iteration of each side.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "processing/RestoreContext.h"
#include "processing/RestoreProcessor.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSet.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace {

using kavrell::bench::BenchFolder;

constexpr int kFilesPerFolder = 50;
constexpr int kSubfoldersPerFolder = 20;

uint64_t treeFiles() { return std::max<uint64_t>(kavrell::bench::environmentSize("KAVRELL_BENCH_FILES", 50000), 1); }
uint64_t treeBytes() { return kavrell::bench::benchBytes(uint64_t(200) << 20); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename Work>
double timed(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return secondsSince(start);
}

// File sizes: 80% under 4 KiB, 18% between 4 and 64 KiB, 2% between 64 KiB and 1 MiB,
// then scaled so that they add up to the total.
std::vector<uint64_t> fileSizes(uint64_t count, uint64_t total) {
  std::mt19937_64 random(7);
  std::vector<double> raw(count);
  double sum = 0;
  for (auto& size : raw) {
    const unsigned bucket = random() % 100;
    const double low = bucket < 80 ? 0 : bucket < 98 ? 4096 : 65536;
    const double high = bucket < 80 ? 4096 : bucket < 98 ? 65536 : 1048576;
    size = low + double(random() % 1000000) / 1e6 * (high - low);
    sum += size;
  }
  std::vector<uint64_t> sizes(count);
  for (uint64_t i = 0; i < count; ++i) sizes[i] = uint64_t(raw[i] * double(total) / std::max(sum, 1.0));
  return sizes;
}

void writeAll(const std::string& path, const uint8_t* bytes, size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, bytes + done, length - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  ::close(fd);
}

// The tree the benchmarks work on, built on first use and removed at the end of the run.
class BenchTree {
 public:
  static BenchTree& shared() {
    static BenchTree tree;
    return tree;
  }
  const std::string& root() const { return root_; }
  const BenchFolder& folder() const { return folder_; }
  uint64_t files() const { return files_; }
  uint64_t bytes() const { return bytes_; }

 private:
  BenchTree() : folder_("capture-bench"), root_(folder_.at("tree")) {
    const auto sizes = fileSizes(treeFiles(), treeBytes());
    const std::vector<uint8_t> pool = kavrell::bench::mixedBytes(size_t(32) << 20);
    std::mt19937_64 random(11);
    std::vector<uint8_t> content;
    ::mkdir(root_.c_str(), 0755);
    for (uint64_t i = 0; i < sizes.size(); ++i) {
      const uint64_t folderIndex = i / kFilesPerFolder;
      const std::string top = root_ + "/t" + std::to_string(folderIndex / kSubfoldersPerFolder);
      const std::string sub = top + "/s" + std::to_string(folderIndex % kSubfoldersPerFolder);
      if (i % (uint64_t(kFilesPerFolder) * kSubfoldersPerFolder) == 0) ::mkdir(top.c_str(), 0755);
      if (i % kFilesPerFolder == 0) ::mkdir(sub.c_str(), 0755);
      const size_t length = std::min<size_t>(sizes[i], pool.size() / 2);
      const size_t offset = random() % (pool.size() - length);
      content.assign(pool.begin() + ptrdiff_t(offset), pool.begin() + ptrdiff_t(offset + length));
      // The file's number in every 4 KiB, so that no two files share a block.
      for (size_t at = 0; at + 16 <= content.size(); at += 4096) {
        std::memcpy(content.data() + at, &i, sizeof i);
        std::memcpy(content.data() + at + 8, &at, sizeof at);
      }
      writeAll(sub + "/f" + std::to_string(i), content.data(), content.size());
      ++files_;
      bytes_ += length;
    }
  }

  BenchFolder folder_;
  std::string root_;
  uint64_t files_ = 0, bytes_ = 0;
};

// ---- References ----

// Reads every file below the folder open at `fd` to its end; answers the bytes read.
uint64_t readEveryByteAt(int fd, std::vector<char>& buffer) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) std::abort();
  uint64_t total = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type == DT_DIR) {
      const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) std::abort();
      total += readEveryByteAt(sub, buffer);
    } else if (entry->d_type == DT_REG) {
      const int file = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
      if (file < 0) std::abort();
      ssize_t n;
      while ((n = ::read(file, buffer.data(), buffer.size())) > 0) total += uint64_t(n);
      ::close(file);
    }
  }
  ::closedir(dir);
  return total;
}

uint64_t readEveryByte(const std::string& root) {
  std::vector<char> buffer(128 * 1024);
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return readEveryByteAt(fd, buffer);
}

// Reads the attributes of every entry below the folder open at `fd`; answers the entries seen.
uint64_t metadataWalkAt(int fd, uint64_t& checksum) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) std::abort();
  uint64_t entries = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info{};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
    ++entries;
    checksum += uint64_t(info.st_size) + uint64_t(info.st_mtim.tv_nsec) + info.st_mode;
    if (S_ISDIR(info.st_mode)) {
      const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) std::abort();
      entries += metadataWalkAt(sub, checksum);
    }
  }
  ::closedir(dir);
  return entries;
}

uint64_t metadataWalk(const std::string& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  uint64_t checksum = 0;
  const uint64_t entries = metadataWalkAt(fd, checksum);
  benchmark::DoNotOptimize(checksum);
  return entries;
}

void BM_ReadEveryByte(benchmark::State& state) {
  const BenchTree& tree = BenchTree::shared();
  readEveryByte(tree.root());
  uint64_t bytes = 0;
  for (auto _ : state) bytes += readEveryByte(tree.root());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["files"] = double(tree.files());
}
BENCHMARK(BM_ReadEveryByte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MetadataWalk(benchmark::State& state) {
  const BenchTree& tree = BenchTree::shared();
  metadataWalk(tree.root());
  uint64_t entries = 0;
  for (auto _ : state) entries += metadataWalk(tree.root());
  state.counters["entries/s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetadataWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Capture and restore ----

using kavrell::RepositoryPackage;
namespace PreparationMode = kavrell::PreparationMode;

// A new, empty archive named `name` in the folder (any earlier one removed).
void makeArchive(const BenchFolder& folder, const std::string& name) {
  std::filesystem::remove_all(folder.at(name));
  kavrell::registerLayerCatalog();
  auto package = RepositoryPackage::makeCreatingRepository(name, folder.path());
  package->prepareWithMode(PreparationMode::kCreateArchive);
  package->finish();
  package->close();
}

// Captures the tree into the archive; false (with the benchmark's error set) when the
// capture failed or skipped items.
bool capture(benchmark::State& state, const std::string& archive, const std::string& tree) {
  try {
    auto result = kavrell::testing::captureFolder(archive, tree);
    if (!result.layer || result.softException || result.statistics->fileFailures() != 0) {
      state.SkipWithError("the capture did not complete");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

// Restores the newest state of the archive's layers into the empty folder, as a
// whole-volume restore does.
bool restore(benchmark::State& state, const std::string& archive, const std::string& destination) {
  try {
    auto package = RepositoryPackage::makeWithRepositoryPath(archive);
    package->prepareWithMode(PreparationMode::kRestore);
    auto root = package->layerSet()->compositeAllLayers();
    auto volumes = root ? root->volumeNodes() : kavrell::LayerNodeArray{};
    if (volumes.size() != 1) {
      state.SkipWithError("the archive holds no single volume");
      return false;
    }
    auto delegate = std::make_shared<kavrell::testing::CountingDelegate>();
    auto context = std::make_shared<kavrell::RestoreContext>(delegate, package);
    context->startStats();
    context->createStatusReporters();
    auto processor = kavrell::CatalogProcessor::make<kavrell::RestoreProcessor>(
        kavrell::WBDirectory::directoryWithPath(destination),
        std::dynamic_pointer_cast<kavrell::LayerContainerNode>(volumes.front()), context);
    processor->setDelegate(delegate);
    processor->process();
    package->close();
    if (context->stats()->fileFailures() + context->stats()->directoryFailures() != 0) {
      state.SkipWithError("the restore did not complete");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

// The archive that holds a capture of the tree, made on first use.
const std::string& capturedArchive(benchmark::State& state) {
  static std::string path;
  if (path.empty()) {
    const BenchTree& tree = BenchTree::shared();
    makeArchive(tree.folder(), "captured");
    if (capture(state, tree.folder().at("captured"), tree.root())) path = tree.folder().at("captured");
  }
  return path;
}

// Sums the work's and the reference's seconds and reports their ratio.
struct RatioCounters {
  double work = 0, reference = 0;
  void report(benchmark::State& state) const {
    const double iterations = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["ratio"] = reference > 0 ? work / reference : 0;
    state.counters["work_s"] = work / iterations;
    state.counters["reference_s"] = reference / iterations;
  }
};

void BM_FirstCapture(benchmark::State& state) {
  const BenchTree& tree = BenchTree::shared();
  readEveryByte(tree.root());
  RatioCounters ratio;
  for (auto _ : state) {
    state.PauseTiming();
    makeArchive(tree.folder(), "first");
    state.ResumeTiming();
    double seconds = 0;
    bool done = false;
    seconds = timed([&] { done = capture(state, tree.folder().at("first"), tree.root()); });
    if (!done) break;
    ratio.work += seconds;
    ratio.reference += timed([&] { readEveryByte(tree.root()); });
  }
  std::filesystem::remove_all(tree.folder().at("first"));
  state.SetBytesProcessed(int64_t(state.iterations() * tree.bytes()));
  ratio.report(state);
}
BENCHMARK(BM_FirstCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_UnchangedSecondCapture(benchmark::State& state) {
  const BenchTree& tree = BenchTree::shared();
  const std::string& archive = capturedArchive(state);
  if (archive.empty()) return;
  metadataWalk(tree.root());
  RatioCounters ratio;
  for (auto _ : state) {
    bool done = false;
    const double seconds = timed([&] { done = capture(state, archive, tree.root()); });
    if (!done) break;
    ratio.work += seconds;
    ratio.reference += timed([&] { metadataWalk(tree.root()); });
  }
  state.counters["files"] = double(tree.files());
  ratio.report(state);
}
BENCHMARK(BM_UnchangedSecondCapture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RestoreIntoEmptyFolder(benchmark::State& state) {
  const BenchTree& tree = BenchTree::shared();
  const std::string& archive = capturedArchive(state);
  if (archive.empty()) return;
  const std::string destination = tree.folder().at("restored");
  RatioCounters ratio;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    state.ResumeTiming();
    bool done = false;
    const double seconds = timed([&] { done = restore(state, archive, destination); });
    if (!done) break;
    ratio.work += seconds;
    ratio.reference += timed([&] { readEveryByte(tree.root()); });
  }
  if (readEveryByte(destination) != tree.bytes()) state.SkipWithError("the restored tree is not whole");
  std::filesystem::remove_all(destination);
  state.SetBytesProcessed(int64_t(state.iterations() * tree.bytes()));
  ratio.report(state);
}
BENCHMARK(BM_RestoreIntoEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
