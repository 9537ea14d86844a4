// ProgramRun: runs the built `kavrell` program as a user would and collects what it did.
//
// Each ProgramRun owns a new temporary folder, removed with everything in it when the
// object goes: "data" is the program's XDG_DATA_HOME (so its log is
// data/kavrell/Library/Logs/Kavrell/Kavrell.log, whose folder is made beforehand), "local"
// its KAVRELL_LOCAL_ROOT, "home" its HOME and "work" its working folder unless another is set. The program inherits the
// test's environment with those variables replaced and the extra ones set.
//
// Three ways to run it:
//  - run(): standard output and error are pipes, `input` is written to standard input,
//    which is then closed;
//  - runOnTerminal(): the program's standard input, output and error are a
//    pseudo-terminal of the given width; everything it writes lands in `out` (with the
//    terminal's "\r\n" line ends), `input` is typed into it (without echo);
//  - runAndSignal(): as run() (or on a terminal), and once a given text appears in its
//    output (or its log) and a delay has passed, the program gets a signal.
//  - runAtPrompt(): on a terminal that echoes what is typed, as a user's does; the input
//    is typed only once a given prompt appeared, after a check of the waiting program.
// Every run has a time limit; a program still running then is killed (SIGKILL) and the
// result says so. Test support only; one thread may use one object at a time.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrell::testing {

struct ProgramResult {
  std::string out;      // standard output (on a terminal: everything the program wrote)
  std::string err;      // standard error (empty on a terminal)
  int status = -1;      // the exit status, or -1 when a signal ended the program
  int signal = 0;       // the signal that ended the program, or 0
  bool timedOut = false;
  bool signalSent = false;  // runAndSignal: whether the signal was sent

  bool exitedWith(int expected) const { return signal == 0 && !timedOut && status == expected; }
  // Output and error together, for failure messages and searches.
  std::string all() const { return out + err; }
  // A summary for a failed expectation: status, signal and both streams.
  std::string describe() const;
};

// When and how runAndSignal() signals the program.
struct SignalPlan {
  std::string waitFor;  // the text to wait for; empty: count the delay from the start
  bool inLog = false;   // look for the text in what the run adds to the log instead of the output
  std::chrono::milliseconds delay{0};  // how long to wait after the text appeared
  int signal = SIGINT;
};

// What runAtPrompt() waits for, and what it does then.
struct PromptPlan {
  std::string prompt;                   // the input is typed once this text appeared
  std::function<void(pid_t)> atPrompt;  // runs then with the program's process id, while it waits
};

class ProgramRun {
 public:
  ProgramRun();
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The built program (KAVRELL_PROGRAM_PATH).
  static std::string programPath();
  // The item specifier that names an existing item for restore, recall and list:
  // ":" (any owner, any volume) and the item's path inside the mount that holds it.
  static std::string itemSpecifier(const std::string& path);
  // Runs another program instead (the harness's own tests run a shell).
  void setProgram(const std::string& path) { program_ = path; }

  const std::string& folder() const { return folder_; }
  // A path inside the run's temporary folder.
  std::string at(const std::string& relative) const { return folder_ + "/" + relative; }
  std::string dataHome() const { return at("data"); }
  std::string logPath() const;
  // The log file's text; empty when there is none.
  std::string logText() const;
  // What the log holds past its first `from` bytes.
  std::string newLogText(size_t from) const;

  // Sets a variable of the program's environment (overriding the inherited one).
  void setEnvironment(const std::string& name, const std::string& value);
  // Removes a variable from the program's environment.
  void unsetEnvironment(const std::string& name);
  void setWorkingFolder(const std::string& path) { workingFolder_ = path; }
  // Runs the program as another user (the test runs as root): its groups, group and
  // user are set before it starts. giveFolderToUser hands everything in the run's folder
  // (the folder included, never through a link) to that user, so the program can use its
  // folders; call it again for what the test adds later.
  void setUser(uid_t user, gid_t group) { user_ = {user, group}; }
  void giveFolderToUser() const;
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }

  ProgramResult run(const std::vector<std::string>& arguments, const std::string& input = std::string());
  ProgramResult runOnTerminal(const std::vector<std::string>& arguments, int columns,
                              const std::string& input = std::string());
  ProgramResult runAndSignal(const std::vector<std::string>& arguments, const SignalPlan& plan,
                             bool onTerminal = false, int columns = 80);
  ProgramResult runAtPrompt(const std::vector<std::string>& arguments, const PromptPlan& plan,
                            const std::string& input, int columns = 80);

 private:
  struct Launch {
    std::vector<std::string> arguments;
    std::string input;
    bool terminal = false;
    int columns = 80;
    std::optional<SignalPlan> plan;
    std::optional<PromptPlan> prompt;
  };
  ProgramResult launch(const Launch& launch);
  std::vector<std::string> environment(bool terminal, int columns) const;

  std::string program_ = programPath();
  std::string folder_;
  std::string workingFolder_;
  std::vector<std::pair<std::string, std::optional<std::string>>> overrides_;
  std::chrono::milliseconds timeLimit_{std::chrono::seconds(120)};
  std::optional<std::pair<uid_t, gid_t>> user_;
};

}  // namespace kavrell::testing
