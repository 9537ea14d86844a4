// Speed of giving an archive error-correction codes, against reading its data file.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h (KAVRELL_BENCH_BYTES).
//
// - BM_Inflate: the correction command giving the archive codes at 1:8 (from none: each
//   iteration first removes them, untimed); counter "ratio" = inflate time / the time to
//   read the archive's data file to its end, as cat does, timed in the same iteration
//   (goal at most 2).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/MaintenanceBenchTree.h"
#include "commands/CorrectionCommand.h"

namespace {

using kavrell::bench::CapturedTree;

// Level 4 of scheme 0: two code blocks to 16 data blocks, a ratio of 1:8.
constexpr uint64_t kOneToEight = 4;

CapturedTree& tree() { return CapturedTree::shared("correction-bench"); }

bool correct(const std::string& archive, uint64_t level) {
  auto command = kavrell::CorrectionCommand::make();
  command->setVersion(0);
  command->setConfigurationIndex(level);
  return kavrell::bench::runOverArchive(command, archive);
}

uint64_t readDataFile(const std::string& archive) {
  std::vector<char> buffer(128 * 1024);
  const int fd = ::open((archive + "/repository.data").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += uint64_t(n);
  ::close(fd);
  return total;
}

void BM_Inflate(benchmark::State& state) {
  const CapturedTree& tree = ::tree();
  if (!tree.captured()) {
    state.SkipWithError("the capture did not complete");
    return;
  }
  readDataFile(tree.archive());
  double work = 0, reference = 0;
  for (auto _ : state) {
    if (!correct(tree.archive(), 0)) {
      state.SkipWithError("deflate failed on a sound archive");
      return;
    }
    reference += kavrell::bench::timed([&] { benchmark::DoNotOptimize(readDataFile(tree.archive())); });
    bool passed = false;
    work += kavrell::bench::timed([&] { passed = correct(tree.archive(), kOneToEight); });
    if (!passed) {
      state.SkipWithError("inflate failed on a sound archive");
      return;
    }
  }
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["ratio"] = reference > 0 ? work / reference : 0;
  state.counters["work_s"] = work / iterations;
  state.counters["reference_s"] = reference / iterations;
}
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return kavrell::bench::runMaintenanceBenchmarks(argc, argv, [](const std::string& archive) {
    return correct(archive, kOneToEight);
  });
}
