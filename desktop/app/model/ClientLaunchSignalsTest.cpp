#include "desktop/app/model/ClientLaunchSignals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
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
    // The client blocks the signals before it starts any thread; a forked test child
    // gets the dispatch threads of the test process restarted at once, so the mask is
    // set before the fork for them to inherit it.
    sigset_t quit, previous;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &previous), 0);
    const pid_t child = ::fork();
    if (child != 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
    byte = 0;
    EXPECT_EQ(::read(pipe[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'q');
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " : "status ") << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    ::close(pipe[0]);
  }
}

}  // namespace
}  // namespace kavrell
