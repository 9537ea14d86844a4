// Speed and memory of cascading an archive into an S3 stack on a local S3 server
// (s3rver over loopback), against the same cascade into a folder stack.
//
// The captured tree is the one of bench/MaintenanceBenchTree.h: 512 MiB in 5,000 files
// unless KAVRELL_BENCH_BYTES / KAVRELL_BENCH_FILES say otherwise. The server needs
// `npm ci` in stacks/s3/testing/s3rver; without it the benchmarks are skipped.
//
// - BM_S3Cascade: KAVRELL_BENCH_ROUNDS rounds (default 3); each cascades the archive into
//   a new folder stack and into a new S3 stack, in turn first. Counters: "folder_s",
//   "s3_s" (mean seconds), "ratio" = folder time / S3 time (goal at least 0.5);
//   "server_cpu_share" = the server's CPU seconds / the S3 cascades' seconds and
//   "cascade_cpu_share" the same for this process, so that a slow server can be told
//   from a slow client.
// - BM_S3CascadePeakMemory: the peak resident memory of a process that cascades the
//   archive into a new S3 stack (this program run again in a child mode); "ratio" = that
//   peak / (2 x (part size limit + 16 MiB) + 256 MiB) (goal at most 1).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench/MaintenanceBenchTree.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "repository/package/RepositoryPathReference.h"
#include "repository/package/RepositoryStatus.h"
#include "slicing/CascadeCommand.h"
#include "slicing/StackModelSupport.h"
#include "stacks/StackConfiguration.h"
#include "stacks/s3/S3StackConfiguration.h"
#include "stacks/s3/testing/S3TestServer.h"

