/*
 * Runs the channel against real locks, sockets and folders in a temporary directory. A test claims
 * an instance, whose own thread hands requests to a handler that stores them in the fixture, and
 * then sends to it from the test's thread. The send's answer and the stored requests together show
 * whether a request was delivered, refused or dropped unread. Other tests check who is admitted,
 * how a killed instance is replaced and which folders are turned down; the parts that need a
 * second user run only as root.
 */
#include "platform/SingleInstanceChannel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kName = "com.kavrell.client";

// The handler installed by serve keeps a pointer to this fixture. That is sound because each
// channel is a local of a test body, so its thread is stopped before mutex and received go away.
class SingleInstanceChannelTest : public ::testing::Test {
 protected:
  std::string channelFolder() const { return folder.at("kavrell"); }
  bool sendRequest(const Bytes& bytes, std::chrono::seconds wait = std::chrono::seconds(10)) {
    return SingleInstanceChannel::send(channelFolder(), kName, bytes, SingleInstanceChannel::Clock::now() + wait);
  }
  // Serves requests into received, answering `take`.
  void serve(SingleInstanceChannel& channel, bool take = true) {
    // Runs on the channel's thread while the test reads from its own, hence the lock. The request
    // is stored before the answer is given, so a refused request is counted too.
    channel.resume([this, take](Bytes request) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(request));
      return take;
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while the channel's thread
  // goes on.
  std::vector<Bytes> receivedNow() {
    std::lock_guard lock(mutex);
    return received;
  }

  testing::TemporaryFolder folder;
  std::mutex mutex;
  std::vector<Bytes> received;
};

TEST_F(SingleInstanceChannelTest, SecondInvocationDeliversToTheFirst) {
  auto first = SingleInstanceChannel::claim(channelFolder(), kName);
  ASSERT_TRUE(first);
  // An flock belongs to the open file description, not to the process, so a second claim conflicts
  // even within one process.
  EXPECT_EQ(SingleInstanceChannel::claim(channelFolder(), kName), nullptr);
  serve(*first);
  EXPECT_TRUE(sendRequest({1, 2, 3}));
  EXPECT_TRUE(sendRequest({}));
  // No wait is needed here: a true send means the handler has already answered, and so has already
  // stored the request. The empty request must arrive as a request of its own.
  EXPECT_EQ(receivedNow(), (std::vector<Bytes>{{1, 2, 3}, {}}));
  struct stat status {};
  ASSERT_EQ(::stat(channelFolder().c_str(), &status), 0);
  // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(first->socketPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceChannelTest, RefusedOrOversizedRequestIsNotAcknowledged) {
  auto first = SingleInstanceChannel::claim(channelFolder(), kName);
  ASSERT_TRUE(first);
  serve(*first, false);
  EXPECT_FALSE(sendRequest({7}));
  EXPECT_EQ(receivedNow().size(), 1u);
  // A frame announcing more than the limit is closed unread.
  auto socket = UnixSocket::connectTo(first->socketPath(), SingleInstanceChannel::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(socket.valid());
  // Read as a big-endian length this is 4294967295, far above kMaxRequestSize (1 << 20 = 1048576).
  const uint8_t huge[4] = {0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(UnixSocket::sendAll(socket.get(), huge, 4, {}, SingleInstanceChannel::Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(UnixSocket::waitReadable(socket.get(), SingleInstanceChannel::Clock::now() + std::chrono::seconds(5)));
  uint8_t byte = 0;
  std::vector<OwnedDescriptor> descriptors;
  // Zero is the end of the stream: the channel closed the connection. An acknowledgement would
  // have made this 1.
  EXPECT_EQ(UnixSocket::receive(socket.get(), &byte, 1, descriptors), 0);
  EXPECT_EQ(receivedNow().size(), 1u);
}

TEST_F(SingleInstanceChannelTest, NothingListeningMeansNotDelivered) {
  // Nobody has claimed the channel, and a wait of zero puts the deadline at the moment of the
  // call.
  EXPECT_FALSE(sendRequest({1}, std::chrono::seconds(0)));
}

TEST_F(SingleInstanceChannelTest, AdmitsTheSameUserOnly) {
  struct Case {
    // Only equality counts: root (0) is refused by an instance of user 501, just as 501 is refused
    // by root's.
    uid_t peer, self;
    bool admitted;
  } cases[] = {{501, 501, true}, {502, 501, false}, {0, 501, false}, {0, 0, true}, {501, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(SingleInstanceChannel::admits(PeerCredentials{1, c.peer, 20}, c.self), c.admitted)
        << c.peer << " to " << c.self;
}

TEST_F(SingleInstanceChannelTest, AnotherUsersConnectionIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto first = SingleInstanceChannel::claim(channelFolder(), kName);
  ASSERT_TRUE(first);
  serve(*first);
  // Open the way in, so only the peer check stands between the other user and the channel.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
  // This must follow claim, which refuses a folder open to others. Mode 0711 lets another user
  // pass through the folder, and 0666 on the socket lets that user connect.
  ASSERT_EQ(::chmod(channelFolder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(first->socketPath().c_str(), 0666), 0);
  const auto deadline = SingleInstanceChannel::Clock::now() + std::chrono::seconds(5);
  auto socket = UnixSocket::connectTo(first->socketPath(), deadline, uid_t(65534));
  ASSERT_TRUE(socket.valid()) << errno;
  // A complete, well-formed request: length 1, then the byte 9. If it is dropped, the sender is
  // the reason and not the frame.
  const uint8_t frame[5] = {0, 0, 0, 1, 9};
  // The result is not checked, because the channel may close the connection before these bytes are
  // sent.
  UnixSocket::sendAll(socket.get(), frame, sizeof frame, {}, deadline);
  ASSERT_TRUE(UnixSocket::waitReadable(socket.get(), deadline));
  uint8_t byte = 0;
  std::vector<OwnedDescriptor> descriptors;
  // Closing a socket with unread bytes can reach the other end as a reset instead of a plain end
  // of stream, so both -1 and 0 pass.
  EXPECT_LE(UnixSocket::receive(socket.get(), &byte, 1, descriptors), 0);
  EXPECT_TRUE(receivedNow().empty());
}

TEST_F(SingleInstanceChannelTest, KilledInstanceLeavesNothingThatStopsTheNext) {
  // The child reports over this pipe once its claim is done, so the parent never races with it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto channel = SingleInstanceChannel::claim(channelFolder(), kName);
    const char byte = channel ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    // The child stays here until it is killed, so it neither destroys its channel nor returns into
    // the test runner.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's write end is closed by now, so a child that died early gives 0 here instead of
  // blocking the read.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(SingleInstanceChannel::claim(channelFolder(), kName), nullptr);
  ::kill(child, SIGKILL);
  // SIGKILL runs no destructor, so the socket file stays while the kernel drops the lock. Waiting
  // for the child makes sure that has happened before the next claim.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(channelFolder() + "/com.kavrell.client.open"));

  auto next = SingleInstanceChannel::claim(channelFolder(), kName);
  ASSERT_TRUE(next);
  serve(*next);
  EXPECT_TRUE(sendRequest({4}));
  EXPECT_EQ(receivedNow(), std::vector<Bytes>{{4}});
}

TEST_F(SingleInstanceChannelTest, FolderMustBeThisUsersOwnAndNoLink) {
  const std::string elsewhere = folder.at("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const std::string link = folder.at("link");
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  // The link leads to a proper 0700 folder of this user, so being a link is the only ground for
  // refusal.
  EXPECT_THROW(SingleInstanceChannel::claim(link, kName), std::system_error);
  const std::string file = folder.at("file");
  { testing::writeFile(file, "x"); }
  EXPECT_THROW(SingleInstanceChannel::claim(file, kName), std::system_error);
  if (::geteuid() == 0) {
    const std::string foreign = folder.at("foreign");
    // Mode 0700 is right here, which leaves the owner as the only thing wrong.
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(SingleInstanceChannel::claim(foreign, kName), std::system_error);
  }
  // A folder of ours open to others is not used (nothing is made in it).
  const std::string open = folder.at("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  EXPECT_THROW(SingleInstanceChannel::claim(open, kName), std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

TEST_F(SingleInstanceChannelTest, DefaultFolderIsInTheRuntimeFolder) {
  testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/501");
  EXPECT_EQ(SingleInstanceChannel::defaultFolder(), "/run/user/501/kavrell");
  testing::ScopedEnvironment relative("XDG_RUNTIME_DIR", "run");
  EXPECT_THROW(SingleInstanceChannel::defaultFolder(), std::system_error);
}

}  // namespace
}  // namespace kavrell
