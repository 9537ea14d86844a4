// The engine's keychain request through the in-process switchboard relay, with a
// stand-in for the monitor's answer.
#include "repository/io/SwitchboardKeychainPasswordRequester.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/SwitchboardNotifications.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using Requester = SwitchboardKeychainPasswordRequester;

// Answers each request the way the monitor is told to, from the request's CommandID
// (or another source, when told), and keeps the requests.
class MonitorStandIn {
 public:
  enum class Reply { Password, Nothing, Silence, OtherSource };

  // reply_ and requests are initialized before the body registers the observer, so a request that
  // arrives at once finds both ready.
  explicit MonitorStandIn(Reply reply) : reply_(reply) {
    SwitchboardNotifications::shared()->addObserver(
        kObserver, Requester::kRequestNotice, Requester::kRequestSource,
        [this](const PlistDictionary& info) { answer(info); });
  }
  // The handler captures this, so it has to be unregistered before the object goes away; each case
  // of the test then starts with its own observer under the same name.
  ~MonitorStandIn() { SwitchboardNotifications::shared()->removeObserver(kObserver); }

  std::vector<PlistDictionary> requests;

 private:
  static constexpr const char* kObserver = "test.monitor";
  void answer(const PlistDictionary& info) {
    requests.push_back(info);
    // The requester observes the command's identifier as source, so the answer has to be posted
    // from the CommandID that came with the request.
    const std::string command = *info.at("CommandID").string();
    auto switchboard = SwitchboardNotifications::shared();
    switch (reply_) {
      case Reply::Password:
        switchboard->postNotification(Requester::kResponseNotice, command, {{"Account", PlistValue("s3cret")}});
        break;
      case Reply::Nothing:
        // Empty user information still counts as an answer: the requester finds no Account and
        // returns nullopt without using up its limit.
        switchboard->postNotification(Requester::kResponseNotice, command, {});
        break;
      case Reply::OtherSource:
        // The requester listens to helper.capture.1, so this post from helper.capture.2 must not
        // end its wait.
        switchboard->postNotification(Requester::kResponseNotice, "helper.capture.2", {{"Account", PlistValue("x")}});
        break;
      case Reply::Silence:
        break;
    }
  }
  Reply reply_;
};

TEST(SwitchboardKeychainPasswordRequesterTest, TheAnswerFromTheCommandsOwnSourceIsThePassword) {
  using Reply = MonitorStandIn::Reply;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> password;
  };
  for (const Case& c : {Case{"password", Reply::Password, "s3cret"}, Case{"no item", Reply::Nothing, std::nullopt},
                        Case{"silence", Reply::Silence, std::nullopt},
                        Case{"another command's answer", Reply::OtherSource, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    MonitorStandIn monitor(c.reply);
    // The silence and other-source cases run into the limit, so 50 ms keeps the test short where
    // the default would hold it for 120 seconds.
    Requester requester([] { return std::optional<std::string>("helper.capture.1"); }, 50ms);
    EXPECT_EQ(requester.requestKeychainPassword("ABC+encrypt"), c.password);
    // An ASSERT, because the next check indexes the first request. It also shows that one call
    // posts one request, even when no answer comes.
    ASSERT_EQ(monitor.requests.size(), 1u);
    EXPECT_EQ(monitor.requests[0], (PlistDictionary{{"Account", PlistValue("ABC+encrypt")},
                                                    {"CommandID", PlistValue("helper.capture.1")}}));
  }
}

TEST(SwitchboardKeychainPasswordRequesterTest, WithoutARunningCommandNothingIsAsked) {
  // This monitor would hand out a password if asked, so the nullopt below comes from the missing
  // command identifier.
  MonitorStandIn monitor(MonitorStandIn::Reply::Password);
  Requester requester([] { return std::optional<std::string>(); }, 50ms);
  EXPECT_EQ(requester.requestKeychainPassword("ABC+encrypt"), std::nullopt);
  EXPECT_TRUE(monitor.requests.empty());
}

}  // namespace
}  // namespace kavrell
