#include "platform/ExtendedAttributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

TEST(ExtendedAttributes, SetGetListRemoveAndCopy) {
  TemporaryFolder dir("xattr");
  close(open(dir.at("a").c_str(), O_CREAT | O_WRONLY, 0600));
  close(open(dir.at("b").c_str(), O_CREAT | O_WRONLY, 0600));
  std::vector<uint8_t> value = {0, 1, 2, 255, 0};
  int err = setExtendedAttribute(dir.at("a"), "user.kavrell.test", value);
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(err, 0);
  ASSERT_EQ(setExtendedAttribute(dir.at("a"), "user.empty", {}), 0);
  std::vector<uint8_t> read;
  ASSERT_EQ(getExtendedAttribute(dir.at("a"), "user.kavrell.test", read), 0);
  EXPECT_EQ(read, value);
  ASSERT_EQ(getExtendedAttribute(dir.at("a"), "user.empty", read), 0);
  EXPECT_TRUE(read.empty());
  std::vector<std::string> names;
  ASSERT_EQ(listExtendedAttributes(dir.at("a"), names), 0);
  EXPECT_EQ(names.size(), 2u);

  ASSERT_EQ(copyExtendedAttributes(dir.at("a"), dir.at("b")), 0);
  ASSERT_EQ(getExtendedAttribute(dir.at("b"), "user.kavrell.test", read), 0);
  EXPECT_EQ(read, value);

  EXPECT_EQ(removeExtendedAttribute(dir.at("a"), "user.kavrell.test"), 0);
  EXPECT_EQ(getExtendedAttribute(dir.at("a"), "user.kavrell.test", read), ENODATA);
  EXPECT_EQ(getExtendedAttribute(dir.at("missing"), "user.x", read), ENOENT);
}

TEST(ExtendedAttributes, ListOfManyLongNamesIsWhole) {
  TemporaryFolder dir("xattr-many");
  const std::string file = dir.at("a");
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  // 40 names of 66 bytes: more than a small first buffer holds.
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "user." + std::string(60, char('a' + i % 26)) + std::to_string(i);
    int err = setExtendedAttribute(file, name, {1});
    if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
    ASSERT_EQ(err, 0);
    expected.push_back(name);
  }
  std::vector<std::string> names;
  ASSERT_EQ(listExtendedAttributes(file, names), 0);
  std::vector<std::string> user;
  for (const auto& name : names) {
    if (name.rfind("user.", 0) == 0) user.push_back(name);
  }
  std::sort(user.begin(), user.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(user, expected);
}

TEST(ExtendedAttributes, AccessControlListOfPlainItemIsNone) {
  TemporaryFolder dir("xattr");
  close(open(dir.at("a").c_str(), O_CREAT | O_WRONLY, 0600));
  int err = -1;
  EXPECT_FALSE(AccessControlList::readExtended(dir.at("a"), err));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(AccessControlList::readExtended(dir.at("missing"), err));
  EXPECT_EQ(err, ENOENT);
}

TEST(ExtendedAttributes, AccessListAppliedAndRemovedKeepsGroupBits) {
  TemporaryFolder dir("xattr");
  const std::string file = dir.at("a");
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0640));
  chmod(file.c_str(), 0640);
  acl_t list = acl_from_text("u::rw-,u:54321:r--,g::r--,m::r--,o::---");
  ASSERT_NE(list, nullptr);
  int err = AccessControlList::applyAccessList(file, list);
  acl_free(list);
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no access control lists here";
  ASSERT_EQ(err, 0);
  auto read = AccessControlList::readExtended(file, err);
  ASSERT_TRUE(read);
  EXPECT_NE(read->text().find("user:54321:r--"), std::string::npos);
  // A link to the item answers no list: it is never followed.
  ASSERT_EQ(symlink(file.c_str(), dir.at("to-a").c_str()), 0);
  EXPECT_FALSE(AccessControlList::readExtended(dir.at("to-a"), err));
  EXPECT_EQ(err, 0);

  ASSERT_EQ(AccessControlList::removeExtended(file), 0);
  EXPECT_FALSE(AccessControlList::readExtended(file, err));
  EXPECT_EQ(err, 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Removing from an item without a list, or from a link, changes nothing.
  EXPECT_EQ(AccessControlList::removeExtended(file), 0);
  ASSERT_EQ(symlink(file.c_str(), dir.at("link").c_str()), 0);
  EXPECT_EQ(AccessControlList::removeExtended(dir.at("link")), 0);
  EXPECT_EQ(AccessControlList::removeExtended(dir.at("missing")), ENOENT);
}

TEST(ExtendedAttributes, FolderWithOnlyDefaultListHasNoAccessList) {
  TemporaryFolder dir("xattr");
  const std::string folder = dir.at("d");
  ASSERT_EQ(mkdir(folder.c_str(), 0750), 0);
  acl_t list = acl_from_text("u::rwx,u:54321:r-x,g::r-x,m::r-x,o::---");
  ASSERT_NE(list, nullptr);
  int err = acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, list) == 0 ? 0 : errno;
  acl_free(list);
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no access control lists here";
  ASSERT_EQ(err, 0);
  EXPECT_FALSE(AccessControlList::readExtended(folder, err));
  EXPECT_EQ(err, 0);
  // The default list is an attribute of its own, untouched by removing the access list.
  std::vector<uint8_t> value;
  ASSERT_EQ(getExtendedAttribute(folder, "system.posix_acl_default", value), 0);
  ASSERT_EQ(AccessControlList::removeExtended(folder), 0);
  std::vector<uint8_t> after;
  ASSERT_EQ(getExtendedAttribute(folder, "system.posix_acl_default", after), 0);
  EXPECT_EQ(after, value);
}

}  // namespace
}  // namespace kavrell
