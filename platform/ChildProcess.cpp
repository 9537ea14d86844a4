#include "platform/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "platform/OwnedDescriptor.h"
#include "platform/PlistValue.h"

namespace kavrell {

namespace {

// The steps of the child between fork and exec, as reported to the parent.
enum class Step : int { Descriptors = 1, WorkingDirectory, Groups, GroupID, UserID, Regained, Exec, ProcessGroup };

const char* stepName(Step step) {
  switch (step) {
    case Step::Descriptors: return "dup2";
    case Step::WorkingDirectory: return "chdir";
    case Step::Groups: return "setgroups";
    case Step::GroupID: return "setresgid";
    case Step::UserID: return "setresuid";
    case Step::Regained: return "setuid";
    case Step::Exec: return "execve";
    case Step::ProcessGroup: return "setpgid";
  }
  return "launch";
}

struct ChildFailure {
  int step;
  int error;
};

std::string errnoDescription(int error) { return std::error_code(error, std::generic_category()).message(); }

[[noreturn]] void raiseBadLaunch(const std::string& reason, const std::string& program) {
  raisePlistFailure("Bug", reason, {{"Path", PlistValue(program)}});
}

[[noreturn]] void raiseLaunchFailure(const std::string& program, const char* api, int error) {
  raisePlistFailure("Process", "failed to launch",
                    {{"Path", PlistValue(program)},
                     {"API", PlistValue(std::string(api))},
                     {"POSIXErr", PlistValue(int64_t(error))},
                     {"ErrDescription", PlistValue(errnoDescription(error))}});
}

using Descriptor = OwnedDescriptor;

struct PipeEnds {
  Descriptor read;
  Descriptor write;
};

void makePipe(PipeEnds& ends, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) raiseLaunchFailure(program, "pipe2", errno);
  ends.read.reset(fds[0]);
  ends.write.reset(fds[1]);
}

// One user's entry of the user database, read into a buffer of its own.
class UserEntry {
 public:
  explicit UserEntry(uid_t uid) {
    int error;
    while ((error = getpwuid_r(uid, &entry_, buffer_.data(), buffer_.size(), &found_)) == ERANGE &&
           buffer_.size() < (1u << 24))
      buffer_.resize(buffer_.size() * 2);
    if (error != 0) found_ = nullptr;
  }
  const struct passwd* entry() const { return found_; }

