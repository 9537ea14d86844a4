// Speed and memory of verifying an archive, against reading the archive's files.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h.
//
// - BM_Verify: the verify command over the archive; counter "ratio" = verify time / the
//   time to read every file of the archive package to its end, as cat does, timed in the
//   same iteration (goal at most 2).
// - BM_VerifyCoded: the same over the tree captured into an archive with correction
//   codes at 1:8 (goal at most 2).
// - BM_VerifyPeakMemory: the peak resident memory of a process that verifies the
//   archive and of one that captures the tree into a new archive (this program run
//   again in a child mode); counter "ratio" = verify peak / capture peak (goal at most
//   1.5).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "commands/VerifyCommand.h"

namespace {

using kavrell::bench::CapturedTree;

CapturedTree& tree() { return CapturedTree::shared("verify-bench"); }

bool verify(const std::string& archive) { return kavrell::bench::runOverArchive(kavrell::VerifyCommand::make(), archive); }

void BM_Verify(benchmark::State& state) { kavrell::bench::timeAgainstReading(state, tree(), "verify", verify); }
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same tree in an archive with correction codes at 1:8: verify reads and checks the
// code files too, and so does the reference read.
void BM_VerifyCoded(benchmark::State& state) {
  kavrell::bench::timeAgainstReading(state, tree().codedArchive(), "verify", verify);
}
BENCHMARK(BM_VerifyCoded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VerifyPeakMemory(benchmark::State& state) {
  const CapturedTree& tree = ::tree();
  if (!tree.captured()) {
    state.SkipWithError("the capture did not complete");
    return;
  }
  for (auto _ : state) {
    const uint64_t verifyPeak = kavrell::bench::peakOfSelfRun("VerifyBench", {"--verify-child", tree.archive()});
    std::filesystem::remove_all(tree.folder().at("again.varnia"));
    const uint64_t capturePeak = kavrell::bench::peakOfSelfRun("VerifyBench", {"--capture-child", tree.folder().path()});
    std::filesystem::remove_all(tree.folder().at("again.varnia"));
    if (verifyPeak == 0 || capturePeak == 0) {
      state.SkipWithError("a child run did not complete");
      return;
    }
    state.counters["verify_kib"] = double(verifyPeak);
    state.counters["capture_kib"] = double(capturePeak);
    state.counters["ratio"] = double(verifyPeak) / double(capturePeak);
  }
}
BENCHMARK(BM_VerifyPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The child modes of the memory benchmark: "--verify-child <archive>" verifies the
// archive, "--capture-child <folder> [<correction level>]" captures <folder>/tree into a
// new archive <folder>/again.varnia (with correction codes of scheme 0 at that level; a
// kept archive for profiling); the exit status says whether it worked.
int main(int argc, char** argv) {
  kavrell::registerLayerCatalog();
  if (argc == 3 && std::string(argv[1]) == "--verify-child") return verify(argv[2]) ? 0 : 1;
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--capture-child") {
    const int64_t level = argc == 4 ? std::stoll(argv[3]) : 0;
    return CapturedTree::makeArchive(argv[2], "again.varnia", level) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
