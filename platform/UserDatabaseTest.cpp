#include "platform/UserDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace kavrell {
namespace {

// No system hands out this number; name services answer "no such entry" for it.
constexpr uint32_t kUnusedID = 3999999999u;

TEST(UserDatabase, NamesAndNumbersRoundTrip) {
  std::string user;
  ASSERT_EQ(UserDatabase::userNameForID(0, user), 0);
  EXPECT_EQ(user, "root");
  uint32_t uid = 1;
  ASSERT_EQ(UserDatabase::userIDForName(user, uid), 0);
  EXPECT_EQ(uid, 0u);

  std::string group;
  ASSERT_EQ(UserDatabase::groupNameForID(0, group), 0);
  uint32_t gid = 1;
  ASSERT_EQ(UserDatabase::groupIDForName(group, gid), 0);
  EXPECT_EQ(gid, 0u);

  // The process's own user, whatever it is, is known both ways.
  std::string me;
  ASSERT_EQ(UserDatabase::userNameForID(getuid(), me), 0);
  ASSERT_EQ(UserDatabase::userIDForName(me, uid), 0);
  EXPECT_EQ(uid, getuid());
}

TEST(UserDatabase, UnknownEntriesAnswerNoEntryAndLeaveOutputsAlone) {
  std::string name = "before";
  uint32_t id = 7;
  EXPECT_EQ(UserDatabase::userNameForID(kUnusedID, name), ENOENT);
  EXPECT_EQ(UserDatabase::groupNameForID(kUnusedID, name), ENOENT);
  EXPECT_EQ(name, "before");
  EXPECT_EQ(UserDatabase::userIDForName("kavrell-no-such-user", id), ENOENT);
  EXPECT_EQ(UserDatabase::groupIDForName("kavrell-no-such-group", id), ENOENT);
  EXPECT_EQ(UserDatabase::userIDForName("", id), ENOENT);
  EXPECT_EQ(id, 7u);
}

}  // namespace
}  // namespace kavrell
