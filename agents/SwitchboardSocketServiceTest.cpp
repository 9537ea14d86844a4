/*
 * Runs the switchboard over real sockets in two ways. SwitchboardSocketTest hosts it inside the
 * test process and talks to it through client connections, covering published names,
 * notifications, restarts and admission. SwitchboardProgramTest forks and runs the built program,
 * covering its exit status and what becomes of its socket file, its own or one handed over. Much
 * of the work happens on other threads or in another process, so the tests use barriers to order
 * requests between clients and poll with a time limit for the rest.
 */
#include "agents/SwitchboardSocketService.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agents/SwitchboardStartNotice.h"
#include "agents/UserSwitchboard.h"
#include "ipc/KLConnection.h"
#include "ipc/KLSwitchboardConnection.h"
#include "ipc/SocketEndpoint.h"
#include "ipc/SocketSwitchboardLink.h"
#include "ipc/StartNoticeWatcher.h"
#include "ipc/SwitchboardProtocolDeclarations.h"
#include "ipc/testing/ServiceFolders.h"
#include "platform/UnixSocket.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::waitUntil;

constexpr uid_t kNobody = 65534;

// What one client's observer heard.
struct Heard {
  // Guards the notes: the block adds to them from a delivering thread while the test reads them.
  std::mutex mutex;
  std::vector<std::pair<std::optional<std::string>, PlistDictionary>> notes;
  size_t count() {
    std::lock_guard lock(mutex);
    return notes.size();
  }
  KLSwitchboardConnection::ObserverBlock block() {
    return [this](const std::optional<std::string>& source, const PlistDictionary& info) {
      std::lock_guard lock(mutex);
      notes.emplace_back(source, info);
    };
  }
};

