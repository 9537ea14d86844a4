/*
 * Forks real child processes that serve Unix sockets and checks which reason the verifier gives
 * for them. The lookup is a lambda, so no switchboard is needed and each case chooses what counts
 * as published. The children never exec, so they run the test binary itself, and naming that
 * binary as the engine path makes a child pass as the engine. The second test needs root, since it
 * starts a child under another user.
 */
#include "monitor/model/CommandPeerVerifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// A child process serving an endpoint socket, as a published command does.
class EndpointProcess {
 public:
  // Returns in the parent once the socket answers or the wait runs out. The child stays in the
  // accept loop or leaves through _exit, so it never runs the rest of the test.
  explicit EndpointProcess(const std::string& socketPath, std::optional<uid_t> asUser = std::nullopt) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The group is changed first, because a process that has given up root through setuid may no
      // longer change its group.
      if (asUser && (::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) ::_exit(1);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un address {};
      address.sun_family = AF_UNIX;
      // The address is zeroed and one byte is held back, so the path stays terminated even when it
      // is cut.
      std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
      if (::bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 16) != 0)
        ::_exit(1);
      for (;;) {
        // Connections are closed at once. The verifier reads the peer's credentials from its own
        // end and needs no data from the child.
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) ::close(peer);
      }
    }
    // The socket's file appears at bind, before the child listens: wait until it answers.
    for (int i = 0; i < 1000 && !answers(socketPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  static bool answers(const std::string& socketPath) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
  }
  // The child loops forever, so it has to be killed; the wait then collects it and leaves no
  // zombie.
  ~EndpointProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One child serves all the cases. Each case changes one part of a request that would pass, so the
// expected reason points to a single check.
TEST(CommandPeerVerifierTest, ServesOnlyThePublishedEngineProcessTheIdentifierNames) {
  char pattern[] = "/tmp/peer-verifier.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string socket = folder + "/endpoint";
  EndpointProcess engine(socket);
  // The child was forked from this binary, so this path is also what its /proc entry shows.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const uid_t user = ::geteuid();
  const std::string named = "helper.capture." + std::to_string(engine.pid());
  // Names the test process, which is alive and runs the same program but does not serve the
  // socket. Only the comparison of process numbers can refuse it.
  const std::string forged = "helper.capture." + std::to_string(::getpid());

  struct Case {
    const char* label;
    std::string commandID;
    std::optional<CommandPeerVerifier::PublishedEndpoint> published;
    std::string engineProgram;
    std::optional<std::string> refusal;
  };
  const CommandPeerVerifier::PublishedEndpoint mine{socket, user};
  const Case cases[] = {
      {"the engine", named, mine, self, std::nullopt},
      {"a driver that is not the engine", named, mine, "/bin/true", "its process is not the installed engine"},
      {"a forged identifier", forged, mine, self, "its endpoint is served by another process"},
      {"not published", named, std::nullopt, self, "not published in this user's switchboard"},
      {"published for another user", named, CommandPeerVerifier::PublishedEndpoint{socket, user + 1}, self,
       "published for another user"},
      {"nobody serves the endpoint", named, CommandPeerVerifier::PublishedEndpoint{folder + "/gone", user}, self,
       "its endpoint does not answer"},
      {"not a command identifier", "com.kavrell.scheduler", mine, self, "not a command identifier"},
  };
  for (const auto& check : cases) {
    SCOPED_TRACE(check.label);
    // The lookup ignores the name, so the forged identifier gets past it and reaches the peer
    // check.
    CommandPeerVerifier verifier([&](const std::string&) { return check.published; }, user, {check.engineProgram},
                                 std::chrono::milliseconds(500));
    EXPECT_EQ(verifier.refusal(check.commandID), check.refusal);
  }
  fs::remove_all(folder);
}

TEST(CommandPeerVerifierTest, AnotherUsersEngineIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
  char pattern[] = "/tmp/peer-verifier.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  constexpr uid_t kOtherUser = 65534;
  // mkdtemp gives the folder to root with access for its owner alone. Without this change the
  // child, running as the other user, could not create its socket there.
  ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  const std::string socket = folder + "/endpoint";
  EndpointProcess other(socket, kOtherUser);
  // A child that failed to change user or bind has exited and left no socket file, so the test
  // stops here.
  ASSERT_TRUE(fs::exists(socket));
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The monitor of user 1000 asked by another user's command that got its identifier
  // published there.
  CommandPeerVerifier verifier([&](const std::string&) {
    // The folder owner matches the verifier's user, so that check passes. The refusal must then
    // come from the peer, whose user 65534 is neither 1000 nor root.
    return std::optional<CommandPeerVerifier::PublishedEndpoint>({socket, 1000});
  }, 1000, {self}, std::chrono::milliseconds(500));
  EXPECT_EQ(verifier.refusal("helper.capture." + std::to_string(other.pid())),
            std::optional<std::string>("its endpoint is served by another user"));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kavrell
