/*
 * Runs the extended attribute and access list calls on real files in a temporary folder, so the
 * answers come from the kernel and the file system beneath it. In tests that store attributes or
 * lists, the first such write decides whether the test goes on: ENOTSUP or EOPNOTSUPP skips it,
 * any other error fails it. Descriptor look-ups are judged against the path look-ups, so a fault
 * in the path forms can show up there too.
 */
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
  // Zero bytes at both ends show that a value travels by its length and is not cut like a C
  // string.
  std::vector<uint8_t> value = {0, 1, 2, 255, 0};
  int err = setExtendedAttribute(dir.at("a"), "user.kavrell.test", value);
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(err, 0);
  ASSERT_EQ(setExtendedAttribute(dir.at("a"), "user.empty", {}), 0);
  std::vector<uint8_t> read;
  ASSERT_EQ(getExtendedAttribute(dir.at("a"), "user.kavrell.test", read), 0);
  EXPECT_EQ(read, value);
  // `read` still holds the five bytes of the look-up before, so it ends up empty only because
  // readValue resizes it to the stored size of 0.
  ASSERT_EQ(getExtendedAttribute(dir.at("a"), "user.empty", read), 0);
  EXPECT_TRUE(read.empty());
  std::vector<std::string> names;
  ASSERT_EQ(listExtendedAttributes(dir.at("a"), names), 0);
  EXPECT_EQ(names.size(), 2u);

  ASSERT_EQ(copyExtendedAttributes(dir.at("a"), dir.at("b")), 0);
  ASSERT_EQ(getExtendedAttribute(dir.at("b"), "user.kavrell.test", read), 0);
  EXPECT_EQ(read, value);

  EXPECT_EQ(removeExtendedAttribute(dir.at("a"), "user.kavrell.test"), 0);
  // A missing attribute answers ENODATA, a missing item ENOENT. copyExtendedAttributes relies on
  // the difference: it passes over a name that vanished after the listing but stops on other read
  // errors.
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
    // The letter repeats after 26 names, so the number keeps them distinct. With its terminating
    // zero a name takes 67 or 68 bytes, about 2,700 in all, so the 1024-byte first read in
    // readNames fails with ERANGE and the loop that asks for the size takes over.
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
    // The system may list names of other namespaces, such as security labels, so only the test's
    // own prefix is compared. Both sides are sorted because the kernel promises no order.
    if (name.rfind("user.", 0) == 0) user.push_back(name);
  }
  std::sort(user.begin(), user.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(user, expected);
}

// Look-ups through a folder's descriptor answer what the path answers, never follow a
// final link, and fall back to the path without a descriptor.
TEST(ExtendedAttributes, LookUpsThroughAFolderDescriptorAnswerAsThePathDoes) {
  TemporaryFolder dir("xattr-at");
  close(open(dir.at("a").c_str(), O_CREAT | O_WRONLY, 0600));
  close(open(dir.at("plain").c_str(), O_CREAT | O_WRONLY, 0600));
  const std::vector<uint8_t> large(2000, 7);
  int err = setExtendedAttribute(dir.at("a"), "user.large", large);
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_EQ(err, 0);
  ASSERT_EQ(setExtendedAttribute(dir.at("a"), "user.small", {1, 2}), 0);
  for (int i = 0; i < 20; ++i) {  // names beyond a first small buffer
    ASSERT_EQ(setExtendedAttribute(dir.at("a"), "user." + std::string(60, 'n') + std::to_string(i), {}), 0);
  }
  ASSERT_EQ(symlink(dir.at("a").c_str(), dir.at("link").c_str()), 0);
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);

  for (int dirfd : {folder, -1}) {
    // The items cover a long list, an item with no user attributes, a link whose target has some,
    // and an errno that both forms must share.
    for (const char* item : {"a", "plain", "link", "missing"}) {
      SCOPED_TRACE(std::string(item) + (dirfd < 0 ? " by path" : " by descriptor"));
      // The path fallback gets the real path only when no descriptor is given.
      const std::string path = dirfd < 0 ? dir.at(item) : dir.at("elsewhere");
      std::vector<std::string> expectedNames, names;
      const int expectedListErr = listExtendedAttributes(dir.at(item), expectedNames);
      EXPECT_EQ(listExtendedAttributesAt(dirfd, item, path, names), expectedListErr);
      std::sort(expectedNames.begin(), expectedNames.end());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, expectedNames);
      for (const char* attribute : {"user.large", "user.small", "user.none"}) {
        std::vector<uint8_t> expectedValue, value;
        const int expectedGetErr = getExtendedAttribute(dir.at(item), attribute, expectedValue);
        EXPECT_EQ(getExtendedAttributeAt(dirfd, item, path, attribute, value), expectedGetErr) << attribute;
        // A value counts only after an answer of 0; otherwise the matching errno is the whole
        // result.
        if (expectedGetErr == 0) {
          EXPECT_EQ(value, expectedValue) << attribute;
        }
      }
    }
  }
  std::vector<uint8_t> value;
  ASSERT_EQ(getExtendedAttributeAt(folder, "a", dir.at("elsewhere"), "user.large", value), 0);
  EXPECT_EQ(value, large);
  std::vector<uint8_t> none;
  // Following the link would find the 2000 bytes stored on "a" and answer 0.
  EXPECT_EQ(getExtendedAttributeAt(folder, "link", dir.at("elsewhere"), "user.large", none), ENODATA)
      << "the link itself is asked, never its target";
  close(folder);
}

TEST(ExtendedAttributes, AccessControlListOfPlainItemIsNone) {
  TemporaryFolder dir("xattr");
  close(open(dir.at("a").c_str(), O_CREAT | O_WRONLY, 0600));
  // Starting at -1 shows that readExtended resets `err` itself. Since nullptr stands for both "no
  // list" and a failure, callers have to look at `err` to tell them apart.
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
  // The mode given to open is cut by the umask; chmod sets exactly 0640, which the check at the
  // end depends on.
  chmod(file.c_str(), 0640);
  // The entry for user 54321 is what takes this list beyond the permission bits, and a named entry
  // requires a mask. The mask shows as the group bits, so rw-, r-- and --- still read as 0640.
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

  // removeExtended rebuilds a list from mode 0640 (u::rw-, g::r--, o::---), which the kernel keeps
  // as plain permission bits, so the next read finds none.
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
  // errno is taken at once, before acl_free can change it.
  int err = acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, list) == 0 ? 0 : errno;
  acl_free(list);
  if (err == ENOTSUP || err == EOPNOTSUPP) GTEST_SKIP() << "no access control lists here";
  ASSERT_EQ(err, 0);
  // A default list only shapes items created in the folder later and is stored under its own name,
  // so the look-up of system.posix_acl_access answers ENODATA, which readExtended reports as no
  // list and no error.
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
