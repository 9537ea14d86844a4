/*
 * Exercises message frames alone first, then whole connections over Unix socket pairs. The frame
 * tests feed bytes straight to a MessageFrameReader. The connection tests mostly use Linked, which
 * joins a server serving a Component to a client; tests of refused input put a new server on a
 * second pair and write raw frames to its other end. Handlers run on the connections' own threads,
 * so results are awaited with bounded waits or read from atomics. The last test puts the server in
 * a child process in order to stop it.
 */
#include "ipc/MessageConnection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "ipc/ComponentProtocolDeclarations.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using namespace argument_classes;

// Builds a frame by hand so that a test can send contents encodeMessageFrame would not produce: a
// 4-byte big-endian length, then the archive. An archive of 300 bytes gets the prefix 0, 0, 1, 44.
PlistData framed(const PlistValue& root) {
  PlistData archive = KeyedArchiver::archivedData(root, true);
  PlistData bytes(4 + archive.size());
  storeBigEndian32(bytes.data(), uint32_t(archive.size()));
  std::copy(archive.begin(), archive.end(), bytes.begin() + 4);
  return bytes;
}

// Two frames are joined and fed one byte at a time, so the reader must hold partial lengths and
// bodies and still stop exactly where the first frame ends.
TEST(MessageFrame, CallAndReplyComeBackByteByByte) {
  Message call = Message::call(3, "setThing", {PlistValue("text"), PlistValue(42), PlistValue(PlistDictionary{{"k", PlistData{1, 2}}})}, 9);
  Message reply = Message::reply(9, {PlistValue(true)});
  PlistData stream = encodeMessageFrame(call);
  PlistData second = encodeMessageFrame(reply);
  stream.insert(stream.end(), second.begin(), second.end());
  MessageFrameReader reader;
  std::vector<Message> read;
  for (uint8_t byte : stream) {
    reader.append(&byte, 1);
    while (auto message = reader.next()) read.push_back(std::move(*message));
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].target, 3u);
  EXPECT_EQ(read[0].method, "setThing");
  EXPECT_EQ(read[0].serial, 9u);
  EXPECT_EQ(PlistValue(read[0].arguments), PlistValue(call.arguments));
  EXPECT_TRUE(read[1].isReply());
  EXPECT_EQ(read[1].serial, 9u);
  EXPECT_FALSE(reader.inFrame());
}

TEST(MessageFrame, MalformedFramesAreRefused) {
  registerMessageArgumentClasses();
  // Gives a length prefix followed by four zero bytes, so the announced length is what these cases
  // are about.
  auto header = [](uint32_t length) {
    PlistData bytes(4);
    storeBigEndian32(bytes.data(), length);
    bytes.resize(8, 0);
    return bytes;
  };
  // The cases go from outside to inside: first the length, then the archive, then the dictionary's
  // keys and values. The last one names descriptor 0 although none was received.
  struct Case {
    const char* name;
    PlistData bytes;
  } cases[] = {
      {"empty frame", header(0)},
      {"over 16 MiB", header(kMaxMessageFrameLength + 1)},
      {"not an archive", PlistData{0, 0, 0, 3, 'a', 'b', 'c'}},
      {"root not a dictionary", framed(PlistValue("x"))},
      {"neither method nor reply", framed(PlistValue(PlistDictionary{{"args", PlistArray{}}}))},
      {"both method and reply", framed(PlistValue(PlistDictionary{{"method", "m"}, {"reply", 1}}))},
      {"empty method", framed(PlistValue(PlistDictionary{{"method", ""}}))},
      {"method not text", framed(PlistValue(PlistDictionary{{"method", 5}}))},
      {"reply serial 0", framed(PlistValue(PlistDictionary{{"reply", 0}}))},
      {"negative serial", framed(PlistValue(PlistDictionary{{"method", "m"}, {"serial", -1}}))},
      {"arguments not a list", framed(PlistValue(PlistDictionary{{"method", "m"}, {"args", "x"}}))},
      {"descriptors that did not come", framed(PlistValue(PlistDictionary{{"method", "m"}, {"fds", 1}}))},
      {"file handle beyond the descriptors",
       framed(PlistValue(PlistDictionary{{"method", "m"},
                                         {"args", PlistArray{PlistValue(PlistObjectRef(
                                                      std::make_shared<MessageFileHandle>(0)))}}}))},
  };
  for (auto& c : cases) {
    // A new reader for each case keeps leftover bytes of one bad frame from causing the refusal of
    // the next.
    MessageFrameReader reader;
    reader.append(c.bytes.data(), c.bytes.size());
    try {
      reader.next();
      ADD_FAILURE() << c.name << " was read";
    } catch (const KLException& e) {
      // The kind of exception matters: readLoop catches KLException and closes the connection,
      // while any other type would escape from it.
      EXPECT_EQ(e.name(), KLException::IPC) << c.name;
    }
  }
}