 private:
  std::vector<char> buffer_ = std::vector<char>(16384);
  struct passwd entry_ {};
  struct passwd* found_ = nullptr;
};

// The groups a child of the identity gets: the user's groups from the user database,
// or only the identity's group when the user has no name there.
std::vector<gid_t> groupsForIdentity(const ChildIdentity& identity) {
  UserEntry user(identity.uid);
  const struct passwd* found = user.entry();
  if (!found || !found->pw_name) return {identity.gid};
  int count = 64;
  std::vector<gid_t> groups;
  groups.resize(size_t(count));
  for (;;) {
    int n = count;
    if (getgrouplist(found->pw_name, identity.gid, groups.data(), &n) >= 0) {
      groups.resize(size_t(n));
      break;
    }
    if (n <= count || n > 65536) return {identity.gid};
    count = n;
    groups.resize(size_t(count));
  }
  if (std::find(groups.begin(), groups.end(), identity.gid) == groups.end()) groups.push_back(identity.gid);
  return groups;
}

// Everything the child needs, made before the fork: after it the child calls only
// async-signal-safe functions and raw system calls.
struct Prepared {
  std::vector<std::string> argumentTexts;
  std::vector<std::string> environmentTexts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<gid_t> groups;
  int programDescriptor = -1;
  bool changeIdentity = false;
  bool setGroups = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

void prepare(const ChildLaunch& launch, Prepared& p) {
  if (launch.program.empty() || launch.program[0] != '/')
    raiseBadLaunch("program path is not absolute", launch.program);
  if (launch.workingDirectory.empty() || launch.workingDirectory[0] != '/')
    raiseBadLaunch("working folder is not absolute", launch.workingDirectory);
  p.argumentTexts.push_back(launch.program);
  p.programDescriptor = launch.programDescriptor;
  for (const auto& argument : launch.arguments) p.argumentTexts.push_back(argument);
  for (const auto& [name, value] : launch.environment) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      raiseBadLaunch("bad environment variable name", launch.program);
    p.environmentTexts.push_back(name + "=" + value);
  }
  for (auto& text : p.argumentTexts) p.argv.push_back(text.data());
  p.argv.push_back(nullptr);
  for (auto& text : p.environmentTexts) p.envp.push_back(text.data());
  p.envp.push_back(nullptr);
  if (launch.identity) {
    p.changeIdentity = true;
    p.uid = launch.identity->uid;
    p.gid = launch.identity->gid;
    // Only a privileged process may set the groups; an unprivileged one can only
    // start a child of its own ids, and setresuid/setresgid fail for any other.
    p.setGroups = ::geteuid() == 0;
    if (p.setGroups) p.groups = groupsForIdentity(*launch.identity);
  }
}

[[noreturn]] void childFail(int reportFd, Step step, int error) {
  ChildFailure failure{int(step), error};
  ssize_t written;
  do {
    written = ::write(reportFd, &failure, sizeof failure);
  } while (written < 0 && errno == EINTR);
  _exit(127);
}

void closeFrom(int first) {
  if (::syscall(SYS_close_range, unsigned(first), ~0u, 0u) == 0) return;
  struct rlimit limit {};
  long last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    last = long(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (long fd = first; fd < last; ++fd) ::close(int(fd));
}

// Runs in the child after fork: async-signal-safe calls only.
[[noreturn]] void runChild(const Prepared& p, const char* workingDirectory, int input, int output, int error,
                           int report) {
  // Signals: default handling and nothing blocked, as a newly started program expects.
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaultAction, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // A group of its own, so whatever the program starts can be signalled with it.
  if (::setpgid(0, 0) != 0) childFail(report, Step::ProcessGroup, errno);

  // Move every source above 4 first, so the dup2s below cannot overwrite one another.
  const bool byDescriptor = p.programDescriptor >= 0;
  int sources[5] = {input, output, error, report, p.programDescriptor};
  for (int& fd : sources) {
    if (fd < 0) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (fd < 0) childFail(report, Step::Descriptors, errno);
  }
  report = sources[3];
  for (int target = 0; target < 3; ++target)
    if (::dup2(sources[target], target) < 0) childFail(report, Step::Descriptors, errno);
  if (::dup3(sources[3], 3, O_CLOEXEC) < 0) childFail(report, Step::Descriptors, errno);
  report = 3;
  // The program's file at 4, closed by the start itself (close-on-exec).
  if (byDescriptor && ::dup3(sources[4], 4, O_CLOEXEC) < 0) childFail(report, Step::Descriptors, errno);
  closeFrom(byDescriptor ? 5 : 4);

  if (p.changeIdentity) {
    // Raw system calls: the child has a single thread, and glibc's wrappers would try
    // to reach the parent's other threads.
    if (p.setGroups && ::syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0)
      childFail(report, Step::Groups, errno);
    if (::syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0) childFail(report, Step::GroupID, errno);
    if (::syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) childFail(report, Step::UserID, errno);
    // The ids must not be recoverable: for anyone but root, taking root back must fail.
    if (p.uid != 0 && ::syscall(SYS_setuid, 0) == 0) childFail(report, Step::Regained, EPERM);
    if (p.uid != 0 && p.gid != 0 && ::syscall(SYS_setgid, 0) == 0) childFail(report, Step::Regained, EPERM);
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0 || r != p.uid || e != p.uid || s != p.uid)
      childFail(report, Step::UserID, EPERM);
    gid_t gr, ge, gs;
    if (::getresgid(&gr, &ge, &gs) != 0 || gr != p.gid || ge != p.gid || gs != p.gid)
      childFail(report, Step::GroupID, EPERM);
  }
  if (::chdir(workingDirectory) != 0) childFail(report, Step::WorkingDirectory, errno);
  if (byDescriptor) {
    ::syscall(SYS_execveat, 4, "", p.argv.data(), p.envp.data(), AT_EMPTY_PATH);
  } else {
    ::execve(p.argv[0], p.argv.data(), p.envp.data());
  }
  childFail(report, Step::Exec, errno);
}

void openOutput(const ChildOutput& output, int nullFd, PipeEnds& ends, int& childFd, const std::string& program) {
  switch (output.kind) {
    case ChildOutput::Kind::Discard:
      childFd = nullFd;
      break;
    case ChildOutput::Kind::Pipe:
      makePipe(ends, program);
      childFd = ends.write.get();
      break;
    case ChildOutput::Kind::Descriptor:
      if (output.descriptor < 0) raiseBadLaunch("output descriptor is not open", program);
      childFd = output.descriptor;
      break;
  }
}

}  // namespace

