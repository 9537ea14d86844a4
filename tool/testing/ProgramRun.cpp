/*
 * Launches a child process, feeds its input and gathers output, exit status and signals in a
 * single-threaded polling loop. The public run methods only fill in a Launch; launch() prepares
 * arguments, environment and pipes or a pseudo-terminal, forks, and hands the child to
 * becomeProgram(), which must end in exec or _exit. The parent then repeats passes that write
 * input, drain output, send a planned signal, reap the child and check the deadline. Settings such
 * as user, environment overrides and working folder stay on the object and apply to its later
 * runs; setUser() has to come before giveFolderToUser(), which otherwise does nothing.
 */
#include "tool/testing/ProgramRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <system_error>

extern char** environ;

namespace kavrell::testing {

namespace {

#ifdef KAVRELL_PROGRAM_PATH
constexpr const char* kProgramPath = KAVRELL_PROGRAM_PATH;
#else
constexpr const char* kProgramPath = "kavrell";
#endif

// Reads errno, so call it directly after the failing call, before anything else can change errno.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A descriptor closed when it goes (or on close()).
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  // Takes ownership of fd and closes the descriptor held before; -1 stands for holding none, so
  // close() may be called repeatedly.
  Descriptor& operator=(int fd) {
    close();
    fd_ = fd;
    return *this;
  }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Close-on-exec keeps these ends out of other programs the test process starts. The child still
// gets its streams, because dup2 in becomeProgram() makes copies without that flag.
void makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  readEnd = fds[0];
  writeEnd = fds[1];
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
}

// Reads what is there; closes the descriptor at its end (a terminal ends with EIO once
// no process holds it any more).
void drain(Descriptor& fd, std::string& into) {
  // Needs a non-blocking descriptor: EAGAIN is what ends the loop while the writer is still alive.
  // Closing at the end is also the signal to launch(), which reads open() to learn whether a
  // stream has finished.
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, size_t(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.close();
    return;
  }
}

// A file that can't be opened gives an empty string, which logText() relies on before the first
// log is written.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes a tree even where the program left folders without write permission.
void removeTree(const std::string& root) {
  std::error_code error;
  std::filesystem::remove_all(root, error);
  if (!error) return;
  // Each folder gets its permissions back when the walk reaches it, before increment() tries to
  // enter it, so the contents of a locked folder are reached too. Symbolic links are skipped
  // because chmod would act on their targets.
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  std::filesystem::remove_all(root, error);
}

// The pointers refer to the strings' own buffers, so the vector must stay alive and unchanged
// until exec. The closing null is the end mark execve requires.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void becomeProgram(bool terminal, int slave, int in, int out, int err, const char* folder,
                                const std::optional<std::pair<uid_t, gid_t>>& user, char* const* argv,
                                char* const* envp) {
  // The signal mask survives exec, so whatever the test thread blocks would stay blocked in the
  // program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec. launch() ignores SIGPIPE in the test process, and
  // without this reset the program would inherit that.
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
  if (terminal) {
    // Only a session leader without a controlling terminal can acquire one, hence setsid first.
    // Setup failures reach the test as exit statuses: 125 for terminal or streams, 124 for the
    // user switch, 126 for the working folder, 127 for exec.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(125);
    in = out = err = slave;
  }
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(125);
  }
  // The order matters: once setuid has given up root, the process may no longer change its groups.
  if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)) {
    ::_exit(124);
  }
  // Runs after the user switch, so that user must be able to enter the folder; the run's own
  // folder is created for its owner alone until giveFolderToUser() hands it over. Afterwards every
  // descriptor from 3 up is closed, leaving the program just its three streams.
  if (::chdir(folder) != 0) ::_exit(126);
  ::close_range(3, ~0U, 0);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

// The mount points of /proc/self/mountinfo (field 5, with its octal escapes undone).
std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      // A space in a mount point is written as \040: the three digits are read as octal 40, which
      // is 32, and i skips them. A backslash with fewer than three characters after it is kept as
      // it is.
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    points.push_back(unescaped);
  }
  return points;
}

}  // namespace

