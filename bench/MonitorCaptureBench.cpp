// What the activity monitor costs a capture: the built kavrell captures the bench tree
// into a new archive beside a per-user switchboard, once in a session whose monitor
// follows the command and once in a session without one, the two timed in the same
// iteration so both see the same load on the machine.
//
// The tree: KAVRELL_BENCH_FILES files (default 5,000) in folders of 50, KAVRELL_BENCH_BYTES
// bytes in all (default 40 MiB), read once before timing.
// BM_CaptureFollowedByTheMonitor: counter "ratio" = capture time with the monitor /
// capture time without it (goal at most 1.05); the program prints the same ratio from
// the shared reporter at its end. The monitor must have followed each capture of its
// session (its log names each), else the benchmark fails.
//
// As root the programs run as nobody (the monitor and the switchboard are the user's).
#include <benchmark/benchmark.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/RatioReporter.h"

namespace {

using namespace std::chrono_literals;
constexpr uid_t kNobody = 65534;

uid_t benchUser() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// A session of its own: runtime folder, data home and local root.
struct Session {
  std::string base;
  std::vector<pid_t> agents;

  pid_t run(const std::vector<std::string>& arguments) const {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
      ::setenv("KAVRELL_LOCAL_ROOT", (base + "/root").c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const uid_t user = benchUser();
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(127);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return child;
  }
  static int wait(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void start(const std::string& root, const std::string& name, bool withMonitor) {
    base = root + "/" + name;
    for (const char* folder : {"runtime", "data", "root", "archives"}) std::filesystem::create_directories(base + "/" + folder);
    ::chmod((base + "/runtime").c_str(), 0700);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base))
      (void)::lchown(entry.path().c_str(), benchUser(), benchUser());
    (void)::lchown(base.c_str(), benchUser(), benchUser());
    agents.push_back(run({KAVRELL_SWITCHBOARD_PATH}));
    std::this_thread::sleep_for(2s);
    if (withMonitor) {
      agents.push_back(run({KAVRELL_MONITOR_PATH}));
      std::this_thread::sleep_for(3s);
    }
  }
  void stop() {
    for (auto it = agents.rbegin(); it != agents.rend(); ++it) {
      ::kill(*it, SIGTERM);
      wait(*it);
    }
    agents.clear();
  }
  // Seconds of one capture of tree into a new archive.
  double capture(const std::string& tree, int number) const {
    const std::string archive = base + "/archives/bench" + std::to_string(number) + ".varnia";
    if (wait(run({KAVRELL_PROGRAM_PATH, "create", archive})) != 0) return -1;
    const auto started = std::chrono::steady_clock::now();
    const int status = wait(run({KAVRELL_PROGRAM_PATH, "capture", archive, tree, "--nosnapshots"}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::filesystem::remove_all(archive);
    return status == 0 ? seconds : -1;
  }
  // How many captures the session's monitor followed (its log says so once for each).
  size_t followedCaptures() const {
    std::ifstream in(base + "/data/kavrell/Library/Logs/Kavrell/Kavrell.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t count = 0;
    for (size_t at = log.find("Following the capture command"); at != std::string::npos;
         at = log.find("Following the capture command", at + 1))
      ++count;
    return count;
  }
};

struct Fixture {
  std::string root;
  std::string tree;
  Session followed, alone;

  Fixture() {
    char pattern[] = "/tmp/kavrell-monitor-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::chmod(root.c_str(), 0755);
    tree = root + "/tree";
    const uint64_t files = std::max<uint64_t>(kavrell::bench::environmentSize("KAVRELL_BENCH_FILES", 5000), 1);
    const uint64_t bytes = kavrell::bench::benchBytes(uint64_t(40) << 20);
    std::mt19937_64 random(7);
    std::vector<char> block(std::max<uint64_t>(bytes / files, 1));
    for (uint64_t index = 0; index < files; ++index) {
      const std::string folder = tree + "/f" + std::to_string(index / 50);
      if (index % 50 == 0) std::filesystem::create_directories(folder);
      for (auto& byte : block) byte = char(random() % 64);
      std::ofstream(folder + "/file" + std::to_string(index), std::ios::binary).write(block.data(), std::streamsize(block.size()));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree))
      (void)::lchown(entry.path().c_str(), benchUser(), benchUser());
    (void)::lchown(tree.c_str(), benchUser(), benchUser());
    followed.start(root, "followed", true);
    alone.start(root, "alone", false);
  }
  ~Fixture() {
    followed.stop();
    alone.stop();
    std::filesystem::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture* made = new Fixture();
  return *made;
}

void BM_CaptureFollowedByTheMonitor(benchmark::State& state) {
  Fixture& f = fixture();
  f.alone.capture(f.tree, 0);  // the tree into the page cache
  double with = 0, without = 0;
  int number = 1;
  for (auto _ : state) {
    const double followed = f.followed.capture(f.tree, number);
    const double alone = f.alone.capture(f.tree, number);
    ++number;
    if (followed < 0 || alone < 0) {
      state.SkipWithError("a capture failed");
      return;
    }
    state.SetIterationTime(followed);
    with += followed;
    without += alone;
  }
  // A ratio of two unfollowed captures would say nothing.
  if (f.followed.followedCaptures() < size_t(state.iterations())) {
    state.SkipWithError("the monitor did not follow every capture");
    return;
  }
  state.counters["work_s"] = with / double(state.iterations());
  state.counters["reference_s"] = without / double(state.iterations());
  state.counters["ratio"] = without > 0 ? with / without : 0;
}
BENCHMARK(BM_CaptureFollowedByTheMonitor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CaptureAlone(benchmark::State& state) {
  Fixture& f = fixture();
  int number = 100;
  for (auto _ : state) {
    const double alone = f.alone.capture(f.tree, number++);
    if (alone < 0) {
      state.SkipWithError("a capture failed");
      return;
    }
    state.SetIterationTime(alone);
  }
}
BENCHMARK(BM_CaptureAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kavrell::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double with = reporter.times["BM_CaptureFollowedByTheMonitor"];
  const double without = reporter.times["BM_CaptureAlone"];
  if (with > 0 && without > 0)
    std::printf("capture with the monitor / without: %.3f (goal at most 1.05)\n", with / without);
  delete &fixture();
  return 0;
}
