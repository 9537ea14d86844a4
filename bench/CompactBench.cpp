// Speed of compacting an archive whose data file lies half in holes, against reading the
// data file as cat does.
//
// - BM_Compact: an archive of KAVRELL_BENCH_BYTES (default 1 GiB) of 32 KiB data records
//   of bytes no two share, every other record erased, is copied afresh for each
//   iteration; the compact command moves the remaining half down and cuts the file off.
//   Counter "ratio" = compact time / the time to read the uncompacted data file to its
//   end, timed in the same iteration after the copy (goal at most 3).
//
// "--make <archive>" makes the half-empty archive at the path; "--once <archive>" compacts an
// archive once (to profile it).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/MaintenanceBenchTree.h"
#include "commands/CompactCommand.h"
#include "commands/CreateRepositoryCommand.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/DataHash.h"
#include "repository/package/PackageStore.h"
#include "repository/sets/PackageNumberSet.h"

namespace {

using kavrell::PreparationMode::captureWithDataHash;
using kavrell::RepositoryPackage;
namespace bench = kavrell::bench;

constexpr size_t kBlock = 32768;

void fillNoise(std::vector<uint8_t>& bytes, uint64_t seed) {
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    std::memcpy(&bytes[i], &state, 8);
  }
}

// Writes the records, then erases every other one (and its data hash entry).
bool makeHalfEmptyArchive(const std::string& path) {
  try {
    auto created = kavrell::CreateRepositoryCommand::createPackageAtPath(path, std::nullopt);
    created->finish();
    created->close();
    const uint64_t count = std::max<uint64_t>(bench::benchBytes(uint64_t(1) << 30) / kBlock, 2);
    std::vector<uint32_t> numbers;
    {
      auto package = RepositoryPackage::makeWithRepositoryPath(path);
      package->prepareWithMode(captureWithDataHash());
      std::vector<uint8_t> block(kBlock);
      for (uint64_t i = 0; i < count; ++i) {
        fillNoise(block, i);
        numbers.push_back(package->writeData(block.data(), block.size()));
      }
      package->finish();
      package->close();
    }
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(captureWithDataHash());
    kavrell::PackageNumberSet erased;
    for (size_t i = 0; i < numbers.size(); i += 2) {
      package->packageStore()->erasePackage(numbers[i]);
      erased.addPackage(numbers[i]);
    }
    package->dataHash()->removePackagesUpdatingSet(erased, nullptr);
    package->finish();
    package->close();
    return true;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "making the archive failed: %s\n", failure.what());
    return false;
  }
}

uint64_t readFileToEnd(const std::string& path) {
  std::vector<char> buffer(128 * 1024);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += uint64_t(n);
  ::close(fd);
  return total;
}

bool compact(const std::string& archive) { return bench::runOverArchive(kavrell::CompactCommand::make(), archive); }

void BM_Compact(benchmark::State& state) {
  static kavrell::testing::TemporaryFolder folder("compact-bench");
  static const std::string original = folder.at("original.varnia");
  static const bool made = makeHalfEmptyArchive(original);
  if (!made) {
    state.SkipWithError("the archive could not be made");
    return;
  }
  const std::string working = folder.at("working.varnia");
  const std::string dataFile = working + "/" + kavrell::PackageStore::kFileName;
  double work = 0, reference = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(working);
    std::filesystem::copy(original, working, std::filesystem::copy_options::recursive);
    bench::syncEveryFile(working);
    readFileToEnd(dataFile);
    state.ResumeTiming();
    reference += bench::timed([&] { benchmark::DoNotOptimize(readFileToEnd(dataFile)); });
    bool passed = false;
    work += bench::timed([&] { passed = compact(working); });
    if (!passed) {
      state.SkipWithError("compact failed on a sound archive");
      return;
    }
    state.counters["before_mib"] = double(std::filesystem::file_size(original + "/" + kavrell::PackageStore::kFileName)) / 1048576;
    state.counters["after_mib"] = double(std::filesystem::file_size(dataFile)) / 1048576;
  }
  std::filesystem::remove_all(working);
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["ratio"] = reference > 0 ? work / reference : 0;
  state.counters["work_s"] = work / iterations;
  state.counters["reference_s"] = reference / iterations;
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--make") {
    kavrell::registerLayerCatalog();
    return makeHalfEmptyArchive(argv[2]) ? 0 : 1;
  }
  return bench::runMaintenanceBenchmarks(argc, argv, compact);
}
