// Watches set on a folder tree (KAVRELL_BENCH_FOLDERS folders, default 20,000) beside
// `find TREE -type d` of the same tree, and the resident memory the watches cost per
// folder. bench/watches-vs-find runs it and prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/FileChangeWatcher.h"

namespace kavrell {
namespace {

// Three levels, 50 folders to a leaf parent, as a home folder's tree might be.
bench::BenchFolder& makeTree() {
  static bench::BenchFolder made("watch-tree");
  const uint64_t folders = bench::environmentSize("KAVRELL_BENCH_FOLDERS", 20000);
  for (uint64_t i = 0; i < folders; ++i) {
    std::filesystem::create_directories(made.at("d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 50 % 20) +
                                                "/f" + std::to_string(i % 50)));
  }
  return made;
}

const bench::BenchFolder& tree() {
  static const bench::BenchFolder& folder = makeTree();
  return folder;
}

std::unique_ptr<FileChangeStream> watchTree(const std::string& root, size_t& watches) {
  FileChangeStreamSettings settings;
  settings.roots = {root};
  settings.queue = DispatchQueue::serial("bench.changes");
  std::vector<std::string> unwatched;
  auto stream = FileChangeWatcher::start(settings, [](const auto&) {}, unwatched);
  watches = stream ? static_cast<FileChangeWatcher&>(*stream).watchCount() : 0;
  if (!unwatched.empty()) watches = 0;
  return stream;
}

void BM_FindTypeD(benchmark::State& state) {
  const std::string root = tree().path();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>("find"), const_cast<char*>(root.c_str()), const_cast<char*>("-type"),
                             const_cast<char*>("d"), nullptr};
  for (auto _ : state) {
    pid_t child = 0;
    int status = 0;
    if (::posix_spawnp(&child, "find", &actions, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("find failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_SetWatches(benchmark::State& state) {
  // In processes of their own: a fork of this one would reuse memory its earlier runs
  // freed and hide what the watches cost.
  const uint64_t watching = bench::peakOfSelfRun("FileChangeWatcherBench", {"--watch-child", tree().path()});
  const uint64_t idle = bench::peakOfSelfRun("FileChangeWatcherBench", {"--idle-child"});
  size_t watches = 0;
  for (auto _ : state) {
    auto stream = watchTree(tree().path(), watches);
    if (watches == 0) {
      state.SkipWithError("the tree could not be watched in full (raise fs.inotify.max_user_watches)");
      break;
    }
    state.PauseTiming();
    stream.reset();
    state.ResumeTiming();
  }
  state.counters["folders"] = double(watches);
  if (watching > idle && idle > 0 && watches > 0) {
    state.counters["rss_bytes_per_folder"] = double(watching - idle) * 1024 / double(watches);
  }
}

BENCHMARK(BM_FindTypeD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetWatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavrell

int main(int argc, char** argv) {
  // The runs whose peak resident memory BM_SetWatches compares.
  if (argc == 3 && std::string(argv[1]) == "--watch-child") {
    size_t watches = 0;
    auto stream = kavrell::watchTree(argv[2], watches);
    return watches > 0 ? 0 : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--idle-child") return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