std::optional<ChildIdentity> ChildIdentity::forUser(uid_t uid) {
  UserEntry user(uid);
  const struct passwd* found = user.entry();
  if (!found) return std::nullopt;
  return ChildIdentity{found->pw_uid, found->pw_gid};
}

ChildEnvironment ChildProcess::currentEnvironment() {
  ChildEnvironment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

std::optional<std::string> ChildProcess::findStandardProgram(const std::string& name) {
  // A name with a slash would leave the folders.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  std::string_view folders = kStandardPath;
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string candidate = std::string(folders.substr(0, colon)) + "/" + name;
    struct stat item {};
    if (::stat(candidate.c_str(), &item) == 0 && S_ISREG(item.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
  }
  return std::nullopt;
}

ChildEnvironment ChildProcess::standardEnvironment(uid_t uid) {
  ChildEnvironment environment{{"PATH", kStandardPath}};
  UserEntry user(uid);
  const struct passwd* found = user.entry();
  if (!found) return environment;
  if (found->pw_dir && *found->pw_dir) environment["HOME"] = found->pw_dir;
  if (found->pw_name && *found->pw_name) {
    environment["USER"] = found->pw_name;
    environment["LOGNAME"] = found->pw_name;
  }
  if (found->pw_shell && *found->pw_shell) environment["SHELL"] = found->pw_shell;
  return environment;
}

ChildProcess::ChildProcess(const ChildLaunch& launch) {
  Prepared prepared;
  prepare(launch, prepared);

  Descriptor nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nullDevice.get() < 0) raiseLaunchFailure(launch.program, "open", errno);
  PipeEnds inPipe, outPipe, errPipe, report;
  int childIn = nullDevice.get(), childOut = -1, childErr = -1;
  if (launch.standardInputPipe) {
    makePipe(inPipe, launch.program);
    childIn = inPipe.read.get();
  }
  openOutput(launch.standardOutput, nullDevice.get(), outPipe, childOut, launch.program);
  openOutput(launch.standardError, nullDevice.get(), errPipe, childErr, launch.program);
  makePipe(report, launch.program);

  // No signal handler of this process may run in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // _Fork runs no fork handlers: the handlers restart this process's work queues in the
  // child, whose threads would then run pending work (log writes among it) on the
  // descriptors the child has just rearranged, before the exec.
  pid_t pid = ::_Fork();
  if (pid == 0)
    runChild(prepared, launch.workingDirectory.c_str(), childIn, childOut, childErr, report.write.get());
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) raiseLaunchFailure(launch.program, "fork", forkError);

  pid_ = pid;
  pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));  // -1 on old kernels: waitFor then polls
  report.write.reset();
  inPipe.read.reset();
  outPipe.write.reset();
  errPipe.write.reset();

  // The report pipe reaches end of file at the exec (close-on-exec) or carries the
  // reason the child gave up.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof failure)) {
    wait();
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    raiseLaunchFailure(launch.program, stepName(Step(failure.step)), failure.error);
  }
  stdinWrite_ = inPipe.write.release();
  stdoutRead_ = outPipe.read.release();
  stderrRead_ = errPipe.read.release();
}

