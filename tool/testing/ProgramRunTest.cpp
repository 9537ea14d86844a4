// The harness that runs the built program: what the program gets (input, terminal,
// environment, signals) and what comes back. A shell stands in for the program.
#include "tool/testing/ProgramRun.h"

#include <gtest/gtest.h>

namespace kavrell::testing {
namespace {

ProgramResult shell(ProgramRun& run, const std::string& script, const std::string& input = std::string()) {
  run.setProgram("/bin/sh");
  return run.run({"-c", script}, input);
}

TEST(ProgramRunTest, CollectsStreamsStatusAndInputInItsOwnFolders) {
  ProgramRun run;
  run.setEnvironment("EXTRA_SETTING", "yes");
  const ProgramResult result =
      shell(run, "cat; echo \"$XDG_DATA_HOME|$HOME|$EXTRA_SETTING|$(pwd)\"; echo oops >&2; "
                 "test -t 1 || echo piped; exit 7",
            "typed\n");
  EXPECT_TRUE(result.exitedWith(7)) << result.describe();
  EXPECT_EQ(result.out, "typed\n" + run.dataHome() + "|" + run.at("home") + "|yes|" + run.at("work") + "\npiped\n");
  EXPECT_EQ(result.err, "oops\n");
}

TEST(ProgramRunTest, TerminalHasTheGivenWidthAndTakesTypedInputWithoutEcho) {
  ProgramRun run;
  run.setProgram("/bin/sh");
  const ProgramResult result =
      run.runOnTerminal({"-c", "test -t 1 && echo terminal; stty size; read line; echo \"got $line\""}, 57, "abc\n");
  EXPECT_TRUE(result.exitedWith(0)) << result.describe();
  EXPECT_EQ(result.out, "terminal\r\n24 57\r\ngot abc\r\n");
}

TEST(ProgramRunTest, SignalsOnceTheTextAppearsAndReportsTheSignal) {
  ProgramRun run;
  run.setProgram("/bin/sh");
  SignalPlan plan;
  plan.waitFor = "ready";
  plan.signal = SIGTERM;
  // exec: the signal must reach the sleeping program itself, not a shell waiting for it.
  const ProgramResult result = run.runAndSignal({"-c", "echo ready; exec sleep 30"}, plan);
  EXPECT_TRUE(result.signalSent);
  EXPECT_EQ(result.signal, SIGTERM) << result.describe();
  EXPECT_EQ(result.out, "ready\n");
}

TEST(ProgramRunTest, KillsAProgramThatOutlivesTheTimeLimit) {
  ProgramRun run;
  run.setTimeLimit(std::chrono::milliseconds(300));
  const ProgramResult result = shell(run, "exec sleep 30");
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
}

}  // namespace
}  // namespace kavrell::testing