std::string ProgramResult::describe() const {
  std::string text = "status " + std::to_string(status);
  if (signal != 0) text += ", signal " + std::to_string(signal);
  if (timedOut) text += ", killed after the time limit";
  text += "\n--- standard output:\n" + out + "\n--- standard error:\n" + err + "\n---";
  return text;
}

ProgramRun::ProgramRun() {
  // mkdtemp replaces the X's in place, so it needs this writable string, which then holds the real
  // path.
  std::string pattern = "/tmp/kavrell-program-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  folder_ = pattern;
  for (const char* sub : {"data", "local", "home", "work"}) std::filesystem::create_directory(at(sub));
  // The log folder exists, as for a user who has run kavrell before: the records made
  // while a first run creates it go to the fallback logger, which writes to standard
  // error where no system log listens (containers), and the tests compare standard error.
  std::filesystem::create_directories(std::filesystem::path(logPath()).parent_path());
  workingFolder_ = at("work");
}

ProgramRun::~ProgramRun() { removeTree(folder_); }

std::string ProgramRun::programPath() { return kProgramPath; }

void ProgramRun::giveFolderToUser() const {
  if (!user_) return;
  const auto [user, group] = *user_;
  // lchown changes a link itself and not its target, and the walk below doesn't descend into
  // linked folders, so nothing outside the run's folder changes owner.
  if (::lchown(folder_.c_str(), user, group) != 0) fail("lchown");
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (::lchown(it->path().c_str(), user, group) != 0) fail("lchown");
  }
  if (error) throw std::system_error(error, "walk of " + folder_);
}

std::string ProgramRun::itemSpecifier(const std::string& path) {
  // Resolves links first, since mount points are compared as real paths; an item that doesn't
  // exist throws.
  const std::string real = std::filesystem::canonical(path).string();
  std::string mount = "/";
  for (const auto& point : mountPoints()) {
    // The added slash stops a mount from matching a mere name prefix. For /mnt/a/b, the mount /mn
    // doesn't hold the item but /mnt does; being longer than / it wins, and the result is :/a/b.
    const bool holds = point == "/" || real == point || real.compare(0, point.size() + 1, point + "/") == 0;
    if (holds && point.size() > mount.size()) mount = point;
  }
  return ":" + (mount == "/" ? real : real.substr(mount.size()));
}

std::string ProgramRun::logPath() const { return dataHome() + "/kavrell/Library/Logs/Kavrell/Kavrell.log"; }

std::string ProgramRun::logText() const { return readWhole(logPath()); }

std::string ProgramRun::newLogText(size_t from) const {
  std::string text = logText();
  // A log that has not grown past from, or is now shorter, gives an empty string.
  return from < text.size() ? text.substr(from) : std::string();
}

void ProgramRun::setEnvironment(const std::string& name, const std::string& value) {
  overrides_.emplace_back(name, value);
}

void ProgramRun::unsetEnvironment(const std::string& name) { overrides_.emplace_back(name, std::nullopt); }

std::vector<std::string> ProgramRun::environment(bool terminal, int columns) const {
  (void)columns;  // the width comes from the terminal itself, never from COLUMNS
  // An entry without a value removes the variable. The overrides are appended after these
  // defaults, so a test can replace even HOME or bring back COLUMNS.
  std::vector<std::pair<std::string, std::optional<std::string>>> settings = {
      {"XDG_DATA_HOME", dataHome()},
      {"KAVRELL_LOCAL_ROOT", at("local")},
      {"HOME", at("home")},
      {"COLUMNS", std::nullopt},
      {"LINES", std::nullopt},
      {"TERM", terminal ? std::optional<std::string>("xterm") : std::nullopt},
  };
  settings.insert(settings.end(), overrides_.begin(), overrides_.end());
  std::set<std::string> replaced;
  // Names listed here are dropped from the inherited environment even when they end up with no
  // value, which is how COLUMNS and LINES disappear.
  for (const auto& setting : settings) replaced.insert(setting.first);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (replaced.count(variable.substr(0, variable.find('='))) == 0) variables.push_back(variable);
  }
  // The last setting of a name wins.
  for (const auto& name : replaced) {
    std::optional<std::string> value;
    for (const auto& setting : settings) {
      if (setting.first == name) value = setting.second;
    }
    if (value) variables.push_back(name + "=" + *value);
  }
  return variables;
}

