// A root capture through a btrfs snapshot against a capture of the same tree from a
// plain folder: the built kavrell captures, as root, a tree on a btrfs file system
// loop-mounted from an image file (the capture takes a snapshot of the volume and reads
// the tree from it), and the same tree copied into a plain folder beside the image (read
// live), each into a new archive at compression level 0, the two timed in the same
// iteration so both see the same load on the machine.
//
// The tree: KAVRELL_BENCH_FILES files (default 10,000) of 100 to 8,000 bytes, two thirds
// repetitive text and one third random, in three levels of folders; read once before
// timing.
// BM_CaptureThroughSnapshot: counter "ratio" = capture through the snapshot / capture of
// the plain folder (goal at most 1.3); BM_CaptureOfPlainFolder: the plain capture alone.
// The program prints the ratio from the shared reporter at its end.
//
// Skipped with a message (status 0) where it cannot run: not root, no mkfs.btrfs, or no
// loop device can be made and mounted.
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/RatioReporter.h"

namespace {

constexpr double kGoal = 1.3;

uint64_t treeFiles() { return std::max<uint64_t>(kavrell::bench::environmentSize("KAVRELL_BENCH_FILES", 10000), 1); }

// The same tree for the same count in every run and at every root.
uint64_t writeTree(const std::string& root, uint64_t files) {
  static const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu\n";
  std::mt19937_64 random(78);
  std::string data;
  uint64_t bytes = 0;
  for (uint64_t n = 0; n < files; ++n) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "/a%02u/b%02u/c%02u", unsigned(n % 20), unsigned(n / 20 % 10),
                  unsigned(n / 200 % 10));
    const std::string path = root + folder;
    std::filesystem::create_directories(path);
    const size_t size = 100 + random() % 7901;
    data.resize(size);
    for (size_t i = 0; i < size; ++i) data[i] = n % 3 == 0 ? char(random()) : words[i % words.size()];
    std::ofstream(path + "/f" + std::to_string(n) + ".txt", std::ios::binary).write(data.data(), std::streamsize(size));
    bytes += size;
  }
  return bytes;
}

// Runs a program with its output dropped; answers its exit status.
int run(const std::vector<std::string>& arguments) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The btrfs volume with the tree on it and the plain copy, in a private folder; why it
// could not be made otherwise.
class Fixture {
 public:
  Fixture() : folder_("snapshot-capture-bench") {
    if (::geteuid() != 0) {
      why_ = "a capture through a snapshot needs root";
      return;
    }
    if (run({"sh", "-c", "command -v mkfs.btrfs"}) != 0) {
      why_ = "mkfs.btrfs is not installed";
      return;
    }
    const uint64_t files = treeFiles();
    const uint64_t bytes = writeTree(plainTree(), files);
    // Small files take a metadata block each; room for them twice over and the snapshot.
    const uint64_t imageBytes = ((bytes * 3 / 2 + files * 8192) / (1 << 20) + 256) << 20;
    const std::string image = folder_.at("btrfs.img");
    std::filesystem::create_directories(volume());
    if (run({"truncate", "-s", std::to_string(imageBytes), image}) != 0 || run({"mkfs.btrfs", "-q", image}) != 0) {
      why_ = "cannot make a btrfs file system";
      return;
    }
    if (run({"mount", "-o", "loop", image, volume()}) != 0) {
      why_ = "no loop device can be made and mounted";
      return;
    }
    mounted_ = true;
    writeTree(snapshotTree(), files);
    ::sync();
    std::printf("Tree: %llu files, %llu bytes, on a btrfs loop volume and in a plain folder\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes));
  }
  ~Fixture() {
    // Detached: the loop device is released when the last user of the volume goes.
    if (mounted_) ::umount2(volume().c_str(), MNT_DETACH);
  }

  const std::string& whyNot() const { return why_; }
  std::string volume() const { return folder_.at("volume"); }
  std::string snapshotTree() const { return volume() + "/tree"; }
  std::string plainTree() const { return folder_.at("plain/tree"); }

  // Seconds of one first capture of the tree into a new archive; negative on failure.
  double capture(const std::string& tree) {
    const std::string archive = folder_.at("bench.varnia");
    std::filesystem::remove_all(archive);
    const std::string data = "XDG_DATA_HOME=" + folder_.at("data");
    const std::string root = "KAVRELL_LOCAL_ROOT=" + folder_.at("root");
    if (run({"env", data, root, KAVRELL_PROGRAM_PATH, "create", archive, "--settings", "CaptureCompressionLevel=0"}) != 0)
      return -1;
    const auto started = std::chrono::steady_clock::now();
    const int status = run({"env", data, root, KAVRELL_PROGRAM_PATH, "capture", archive, tree});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::filesystem::remove_all(archive);
    return status == 0 ? seconds : -1;
  }

 private:
  kavrell::bench::BenchFolder folder_;
  std::string why_;
  bool mounted_ = false;
};

Fixture* fixture = nullptr;

void BM_CaptureThroughSnapshot(benchmark::State& state) {
  // Both trees into the page cache, and the program's first start behind us.
  if (fixture->capture(fixture->snapshotTree()) < 0 || fixture->capture(fixture->plainTree()) < 0)
    return state.SkipWithError("a capture failed");
  double through = 0, plain = 0;
  for (auto _ : state) {
    const double snapshot = fixture->capture(fixture->snapshotTree());
    const double folder = fixture->capture(fixture->plainTree());
    if (snapshot < 0 || folder < 0) return state.SkipWithError("a capture failed");
    state.SetIterationTime(snapshot);
    through += snapshot;
    plain += folder;
  }
  state.counters["work_s"] = through / double(state.iterations());
  state.counters["reference_s"] = plain / double(state.iterations());
  state.counters["ratio"] = plain > 0 ? through / plain : 0;
}
BENCHMARK(BM_CaptureThroughSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CaptureOfPlainFolder(benchmark::State& state) {
  for (auto _ : state) {
    const double folder = fixture->capture(fixture->plainTree());
    if (folder < 0) return state.SkipWithError("a capture failed");
    state.SetIterationTime(folder);
  }
}
BENCHMARK(BM_CaptureOfPlainFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto made = std::make_unique<Fixture>();
  if (!made->whyNot().empty()) {
    std::printf("SnapshotCaptureBench: skipped: %s\n", made->whyNot().c_str());
    return 0;
  }
  fixture = made.get();
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double through = reporter.times["BM_CaptureThroughSnapshot"];
  const double plain = reporter.times["BM_CaptureOfPlainFolder"];
  if (through > 0 && plain > 0) {
    const double ratio = through / plain;
    std::printf("capture through a snapshot / of a plain folder: %.2f (goal at most %.1f)%s\n", ratio, kGoal,
                ratio <= kGoal ? "" : "  OVER");
  }
  benchmark::Shutdown();
  return 0;
}
