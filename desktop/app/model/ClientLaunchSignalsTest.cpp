#include "desktop/app/model/ClientLaunchSignals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Each signal ends a child, set up as the client sets itself up, through its quit path
// on the main queue with status 0.
TEST(ClientLaunchSignalsTest, TermAndIntTakeTheQuitPathOnTheMainQueue) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe[0]);
      ClientLaunchSignals signals([&](int received) {
        const char report = isMainThread() && received == signal ? 'q' : 'x';
        (void)!::write(pipe[1], &report, 1);
        ::_exit(0);
      });
      const char ready = 'r';
      (void)!::write(pipe[1], &ready, 1);
      runMainQueueUntilStopped();
      ::_exit(3);
    }
    ::close(pipe[1]);
    char byte = 0;
    ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r');
    ::kill(child, signal);
    ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'q');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(pipe[0]);
  }
}

}  // namespace
}  // namespace kavrell
