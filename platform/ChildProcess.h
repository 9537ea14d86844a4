// ChildProcess: the one way this system starts another program. A child is started by
// absolute path with its arguments (no shell, no search of PATH), with exactly the
// environment it is given (nothing of this process is inherited), standard input from
// /dev/null or from a pipe the caller writes, standard output and error to /dev/null, to pipes this object reads, or
// to descriptors the caller gives, and every other descriptor closed. The child leads a
// process group of its own, which also holds whatever it starts (unless they leave it).
//
// With an identity, the child takes on the groups, the real, effective and saved group
// id and the real, effective and saved user id of that user before it runs the program,
// and makes sure it cannot take root back; a child that cannot do so never runs the
// program. The groups are the user's groups from the user database (looked up in this
// process before the start), or the identity's group alone when the user has no name.
//
// Failures to start (no such program, not executable, ids that cannot be set) raise
// "Process" / "failed to launch" with the path, the step that failed and the errno, in
// place of a child that exits with 127.
//
// Ownership and threads: the object owns the child until it is reaped. Destroying an
// object whose child still runs kills the child (SIGKILL) and reaps it, so no zombie is
// left. wait, terminate and the status accessors may be called from any thread; the
// output pipes are read by one thread at a time.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kavrell {

// Where one output stream of the child goes.
struct ChildOutput {
  enum class Kind { Discard, Pipe, Descriptor };
  Kind kind = Kind::Discard;
  int descriptor = -1;  // for Descriptor: stays the caller's, the child gets a copy

  static ChildOutput discard() { return {}; }
  static ChildOutput pipe() { return {Kind::Pipe, -1}; }
  static ChildOutput toDescriptor(int fd) { return {Kind::Descriptor, fd}; }
};

// The user a child runs as.
struct ChildIdentity {
  uid_t uid = 0;
  gid_t gid = 0;

  // The user's id and primary group from the user database; none when unknown.
  static std::optional<ChildIdentity> forUser(uid_t uid);
};

// How a child ended: its exit status, or the signal that ended it.
struct ChildExit {
  bool signaled = false;
  int code = 0;  // the exit status, or the signal number when signaled

  bool succeeded() const { return !signaled && code == 0; }
  bool operator==(const ChildExit&) const = default;
};

using ChildEnvironment = std::map<std::string, std::string>;

struct ChildLaunch {
  std::string program;                 // absolute path of the program to run
  // When set (>= 0): the program runs from this open file (execveat with AT_EMPTY_PATH),
  // and `program` is only its name (argument 0 and messages). It stays the caller's.
  int programDescriptor = -1;
  std::vector<std::string> arguments;  // after the program's own name (argv[1] on)
  ChildEnvironment environment;        // the child's whole environment
  std::optional<ChildIdentity> identity;
  ChildOutput standardOutput;
  ChildOutput standardError;
  bool standardInputPipe = false;  // else standard input is /dev/null
  std::string workingDirectory = "/";
};

// What collectOutput read.
struct ChildOutputText {
  std::string standardOutput;
  std::string standardError;
  bool complete = false;  // both pipes reached end of file before the time ran out
};

class ChildProcess {
 public:
  // The fixed search path given to children that run as a user.
  static constexpr const char* kStandardPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";
  // The named program as an executable regular file in the first folder of
  // kStandardPath that holds one, never through the caller's PATH; none when missing.
  static std::optional<std::string> findStandardProgram(const std::string& name);

  // Starts the child; raises "Process" / "failed to launch" when it cannot run the
  // program, "Bug" for a launch that is not well formed (relative path, bad names).
  explicit ChildProcess(const ChildLaunch& launch);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // PATH, HOME, USER, LOGNAME and SHELL of the user (PATH is kStandardPath; the others
  // from the user database, left out when unknown): the base of a child's environment.
  static ChildEnvironment standardEnvironment(uid_t uid);
  // This process's own environment: what a program started for the user's session (an
  // opener, a desktop helper) needs of it, the display and the session bus among it.
  static ChildEnvironment currentEnvironment();

  pid_t processIdentifier() const { return pid_; }

  // The reading ends of the output pipes (-1 when that stream is not a pipe or was
  // closed). They stay this object's.
  int standardOutputDescriptor() const { return stdoutRead_; }
  int standardErrorDescriptor() const { return stderrRead_; }
  void closeOutputPipes();
  // The writing end of the standard-input pipe (-1 without one, or once closed). It stays
  // this object's; closing it ends the child's input.
  int standardInputDescriptor() const { return stdinWrite_; }
  void closeStandardInput();

  // Reads both pipes until end of file or until the time runs out (none: no limit),
  // keeping at most `limit` bytes of each (the rest is read and dropped).
  ChildOutputText collectOutput(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                size_t limit = 1 << 20);

  // Waits for the child to end and reaps it; later calls answer the same.
  ChildExit wait();
  // Waits at most `timeout`; none when the child still runs.
  std::optional<ChildExit> waitFor(std::chrono::milliseconds timeout);
  bool isRunning();
  // The exit once the child has been reaped, else none.
  std::optional<ChildExit> exitStatus() const;

  // Asks the child to end (SIGTERM); nothing once it has been reaped.
  void terminate();
  // Asks the child and every process of its group to end (SIGTERM); nothing once the
  // child has been reaped.
  void terminateGroup();
  // Ends it at once (SIGKILL); nothing once it has been reaped.
  void kill();

 private:
  void signal(int signalNumber, bool wholeGroup = false);
  std::optional<ChildExit> reapIfEnded(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdinWrite_ = -1;
  int stdoutRead_ = -1;
  int stderrRead_ = -1;
  mutable std::mutex mutex_;
  std::optional<ChildExit> exit_;
};

}  // namespace kavrell
