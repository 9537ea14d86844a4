#include "ipc/CommandProtocolDeclarations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "ipc/ComponentProtocolDeclarations.h"
#include "ipc/testing/ConnectionPair.h"
#include "ipc/testing/RecordingListener.h"
#include "ipc/testing/StandInCommand.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

using Link = testing::ConnectionPair;

TEST(CommandProtocols, ACommandInAnotherProcessIsSteeredThroughItsProxy) {
  auto command = std::make_shared<testing::StandInCommand>();
  Link link(exportCommandMessaging(command), commandMessagingProtocol());
  CommandMessagingProxy proxy(link.client);
  std::promise<std::string> name;
  std::promise<std::tuple<bool, bool, bool>> state;
  proxy.setPerilousMode(true);
  proxy.setCustomDescription(std::string("nightly"));
  // A null path must cross as a call of its own: the list below expects it as the third message,
  // not dropped.
  proxy.setPrologScriptPath(nullptr);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The write end belongs to the proxy from here on, so the test itself closes just the read end.
  proxy.redirectLogPathToFile(pipeFds[1]);
  // The lambdas hold references to promises on this stack frame, so the replies must arrive before
  // the test returns.
  proxy.queryNameWithReply([&](std::string n) { name.set_value(n); });
  proxy.queryRunStateWithReply([&](bool r, bool f, bool h) { state.set_value({r, f, h}); });
  proxy.cancelFrom(4);
  link.barrier();
  ::close(pipeFds[0]);
  EXPECT_EQ(name.get_future().get(), "verify");
  EXPECT_EQ(state.get_future().get(), std::make_tuple(true, false, false));
  // One entry per call in sending order; the barrier is itself a message to the command and so
  // comes last.
  std::vector<std::string> expected{"setPerilousMode", "setCustomDescription", "setPrologScriptPath",
                                    "redirectLogPathToFile", "queryName", "queryRunState", "cancelFrom", "barrier"};
  EXPECT_EQ(command->messageNames(), expected);
  // Index 6 is cancelFrom, and 4 is the source passed to it above.
  EXPECT_EQ(command->messages().at(6).value, 4);
  EXPECT_THROW(proxy.addDirectListener(std::make_shared<testing::RecordingListener>()), KLException);
}

TEST(CommandProtocols, HoldAndActionIdentifierCrossTheLink) {
  auto command = std::make_shared<testing::StandInCommand>();
  Link link(exportCommandMessaging(command), commandMessagingProtocol());
  CommandMessagingProxy proxy(link.client);
  std::promise<std::optional<std::string>> before, after;
  std::promise<std::string> description;
  std::promise<bool> held;
  // The same query is sent before and after the setter. Getting nullopt first and the identifier
  // second shows that calls are handled in order and that a missing value stays distinct from an
  // empty string.
  proxy.queryActionUUIDWithReply([&](std::optional<std::string> uuid) { before.set_value(uuid); });
  proxy.setActionUUID(std::string("9F1C6C1E-0D4B-4C1A-8D0B-2B4F2E1C7A55"));
  proxy.queryActionUUIDWithReply([&](std::optional<std::string> uuid) { after.set_value(uuid); });
  proxy.queryDisplayDescriptionWithReply([&](std::string text) { description.set_value(text); });
  proxy.holdWithReason("Waiting on scheduler");
  // Sent between hold and release, so true is the answer only if the hold has taken effect and the
  // release has not.
  proxy.queryRunStateWithReply([&](bool, bool, bool h) { held.set_value(h); });
  proxy.releaseHold();
  link.barrier();
  EXPECT_EQ(before.get_future().get(), std::nullopt);
  EXPECT_EQ(after.get_future().get(), "9F1C6C1E-0D4B-4C1A-8D0B-2B4F2E1C7A55");
  EXPECT_EQ(description.get_future().get(), "Verify");
  EXPECT_TRUE(held.get_future().get());
  const auto messages = command->messages();
  // Seven proxy calls plus the barrier; counted from 0, the hold is message 4 and the release
  // message 6.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[4].name, "holdWithReason");
  EXPECT_EQ(messages[4].text, "Waiting on scheduler");
  EXPECT_EQ(messages[6].name, "releaseHold");
}

// The version verb asks an engine as it asks every component.
TEST(CommandProtocols, AnEngineAnswersItsVersionLikeEveryComponent) {
  auto command = std::make_shared<testing::StandInCommand>();
  Link link(exportCommandMessaging(command), commandMessagingProtocol());
  // The proxy speaks the component protocol while the object is exported with the command
  // protocol, so both must agree on these two queries.
  KLComponentServingProxy proxy(link.client);
  std::promise<std::string> version;
  std::promise<uint32_t> build;
  proxy.queryComponentVersionWithReply([&](std::string text) { version.set_value(text); });
  proxy.queryBuildNumberWithReply([&](uint32_t number) { build.set_value(number); });
  link.barrier();
  EXPECT_EQ(version.get_future().get(), "Helper-3.0.7.7");
  EXPECT_EQ(build.get_future().get(), 198407u);
}

