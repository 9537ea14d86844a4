// Helpers shared by the benchmark programs: sample sizes from the environment, a
// private temporary folder and the peak memory of a piece of work.
#pragma once

#include <stdlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kavrell::bench {

// A size or count setting from the environment: a decimal number with an optional
// suffix K, M or G (binary multiples); the fallback when the variable is unset,
// empty or not a number.
inline uint64_t environmentSize(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  uint64_t value = std::strtoull(text, &end, 10);
  if (end == text) return fallback;
  switch (*end) {
    case 'K': case 'k': value <<= 10; break;
    case 'M': case 'm': value <<= 20; break;
    case 'G': case 'g': value <<= 30; break;
    default: break;
  }
  return value;
}

// KAVRELL_BENCH_BYTES, the bytes a pass moves (the fallback when unset).
inline uint64_t benchBytes(uint64_t fallback) { return environmentSize("KAVRELL_BENCH_BYTES", fallback); }

// The same rounded down to a whole number of units, and at least one unit.
inline uint64_t benchBytes(uint64_t fallback, uint64_t unit) {
  return std::max<uint64_t>(benchBytes(fallback) / unit, 1) * unit;
}

// A private folder made with mkdtemp in the temporary directory; removed with
// everything in it when the object goes.
class BenchFolder {
 public:
  explicit BenchFolder(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("kavrell-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Mixed, compressible bytes: runs of text-like repeats, small-alphabet noise and random
// stretches, the same for a given length in every program.
inline std::vector<uint8_t> mixedBytes(size_t length) {
  std::vector<uint8_t> data(length);
  std::mt19937 random(42);
  size_t at = 0;
  while (at < data.size()) {
    const size_t run = std::min<size_t>(data.size() - at, 256 + random() % 4096);
    const unsigned kind = random() % 3;
    for (size_t i = 0; i < run; ++i) {
      data[at + i] = kind == 0   ? uint8_t("the quick brown fox "[i % 20])
                     : kind == 1 ? uint8_t('a' + random() % 6)
                                 : uint8_t(random());
    }
    at += run;
  }
  return data;
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when it is missing.
inline uint64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::stoull(line.substr(length + 1));
  }
  return 0;
}

// The growth of resident memory over `work` in KiB, measured in a forked child so that
// the parent's earlier peaks do not count: the child resets its peak
// (/proc/self/clear_refs, 5), notes VmRSS, runs `work` and reports VmHWM minus that
// VmRSS. Empty when `work` answers false or throws, or the child dies.
template <typename Work>
std::optional<uint64_t> peakGrowthInChild(Work&& work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t child = ::fork();
  if (child < 0) std::abort();
  if (child == 0) {
    ::close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const uint64_t base = statusKilobytes("VmRSS:");
    bool done = false;
    try {
      done = work();
    } catch (...) {
    }
    if (done) {
      const uint64_t grown = statusKilobytes("VmHWM:") - base;
      ssize_t ignored = ::write(fds[1], &grown, sizeof grown);
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  uint64_t grown = 0;
  const bool reported = ::read(fds[0], &grown, sizeof grown) == ssize_t(sizeof grown);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (!reported) return std::nullopt;
  return grown;
}

// A run started by peakOfSelfRun writes its own peak resident size to the file this
// variable names as it exits. Its VmHWM starts anew with exec; its rusage peak does not:
// the kernel carries the peak of the process image it replaced (the whole bench, which
// forked or spawned it) over exec.
inline constexpr const char* kPeakFileVariable = "KAVRELL_BENCH_PEAK_FILE";

// This process's peak resident size in KiB since its exec; 0 when unknown.
inline uint64_t ownPeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The file to write at exit; taken out of the environment, so that processes this one
// starts do not write it too.
inline std::string& ownPeakFile() {
  static std::string& path = *new std::string;
  return path;
}

inline void writeOwnPeak() { std::ofstream(ownPeakFile()) << ownPeakKiB() << "\n"; }

// Every bench program reports its peak at exit when it runs as such a child.
inline const bool kPeakReportAtExit = [] {
  const char* path = std::getenv(kPeakFileVariable);
  if (!path || !*path) return false;
  ownPeakFile() = path;
  ::unsetenv(kPeakFileVariable);
  std::atexit(writeOwnPeak);
  return true;
}();

// Runs this program again with the given arguments (argv[0] is name) and answers the peak
// resident memory of that process in KiB, 0 when it failed. A process of its own, not a
// bare fork: the parent has threads by now, and a forked copy of it could not run commands.
inline uint64_t peakOfSelfRun(const std::string& name, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::string peakFile = (std::filesystem::temp_directory_path() / "kavrell-bench-peak-XXXXXX").string();
  const int peakFd = ::mkstemp(peakFile.data());
  if (peakFd < 0) return 0;
  ::close(peakFd);
  std::string peakVariable = std::string(kPeakFileVariable) + "=" + peakFile;
  std::vector<char*> envp;
  for (char** variable = environ; *variable; ++variable) envp.push_back(*variable);
  envp.push_back(peakVariable.data());
  envp.push_back(nullptr);
  std::string self(4096, '\0');
  const ssize_t selfLength = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  pid_t child = 0;
  int status = 0;
  uint64_t peak = 0;
  if (selfLength > 0) {
    self.resize(size_t(selfLength));
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 &&
        ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      std::ifstream(peakFile) >> peak;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(peakFile, ignored);
  return peak;
}

}  // namespace kavrell::bench
