/*
 * Checks the whole path from argument strings to mode or failure message with one table of cases.
 * Each row goes through readUsers and then chooseMode, as the two are meant to be chained, so a
 * row fixes the parsing and the decision together. Rows with a service name compare the name and
 * the registry list; the others compare the failure text.
 */
#include "agents/SwitchboardArguments.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

// The values stand for the real, effective and working user, in that order.
constexpr SwitchboardIdentity kRoot{0, 0, 0};
constexpr SwitchboardIdentity kUser501{501, 501, 501};

TEST(SwitchboardArgumentsTest, ChoosesTheModeFromTheUsersListAndTheRealUser) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    SwitchboardIdentity identity;
    std::string service;  // empty: the start fails with `failure`
    std::vector<uint32_t> registries;
    std::string failure;
  };
  // The registries are compared in order, so root's 0 has to come last in the system rows. The
  // last row has real user 501 and effective user 0: the real user lets it past the "missing
  // --users" check, and the working user gives the name.
  const Case cases[] = {
      {"system with two members", {"--users", "501", "502"}, kRoot, "com.kavrell.switchboard", {501, 502, 0}, ""},
      {"an option ends the list", {"--users", "501", "-v", "502"}, kRoot, "com.kavrell.switchboard", {501, 0}, ""},
      {"zero ends the list", {"--users", "501", "0", "502"}, kRoot, "com.kavrell.switchboard", {501, 0}, ""},
      {"a second --users ends the list", {"--users", "501", "--users", "502"}, kRoot, "com.kavrell.switchboard",
       {501, 0}, ""},
      {"arguments before --users are ignored", {"-x", "7", "--users", "502"}, kRoot, "com.kavrell.switchboard",
       {502, 0}, ""},
      {"leading digits are the number", {"--users", "501abc"}, kRoot, "com.kavrell.switchboard", {501, 0}, ""},
      {"a repeated user stays listed", {"--users", "501", "501"}, kRoot, "com.kavrell.switchboard", {501, 501, 0}, ""},
      {"nothing after --users", {"--users"}, kRoot, "", {}, "empty --users list"},
      {"text that is no number", {"--users", "alice", "501"}, kRoot, "", {}, "empty --users list"},
      {"a number past 32 bits", {"--users", "4294967296"}, kRoot, "", {}, "empty --users list"},
      {"empty list checked before the user", {"--users", "-v"}, kUser501, "", {}, "empty --users list"},
      {"system switchboard as a user", {"--users", "501"}, kUser501, "", {}, "system switchboard must run as root"},
      {"root without a list", {}, kRoot, "", {}, "missing --users"},
      {"root with other arguments only", {"-v", "501"}, kRoot, "", {}, "missing --users"},
      {"per-user switchboard", {}, kUser501, "com.kavrell.switchboard.501", {501}, ""},
      {"per-user name of the working user when effective root", {}, {501, 0, 501}, "com.kavrell.switchboard.501",
       {501}, ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    const auto choice = SwitchboardArguments::chooseMode(SwitchboardArguments::readUsers(c.arguments), c.identity);
    if (c.service.empty()) {
      EXPECT_FALSE(choice.mode);
      EXPECT_EQ(choice.failure, c.failure);
      continue;
    }
    // Stops the test here when there is no mode, because the next lines dereference it.
    ASSERT_TRUE(choice.mode);
    EXPECT_EQ(choice.mode->serviceName, c.service);
    EXPECT_EQ(choice.mode->users, c.registries);
  }
}

}  // namespace
}  // namespace kavrell
