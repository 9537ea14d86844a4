#include "platform/ExtendedAttributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(ExtendedAttributes, AccessControlListOfPlainItemIsNone) {
  TemporaryFolder dir("xattr");
  close(open(dir.at("a").c_str(), O_CREAT | O_WRONLY, 0600));
  int err = -1;
  EXPECT_FALSE(AccessControlList::readExtended(dir.at("a"), err));
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(AccessControlList::readExtended(dir.at("missing"), err));
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace kavrell
