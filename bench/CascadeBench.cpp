// Speed and memory of copying an archive's layers into a folder stack and back.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h, 2 GiB unless
// KAVRELL_BENCH_BYTES says otherwise (a quick run: KAVRELL_BENCH_BYTES=64M
// KAVRELL_BENCH_FILES=2000); the stack is a folder container on the same disk.
//
// - BM_Cascade: in one iteration, `cp` of the archive's data file beside it, the cascade
//   of every layer into a new stack, and the revert of the stack into a new archive made
//   for it (with the lost archive's identifier, as a recovery does). Counters:
//   "cp_ratio" = cp time / cascade time (goal at least 0.5), "revert_ratio" = cascade
//   time / revert time (goal at least 0.5).
// - BM_CascadePeakMemory: the peak resident memory of a process that cascades the
//   archive into a new stack (this program run again in a child mode); counter "ratio" =
//   that peak / the stack's part size limit (goal at most 1.5).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/CascadeCommand.h"
#include "slicing/StackArchiveRecovery.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackURLContainer.h"
#include "stacks/StackConfiguration.h"

namespace {

namespace fs = std::filesystem;
using kavrell::bench::CapturedTree;
using kavrell::bench::timed;

constexpr const char* kStack = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
constexpr const char* kChildStack = "6b5c4d3e-2f10-4b0c-9d8e-7f6a5b4c3d2e";

CapturedTree& tree() { return CapturedTree::sharedWithIdentifier("cascade-bench"); }

// The stack's configuration for the archive.
std::shared_ptr<kavrell::StackURLConfiguration> defineStack(const std::string& archive, const std::string& stack,
                                                            const char* identifier) {
  auto config =
      kavrell::StackURLConfiguration::makeWithDefaults(kavrell::RepositoryPathReference::referenceToPath(archive));
  config->setUUID(identifier);
  config->setName(std::string("Bench"));
  config->setContainerPath(kavrell::WBBookmarkPath::makeWithPath(stack));
  return config;
}

// The configuration saved into the archive, as a client connects an existing container.
void connectStack(const kavrell::StackConfiguration& config, const std::string& archive) {
  config.writeToPath(
      kavrell::WBPath::pathWithPath(archive + "/" + kavrell::StackConfiguration::filenameForIdentifier(config.UUID())),
      true);
}

bool runCascade(const std::string& archive, const char* identifier, int32_t direction) {
  auto command = kavrell::CascadeCommand::make();
  command->setStack(std::string(identifier));
  command->setDirection(direction);
  const bool passed = kavrell::bench::runOverArchive(command, archive);
  if (!passed) {
    try {
      if (auto failure = command->executionException()) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cascade: %s\n", e.what());
    }
  }
  return passed;
}

// A new, empty stack for the archive, connected to it, and the archive cascaded into it.
bool cascadeIntoNewStack(const std::string& archive, const std::string& stack, const char* identifier) {
  fs::remove_all(stack);
  auto config = defineStack(archive, stack, identifier);
  auto container = config->makeContainer();
  if (!container) return false;
  container->createContainer();
  connectStack(*config, archive);
  return runCascade(archive, identifier, kavrell::CascadeCommand::kToStack);
}

// The archive rebuilt at `recovered` from the stack.
bool revertIntoNewArchive(const std::string& archive, const std::string& stack, const std::string& recovered) {
  fs::remove_all(recovered);
  auto config = defineStack(archive, stack, kStack);
  kavrell::StackArchiveRecovery(config->makeContainer()).createArchive(recovered);
  connectStack(*config, recovered);
  return runCascade(recovered, kStack, kavrell::CascadeCommand::kIntoArchive);
}

bool copyWithCp(const std::string& from, const std::string& to) {
  const std::string command = "cp '" + from + "' '" + to + "'";
  return std::system(command.c_str()) == 0;
}

void BM_Cascade(benchmark::State& state) {
  const CapturedTree& tree = ::tree();
  if (!tree.captured()) {
    state.SkipWithError("the capture did not complete");
    return;
  }
  const std::string data = tree.archive() + "/repository.data";
  const std::string copy = tree.folder().at("copy.data");
  const std::string stack = tree.folder().at("Bench.klstack");
  const std::string recovered = tree.folder().at("recovered.varnia");
  kavrell::bench::readEveryByte(tree.archive());
  double cp = 0, cascade = 0, revert = 0;
  for (auto _ : state) {
    bool copied = false, cascaded = false, reverted = false;
    cp += timed([&] { copied = copyWithCp(data, copy); });
    fs::remove(copy);
    cascade += timed([&] { cascaded = cascadeIntoNewStack(tree.archive(), stack, kStack); });
    revert += timed([&] { reverted = revertIntoNewArchive(tree.archive(), stack, recovered); });
    fs::remove_all(recovered);
    if (!copied || !cascaded || !reverted) {
      state.SkipWithError(!copied ? "cp failed" : !cascaded ? "the cascade failed" : "the revert failed");
      return;
    }
  }
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["data_mib"] = double(fs::file_size(data)) / (1 << 20);
  state.counters["cp_s"] = cp / iterations;
  state.counters["cascade_s"] = cascade / iterations;
  state.counters["revert_s"] = revert / iterations;
  state.counters["cp_ratio"] = cascade > 0 ? cp / cascade : 0;
  state.counters["revert_ratio"] = revert > 0 ? cascade / revert : 0;
}
BENCHMARK(BM_Cascade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CascadePeakMemory(benchmark::State& state) {
  const CapturedTree& tree = ::tree();
  if (!tree.captured()) {
    state.SkipWithError("the capture did not complete");
    return;
  }
  const std::string stack = tree.folder().at("Child.klstack");
  for (auto _ : state) {
    const uint64_t peak = kavrell::bench::peakOfSelfRun("CascadeBench", {"--cascade-child", tree.archive(), stack});
    if (peak == 0) {
      state.SkipWithError("the child cascade did not complete");
      return;
    }
    const auto limit = kavrell::StackURLContainer::make(stack, kChildStack, "bench")->stackPartSizeLimit();
    fs::remove_all(stack);
    state.counters["peak_kib"] = double(peak);
    state.counters["part_limit_kib"] = double(limit / 1024);
    state.counters["ratio"] = double(peak) / double(limit / 1024);
  }
}
BENCHMARK(BM_CascadePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The child mode of the memory benchmark: "--cascade-child <archive> <stack>" cascades
// the archive into a new stack at <stack>; the exit status says whether it worked.
int main(int argc, char** argv) {
  kavrell::registerLayerCatalog();
  kavrell::installStackModelSupport();
  if (argc == 4 && std::string(argv[1]) == "--cascade-child") {
    return cascadeIntoNewStack(argv[2], argv[3], kChildStack) ? 0 : 1;
  }
  ::setenv("KAVRELL_BENCH_BYTES", "2G", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