ChildProcess::~ChildProcess() {
  bool running;
  {
    std::lock_guard guard(mutex_);
    running = !exit_ && pid_ > 0;
  }
  if (running) {
    kill();
    wait();
  }
  closeStandardInput();
  closeOutputPipes();
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::closeStandardInput() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  stdinWrite_ = -1;
}

void ChildProcess::closeOutputPipes() {
  if (stdoutRead_ >= 0) ::close(stdoutRead_);
  if (stderrRead_ >= 0) ::close(stderrRead_);
  stdoutRead_ = stderrRead_ = -1;
}

ChildOutputText ChildProcess::collectOutput(std::optional<std::chrono::milliseconds> timeout, size_t limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  ChildOutputText text;
  struct Stream {
    int fd;
    std::string* into;
  } streams[2] = {{stdoutRead_, &text.standardOutput}, {stderrRead_, &text.standardError}};
  char buffer[16384];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (auto& stream : streams)
      if (stream.fd >= 0) {
        fds[count] = {stream.fd, POLLIN, 0};
        polled[count++] = &stream;
      }
    if (count == 0) {
      text.complete = true;
      return text;
    }
    int wait = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return text;
      wait = int(std::min<long long>(left, INT_MAX));
    }
    int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return text;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        polled[i]->fd = -1;  // end of file (the descriptor stays open until closeOutputPipes)
        continue;
      }
      std::string& into = *polled[i]->into;
      if (into.size() < limit) into.append(buffer, std::min(size_t(n), limit - into.size()));
    }
  }
}

std::optional<ChildExit> ChildProcess::reapIfEnded(bool block) {
  // Called with mutex_ held: signal() takes the same lock, so it never signals a
  // number that was reaped (and may have been reused) meanwhile.
  if (exit_) return exit_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) {
    exit_ = ChildExit{false, 127};  // already reaped elsewhere (ECHILD): nothing to wait for
    return exit_;
  }
  if (WIFSIGNALED(status))
    exit_ = ChildExit{true, WTERMSIG(status)};
  else
    exit_ = ChildExit{false, WEXITSTATUS(status)};
  return exit_;
}

ChildExit ChildProcess::wait() {
  // Wait for the end without reaping, outside the lock, so terminate() stays possible
  // from other threads meanwhile; then reap under the lock.
  {
    std::lock_guard guard(mutex_);
    if (exit_) return *exit_;
  }
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard guard(mutex_);
  return *reapIfEnded(true);
}

std::optional<ChildExit> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (auto ended = reapIfEnded(false)) return ended;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      ::poll(&fd, 1, int(std::min<long long>(left, INT_MAX)));
    } else {
      ::usleep(useconds_t(std::min<long long>(left, 10) * 1000));
    }
  }
}

bool ChildProcess::isRunning() {
  std::lock_guard guard(mutex_);
  return !reapIfEnded(false);
}

std::optional<ChildExit> ChildProcess::exitStatus() const {
  std::lock_guard guard(mutex_);
  return exit_;
}

void ChildProcess::signal(int signalNumber, bool wholeGroup) {
  std::lock_guard guard(mutex_);
  // Until it is reaped the child's number cannot be reused, nor can the number of the
  // group it leads, so the signal reaches it (and its group).
  if (!exit_ && pid_ > 0) ::kill(wholeGroup ? -pid_ : pid_, signalNumber);
}

void ChildProcess::terminate() { signal(SIGTERM); }

void ChildProcess::terminateGroup() { signal(SIGTERM, true); }

void ChildProcess::kill() { signal(SIGKILL); }

}  // namespace kavrell
