// Helpers shared by the tests of every library; they need only the standard library and POSIX.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kavrell::testing {

// A new empty folder inside `inside` (by default $TMPDIR when absolute, else /tmp),
// removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix = "kavrell-test", const std::string& inside = defaultParent()) {
    std::string pattern = inside + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;  // a destructor must not throw; a leftover folder under /tmp is harmless
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string at(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string defaultParent() {
    const char* base = std::getenv("TMPDIR");
    return base && *base == '/' ? base : "/tmp";
  }

  std::string path_;
};

// Gives this process a user library of its own for the rest of its life. ctest runs each
// test in a process of its own, all sharing the build's test home: a test that changes
// a preference would otherwise write it where tests running beside it read theirs.
// Call it before the first preference is read (a fixture's SetUpTestSuite).
inline void usePrivateUserLibrary() {
  static TemporaryFolder home("kavrell-private-home");
  ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
}

// Writes `content` as the whole file, byte for byte.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The whole file, byte for byte; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets (or, with no value, unsets) an environment variable and puts the old state back when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    apply(value);
  }
  ~ScopedEnvironment() { apply(saved_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// Runs a shell command (text the test wrote, never outside input); its output without
// the final newlines, nullopt when it fails.
inline std::optional<std::string> shellOutput(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Polls `condition` until it holds or `limit` has passed; answers whether it held.
// For outcomes that other threads reach at a time the test cannot know.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// A forked child process that runs `body` and leaves with what it answers. The parent may
// work alongside it before wait(); a child not waited for is waited for when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) ::_exit(body());  // _exit: the child must not run the parent's exit handlers
  }
  ~ChildProcess() { wait(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's exit status, 128 + the signal when a signal ended it, or -1 when it cannot be waited for.
  int wait() {
    if (!status_) {
      int status = 0;
      pid_t waited;
      do {
        waited = ::waitpid(pid_, &status, 0);
      } while (waited < 0 && errno == EINTR);
      status_ = waited != pid_ ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Runs `body` in a child process and waits; the child's status as ChildProcess::wait() gives it.
inline int runInChild(const std::function<int()>& body) { return ChildProcess(body).wait(); }

// Calls `attempt` with every truncation of `data`, then with every copy that has one byte at or
// after `from` flipped by one of `masks`: the damaged input a reader must survive.
template <typename Attempt>
void forEachDamagedCopy(const std::vector<uint8_t>& data, size_t from, std::initializer_list<uint8_t> masks,
                        Attempt attempt) {
  for (size_t length = 0; length < data.size(); ++length) {
    attempt(std::vector<uint8_t>(data.begin(), data.begin() + length));
  }
  for (size_t at = from; at < data.size(); ++at) {
    for (uint8_t mask : masks) {
      std::vector<uint8_t> damaged = data;
      damaged[at] ^= mask;
      attempt(damaged);
    }
  }
}

// Whether `text` is `prefix`, then eight lower-case hexadecimal digits, then `suffix`.
inline bool hexNamed(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.size() != prefix.size() + 8 + suffix.size()) return false;
  if (text.compare(0, prefix.size(), prefix) != 0 || text.compare(prefix.size() + 8, suffix.size(), suffix) != 0) {
    return false;
  }
  return text.substr(prefix.size(), 8).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Collects values appended from several threads.
class Recorder {
 public:
  void add(int value) {
    std::lock_guard<std::mutex> guard(mutex_);
    values_.push_back(value);
  }
  std::vector<int> values() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
};

// Tracks how many blocks run at once.
struct Concurrency {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  void enter() {
    int value = ++now;
    int seen = peak.load();
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
  }
  void leave() { --now; }
};

// Runs body on a thread with a stack of stackBytes and waits for it, so that a walk that
// recurses once per level of deep input overflows it; a thread that cannot be made
// raises std::system_error.
template <typename Body>
void runOnSmallStack(size_t stackBytes, Body body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stackBytes);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<Body*>(argument))();
    return nullptr;
  };
  const int made = pthread_create(&thread, &attributes, run, &body);
  pthread_attr_destroy(&attributes);
  if (made != 0) throw std::system_error(made, std::generic_category(), "pthread_create");
  pthread_join(thread, nullptr);
}

}  // namespace kavrell::testing