// A large frame of a peer that has gone is not decoded to its end; a small one, read
// before anyone asks, still is.
TEST(MessageFrame, ALargeFrameOfAPeerThatLeftIsNotDecoded) {
  // The numbers form one list inside the argument list, so the call has a single argument however
  // large count is.
  auto numbers = [](size_t count) {
    PlistArray list;
    for (size_t i = 0; i < count; ++i) list.emplace_back(int64_t(i));
    PlistArray arguments;
    arguments.emplace_back(std::move(list));
    return encodeMessageFrame(Message::call(0, "numbers", std::move(arguments)));
  };
  const PlistData large = numbers(3 * KeyedUnarchiver::Limits::kValuesPerCheck);
  const PlistData small = numbers(10);
  for (bool present : {true, false}) {
    int asked = 0;
    MessageFrameReader reader;
    reader.setPeerPresent([&] {
      ++asked;
      return present;
    });
    reader.append(small.data(), small.size());
    EXPECT_TRUE(reader.next()) << present;
    // Ten values stay below the point where the reader first asks about the peer, so the predicate
    // is not consulted at all.
    EXPECT_EQ(asked, 0);
    reader.append(large.data(), large.size());
    if (present) {
      EXPECT_EQ(reader.next()->arguments[0].array()->size(), 3 * KeyedUnarchiver::Limits::kValuesPerCheck);
      // Three times kValuesPerCheck values give at least three checks while the peer is present.
      // When it is gone, the first answer already stops the decoding, hence exactly one question
      // below.
      EXPECT_GE(asked, 3);
    } else {
      EXPECT_THROW(reader.next(), KLException);
      EXPECT_EQ(asked, 1);
    }
  }
}

// A component in the test: answers its version, and counts one-way calls.
class Component : public KLComponentServing {
 public:
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryComponentVersionWithReply(const std::function<void(std::string)>& reply) override {
    // exchange clears the flag as it reads it, so only one query is delayed. The sleep holds up
    // the server's serial queue, and calls behind it wait as well.
    if (delayFirst.exchange(false)) std::this_thread::sleep_for(400ms);
    // The first answer is the bare version and later ones end in "+", so a test can tell which
    // answer it got.
    reply(kHelperComponentVersion + std::string(answers++ ? "+" : ""));
  }
  void queryBuildNumberWithReply(const std::function<void(uint32_t)>& reply) override { reply(kComponentBuildNumber); }
  void didInstallComponent() override { ++installs; }
  void willUninstallComponent() override {}
  // Changed on the server's queue and read from the test's thread, so the counters must be atomic.
  std::atomic<int> installs{0};
  std::atomic<int> answers{0};
  std::atomic<bool> delayFirst{false};
};

// Both ends of a socket pair: the server serving a Component, the client as a proxy.
struct Linked {
  std::shared_ptr<Component> component = std::make_shared<Component>();
  std::shared_ptr<MessageConnection> server;
  std::shared_ptr<MessageConnection> client;
  // The empty default uses the limits written in the struct, not those set through setDefaults.
  explicit Linked(ConnectionLimits limits = {}) {
    auto [a, b] = UnixSocket::pair();
    server = MessageConnection::make(std::move(a), "server", limits);
    server->setRootObject(exportComponentServing(component));
    server->start();
    client = MessageConnection::make(std::move(b), "client", limits);
    // The client exports no object, so nothing else would allow the classes that the server's
    // replies may carry.
    client->allowClasses(componentServingProtocol().classes());
    client->start();
  }
  // Both ends need an explicit close, because their reader threads hold references and dropping
  // the pointers here would not end them.
  ~Linked() {
    client->close();
    server->close();
  }
  KLComponentServingProxy proxy() { return KLComponentServingProxy(client); }
};