ProgramResult ProgramRun::run(const std::vector<std::string>& arguments, const std::string& input) {
  return launch(Launch{arguments, input, false, 80, std::nullopt, std::nullopt});
}

ProgramResult ProgramRun::runOnTerminal(const std::vector<std::string>& arguments, int columns,
                                        const std::string& input) {
  return launch(Launch{arguments, input, true, columns, std::nullopt, std::nullopt});
}

ProgramResult ProgramRun::runAndSignal(const std::vector<std::string>& arguments, const SignalPlan& plan,
                                       bool onTerminal, int columns) {
  // The input is empty, so off a terminal the program sees the end of its standard input at once.
  return launch(Launch{arguments, std::string(), onTerminal, columns, plan, std::nullopt});
}

ProgramResult ProgramRun::runAtPrompt(const std::vector<std::string>& arguments, const PromptPlan& plan,
                                      const std::string& input, int columns) {
  return launch(Launch{arguments, input, true, columns, std::nullopt, plan});
}

ProgramResult ProgramRun::launch(const Launch& launch) {
  static const bool ignoringBrokenPipes = [] {
    ::signal(SIGPIPE, SIG_IGN);  // a program that ends before reading its input must not end the test
    return true;
  }();
  (void)ignoringBrokenPipes;

  // Arguments and environment are built completely before the fork, because the child must not
  // allocate memory.
  std::vector<std::string> argumentStrings{program_};
  argumentStrings.insert(argumentStrings.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> environmentStrings = environment(launch.terminal, launch.columns);
  std::vector<char*> argv = pointersTo(argumentStrings);
  std::vector<char*> envp = pointersTo(environmentStrings);

  Descriptor inRead, inWrite, outRead, outWrite, errRead, errWrite, master, slave;
  if (launch.terminal) {
    int masterFd = -1, slaveFd = -1;
    struct winsize size {};
    // A program asking for the terminal's size gets these numbers: with columns 57, stty size
    // prints 24 57.
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(launch.columns);
    if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, &size) != 0) fail("openpty");
    master = masterFd;
    slave = slaveFd;
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    struct termios modes {};
    // A prompt's run keeps the echo a user's terminal has: the program must turn it off.
    if (!launch.prompt && ::tcgetattr(slaveFd, &modes) == 0) {
      modes.c_lflag &= ~tcflag_t(ECHO);  // typed input is not part of what the program wrote
      ::tcsetattr(slaveFd, TCSANOW, &modes);
    }
  } else {
    makePipe(inRead, inWrite);
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);
  }

  const pid_t pid = ::_Fork();  // no fork handlers: the child only execs
  if (pid < 0) fail("fork");
  if (pid == 0) {
    becomeProgram(launch.terminal, slave.get(), inRead.get(), outWrite.get(), errWrite.get(),
                  workingFolder_.c_str(), user_, argv.data(), envp.data());
  }
  // The parent must drop its copies of the child's ends; while it held a write end or the slave,
  // reading would never reach the end of the output.
  slave.close();
  inRead.close();
  outWrite.close();
  errWrite.close();

  ProgramResult result;
  // On a terminal both names refer to the same master object, so when drain() closes it the input
  // side counts as closed too. errRead is never opened there, which leaves err empty.
  Descriptor& outSource = launch.terminal ? master : outRead;
  Descriptor& inSink = launch.terminal ? master : inWrite;
  // A blocking read on a quiet program would stall the loop, and with it the signal plan and the
  // time limit. The program's own ends stay blocking, as the flag is set on the parent's ends
  // alone.
  setNonBlocking(outSource.get());
  if (errRead.open()) setNonBlocking(errRead.get());
  if (inWrite.open()) setNonBlocking(inWrite.get());

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + timeLimit_;
  size_t inputWritten = 0;
  bool inputDone = launch.input.empty();
  if (inputDone) inWrite.close();
  std::optional<Clock::time_point> textSeenAt;
  if (launch.plan && launch.plan->waitFor.empty()) textSeenAt = start;
  // Only what this run adds to the log counts: earlier runs may have logged the text too.
  const size_t logStart = launch.plan && launch.plan->inLog ? logText().size() : 0;
  // Set once the child is reaped. From then on its process id may belong to another process, so
  // neither kill nor waitpid may use it.
  std::optional<Clock::time_point> reapedAt;
  int waitStatus = 0;
  bool promptAnswered = !launch.prompt;

  for (;;) {
    std::vector<pollfd> polled;
    if (outSource.open()) polled.push_back({outSource.get(), POLLIN, 0});
    if (errRead.open()) polled.push_back({errRead.get(), POLLIN, 0});
    if (!inputDone && promptAnswered && inSink.open()) {
      if (launch.terminal) {
        polled[0].events |= POLLOUT;  // the terminal is open, so it is the first one polled
      } else {
        polled.push_back({inSink.get(), POLLOUT, 0});
      }
    }
    // Waits 20 ms at most, so that exit, signal delay and deadline are checked even when no data
    // moves.
    if (!polled.empty()) ::poll(polled.data(), polled.size(), 20);

    if (!inputDone && !inSink.open()) inputDone = true;
    // Searches all output so far, so a prompt that arrived in several reads is still found.
    if (!inputDone && !promptAnswered && result.out.find(launch.prompt->prompt) != std::string::npos) {
      // Runs inside the loop: no output is drained meanwhile, and the time it takes counts towards
      // the time limit.
      if (launch.prompt->atPrompt) launch.prompt->atPrompt(pid);
      promptAnswered = true;
    }
    if (!inputDone && promptAnswered) {
      // A write may take just part of the input, for example when it exceeds the pipe's capacity;
      // inputWritten remembers where to resume. Draining output between writes keeps a program
      // that echoes large input from blocking against the test.
      const ssize_t wrote =
          ::write(inSink.get(), launch.input.data() + inputWritten, launch.input.size() - inputWritten);
      if (wrote > 0) inputWritten += size_t(wrote);
      // Other errors, such as EPIPE from a program that closed its input, end the typing without
      // failing the run.
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || inputWritten == launch.input.size()) {
        inputDone = true;
        if (!launch.terminal) inWrite.close();  // end of input; a terminal stays open
      }
    }
    if (outSource.open()) drain(outSource, result.out);
    if (errRead.open()) drain(errRead, result.err);

    const auto now = Clock::now();
    if (launch.plan && !result.signalSent && !reapedAt) {
      if (!textSeenAt) {
        const std::string seen = launch.plan->inLog ? newLogText(logStart) : result.out + result.err;
        if (seen.find(launch.plan->waitFor) != std::string::npos) textSeenAt = now;
      }
      // With a delay of 50 ms and the text seen at 100 ms, the signal goes out in the first pass
      // at or after 150 ms; with no delay, in the same pass.
      if (textSeenAt && now >= *textSeenAt + launch.plan->delay) {
        ::kill(pid, launch.plan->signal);
        result.signalSent = true;
      }
    }

    if (!reapedAt) {
      const pid_t waited = ::waitpid(pid, &waitStatus, WNOHANG);
      if (waited == pid) reapedAt = now;
    }
    // The drains above ran before waitpid, so the program's last bytes may still be unread when it
    // is reaped. Waiting for the streams to end gives the next pass a chance to collect them.
    const bool streamsClosed = !outSource.open() && !errRead.open();
    // A descendant may keep the output open after the program ended: wait a little for it.
    if (reapedAt && (streamsClosed || now >= *reapedAt + std::chrono::seconds(2))) break;
    // Applies only while the child is unreaped. The wait after the kill blocks until the child is
    // gone, so no zombie remains and waitStatus is valid below.
    if (!reapedAt && now >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      if (outSource.open()) drain(outSource, result.out);
      if (errRead.open()) drain(errRead, result.err);
      break;
    }
  }

  // Exactly one of the two is filled in: status stays -1 after a signal, and signal stays 0 after
  // a normal exit.
  if (WIFEXITED(waitStatus)) {
    result.status = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    result.signal = WTERMSIG(waitStatus);
  }
  return result;
}

}  // namespace kavrell::testing
