// How root reads what it installed: no link on the way is followed, so a link a user
// placed above a file cannot show root a file of the user's choice.
#include "ipc/SystemFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

TEST(SystemFoldersTest, RootReadsAFileOnlyThroughRealFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's reading rule is checked as root";
  testing::TemporaryFolder temporary;
  // The temporary folder's own path may pass through a link (TMPDIR); start below it.
  std::unique_ptr<char, decltype(&::free)> base(::realpath(temporary.at("").c_str(), nullptr), &::free);
  ASSERT_TRUE(base);
  auto at = [&](const std::string& name) { return std::string(base.get()) + "/" + name; };
  ASSERT_EQ(::mkdir(at("real").c_str(), 0755), 0);
  testing::writeFile(at("real/unit"), "kept");
  ASSERT_EQ(::symlink(at("real").c_str(), at("linked").c_str()), 0);
  ASSERT_EQ(::symlink(at("real/unit").c_str(), at("real/link").c_str()), 0);

  std::string content;
  EXPECT_TRUE(SystemFolders::readFile(at("real/unit"), content));
  EXPECT_EQ(content, "kept");
  for (const char* path : {"linked/unit", "real/link", "real/missing", "real"}) {
    SCOPED_TRACE(path);
    content.clear();
    EXPECT_FALSE(SystemFolders::readFile(at(path), content));
    EXPECT_EQ(content, "");
  }
}

}  // namespace
}  // namespace kavrell