template <typename T>
T awaited(std::future<T>& future) {
  EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
  return future.get();
}

TEST(MessageConnection, ProxyCallsReachTheComponentAndRepliesComeBack) {
  Linked link;
  auto proxy = link.proxy();
  std::promise<std::string> version;
  std::promise<uint32_t> build;
  // The handlers refer to promises on this stack frame, so both answers are awaited before the
  // test ends.
  proxy.queryComponentVersionWithReply([&](std::string v) { version.set_value(v); });
  proxy.queryBuildNumberWithReply([&](uint32_t b) { build.set_value(b); });
  proxy.didInstallComponent();
  auto versionFuture = version.get_future();
  auto buildFuture = build.get_future();
  EXPECT_EQ(awaited(versionFuture), kHelperComponentVersion);
  EXPECT_EQ(awaited(buildFuture), kComponentBuildNumber);
  // Calls are handled in order, so the one-way call ran before the barrier answers.
  link.client->callSync(0, *componentMessagingProtocol().method("barrierWithCompletion"), {});
  EXPECT_EQ(link.component->installs.load(), 1);
}

// Writes raw bytes from the client's side and tells whether the server closed.
bool serverClosesAfter(Linked& link, int clientSocket, const PlistData& bytes) {
  EXPECT_TRUE(UnixSocket::sendAll(clientSocket, bytes.data(), bytes.size(), {}, UnixSocket::Clock::now() + 5s));
  // Closing happens on the server's reader thread, so it is polled for: 500 rounds of 10 ms give
  // it about 5 s, and the loop ends as soon as it closes.
  for (int i = 0; i < 500 && !link.server->isClosed(); ++i) std::this_thread::sleep_for(10ms);
  return link.server->isClosed();
}

TEST(MessageConnection, RefusedCallsCloseTheConnection) {
  // These frames are well formed and decode; what refuses them is the check against the protocol,
  // the object table or the pending calls. Serial 77 matches nothing because this server has made
  // no calls.
  struct Case {
    const char* name;
    Message message;
  } cases[] = {
      {"unknown method", Message::call(0, "formatDisk", {})},
      {"wrong arity", Message::call(0, "didInstallComponent", {PlistValue(1)})},
      {"no reply serial for a method that answers", Message::call(0, "queryBuildNumberWithReply", {}, 0)},
      {"reply expected of a one-way method", Message::call(0, "didInstallComponent", {}, 4)},
      {"unknown object", Message::call(7, "didInstallComponent", {})},
      {"reply to no call", Message::reply(77, {})},
  };
  for (auto& c : cases) {
    // A bare socket stands in for the client so the test writes what a proxy never would.
    auto [a, b] = UnixSocket::pair();
    Linked link;
    // Replaces the server that Linked made. The replaced one lives on through its reader thread
    // until ~Linked closes the client and it sees the end of the stream.
    link.server = MessageConnection::make(std::move(a), "server");
    link.server->setRootObject(exportComponentServing(link.component));
    link.server->start();
    EXPECT_TRUE(serverClosesAfter(link, b.get(), encodeMessageFrame(c.message))) << c.name;
    // Some cases name didInstallComponent itself, so a count of zero shows that the check comes
    // before the handler.
    EXPECT_EQ(link.component->installs.load(), 0) << c.name;
  }
}

