/*
 * Runs real services and callers against each other over Unix sockets in temporary folders, within
 * one process. The first tests cover where sockets lie and which folders or leftover files are
 * accepted; the next cover calls, peer checks, loss and reconnection; the last add a small
 * registry that plays the switchboard for published names. A ping serves as the usual probe, since
 * it connects, verifies and makes a barrier round trip in one call. Replies and losses arrive on
 * other threads, so the tests wait with a barrier, a drained main queue or a bounded poll before
 * they look at shared state.
 */
#include "ipc/KLConnection.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/ServiceSockets.h"
#include "ipc/SwitchboardProtocolDeclarations.h"
#include "ipc/testing/ServiceFolders.h"
#include "platform/Dispatch.h"
#include "platform/UnixSocket.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::waitUntil;

// The object the test services export. Its barrier completes at once, so the reply tells the
// caller that the messages sent ahead of it were handled.
class Component : public KLComponentServing {
 public:
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override {
    reply(kSwitchboardComponentVersion);
  }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override { ++installs; }
  void willUninstallComponent() override {}
  // Atomic because the service counts on its own thread while the test reads.
  std::atomic<int> installs{0};
};

// A runtime folder and a local root of the test's own.
class ServiceSocketTest : public ::testing::Test, protected testing::ServiceFolders {
 protected:

  ServiceAddress userAddress(const std::string& name) { return ServiceAddress::user(name, ::geteuid()); }
  // The returned pointer is the service's lifetime: resetting it takes the service down. Throws
  // KLException when the folder or an existing file at the address is not acceptable. By default
  // it admits the user running the tests.
  std::unique_ptr<KLConnectionServiceSingleton> serve(const ServiceAddress& address,
                                                      PeerAdmission admission = PeerAdmission::user(::geteuid())) {
    return std::make_unique<KLConnectionServiceSingleton>(address, 0600, std::move(admission),
                                                          exportComponentServing(component_));
  }

  std::shared_ptr<Component> component_ = std::make_shared<Component>();
};

// For a process with effective id 1000, the last check expects the folder of user 1001 below the
// local root, although this process has a runtime folder of its own set.
TEST_F(ServiceSocketTest, ServiceNamesLieInTheirFolders) {
  EXPECT_EQ(ServiceAddress::system("com.kavrell.switchboard").path(), root_ + "/run/kavrell/com.kavrell.switchboard");
  EXPECT_EQ(userAddress("com.kavrell.tool.5").path(), runtime_ + "/kavrell/com.kavrell.tool.5");
  // Another user's folder never comes from this process's environment.
  EXPECT_EQ(ServiceAddress::user("x", ::geteuid() + 1).path(),
            root_ + "/run/user/" + std::to_string(::geteuid() + 1) + "/kavrell/x");
}

TEST_F(ServiceSocketTest, UnsafeRuntimeFoldersAreRefused) {
  struct Case {
    const char* name;
    // Spoils one thing in an otherwise good folder. The group-writable case sets its mode with
    // chmod after mkdir, because mkdir's mode is cut by the umask: 0770 under a umask of 022 would
    // become 0750 and the case would test nothing.
    std::function<void()> spoil;
  } cases[] = {
      {"runtime folder writable by others", [&] { ::chmod(runtime_.c_str(), 0777); }},
      {"service folder writable by its group",
       [&] {
         ::mkdir((runtime_ + "/kavrell").c_str(), 0700);
         ::chmod((runtime_ + "/kavrell").c_str(), 0770);
       }},
      {"service folder a link", [&] { ::symlink(folder_.path().c_str(), (runtime_ + "/kavrell").c_str()); }},
  };
  for (auto& c : cases) {
    // Each case starts from a new private folder, so a flaw left by the case before cannot cause
    // the refusal.
    std::filesystem::remove_all(runtime_);
    ::mkdir(runtime_.c_str(), 0700);
    c.spoil();
    try {
      // Reaching the next line means that no exception came, which is the failure. The reason is
      // compared as well, so that an unrelated error does not pass for a refusal.
      serve(userAddress("svc"));
      ADD_FAILURE() << c.name << " was used";
    } catch (const KLException& e) {
      EXPECT_STREQ(e.reason().c_str(), "runtime folder is not safe") << c.name;
    }
  }
}