namespace {

namespace fs = std::filesystem;
using kavrell::bench::CapturedTree;
using kavrell::bench::timed;

constexpr const char* kFolderStack = "7c6d5e4f-3a2b-4c1d-8e9f-0a1b2c3d4e5f";
constexpr const char* kS3Stack = "8d7e6f5a-4b3c-4d2e-9f0a-1b2c3d4e5f6a";
constexpr int64_t kMiB = 1 << 20;

CapturedTree& tree() {
  static CapturedTree& captured = []() -> CapturedTree& {
    CapturedTree& made = CapturedTree::shared("s3-cascade-bench");
    if (made.captured()) {
      auto package = kavrell::RepositoryPackage::makeWithRepositoryPath(made.archive());
      kavrell::RepositoryStatus::statusForRepository(*package)->save();
    }
    return made;
  }();
  return captured;
}

std::shared_ptr<kavrell::StackConfiguration> folderStack(const std::string& archive, const std::string& folder) {
  auto config =
      kavrell::StackURLConfiguration::makeWithDefaults(kavrell::RepositoryPathReference::referenceToPath(archive));
  config->setUUID(kFolderStack);
  config->setName(std::string("Folder"));
  config->setContainerPath(kavrell::WBBookmarkPath::makeWithPath(folder));
  return config;
}

std::shared_ptr<kavrell::StackConfiguration> s3Stack(const std::string& archive, const std::string& endpoint) {
  auto config =
      kavrell::StackS3ishConfiguration::makeWithDefaults(kavrell::RepositoryPathReference::referenceToPath(archive));
  config->setUUID(kS3Stack);
  config->setName(std::string("Bucket"));
  config->setServiceKeyIdentifier(kavrell::S3TestServer::kKeyIdentifier);
  config->setServiceAccessKey(kavrell::S3TestServer::kSecretKey);
  config->setBucketName(kavrell::S3TestServer::kBucket);
  config->setStackName("Bench");
  config->setRegion("us-east-1");
  config->setEndpoint(endpoint);
  return config;
}

// A new, empty container for the stack, the stack saved into the archive, and the
// archive cascaded into it; whether it worked.
bool cascadeIntoNewStack(const std::string& archive, const kavrell::StackConfiguration& config) {
  try {
    auto container = config.makeContainer();
    if (!container) return false;
    container->createContainer();
    container->endSession();
    config.writeToPath(kavrell::WBPath::pathWithPath(archive + "/" +
                                                     kavrell::StackConfiguration::filenameForIdentifier(config.UUID())),
                       true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stack: %s\n", e.what());
    return false;
  }
  auto command = kavrell::CascadeCommand::make();
  command->setStack(config.UUID());
  command->setDirection(kavrell::CascadeCommand::kToStack);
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

// The stack's container of an earlier round removed (not timed).
bool clearStack(const kavrell::StackConfiguration& config, const std::string& folder) {
  try {
    if (!folder.empty()) {
      fs::remove_all(folder);
      return true;
    }
    auto container = config.makeContainer();
    container->destroyContainer();
    container->endSession();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "destroy: %s\n", e.what());
    return false;
  }
}

// CPU seconds (user + system) a process has used so far, from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);  // utime, stime
    if (index == 15) break;
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

double ownCpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int rounds() { return int(std::max<uint64_t>(kavrell::bench::environmentSize("KAVRELL_BENCH_ROUNDS", 3), 1)); }

void BM_S3Cascade(benchmark::State& state) {
  const CapturedTree& tree = ::tree();
  if (!tree.captured()) return state.SkipWithError("the capture did not complete");
  if (const std::string reason = kavrell::S3TestServer::unavailableReason(); !reason.empty()) {
    return state.SkipWithError(reason.c_str());
  }
  kavrell::S3TestServer server;
  const std::string folderPath = tree.folder().at("Folder.klstack");
  const auto folder = folderStack(tree.archive(), folderPath);
  const auto bucket = s3Stack(tree.archive(), server.endpoint());
  kavrell::bench::readEveryByte(tree.archive());
  double folderSeconds = 0, s3Seconds = 0, serverCpu = 0, ownCpu = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      bool toFolder = false, toBucket = false;
      auto intoFolder = [&] {
        toFolder = clearStack(*folder, folderPath);
        folderSeconds += timed([&] { toFolder = toFolder && cascadeIntoNewStack(tree.archive(), *folder); });
      };
      auto intoBucket = [&] {
        toBucket = clearStack(*bucket, "");
        const double serverBefore = processCpuSeconds(server.pid()), ownBefore = ownCpuSeconds();
        s3Seconds += timed([&] { toBucket = toBucket && cascadeIntoNewStack(tree.archive(), *bucket); });
        serverCpu += processCpuSeconds(server.pid()) - serverBefore;
        ownCpu += ownCpuSeconds() - ownBefore;
      };
      if (round % 2 == 0) {
        intoFolder();
        intoBucket();
      } else {
        intoBucket();
        intoFolder();
      }
      if (!toFolder || !toBucket) return state.SkipWithError(!toFolder ? "the folder cascade failed" : "the S3 cascade failed");
    }
  }
  const double cascades = double(std::max<int64_t>(state.iterations(), 1) * rounds());
  state.counters["data_mib"] = double(fs::file_size(tree.archive() + "/repository.data")) / kMiB;
  state.counters["folder_s"] = folderSeconds / cascades;
  state.counters["s3_s"] = s3Seconds / cascades;
  state.counters["ratio"] = s3Seconds > 0 ? folderSeconds / s3Seconds : 0;
  state.counters["server_cpu_share"] = s3Seconds > 0 ? serverCpu / s3Seconds : 0;
  state.counters["cascade_cpu_share"] = s3Seconds > 0 ? ownCpu / s3Seconds : 0;
}
BENCHMARK(BM_S3Cascade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_S3CascadePeakMemory(benchmark::State& state) {
  const CapturedTree& tree = ::tree();
  if (!tree.captured()) return state.SkipWithError("the capture did not complete");
  if (const std::string reason = kavrell::S3TestServer::unavailableReason(); !reason.empty()) {
    return state.SkipWithError(reason.c_str());
  }
  kavrell::S3TestServer server;
  for (auto _ : state) {
    const uint64_t peak = kavrell::bench::peakOfSelfRun("S3CascadeBench", {"--cascade-child", tree.archive(), server.endpoint()});
    if (peak == 0) return state.SkipWithError("the child cascade did not complete");
    const int64_t partLimit = s3Stack(tree.archive(), server.endpoint())->makeContainer()->stackPartSizeLimit();
    const double goalKiB = double(2 * (partLimit + 16 * kMiB) + 256 * kMiB) / 1024;
    state.counters["peak_mib"] = double(peak) / 1024;
    state.counters["part_limit_mib"] = double(partLimit) / kMiB;
    state.counters["goal_mib"] = goalKiB / 1024;
    state.counters["ratio"] = double(peak) / goalKiB;
  }
}
BENCHMARK(BM_S3CascadePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The child mode of the memory benchmark: "--cascade-child <archive> <endpoint>"
// cascades the archive into a new S3 stack on the server at <endpoint>; the exit status
// says whether it worked.
int main(int argc, char** argv) {
  kavrell::registerLayerCatalog();
  kavrell::installStackModelSupport();
  // The test key pair is no user's secret: it stays in the stack file, out of any keychain.
  kavrell::Keychain::setDefaultKeychain(std::make_shared<kavrell::testing::NoKeychain>());
  if (argc == 4 && std::string(argv[1]) == "--cascade-child") {
    return cascadeIntoNewStack(argv[2], *s3Stack(argv[2], argv[3])) ? 0 : 1;
  }
  ::setenv("KAVRELL_BENCH_BYTES", "512M", 0);
  ::setenv("KAVRELL_BENCH_FILES", "5000", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