// Whether the peer ended the connection (end of stream or reset); never reads a byte.
bool closedByPeer(int socket) {
  char byte;
  // MSG_PEEK leaves waiting data in place and MSG_DONTWAIT returns at once. An open, idle
  // connection gives -1 with EAGAIN and so counts as not closed.
  ssize_t got = ::recv(socket, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// A switchboard serving this process's user on real sockets, in a runtime folder and a
// local root of the test's own, with clients that reach it the way programs do.
class SwitchboardSocketTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:
  SwitchboardSocketTest() {
    // The limits are shared by the whole process, so the old ones are saved first and put back in
    // the destructor.
    saved_ = ConnectionLimits::defaults();
    ConnectionLimits::setDefaults({5000ms, 5000ms, 5000ms});
  }
  ~SwitchboardSocketTest() override {
    // The clients are let go while the switchboard still runs, then the switchboard stops.
    clients_.clear();
    stopSwitchboard();
    ConnectionLimits::setDefaults(saved_);
  }

  std::string serviceName() const { return "com.kavrell.switchboard." + std::to_string(::geteuid()); }

  void startSwitchboard() {
    // The registry is made first, so that it is there when the listener accepts its first
    // connection.
    UserSwitchboard::createSwitchboardForUser(::geteuid());
    listener_ = socketSwitchboardListenerFactory()(serviceName());
  }
  void stopSwitchboard() {
    // The listener stops accepting before the registries go, so no new connection arrives for a
    // registry being shut down.
    if (listener_) listener_->shutdown();
    listener_.reset();
    UserSwitchboard::shutdownSwitchboards();
  }
  std::shared_ptr<KLSwitchboardConnection> client() {
    auto connection = KLSwitchboardConnection::make(SocketSwitchboardLink::make(::geteuid(), serviceName()),
                                                    ::geteuid(), serviceName());
    // The fixture keeps a reference too, so a client lasts until the destructor clears the list,
    // even if the test drops its own.
    clients_.push_back(connection);
    return connection;
  }
  static std::shared_ptr<ComponentEndpoint> endpointNamed(const std::string& name, uid_t claimedOwner) {
    return std::make_shared<SocketEndpoint>(ServiceAddress::user(name, ::geteuid(), claimedOwner));
  }

  ConnectionLimits saved_;
  std::unique_ptr<SwitchboardListening> listener_;
  std::vector<std::shared_ptr<KLSwitchboardConnection>> clients_;
};

TEST_F(SwitchboardSocketTest, PublishedNamesAreFoundByOtherProgramsWithThePublishersUser) {
  startSwitchboard();
  auto publisher = client();
  auto reader = client();
  // The owner a publisher claims never counts: the switchboard stamps the one it saw.
  publisher->publishEndpoint(endpointNamed("endpoint.a1", ::geteuid() + 77), "helper.capture.42");
  // The reader uses another connection, which has no order relative to this one. The barrier makes
  // sure the name is published before the reader asks for it.
  publisher->barrier();

  auto found = std::dynamic_pointer_cast<SocketEndpoint>(reader->endpointForName("helper.capture.42"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->address().name, "endpoint.a1");
  // The publisher claimed its user ID plus 77; the lookup must show the real one.
  EXPECT_EQ(found->address().owner, ::geteuid());
  EXPECT_EQ(found->address().path(), runtime_ + "/kavrell/endpoint.a1");
  EXPECT_EQ(reader->endpointForName("helper.capture.43"), nullptr);

  // Only the publisher withdraws it.
  reader->redactEndpoint("helper.capture.42");
  // Waits until the foreign withdrawal has been handled; otherwise the next lookup could succeed
  // merely because it came first.
  reader->barrier();
  EXPECT_NE(reader->endpointForName("helper.capture.42"), nullptr);
  publisher->redactEndpoint("helper.capture.42");
  publisher->barrier();
  EXPECT_EQ(reader->endpointForName("helper.capture.42"), nullptr);

  // A publisher that goes takes nothing along unannounced, but its names go with it.
  publisher->publishEndpoint(endpointNamed("endpoint.a2", ::geteuid()), "helper.backup.7");
  publisher->barrier();
  publisher->disconnect();
  // The switchboard learns of the disconnect on its own time, so the lookup is repeated until the
  // name is gone.
  EXPECT_TRUE(waitUntil([&] { return reader->endpointForName("helper.backup.7") == nullptr; }, 5s));
}

TEST_F(SwitchboardSocketTest, NotificationsReachTheMatchingObserversOfOtherPrograms) {
  startSwitchboard();
  auto poster = client();
  auto listener = client();
  Heard any, one;
  // A subscription without a source hears the name from every source, while the second one below
  // hears only "command.1".
  listener->addObserver("any", "RepositoryAccessDidChange", std::nullopt, any.block());
  listener->addObserver("one", "RepositoryAccessDidChange", std::string("command.1"), one.block());
  // Both subscriptions must be in place before another client posts, or the first notes could be
  // missed.
  listener->barrier();

  poster->postNotification("RepositoryAccessDidChange", std::string("command.2"), PlistDictionary{{"n", PlistValue(2)}});
  poster->postNotification("RepositoryAccessDidChange", std::string("command.1"), PlistDictionary{{"n", PlistValue(1)}});
  poster->postNotification("SomethingElse", std::nullopt, {});
  poster->barrier();

  // Of the three posts, "any" hears the two with its name and "one" hears only the post from
  // "command.1"; "SomethingElse" reaches neither.
  ASSERT_TRUE(waitUntil([&] { return any.count() == 2 && one.count() == 1; }, 5s));
  {
    std::lock_guard lock(one.mutex);
    EXPECT_EQ(one.notes[0].first, std::optional<std::string>("command.1"));
    EXPECT_EQ(one.notes[0].second.at("n").intValue(), 1);
  }

  listener->removeObserver("any");
  listener->barrier();
  poster->postNotification("RepositoryAccessDidChange", std::string("command.1"), {});
  // The note to the observer that stayed shows that the post came through, so the unchanged count
  // of the removed one means something.
  ASSERT_TRUE(waitUntil([&] { return one.count() == 2; }, 5s));
  EXPECT_EQ(any.count(), 2u);
}

// A restart loses the registries and with them the names and subscriptions. The clients have to
// bring both back after the start notice, without the test publishing or subscribing again.
TEST_F(SwitchboardSocketTest, ProgramsRegisterAgainWhenTheSwitchboardRestarts) {
  startSwitchboard();
  auto poster = client();
  auto listener = client();
  Heard heard;
  listener->addObserver("watch", "log.rotation", std::nullopt, heard.block());
  poster->publishEndpoint(endpointNamed("endpoint.r", ::geteuid()), "helper.restore.9");
  poster->barrier();
  listener->barrier();
  StartNoticeWatcher watcher({runtime_ + "/kavrell"},
                             [&](const std::string& service) {
                               // Passes the notice on to both clients, which is what makes them
                               // connect again.
                               for (auto& c : {poster, listener}) c->switchboardDidStart(service);
                             },
                             50ms);

  stopSwitchboard();
  // Both clients must have noticed the loss first; otherwise the later check for a connection
  // could pass on the old one.
  ASSERT_TRUE(waitUntil([&] { return !poster->connected() && !listener->connected(); }, 5s));
  startSwitchboard();
  // Starting through the fixture only makes the registry and the listener, so the test posts the
  // notice itself, in the folder the listener reports.
  ASSERT_EQ(SwitchboardStartNotice::post(listener_->folder(), serviceName()), 0);

  ASSERT_TRUE(waitUntil([&] { return poster->connected() && listener->connected(); }, 5s));
  // Waits on both connections before looking: the poster has the name to publish again and the
  // listener the subscription to renew.
  listener->barrier();
  poster->barrier();
  auto found = std::dynamic_pointer_cast<SocketEndpoint>(listener->endpointForName("helper.restore.9"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->address().name, "endpoint.r");
  poster->postNotification("log.rotation", std::nullopt, {});
  EXPECT_TRUE(waitUntil([&] { return heard.count() == 1; }, 5s));
}

TEST_F(SwitchboardSocketTest, SystemSwitchboardAdmitsOnlyRootAndItsUsers) {
  // Connecting as other users, as this test does below, takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t member = 4242;
  // Other users must reach the system folder to be turned away by the peer check.
  ::chmod(folder_.path().c_str(), 0755);
  // Both registries come before the listener, because the factory reads the admitted users from
  // them once, when it is called.
  UserSwitchboard::createSwitchboardForUser(member);
  UserSwitchboard::createSwitchboardForUser(0);
  listener_ = socketSwitchboardListenerFactory()(KLSwitchboardConnection::kSystemServiceName);

  KLServiceConnection asMember(KLSwitchboardConnection::kSystemServiceName, std::nullopt,
                               switchboardingPrivateProtocol());
  asMember.setConnectAsUser(member);
  EXPECT_TRUE(asMember.ping());

  // Another user's connection is closed at once, before anything is read.
  OwnedDescriptor outsider = UnixSocket::connectTo(ServiceAddress::system(KLSwitchboardConnection::kSystemServiceName).path(),
                                                   UnixSocket::Clock::now() + 5s, kNobody);
  // The connect itself succeeds, since the system socket has mode 0666; the refusal comes
  // afterwards, from the admission check.
  ASSERT_TRUE(outsider.valid());
  EXPECT_TRUE(waitUntil([&] { return closedByPeer(outsider.get()); }, 5s));
  // The same refusal as a program meets it: the ping gets no answer.
  KLServiceConnection asNobody(KLSwitchboardConnection::kSystemServiceName, std::nullopt,
                               switchboardingPrivateProtocol());
  asNobody.setConnectAsUser(kNobody);
  EXPECT_FALSE(asNobody.ping());
}

// The built program, serving a per-user service (as nobody when the test runs as root).
class SwitchboardProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavrell-switchboard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    // Under root the program runs as another user, so the per-user service is tested without
    // root's rights in either case.
    user_ = ::geteuid() == 0 ? kNobody : ::geteuid();
    root_ = base_ + "/root";
    // Under root the runtime folder lies below the local root as run/user/65534; otherwise it is a
    // plain folder named by XDG_RUNTIME_DIR.
    runtime_ = ::geteuid() == 0 ? root_ + "/run/user/" + std::to_string(user_) : base_ + "/runtime";
    std::filesystem::create_directories(runtime_);
    std::filesystem::create_directories(base_ + "/data");
    // The modes are set explicitly because the umask applies to created folders, and the other
    // user must be able to pass through these to reach its runtime folder.
    for (const auto& folder : {root_, root_ + "/run", root_ + "/run/user"}) ::chmod(folder.c_str(), 0755);
    ::chmod(runtime_.c_str(), 0700);
    // The folder has mode 0700, so the program can use it only when it belongs to the program's
    // user.
    ASSERT_EQ(::chown(runtime_.c_str(), user_, user_), 0);
    ASSERT_EQ(::chown((base_ + "/data").c_str(), user_, user_), 0);
    // Set in the test process, so the test's own clients and the forked program, which inherits
    // the environment, work with the same folders.
    localRoot_.emplace("KAVRELL_LOCAL_ROOT", root_);
    runtimeDir_.emplace("XDG_RUNTIME_DIR", runtime_);
    dataHome_.emplace("XDG_DATA_HOME", base_ + "/data");
  }
  void TearDown() override {
    // Still positive only when waitForExit has not collected the child, as after a failed
    // assertion. The kill keeps a program from outliving its test.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    std::filesystem::remove_all(base_);
  }

  // handed: the path of a socket the program is handed the way the service manager
  // does it: made and listening before the program starts, by a process of the user
  // (the peer check of clients asks for the owner's credentials), on descriptor 3 with
  // LISTEN_FDS=1 and LISTEN_PID of the program's own process.
  void start(const std::string& handed = std::string()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so the zeroed address keeps a terminating null after the path.
    ASSERT_LT(handed.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, handed.data(), handed.size());
    const std::string folder = handed.substr(0, handed.rfind('/'));
    child_ = ::fork();
    if (child_ == 0) {
      // The groups go first and the user last: once the user ID is given up, the process may no
      // longer change its groups. The exit codes 120, 121 and 122 tell a failed change of user, a
      // failed exec and a failed socket setup apart.
      if (user_ != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(user_) != 0 || ::setuid(user_) != 0)) {
        ::_exit(120);
      }
      if (handed.empty()) {
        ::execl(KAVRELL_SWITCHBOARD_PATH, "kavrell-switchboard", static_cast<char*>(nullptr));
        ::_exit(121);
      }
      ::mkdir(folder.c_str(), 0700);
      // Made without the close-on-exec flag, since the descriptor has to survive two execs, the
      // shell and then the program.
      const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listening, 16) != 0) {
        ::_exit(122);
      }
      // dup2 puts the socket on 3 and the original is closed, so the program gets just one copy.
      // When the socket already is 3, closing it would lose it.
      if (listening != 3 && (::dup2(listening, 3) != 3 || ::close(listening) != 0)) ::_exit(122);
      // The shell's own process id is the program's once it replaces itself.
      ::execl("/bin/sh", "sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"", KAVRELL_SWITCHBOARD_PATH,
              static_cast<char*>(nullptr));
      ::_exit(121);
    }
  }
  // The exit status, or -1 when it did not end in time.
  int waitForExit() {
    // 1000 tries with 10 ms between them give the program about ten seconds.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        // The process ID is free for reuse once collected, so it is cleared to keep TearDown from
        // killing it.
        child_ = -1;
        // An end by signal reads as in a shell: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string base_, root_, runtime_;
  uid_t user_ = 0;
  pid_t child_ = -1;
  std::optional<ScopedEnvironment> localRoot_, runtimeDir_, dataHome_;
};

