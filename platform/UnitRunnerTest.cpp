// Which manager a user's units are addressed to, by who asks.
#include "platform/UnitRunner.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace kavrell {
namespace {

TEST(UnitRunnerTest, AUsersUnitsGoToThatUsersManager) {
  // The id is copied at once because getpwnam's record may be overwritten by the next account
  // lookup.
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t user = nobody->pw_uid;
  using Words = std::vector<std::string>;
  // Each row gives the owner of the units, the caller's real id, and the words, root flag and
  // refusal expected for them. A refused row expects no words at all, so nothing could be run with
  // half an address.
  struct Case {
    const char* name;
    uid_t unitsOf;
    uid_t caller;
    Words arguments;
    bool asRoot;
    bool refused;
  } cases[] = {
      {"the user itself", user, user, {"--user"}, false, false},
      {"root for itself", 0, 0, {"--user"}, false, false},
      // A plain --user from root would reach root's own manager.
      {"root for the user", user, 0, {"--user", "--machine=nobody@.host"}, true, false},
      {"another user", user, user + 1, {}, false, true},
      {"root for an id without an account", 4000000000u, 0, {}, false, true},
  };
  for (const auto& c : cases) {
    auto manager = SystemctlUnitRunner::userManager(c.unitsOf, c.caller);
    EXPECT_EQ(manager.arguments, c.arguments) << c.name;
    EXPECT_EQ(manager.asRoot, c.asRoot) << c.name;
    EXPECT_EQ(!manager.refusal.empty(), c.refused) << c.name << ": " << manager.refusal;
  }
}

// The refusal comes before any launch, so this needs no running service manager. A program that
// cannot start also gives -1; only the text tells the two apart.
TEST(UnitRunnerTest, ARefusedUserManagerRunsNothing) {
  if (::getuid() == 0) GTEST_SKIP() << "root may address every user's manager";
  SystemctlUnitRunner runner;
  UnitRunResult result = runner.run({"show", "-p", "LoadState", "x.service"}, ::getuid() + 1);
  EXPECT_EQ(result.status, -1);
  EXPECT_NE(result.standardError.find("cannot be managed by user"), std::string::npos) << result.standardError;
}

}  // namespace
}  // namespace kavrell
