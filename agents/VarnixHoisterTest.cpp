/*
 * Tests the rules that decide what the hoist starts, whom it serves and how long it runs. Three of
 * the tests call plain functions with tables of cases or computed times. The one that sends launch
 * requests needs root, and counts through the after-verification hook how many requests got past
 * every check.
 */
#include "agents/VarnixHoister.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agents/VarnixHoist.h"
#include "ipc/PrivilegedPaths.h"
#include "ipc/testing/PrivilegedRoot.h"

namespace kavrell {
namespace {

constexpr uid_t kNobody = 65534;

PlistArray flagsOf(std::initializer_list<const char*> texts) {
  PlistArray flags;
  for (const char* text : texts) flags.push_back(PlistValue(std::string(text)));
  return flags;
}

// The cases cover the four allowed commands, commands that are unknown or carry a separator, and
// flags that hold a newline, a comma or a number instead of text.
TEST(VarnixHoisterTest, OnlyPrivilegedCommandsWithPlainFlagsMayBeLaunched) {
  struct Case {
    const char* command;
    PlistArray flags;
    bool allowed;
  };
  const Case cases[] = {
      {"capture", {}, true},
      {"recall", flagsOf({"norush"}), true},
      {"restore", {}, true},
      {"install", flagsOf({"a", "b"}), true},
      {"create", {}, false},
      {"verify", {}, false},
      {"capture\nx", {}, false},
      {"capture,x", {}, false},
      {"", {}, false},
      {"capture", flagsOf({"a\nb"}), false},
      {"capture", flagsOf({"a,b"}), false},
      {"capture", PlistArray{PlistValue(int64_t(1))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(privilegedLaunchIsAllowed(c.command, c.flags), c.allowed);
  }
}

// What the hoister replied.
struct Reply {
  bool called = false;
  std::optional<std::string> identifier;
  std::shared_ptr<ComponentEndpoint> endpoint;
};

// Capturing the reply by reference works because a refused launch answers before
// launchPrivilegedHelper returns. The temporary hoister is not in the table and goes at once, so
// this helper suits only requests that start no engine: the thread made by letRun needs its
// hoister to outlive the engine.
Reply launch(const std::string& command, const PlistArray& flags = {}) {
  Reply reply;
  VarnixHoister(kNobody).launchPrivilegedHelper("/home/someone/kavrell", command, flags,
                                                [&](std::optional<std::string> id, std::shared_ptr<ComponentEndpoint> e) {
                                                  reply.called = true;
                                                  reply.identifier = std::move(id);
                                                  reply.endpoint = std::move(e);
                                                });
  return reply;
}

TEST(VarnixHoisterTest, RefusedRequestsGetTheEmptyReplyAndStartNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::PrivilegedRoot root;
  root.installEngine("/usr/bin/env");
  // The hook runs only for a request that passed every check, just before the start.
  int started = 0;
  VarnixHoister::setAfterVerificationHook([&] { ++started; });
  for (const char* command : {"create", "capture\nx"}) {
    Reply reply = launch(command);
    EXPECT_TRUE(reply.called);
    EXPECT_FALSE(reply.identifier);
    EXPECT_FALSE(reply.endpoint);
  }
  Reply flagged = launch("capture", flagsOf({"a\nb"}));
  EXPECT_TRUE(flagged.called && !flagged.identifier);
  EXPECT_EQ(started, 0);

  // A copy that fails validation is not started either.
  std::ofstream(engineCopyPath(), std::ios::app) << "x";
  // The appended byte changes the copy, so verification fails before the hook and started stays 0.
  Reply tampered = launch("capture");
  EXPECT_TRUE(tampered.called && !tampered.identifier && !tampered.endpoint);
  EXPECT_EQ(started, 0);
  // The hook refers to the local started and the table outlives the test, so it must be cleared.
  VarnixHoister::setAfterVerificationHook(nullptr);
}

TEST(VarnixHoistTest, MembersComeFromTheUsersList) {
  using Members = std::optional<std::set<uid_t>>;
  struct Case {
    std::vector<std::string> arguments;
    Members members;
  };
  const Case cases[] = {
      {{"--users", "1000"}, Members(std::set<uid_t>{1000})},
      {{"--users", "1000", "1001", "1000"}, Members(std::set<uid_t>{1000, 1001})},
      {{"--users"}, std::nullopt},
      {{}, std::nullopt},
      {{"--users", "-1"}, std::nullopt},
      {{"--users", "12a"}, std::nullopt},
      {{"--users", "4294967295"}, std::nullopt},
      {{"--members", "1000"}, std::nullopt},
  };
  // A repeated id collapses into one. 4294967295 passes the length and digit checks but equals
  // uid_t(-1), so the range check refuses it.
  for (const auto& c : cases) EXPECT_EQ(VarnixHoist::membersFromArguments(c.arguments), c.members);
}

TEST(VarnixHoistTest, OnlyALateRequestMovesTheDeadline) {
  using namespace std::chrono;
  const auto minute = floor<minutes>(system_clock::now());
  const auto deadline = minute + seconds(1226);
  // Ten minutes in: unchanged. Fifteen seconds before the end: a full period from the
  // start of the request's minute.
  EXPECT_EQ(VarnixHoist::keptAlive(deadline, minute + seconds(600)), deadline);
  // 15 s left is within the 26 s window. The request falls at minute + 1211 s, whose own minute
  // starts at + 1200 s, so the new deadline is minute + 2426 s.
  const auto late = deadline - seconds(15);
  EXPECT_EQ(VarnixHoist::keptAlive(deadline, late), floor<minutes>(late) + seconds(1226));
}

}  // namespace
}  // namespace kavrell
