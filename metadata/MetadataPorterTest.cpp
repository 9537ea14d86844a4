/*
 * Checks the service's answers against real items in a temporary folder, one of each sort the
 * flags tell apart, along with a pipe, a missing path and the root. All three questions are asked
 * about each path within one block.
 */
#include "metadata/MetadataPorter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

TEST(MetadataPorter, ServiceAnswersWhatTheItemIsAndNoNameOrKind) {
  TemporaryFolder dir("porter");
  writeFile(dir.at("plain"), "x");
  writeFile(dir.at(".hidden"), "x");
  ASSERT_EQ(mkdir(dir.at("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.at(".config").c_str(), 0755), 0);
  ASSERT_EQ(symlink("plain", dir.at("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.at("pipe").c_str(), 0600), 0);
  // Flags add up: 0x41 is a plain file (0x01) that is invisible (0x40), 0x48 an invisible folder,
  // 0x21 a link (0x20) that also counts as a plain file.
  struct Case {
    std::string path;
    uint32_t flags;
  } cases[] = {
      {dir.at("plain"), 0x01},   {dir.at(".hidden"), 0x41}, {dir.at("folder"), 0x08},
      {dir.at("folder/"), 0x08}, {dir.at(".config"), 0x48}, {dir.at("link"), 0x21},
      {dir.at("pipe"), 0x00},    {dir.at("missing"), 0x00}, {"/", 0x08},
  };
  MetadataPorter::performMetadataTasks([&](MetadataService& service) {
    for (const auto& c : cases) {
      std::vector<std::string> order;
      service.queryDisplayNameForPath(c.path, [&](const std::optional<std::string>& name) {
        EXPECT_FALSE(name) << c.path;
        order.push_back("name");
      });
      service.queryLSFlagsForPath(c.path, [&](uint32_t flags) {
        EXPECT_EQ(flags, c.flags) << c.path;
        order.push_back("flags");
      });
      service.queryKindForPath(c.path, [&](const std::optional<std::string>& kind) {
        EXPECT_FALSE(kind) << c.path;
        order.push_back("kind");
      });
      // Read straight after the queries, so it also fails when a reply comes late or not at all,
      // which the checks inside the replies would miss.
      EXPECT_EQ(order, (std::vector<std::string>{"name", "flags", "kind"}));
    }
  });
}

}  // namespace
}  // namespace kavrell
