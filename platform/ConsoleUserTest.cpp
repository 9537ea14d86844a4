#include "platform/ConsoleUser.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrell {
namespace {

class ConsoleUserTest : public ::testing::Test {
 protected:
  void TearDown() override { ConsoleUser::setStateSource({}); }
  void useState(std::optional<std::string> state) {
    ConsoleUser::setStateSource([this, state](uid_t user) {
      askedFor_ = user;
      return state;
    });
  }
  std::optional<uid_t> askedFor_;
};

TEST_F(ConsoleUserTest, ActiveAndOnlineUsersAreLoggedInOthersAreNot) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"active", true}, {"online", true}, {"lingering", false}, {"offline", false},
      {"closing", false}, {std::nullopt, false}, {"", false}};
  for (const auto& [state, loggedIn] : cases) {
    SCOPED_TRACE(state.value_or("(none)"));
    useState(state);
    EXPECT_EQ(ConsoleUser::isLoggedIn(1234), loggedIn);
    EXPECT_EQ(askedFor_, std::optional<uid_t>(1234));
    EXPECT_EQ(ConsoleUser::consoleUserID(), loggedIn ? std::optional<uid_t>(::getuid()) : std::nullopt);
    EXPECT_EQ(askedFor_, std::optional<uid_t>(::getuid()));
  }
}

TEST_F(ConsoleUserTest, TheLoginManagerAnswersWithoutFailingWhereNoneRuns) {
  // Whatever the machine's login manager says (or none at all), the query returns.
  std::optional<std::string> state = ConsoleUser::loginManagerState(::getuid());
  if (state) {
    EXPECT_FALSE(state->empty());
  }
  EXPECT_EQ(ConsoleUser::isLoggedIn(::getuid()), state == "active" || state == "online");
}

}  // namespace
}  // namespace kavrell