TEST(CommandProtocols, ARelativeScriptPathClosesTheConnection) {
  auto command = std::make_shared<testing::StandInCommand>();
  Link link(exportCommandMessaging(command), commandMessagingProtocol());
  // Sent on the raw connection, because the proxy takes a path object and not a string. The
  // serving side has to refuse the argument while decoding, before the command is called.
  link.client->send(0, *commandMessagingProtocol().method("setPrologScriptPath"), {PlistValue("../../x")});
  // The server closes in its own time, so its state is polled for up to 5 seconds.
  EXPECT_TRUE(waitUntil([&] { return link.server->isClosed(); }, 5s));
  EXPECT_TRUE(command->messageNames().empty());
}

// The tool's side: hands out one recording listener by reference.
class Tool : public VarnixTooling {
 public:
  void barrierWithCompletion(const std::function<void()>& completion) override { completion(); }
  void queryListenerForCommandIdentifier(const std::string& identifier, const PlistDictionary& info,
                                         const ListenerReply& reply) override {
    // Set before the reply goes out, so the test may read it as soon as it has the answer.
    asked = identifier + "/" + info.at("name").stringValue();
    reply(listener, 2);
  }
  std::shared_ptr<testing::RecordingListener> listener = std::make_shared<testing::RecordingListener>();
  std::string asked;
};

TEST(CommandProtocols, AListenerTravelsByReferenceAndHearsTheCommand) {
  auto tool = std::make_shared<Tool>();
  Link link(exportTooling(tool), toolingProtocol());
  ToolingProxy service(link.client);
  std::promise<std::pair<std::shared_ptr<CommandListener>, uint32_t>> answer;
  service.queryListenerForCommandIdentifier("helper.capture.77", {{"name", "capture"}},
                                            [&](std::shared_ptr<CommandListener> l, uint32_t roles) {
                                              answer.set_value({l, roles});
                                            });
  auto [listener, roles] = answer.get_future().get();
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(roles, 2u);
  EXPECT_EQ(tool->asked, "helper.capture.77/capture");
  listener->commandStarted();
  listener->progressUpdate({{"task", "Capturing"}});
  listener->commandStoppedWithExceptionData(PlistData{1, 2, 3});
  std::promise<void> barrier;
  // The cast relies on the decoder having made a CommandListenerProxy. The three notifications
  // above return nothing, so this reply is the sign that they have been handled.
  static_cast<CommandListenerProxy&>(*listener).doNothingButReplyRemote([&] { barrier.set_value(); });
  ASSERT_EQ(barrier.get_future().wait_for(5s), std::future_status::ready);
  auto events = tool->listener->events();
  // The listener's barrier leaves no event, so just the three notifications count.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "started");
  EXPECT_EQ(events[1].update.at("task"), PlistValue("Capturing"));
  EXPECT_EQ(events[2].exceptionData, (PlistData{1, 2, 3}));
}

TEST(CommandProtocols, AnEndpointInACallIsTheSendersOwn) {
  using Codec = MessageArgument<std::shared_ptr<ComponentEndpoint>>;
  // Both ids claim 4242, a value no sender below has, so a 1000 or 0 in the result must come from
  // the message's sender.
  auto claimed = PlistValue(PlistObjectRef(std::make_shared<MessageEndpoint>("endpoint.ab", 4242, 4242)));
  struct Case {
    const char* name;
    bool reply;
    uint32_t sender;
    uid_t owner;
    uid_t folderOwner;
  } cases[] = {
      {"a user names its own socket whatever it claims", false, 1000, 1000, 1000},
      {"root serves in the folder it names", false, 0, 0, 4242},
      {"a verified server's reply is taken as it is", true, 1000, 4242, 4242},
  };
  for (const auto& c : cases) {
    // Decoding depends on the kind of message: in a call from user 1000 both ids become 1000,
    // while in a reply from the same user both stay 4242.
    Message message = c.reply ? Message::reply(1, {claimed}) : Message::call(0, "connectWithEndpoint", {claimed});
    message.senderUser = c.sender;
    auto endpoint = std::dynamic_pointer_cast<SocketEndpoint>(Codec::decode(claimed, message));
    ASSERT_NE(endpoint, nullptr) << c.name;
    EXPECT_EQ(endpoint->address().owner, c.owner) << c.name;
    EXPECT_EQ(endpoint->address().folderOwner, c.folderOwner) << c.name;
    EXPECT_EQ(endpoint->address().name, "endpoint.ab") << c.name;
  }
}

}  // namespace
}  // namespace kavrell
