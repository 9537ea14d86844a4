/*
 * Tests how the active URLs follow start and stop, and how equality and hash follow the URL list.
 */
#include "foundation/URLResourceChaparone.h"

#include <gtest/gtest.h>

namespace kavrell {
namespace {

using Paths = std::vector<std::string>;

TEST(URLResourceChaparoneTest, AccessFollowsStartAndStop) {
  URLResourceChaparone chaparone(Paths{"/a", "/b"});
  EXPECT_FALSE(chaparone.activeAccess());
  EXPECT_EQ(chaparone.activeURLs(), std::nullopt);
  chaparone.addURL("/before");
  EXPECT_EQ(chaparone.activeURLs(), std::nullopt);  // added before start: not yet accessed

  EXPECT_TRUE(chaparone.startAccessing());
  EXPECT_EQ(chaparone.activeURLs(), (Paths{"/a", "/b", "/before"}));
  chaparone.addURLs({"/after"});
  chaparone.addURLs({});
  EXPECT_EQ(chaparone.activeURLs(), (Paths{"/a", "/b", "/before", "/after"}));
  // A second start finds wardIndexes_ set and only reports that access is active.
  EXPECT_TRUE(chaparone.startAccessing());

  chaparone.stopAccessing();
  // The first stop cleared wardIndexes_, so this one returns before stopping any URL again; the
  // URL list itself keeps its four entries.
  chaparone.stopAccessing();
  EXPECT_FALSE(chaparone.activeAccess());
  EXPECT_EQ(chaparone.activeURLs(), std::nullopt);
  EXPECT_EQ(chaparone.URLs().size(), 4u);
}

TEST(URLResourceChaparoneTest, EqualityByURLs) {
  URLResourceChaparone empty;
  EXPECT_FALSE(empty.startAccessing());
  URLResourceChaparone a("/x"), b(Paths{"/x"});
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  b.addURL("/y");
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace kavrell