TEST_F(ServiceSocketTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  ServiceAddress address = userAddress("svc");
  {
    // The service folder has to exist before a bare listener can bind in it.
    openServiceFolder(address);
    // A listener that died without removing its socket.
    OwnedDescriptor dead = UnixSocket::listenAt(address.path(), 0600);
    // Leaving this scope closes the descriptor, but a Unix socket's file stays until somebody
    // unlinks it, which gives the same picture as a crash.
    ASSERT_TRUE(dead.valid());
  }
  auto vendor = serve(address);
  KLServiceConnection caller("svc", ::geteuid(), componentServingProtocol());
  EXPECT_TRUE(caller.ping());
  try {
    serve(address);
    ADD_FAILURE() << "a running service was replaced";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "service already running");
  }
  // The refused second service must not have removed or replaced the first one's socket on its way
  // out.
  EXPECT_TRUE(caller.ping());
  vendor.reset();
  // Something else in the socket's place is never removed.
  testing::writeFile(address.path(), "not a socket");
  // Checking the content afterwards shows that the refusal came before the file was touched.
  EXPECT_THROW(serve(address), KLException);
  EXPECT_EQ(testing::readFile(address.path()), "not a socket");
}

TEST_F(ServiceSocketTest, SynchronousBlocksSeeTheirRepliesAndBadClientsLeaveTheServerServing) {
  auto vendor = serve(userAddress("svc"));
  // A client that sends garbage is dropped; the service goes on.
  OwnedDescriptor rude = UnixSocket::connectTo(userAddress("svc").path(), UnixSocket::Clock::now() + 5s);
  ASSERT_TRUE(rude.valid());
  const uint8_t garbage[] = {0, 0, 0, 4, 'j', 'u', 'n', 'k'};
  ASSERT_TRUE(UnixSocket::sendAll(rude.get(), garbage, sizeof garbage, {}, UnixSocket::Clock::now() + 5s));
  uint8_t byte;
  std::vector<OwnedDescriptor> none;
  // End of stream also counts as readable, so this wakes when the service closes the link, and
  // receive then returns 0. A service that kept the client would run into the five-second limit
  // instead.
  ASSERT_TRUE(UnixSocket::waitReadable(rude.get(), UnixSocket::Clock::now() + 5s));
  EXPECT_EQ(UnixSocket::receive(rude.get(), &byte, 1, none), 0) << "the service kept a malformed client";

  KLServiceConnection caller("svc", ::geteuid(), componentServingProtocol());
  std::string version;
  // The captured locals may be written from the link's thread. They are read after the call
  // returned true, when the barrier's reply has followed the version reply.
  bool done = caller.performSynchronousBlock([&](const RemoteProxy& proxy) {
    KLComponentServingProxy component(proxy.connection());
    component.didInstallComponent();
    component.queryComponentVersionWithReply([&](std::string v) { version = v; });
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(version, kSwitchboardComponentVersion);
  // Installing has no reply of its own, so the count proves that the barrier was answered after
  // that message was handled.
  EXPECT_EQ(component_->installs.load(), 1);
}

TEST_F(ServiceSocketTest, NoPeerMeansNoCallsAndNoConnection) {
  KLServiceConnection caller("nobody-serves-this", ::geteuid(), componentServingProtocol());
  bool called = false;
  // Nothing listens under this name, so connecting fails, no proxy exists and the block is
  // skipped. The ping then fails the same way, and no half-made link is left behind.
  EXPECT_FALSE(caller.performSynchronousBlock([&](const RemoteProxy&) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(caller.ping());
  EXPECT_FALSE(caller.connected());
}

TEST_F(ServiceSocketTest, PeersAreCheckedBothWays) {
  // A listener that admits only root refuses this (non-root) user before any message.
  if (::geteuid() != 0) {
    // Root would be admitted by this listener, so the case makes sense for an ordinary user alone.
    auto vendor = serve(userAddress("root-only"), PeerAdmission{});
    KLServiceConnection caller("root-only", ::geteuid(), componentServingProtocol());
    EXPECT_FALSE(caller.ping());
  }
  // A caller expecting another user at the address never talks to whoever serves there.
  auto vendor = serve(userAddress("svc"));
  ServiceAddress wrongOwner = userAddress("svc");
  // Folder and name stay the same, so the caller reaches the running service. If that runs as user
  // 1000, the caller now expects 1001 and drops the socket before a link is made from it.
  wrongOwner.owner = ::geteuid() + 1;
  KLEndpointConnection caller(std::make_shared<SocketEndpoint>(wrongOwner), componentServingProtocol());
  EXPECT_FALSE(caller.ping());
  // The same service with the true owner in its endpoint works, so the refusal above was due to
  // the owner alone.
  KLEndpointConnection rightCaller(vendor->endpoint(), componentServingProtocol());
  EXPECT_TRUE(rightCaller.ping());
}

TEST_F(ServiceSocketTest, ALostServiceIsReportedAndFoundAgainAtTheNextUse) {
  auto vendor = serve(userAddress("svc"));
  KLServiceConnection caller("svc", ::geteuid(), componentServingProtocol());
  std::atomic<int> invalidations{0};
  caller.setInvalidationHandler([&] { ++invalidations; });
  ASSERT_TRUE(caller.ping());
  vendor.reset();
  // Taking the service down leaves accepted links; ending the link itself reports it.
  caller.currentConnection()->close();
  // The handler runs on another thread, hence the poll. It is called after the link was dropped,
  // so connected is already false once the count is 1.
  EXPECT_TRUE(waitUntil([&] { return invalidations.load() == 1; }, 5s));
  EXPECT_FALSE(caller.connected());
  // The service is down, so this ping tries a new connection and fails; the caller stays usable
  // for the one that succeeds below.
  EXPECT_FALSE(caller.ping());
  vendor = serve(userAddress("svc"));
  EXPECT_TRUE(caller.ping());
}

TEST_F(ServiceSocketTest, ConcurrentSynchronousCallsAllGetTheirAnswer) {
  auto vendor = serve(userAddress("svc"));
  KLServiceConnection caller("svc", ::geteuid(), componentServingProtocol());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each ping adds 1 when it was answered and 0 otherwise, so 4 threads with 20 pings each
      // must reach 80. The threads share one link, made by whichever comes first, and their
      // barriers take turns on it.
      for (int j = 0; j < 20; ++j) answered += caller.ping();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 80);
}

TEST_F(ServiceSocketTest, AnonymousEndpointsAreRandomNamesInTheOwnersFolder) {
  // Making an address does not create a socket; two calls in a row must still give different
  // names, or two endpoints would meet in one file.
  ServiceAddress first = KLConnectionVendor::anonymousAddress();
  ServiceAddress second = KLConnectionVendor::anonymousAddress();
  EXPECT_EQ(first.folder, runtime_ + "/kavrell");
  EXPECT_NE(first.name, second.name);
  EXPECT_EQ(first.owner, ::geteuid());
}

// A process that crashed left its endpoint's socket behind; the next endpoint made in the
// folder removes it, and nothing a process still holds or that is not such a socket.
TEST_F(ServiceSocketTest, ANewEndpointRemovesTheSocketsOfEndpointsWhoseProcessIsGone) {
  const ServiceAddress live = KLConnectionVendor::anonymousAddress();
  auto serving = serve(live);
  const std::string folder = live.folder;
  {
    // Closed at the end of the scope, which leaves a socket file with no process behind it. This
    // is the one entry the next endpoint should remove.
    OwnedDescriptor dead = UnixSocket::listenAt(folder + "/endpoint.dead", 0600);
    ASSERT_TRUE(dead.valid());
    // Just as dead as the one above, but not named like an endpoint: the clean-up must leave it to
    // the service that owns the name.
    OwnedDescriptor named = UnixSocket::listenAt(folder + "/com.kavrell.named", 0600);
    ASSERT_TRUE(named.valid());
  }
  // A process between its bind and its listen refuses connections for a moment too.
  OwnedDescriptor binding(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string bindingPath = folder + "/endpoint.binding";
  // Strictly less, so that a terminating zero fits. The copy below does not write one; it comes
  // from the zeroed structure.
  ASSERT_LT(bindingPath.size(), sizeof address.sun_path);
  bindingPath.copy(address.sun_path, bindingPath.size());
  // Bound but never listening, and held open for the rest of the test: a connection attempt is
  // refused as with a dead socket, yet the file must stay.
  ASSERT_EQ(::bind(binding.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  testing::writeFile(folder + "/endpoint.file", "not a socket");

  // Starting this second endpoint is what triggers the clean-up of the folder.
  auto next = serve(KLConnectionVendor::anonymousAddress());
  // The status is taken without following links, so it tells about the folder entry itself.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/endpoint.dead")));
  for (const std::string& kept : {live.name, next->endpoint()->address().name, std::string("endpoint.binding"),
                                  std::string("com.kavrell.named"), std::string("endpoint.file")}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder + "/" + kept))) << kept;
  }
  KLServiceConnection caller(live.name, ::geteuid(), componentServingProtocol());
  EXPECT_TRUE(caller.ping());
  // A second sweep finds nothing more to remove, although the live, the bound and the plain file
  // entries are still there.
  EXPECT_EQ(removeStaleEndpointSockets(openServiceFolder(live).get(), live.folderOwner), 0u);
}

TEST_F(ServiceSocketTest, TheFactoryAsksItsServerClassForEveryConnection) {
  std::atomic<int> asked{0};
  // A start value that differs from the id expected below, so a server class that was never asked
  // cannot pass.
  std::atomic<uid_t> seenUser{uid_t(-1)};
  registerServerClass("TestRefuser", [&](const std::shared_ptr<MessageConnection>&, const ProtocolDeclaration&) {
    // Returning no object refuses the connection. The caller's socket does connect, and the
    // refusal shows when its verifying barrier fails.
    ++asked;
    return std::optional<ExportedObject>();
  });
  registerServerClass("TestServer", [&](const std::shared_ptr<MessageConnection>& connection,
                                        const ProtocolDeclaration& protocol) -> std::optional<ExportedObject> {
    ++asked;
    // The id comes from the connection's peer credentials, not from anything the caller sent.
    seenUser = connection->peer()->uid;
    // Compares addresses: the server class gets the very declaration the factory was made with.
    EXPECT_EQ(&protocol, &componentServingProtocol());
    // One object per connection.
    return exportComponentServing(std::make_shared<Component>());
  });
  KLConnectionServiceFactory factory(userAddress("factory"), 0600, PeerAdmission::user(::geteuid()), "TestRefuser",
                                     componentServingProtocol());
  KLServiceConnection caller("factory", ::geteuid(), componentServingProtocol());
  EXPECT_FALSE(caller.ping());
  EXPECT_EQ(asked.load(), 1);
  // The running factory takes the new name for later connections. An unknown name refuses them
  // without asking anyone, so the count stays at 1 until TestServer makes it 2.
  factory.setServerClass("NoSuchClass");
  EXPECT_FALSE(caller.ping());
  factory.setServerClass("TestServer");
  EXPECT_TRUE(caller.ping());
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(seenUser.load(), ::geteuid());
}

TEST_F(ServiceSocketTest, AsRootAnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (runs the peer as nobody)";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // A per-user service of a user other than nobody: only that user and root get in.
  ServiceAddress address{folder_.at("svcs"), "svc", 0, 0};
  // nobody must reach the socket, so that only the peer check can turn it away.
  ::chmod(folder_.path().c_str(), 0755);
  ::mkdir(address.folder.c_str(), 0755);
  // Mode 0666 lets every user open the socket, which leaves admission as the sole barrier. If
  // nobody is 65534, the admitted user is 65535, so nobody is turned away.
  KLConnectionServiceSingleton vendor(address, 0666, PeerAdmission::user(nobody->pw_uid + 1),
                                      exportComponentServing(component_));
  // Connecting with nobody's id on this thread (no forked child: a child of this threaded
  // process could stop on a lock another thread held at the fork).
  KLEndpointConnection caller(vendor.endpoint(), componentServingProtocol());
  caller.setConnectAsUser(nobody->pw_uid);
  EXPECT_FALSE(caller.ping());
  // Root is let in at the same socket, which shows that the service was up while nobody was
  // refused.
  KLEndpointConnection rootCaller(vendor.endpoint(), componentServingProtocol());
  EXPECT_TRUE(rootCaller.ping());
}

// A registry standing in for the switchboard: keeps what is published (stamped with the
// publisher as the connection saw it) and answers lookups.
class StandInRegistry {
 public:
  explicit StandInRegistry(const ServiceAddress& address)
      : vendor_(address, 0600, PeerAdmission::user(::geteuid()),
                ExportedObject{&switchboardingPrivateProtocol(),
                               [this](Message& call, const MessageReply& reply) { handle(call, reply); }}) {}
  // Puts a name in directly, without a message, so the message count does not move.
  void publish(const std::string& name, std::shared_ptr<ComponentEndpoint> endpoint) {
    std::lock_guard lock(mutex_);
    published_[name] = std::move(endpoint);
  }
  // Null for an unknown name, and also for an endpoint that is not a socket one.
  std::shared_ptr<SocketEndpoint> published(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = published_.find(name);
    return found == published_.end() ? nullptr : std::dynamic_pointer_cast<SocketEndpoint>(found->second);
  }
  int messages() const { return messages_.load(); }

 private:
  void handle(Message& call, const MessageReply& reply) {
    using Codec = MessageArgument<std::shared_ptr<ComponentEndpoint>>;
    // Barriers are answered before the count, so messages() covers registry traffic alone and a
    // test can ping without changing it.
    if (call.method == "barrierWithCompletion") return reply({});
    ++messages_;
    std::lock_guard lock(mutex_);
    if (call.method == "publishEndpoint") {
      // Publishing carries the endpoint first and the name second, while the other two methods
      // have the name first. Publishing again under the same name replaces the entry.
      published_[call.arguments.at(1).stringValue()] = Codec::decode(call.arguments.at(0), call);
    } else if (call.method == "redactEndpointForIdentifier") {
      published_.erase(call.arguments.at(0).stringValue());
    } else if (call.method == "queryEndpointForIdentifier") {
      auto found = published_.find(call.arguments.at(0).stringValue());
      // An unknown name still gets a reply, with an empty value, so the asker learns that nothing
      // is published. Publishing and redacting send no reply; tests follow them with a ping to
      // know they were handled.
      reply({found == published_.end() ? PlistValue() : Codec::encode(found->second)});
    }
  }

  std::mutex mutex_;
  std::atomic<int> messages_{0};
  std::map<std::string, std::shared_ptr<ComponentEndpoint>> published_;
  // Declared last, so it is built after and destroyed before the lock, counter and map that its
  // handler uses.
  KLConnectionServiceSingleton vendor_;
};

TEST_F(ServiceSocketTest, PublishedNamesAreLookedUpAtEveryConnect) {
  StandInRegistry registry(userAddress("registry"));
  auto switchboard = std::make_shared<KLServiceConnection>("registry", ::geteuid(), switchboardingPrivateProtocol());
  EndpointLookup lookup = switchboardEndpointLookup(switchboard);

  KLPublishedConnection unpublished("com.kavrell.monitor", lookup, componentServingProtocol());
  // The registry answers, but with nothing, so there is no address to try and no link is made.
  EXPECT_FALSE(unpublished.ping());
  EXPECT_FALSE(unpublished.connected());
  // A process that never reached a switchboard finds nothing, and goes on.
  KLPublishedConnection unreachable("helper.capture.1", switchboardEndpointLookup(nullptr), componentServingProtocol());
  EXPECT_FALSE(unreachable.ping());

  // Serves at a random address that callers can learn only through the registry or from the engine
  // itself.
  auto engine = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600,
                                                               PeerAdmission::user(::geteuid()),
                                                               exportComponentServing(component_));
  registry.publish("helper.capture.1", engine->endpoint());
  KLPublishedConnection published("helper.capture.1", lookup, componentServingProtocol());
  EXPECT_TRUE(published.ping());

  // A known endpoint that is gone is tried once, then the published one is taken.
  auto dead = std::make_shared<SocketEndpoint>(KLConnectionVendor::anonymousAddress());
  KLPublishedEndpointConnection known(dead, "helper.capture.1", lookup, componentServingProtocol());
  // One ping is enough, because both addresses are gathered for the same connect and the second is
  // tried right after the first fails.
  EXPECT_TRUE(known.ping());
}

// The process's switchboard connection, installed for one test.
class SharedSwitchboard {
 public:
  explicit SharedSwitchboard(std::shared_ptr<KLConnection> connection) {
    KLConnection::setSharedSwitchboardConnection(std::move(connection));
  }
  // Runs also when an ASSERT ends the test early, so the next test does not inherit this
  // connection.
  ~SharedSwitchboard() { KLConnection::setSharedSwitchboardConnection(nullptr); }
};

TEST_F(ServiceSocketTest, AVendorStaysPublishedAcrossSwitchboardRestarts) {
  auto switchboard = std::make_shared<KLServiceConnection>("registry", ::geteuid(), switchboardingPrivateProtocol());
  SharedSwitchboard shared(switchboard);
  KLConnectionServiceSingleton engine(KLConnectionVendor::anonymousAddress(), 0600, PeerAdmission::user(::geteuid()),
                                      exportComponentServing(component_));
  // Published before any switchboard runs: nothing goes out, the name is kept.
  engine.publishWithName("helper.verify.9");
  auto registry = std::make_unique<StandInRegistry>(userAddress("registry"));
  // This first ping makes the link and queues the connect notification for the main queue.
  // Draining the queue lets the vendor publish, and the ping after it returns once the registry
  // has handled that message.
  EXPECT_TRUE(switchboard->ping());
  drainMainQueue();
  EXPECT_TRUE(switchboard->ping());  // the republished name has been handled
  auto published = registry->published("helper.verify.9");
  ASSERT_NE(published, nullptr);
  // The registry must hold the engine's own address, and the owner must be the user who published
  // it.
  EXPECT_EQ(published->address().path(), engine.endpoint()->address().path());
  EXPECT_EQ(published->address().owner, ::geteuid());

  // The switchboard goes away and comes back: the next link publishes again.
  registry.reset();
  switchboard->currentConnection()->close();
  // The loss is noticed on another thread. Pinging sooner could still use the old link and fail
  // instead of making a new one.
  ASSERT_TRUE(waitUntil([&] { return !switchboard->connected(); }, 5s));
  registry = std::make_unique<StandInRegistry>(userAddress("registry"));
  EXPECT_TRUE(switchboard->ping());
  drainMainQueue();
  EXPECT_TRUE(switchboard->ping());
  EXPECT_NE(registry->published("helper.verify.9"), nullptr);
  // Goes the whole way a stranger would: asks the switchboard for the name, then connects to the
  // address it got.
  KLPublishedConnection caller("helper.verify.9", switchboardEndpointLookup(switchboard), componentServingProtocol());
  EXPECT_TRUE(caller.ping());

  engine.redact();
  // Redacting is a message without a reply, so this barrier makes sure it was handled before the
  // registry is read.
  EXPECT_TRUE(switchboard->ping());
  EXPECT_EQ(registry->published("helper.verify.9"), nullptr);
  // From here the count must not grow. The pings below leave it alone, and the drained main queue
  // gives a late publication its chance to show up.
  int sent = registry->messages();
  engine.shutdown();
  engine.redact();
  EXPECT_TRUE(switchboard->ping());
  drainMainQueue();
  EXPECT_EQ(registry->messages(), sent) << "a redacted vendor still spoke to the switchboard";
}

TEST_F(ServiceSocketTest, APlainVendorRefusesEveryConnection) {
  KLConnectionVendor vendor(userAddress("plain"), 0600, PeerAdmission::user(::geteuid()));
  // The vendor listens from here, so the caller does reach a socket; the ping fails because no
  // object is served on the link.
  vendor.resume();
  KLServiceConnection caller("plain", ::geteuid(), componentServingProtocol());
  EXPECT_FALSE(caller.ping());
  vendor.redact();  // never published: nothing to do
}

TEST_F(ServiceSocketTest, ARootCallerConnectsWithTheUsersId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (connects as nobody)";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ::chmod(folder_.path().c_str(), 0755);
  std::string userFolder = root_ + "/run/user/" + std::to_string(nobody->pw_uid);
  std::filesystem::create_directories(userFolder);
  ::chmod((root_ + "/run").c_str(), 0755);
  ::chmod((root_ + "/run/user").c_str(), 0755);
  ::chmod(userFolder.c_str(), 0700);
  // The folder is private to its owner, so it has to belong to nobody, while the folders above it
  // were opened with 0755 to let that user pass through.
  ASSERT_EQ(::chown(userFolder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::atomic<uid_t> seenUser{uid_t(-1)};
  registerServerClass("TestUserRecorder", [&](const std::shared_ptr<MessageConnection>& connection,
                                              const ProtocolDeclaration&) -> std::optional<ExportedObject> {
    seenUser = connection->peer()->uid;
    return exportComponentServing(component_);
  });
  // Root serves in the user's folder and admits only the user (and root).
  KLConnectionServiceFactory factory(ServiceAddress::user("engine", nobody->pw_uid, 0), 0666,
                                     PeerAdmission::user(nobody->pw_uid), "TestUserRecorder",
                                     componentServingProtocol());
  // The caller checks the server against the endpoint's owner. Root serves here, although the
  // folder belongs to the user, so the address must name root for the ping to succeed.
  KLEndpointConnection caller(factory.endpoint(), componentServingProtocol());
  caller.setConnectAsUser(nobody->pw_uid);
  EXPECT_TRUE(caller.ping());
  // The service sees the id under which the socket was connected, not the root id of the process.
  EXPECT_EQ(seenUser.load(), nobody->pw_uid);
  // The change of id must end with the connect; a thread left with the user's id would lose root's
  // rights for what follows.
  EXPECT_EQ(::geteuid(), 0u);
}

}  // namespace
}  // namespace kavrell
