// Speed and memory of a full stack audit (verify -s --full) of a folder stack.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h, 2 GiB unless
// KAVRELL_BENCH_BYTES says otherwise (a quick run: KAVRELL_BENCH_BYTES=64M
// KAVRELL_BENCH_FILES=2000); the stack is a folder container on the same disk, made once
// by a cascade of every layer.
//
// - BM_StackAudit: in one iteration, the audit at level 2 and, as its reference, reading
//   every part file of the stack and the archive's data file to their ends (as cat does).
//   Counter "ratio" = audit time / reference time (goal at most 3).
// - BM_StackAuditPeakMemory: the peak resident memory of a process that audits the stack
//   against that of a process that cascades the archive into a new stack (this program
//   run again in a child mode for each); counter "ratio" = audit peak / cascade peak
//   (goal at most 1).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/MaintenanceBenchTree.h"
#include "repository/package/RepositoryPathReference.h"
#include "slicing/CascadeCommand.h"
#include "slicing/StackModelSupport.h"
#include "slicing/VerifyStackCommand.h"
#include "stacks/StackConfiguration.h"
#include "stacks/StackContainer.h"

namespace {

namespace fs = std::filesystem;
using kavrell::bench::CapturedTree;
using kavrell::bench::timed;

constexpr const char* kAuditedStack = "7c6d5e4f-3a2b-4c1d-8e9f-0a1b2c3d4e5f";
constexpr const char* kCascadedStack = "8d7e6f5a-4b3c-4d2e-9f0a-1b2c3d4e5f6a";

CapturedTree& capturedTree() { return CapturedTree::sharedWithIdentifier("stack-audit-bench"); }

// Beside the archive: a child mode knows the archive only, and must not capture a tree.
std::string stackFolder(const std::string& archive, const char* identifier) {
  return (fs::path(archive).parent_path() / (std::string(identifier) + ".klstack")).string();
}

// Reports the command's failure on standard error; answers whether it ran clean.
bool runStackCommand(const std::shared_ptr<kavrell::StackCommand>& command, const std::string& archive,
                     const char* identifier) {
  command->setStack(std::string(identifier));
  if (kavrell::bench::runOverArchive(command, archive)) return true;
  try {
    if (auto failure = command->executionException()) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", command->commandName().value_or("stack command").c_str(), e.what());
  }
  return false;
}

// An empty folder stack saved into the archive, then every layer cascaded into it.
bool makeStack(const std::string& archive, const char* identifier) {
  const std::string folder = stackFolder(archive, identifier);
  fs::remove_all(folder);
  auto config = kavrell::StackURLConfiguration::makeWithDefaults(kavrell::RepositoryPathReference::referenceToPath(archive));
  config->setUUID(identifier);
  config->setName(std::string("Audited"));
  config->setContainerPath(kavrell::WBBookmarkPath::makeWithPath(folder));
  kavrell::StackContainer::Ref container = config->makeContainer();
  if (!container) return false;
  container->createContainer();
  config->writeToPath(
      kavrell::WBPath::pathWithPath(archive + "/" + kavrell::StackConfiguration::filenameForIdentifier(identifier)), true);
  return runStackCommand(kavrell::CascadeCommand::make(), archive, identifier);
}

bool makeAuditedCopy(const std::string& folder) {
  if (!capturedTree().captured()) return false;
  const std::string archive = (fs::path(folder) / "archive.varnia").string();
  fs::create_directories(folder);
  fs::copy(capturedTree().archive(), archive, fs::copy_options::recursive);
  return makeStack(archive, kAuditedStack);
}

bool auditFully(const std::string& archive) {
  auto audit = kavrell::VerifyStackCommand::make();
  audit->setVerificationLevel(kavrell::VerifyStackCommand::kVerifyData);
  return runStackCommand(audit, archive, kAuditedStack);
}

uint64_t readToEnd(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> buffer(128 * 1024);
  uint64_t total = 0;
  while (file.read(buffer.data(), std::streamsize(buffer.size())) || file.gcount() > 0) total += uint64_t(file.gcount());
  return total;
}

// What the audit must read at least: every part file of the stack and the archive's data.
uint64_t readStackAndData(const std::string& archive) {
  return kavrell::bench::readEveryByte(stackFolder(archive, kAuditedStack)) + readToEnd(archive + "/repository.data");
}

bool stackReady() {
  static const bool ready = capturedTree().captured() && makeStack(capturedTree().archive(), kAuditedStack);
  return ready;
}

void BM_StackAudit(benchmark::State& state) {
  if (!stackReady()) {
    state.SkipWithError("the capture or the cascade did not complete");
    return;
  }
  const std::string archive = capturedTree().archive();
  readStackAndData(archive);
  double audit = 0, reference = 0;
  for (auto _ : state) {
    bool passed = false;
    audit += timed([&] { passed = auditFully(archive); });
    if (!passed) {
      state.SkipWithError("the audit failed on a sound stack");
      return;
    }
    reference += timed([&] { benchmark::DoNotOptimize(readStackAndData(archive)); });
  }
  const double iterations = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["audit_s"] = audit / iterations;
  state.counters["read_s"] = reference / iterations;
  state.counters["ratio"] = reference > 0 ? audit / reference : 0;
}
BENCHMARK(BM_StackAudit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StackAuditPeakMemory(benchmark::State& state) {
  if (!stackReady()) {
    state.SkipWithError("the capture or the cascade did not complete");
    return;
  }
  const std::string archive = capturedTree().archive();
  for (auto _ : state) {
    const uint64_t cascade = kavrell::bench::peakOfSelfRun("StackAuditBench", {"--cascade-child", archive});
    const uint64_t audit = kavrell::bench::peakOfSelfRun("StackAuditBench", {"--audit-child", archive});
    fs::remove_all(stackFolder(archive, kCascadedStack));
    if (cascade == 0 || audit == 0) {
      state.SkipWithError(cascade == 0 ? "the child cascade did not complete" : "the child audit did not complete");
      return;
    }
    state.counters["audit_peak_kib"] = double(audit);
    state.counters["cascade_peak_kib"] = double(cascade);
    state.counters["ratio"] = double(audit) / double(cascade);
  }
}
BENCHMARK(BM_StackAuditPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The child modes of the memory benchmark: "--cascade-child <archive>" cascades the
// archive into a new stack, "--audit-child <archive>" audits the benchmark's stack at
// level 2; the exit status says whether it worked. "--make-audited <folder>" leaves the
// captured archive with its stack in <folder>, for "--audit-child" to profile.
int main(int argc, char** argv) {
  kavrell::registerLayerCatalog();
  kavrell::installStackModelSupport();
  if (argc == 3 && std::string(argv[1]) == "--cascade-child") return makeStack(argv[2], kCascadedStack) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "--audit-child") return auditFully(argv[2]) ? 0 : 1;
  ::setenv("KAVRELL_BENCH_BYTES", "2G", 0);
  if (argc == 3 && std::string(argv[1]) == "--make-audited") return makeAuditedCopy(argv[2]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