TEST(MessageConnection, ArgumentOfAClassOutsideItsListClosesTheConnection) {
  // Static because ExportedObject keeps only a pointer to the protocol, which must outlive the
  // connection's use of it.
  static const ProtocolDeclaration protocol("Naming", {}, {{"setName", {text()}, std::nullopt}});
  for (PlistValue argument : {PlistValue(5), PlistValue(PlistArray{"a"}), PlistValue(PlistData{1})}) {
    auto [a, b] = UnixSocket::pair();
    std::atomic<int> calls{0};
    Linked link;
    link.server = MessageConnection::make(std::move(a), "server");
    link.server->setRootObject({&protocol, [&](Message&, const MessageReply&) { ++calls; }});
    link.server->start();
    EXPECT_TRUE(serverClosesAfter(link, b.get(), encodeMessageFrame(Message::call(0, "setName", {argument}))))
        << argument.description();
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST(MessageConnection, AnUnfinishedFrameTimesOut) {
  ConnectionLimits limits;
  limits.frame = 100ms;
  auto [a, b] = UnixSocket::pair();
  Linked link;
  link.server = MessageConnection::make(std::move(a), "server", limits);
  link.server->setRootObject(exportComponentServing(link.component));
  link.server->start();
  // Three of the four length bytes are enough to put the reader inside a frame, so the 100 ms
  // limit applies and the server closes without ever learning the length.
  EXPECT_TRUE(serverClosesAfter(link, b.get(), PlistData{0, 0, 1}));
}

TEST(MessageConnection, DescriptorsTravelWithTheirCall) {
  static const ProtocolDeclaration protocol("Reading", {}, {{"readFrom", {fileHandle()}, {{data()}}}});
  auto [a, b] = UnixSocket::pair();
  auto server = MessageConnection::make(std::move(a), "server");
  server->setRootObject({&protocol, [](Message& call, const MessageReply& reply) {
                           // Argument 0 holds an index into the descriptors that came with the
                           // call. The handler takes ownership, and fd closes the received copy
                           // when it goes out of scope.
                           OwnedDescriptor fd = call.takeDescriptor(call.arguments.at(0));
                           char buffer[64];
                           ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                           // A failed read returns -1; turning that into 0 gives an empty answer
                           // instead of a range that ends before it begins.
                           reply({PlistValue(PlistData(buffer, buffer + (n > 0 ? n : 0)))});
                         }});
  server->start();
  auto client = MessageConnection::make(std::move(b), "client");
  client->allowClasses(protocol.classes());
  client->start();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ASSERT_EQ(::write(pipeFds[1], "piped", 5), 5);
  ::close(pipeFds[1]);
  // MessageFileHandle(0) refers to the first entry of the descriptor list. The client keeps its
  // own copy of the pipe end and closes it after the call.
  Message reply = client->callSync(0, *protocol.method("readFrom"),
                                   {PlistValue(PlistObjectRef(std::make_shared<MessageFileHandle>(0)))}, 5s,
                                   {pipeFds[0]});
  ::close(pipeFds[0]);
  EXPECT_EQ(reply.arguments.at(0), PlistValue(PlistData{'p', 'i', 'p', 'e', 'd'}));
  // No Linked here to do it, so both ends are closed by hand to let their reader threads finish.
  client->close();
  server->close();
}

TEST(MessageConnection, ATimedOutCallTearsDownAndItsLateReplyAnswersNothing) {
  Linked link;
  link.component->delayFirst = true;
  const auto& version = *componentServingProtocol().method("queryComponentVersionWithReply");
  try {
    // The component sleeps 400 ms and the limit is 50 ms, so the call gives up long before the
    // answer exists.
    link.client->callSync(0, version, {}, 50ms);
    ADD_FAILURE() << "the call did not time out";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "message timed out");
  }
  EXPECT_TRUE(link.client->isClosed());
  try {
    // The 2 s limit is not reached: enqueueCall finds the connection closed and throws before
    // anything is written, which is why the reason differs from the first call's.
    link.client->callSync(0, version, {}, 2s);
    ADD_FAILURE() << "a call went out on a torn-down connection";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "connection closed");
  }
}

TEST(MessageConnection, AStoppedPeerFailsASynchronousCallAtItsLimit) {
  auto [a, b] = UnixSocket::pair();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops the client's end and the parent drops the server's, so each process holds
    // only its own side and a hang-up of either can be seen by the other.
    b.reset();
    auto server = MessageConnection::make(std::move(a), "child");
    server->setRootObject(exportComponentServing(std::make_shared<Component>()));
    server->start();
    ::pause();
    ::_exit(0);
  }
  a.reset();
  auto client = MessageConnection::make(std::move(b), "client");
  client->allowClasses(componentServingProtocol().classes());
  client->start();
  const auto& barrier = *componentMessagingProtocol().method("barrierWithCompletion");
  // A first call that succeeds shows that the child is serving, so the later failure can be put
  // down to the stop.
  client->callSync(0, barrier, {}, 5s);
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  // The signal is delivered later than kill returns: wait until the peer is really stopped.
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child as well as for one that has ended.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  // A stopped process keeps its socket open and the kernel still accepts the small frame, so
  // neither the write nor a hang-up ends this call, only its 100 ms limit.
  EXPECT_THROW(client->callSync(0, barrier, {}, 100ms), KLException);
  EXPECT_TRUE(client->isClosed());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kavrell