TEST_F(SwitchboardProgramTest, ServesThePerUserServiceAndEndsOnInterruptWithZero) {
  start();
  const std::string service = "com.kavrell.switchboard." + std::to_string(user_);
  // The socket file is the sign that the started program has set up its service; the long limit
  // allows for a slow start.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(runtime_ + "/kavrell/" + service); }, 30s));

  // A root process reaches the user's switchboard as that user, as a root engine does.
  auto publisher = KLSwitchboardConnection::make(SocketSwitchboardLink::make(user_, service), user_, service);
  auto reader = KLSwitchboardConnection::make(SocketSwitchboardLink::make(user_, service), user_, service);
  publisher->publishEndpoint(std::make_shared<SocketEndpoint>(ServiceAddress::user("endpoint.p", user_)), "helper.p");
  publisher->barrier();
  EXPECT_EQ(publisher->identifier(), service);
  EXPECT_NE(reader->endpointForName("helper.p"), nullptr);

  ASSERT_EQ(::kill(child_, SIGINT), 0);
  // Zero means that the program handled the interrupt itself; death by SIGINT would read as 130.
  EXPECT_EQ(waitForExit(), 0);
  // The program made this socket, so it also removes it, unlike one that was handed over.
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/kavrell/" + service));
}

TEST_F(SwitchboardProgramTest, ServesTheSocketTheServiceManagerHandsOverAndLeavesItInPlace) {
  const std::string service = "com.kavrell.switchboard." + std::to_string(user_);
  const std::string path = runtime_ + "/kavrell/" + service;
  start(path);
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }, 30s));
  auto publisher = KLSwitchboardConnection::make(SocketSwitchboardLink::make(user_, service), user_, service);
  auto reader = KLSwitchboardConnection::make(SocketSwitchboardLink::make(user_, service), user_, service);
  publisher->publishEndpoint(std::make_shared<SocketEndpoint>(ServiceAddress::user("endpoint.h", user_)), "helper.h");
  publisher->barrier();
  EXPECT_NE(reader->endpointForName("helper.h"), nullptr);

  // Taken while the program still runs, for comparison after its end.
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  ASSERT_EQ(::kill(child_, SIGINT), 0);
  EXPECT_EQ(waitForExit(), 0);
  // The socket is the manager's: it stays for the next start.
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // The same inode shows that the file was left alone, not removed and made again under the same
  // path.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(SwitchboardProgramTest, ASocketHandedOverForAnotherPlaceIsRefused) {
  const std::string service = "com.kavrell.switchboard." + std::to_string(user_);
  start(runtime_ + "/kavrell/elsewhere");
  // Status 1 is the program's own refusal; failures of the child before the exec would read as 120
  // to 122.
  EXPECT_EQ(waitForExit(), 1);
  // The program must not fall back to a socket of its own after refusing the one it was handed.
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/kavrell/" + service));
}

}  // namespace
}  // namespace kavrell
