/*
 * Runs bookmark paths against real files in a temporary folder: renaming, removing and replacing
 * an item, the keyed form, and a path that cannot be bookmarked yet. The tests change the disk
 * between steps and rebuild objects from saved bookmark bytes or coded dictionaries, as a later
 * process would.
 */
#include "foundation/WBBookmarkPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/KLException.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace kavrell::testing;

class WBBookmarkPathTest : public ::testing::Test {
 protected:
  std::string makeFile(const std::string& name) {
    std::string path = (root_ / name).string();
    writeFile(path, "content");
    return path;
  }

  // folder_ must stay declared before root_, because members are initialised in order of
  // declaration and root_ reads it.
  TemporaryFolder folder_{"bookmark"};
  const fs::path root_ = folder_.path();
};

TEST_F(WBBookmarkPathTest, FindsRenamedItemAndRefreshesStaleData) {
  std::string original = makeFile("archive");
  auto bookmark = WBBookmarkPath::makeWithPath(original);
  ASSERT_TRUE(bookmark);
  PlistData first = bookmark->data();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(bookmark->refreshed());

  std::string renamed = (root_ / "renamed").string();
  fs::rename(original, renamed);
  // Built from the old bytes alone, so it starts with the old path; finding "renamed" has to come
  // from the inode scan.
  auto found = WBBookmarkPath::makeWithBookmark(first, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->resolved());  // nothing is touched before a path field is asked for
  EXPECT_EQ(found->cPath(), renamed);
  EXPECT_TRUE(found->resolved());
  EXPECT_TRUE(found->stale());
  EXPECT_EQ(found->name(), "renamed");

  EXPECT_TRUE(found->refresh());
  EXPECT_TRUE(found->refreshed());
  // The new data records the new path, so its bytes differ.
  EXPECT_NE(found->data(), first);
  EXPECT_FALSE(found->refresh());  // fresh data is kept
  // Equal bookmark data makes equal paths even though the item moved.
  auto again = WBBookmarkPath::makeWithBookmark(first, std::nullopt);
  // The equal bytes settle the comparison, and neither object is resolved for it.
  EXPECT_TRUE(again->isEqual(*WBBookmarkPath::makeWithBookmark(first, std::nullopt)));
}

TEST_F(WBBookmarkPathTest, MissingItemLeavesStoredPath) {
  std::string path = makeFile("gone");
  PlistData data = WBBookmarkPath::makeWithPath(path)->data();
  fs::remove(path);
  auto bookmark = WBBookmarkPath::makeWithBookmark(data, std::nullopt);
  ASSERT_TRUE(bookmark);
  EXPECT_FALSE(bookmark->resolveQuietly());
  // cPath() tries once more to resolve, fails and falls back to the path stored in the data.
  EXPECT_EQ(bookmark->cPath(), path);
  EXPECT_FALSE(bookmark->resolved());
  EXPECT_EQ(bookmark->displayName(), "gone");  // the name stored in the bookmark

  // An item of the same name put back later is found, and reported as another item
  // (a filler first takes the freed inode on file systems without birth times).
  makeFile("filler");
  makeFile("gone");
  EXPECT_TRUE(bookmark->resolveQuietly());
  EXPECT_TRUE(bookmark->stale());

  EXPECT_EQ(WBBookmarkPath::makeWithBookmark(PlistData{'x'}, std::nullopt), nullptr);
}

TEST_F(WBBookmarkPathTest, KeyedFormRoundTrips) {
  std::string path = makeFile("item");
  auto scoped = WBBookmarkPath::makeWithSecurityScopedURL(WBPath::pathWithPath(path)->url());
  ASSERT_TRUE(scoped);
  EXPECT_TRUE(scoped->securityScoped());
  ASSERT_TRUE(scoped->safeData());
  std::string description = scoped->description();
  EXPECT_EQ(description.substr(description.size() - 8), ",secure)");

  PlistDictionary coded = scoped->encode();
  auto decoded = WBBookmarkPath::decode(coded);
  EXPECT_TRUE(decoded->securityScoped());
  EXPECT_EQ(decoded->creationProperties(), WBBookmarkPath::externalFileProperties());
  // The keyed form has no entry for creation options, so they come back as 0.
  EXPECT_EQ(decoded->creationOptions(), 0u);
  EXPECT_TRUE(decoded->isEqual(*scoped));
  EXPECT_EQ(decoded->cPath(), path);

  auto unsecured = decoded->makeUnsecuredPath();
  ASSERT_TRUE(unsecured);
  EXPECT_FALSE(unsecured->securityScoped());
  EXPECT_EQ(unsecured->creationOptions(), WBBookmarkPath::kCreationWithoutImplicitSecurityScope);
  // The unscoped object has no safe data, so asking again returns the same object.
  EXPECT_EQ(unsecured->makeUnsecuredPath(), unsecured);

  // Without a key list: chosen from what the bookmark stores.
  coded.erase("props");
  PlistDictionary plain = WBBookmarkPath::makeWithPath(path)->encode();
  plain.erase("props");
  EXPECT_EQ(WBBookmarkPath::decode(plain)->creationProperties(), WBBookmarkPath::minimumLocalProperties());

  EXPECT_THROW(WBBookmarkPath::decode(PlistDictionary{}), KLException);
}

TEST_F(WBBookmarkPathTest, UnbookmarkablePathIsEncodedAsPath) {
  // The byte E9 followed by '-' is not valid UTF-8, so the path must travel as raw bytes.
  std::string name = "caf\xE9-not-utf8";
  std::string path = (root_ / name).string();
  auto bookmark = WBBookmarkPath::makeWithPath(path);  // no such item yet
  ASSERT_TRUE(bookmark);
  // encode tries to make the bookmark again; the item is still missing, so the path is stored
  // instead.
  PlistDictionary coded = bookmark->encode();
  EXPECT_EQ(coded.count("bookmark"), 0u);
  // The file has to exist before decode, which tries to make the bookmark at once from the path.
  writeFile(path, "now it exists");
  auto decoded = WBBookmarkPath::decode(coded);
  EXPECT_EQ(decoded->cPath(), path);
  EXPECT_FALSE(decoded->data().empty());
  EXPECT_EQ(decoded->bookmarkPropertyForKey("NSURLLocalizedNameKey"), PlistValue(PlistData(name.begin(), name.end())));
}

}  // namespace
}  // namespace kavrell
