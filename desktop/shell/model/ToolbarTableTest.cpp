// Toolbar items from a window's table: rows found by identifier, made once per cache,
// targets that cannot take the action dropped, and validation.
#include "desktop/shell/model/ToolbarTable.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrell {
namespace {

// The one row outside the default toolbar stands in the middle, so the default-only list shows
// that a skipped row leaves the order of the others intact. The tags differ, so a value copied
// from the wrong row would be noticed.
const ToolbarTable kTable{
    {"capture", "Capture", "Capture Now", "Capture the items now", "CaptureImage", "captureNow:", 11, true},
    {"verify", "Verify", "Verify Archive", "Verify the archive", "VerifyImage", "verify:", 12, false},
    {"info", "Info", "Show Info", "Show the inspector", "InfoImage", "toggleInfo:", 13, true},
};

// A receiver that answers the actions in its set. With `valid` false it still responds to them but
// refuses to validate, which separates "cannot take the action" from "disabled just now".
class Target : public ToolbarTarget {
 public:
  explicit Target(std::set<std::string> actions, bool valid = true) : actions_(std::move(actions)), valid_(valid) {}
  bool respondsToAction(const std::string& action) const override { return actions_.count(action) > 0; }
  bool validateItem(const std::string& action, long) const override { return valid_ && respondsToAction(action); }

 private:
  std::set<std::string> actions_;
  bool valid_;
};

TEST(ToolbarTableTest, IdentifiersAllOrDefaultOnly) {
  EXPECT_EQ(ToolbarItemIdentifiersFromTable(kTable, false), (std::vector<std::string>{"capture", "verify", "info"}));
  EXPECT_EQ(ToolbarItemIdentifiersFromTable(kTable, true), (std::vector<std::string>{"capture", "info"}));
}

TEST(ToolbarTableTest, ItemsComeFromTheirRowAndAreMadeOncePerCache) {
  auto target = std::make_shared<Target>(std::set<std::string>{"verify:"});
  ToolbarItemCache cache;
  auto verify = ButtonToolbarItemFromTable(kTable, "verify", &cache, target);
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->label, "Verify");
  EXPECT_EQ(verify->paletteLabel, "Verify Archive");
  EXPECT_EQ(verify->toolTip, "Verify the archive");
  EXPECT_EQ(verify->imageName, "VerifyImage");
  EXPECT_EQ(verify->action, "verify:");
  EXPECT_EQ(verify->tag, 12);
  EXPECT_EQ(verify->target, target);
  // The null target passed here has no effect: the cache answers with the item made above, the
  // same pointer, whose target is still set.
  EXPECT_EQ(ButtonToolbarItemFromTable(kTable, "verify", &cache, nullptr), verify);
  // A target that does not answer the action is dropped: the first responder gets it.
  auto capture = ButtonToolbarItemFromTable(kTable, "capture", &cache, target);
  EXPECT_EQ(capture->target, nullptr);
  // "verify" and "capture" have one entry each; the second request for "verify" added none.
  EXPECT_EQ(cache.size(), 2u);
  // An unknown identifier gives a null pointer even though a cache and a target are passed.
  EXPECT_FALSE(ButtonToolbarItemFromTable(kTable, "nothing", &cache, target));
  // Without a cache each call makes a new item.
  EXPECT_NE(ButtonToolbarItemFromTable(kTable, "info", nullptr, target),
            ButtonToolbarItemFromTable(kTable, "info", nullptr, target));
}

// The three lookups stand for a receiver that accepts, one that refuses and none at all. The same
// item is validated each time, so `enabled` must be set anew by every call, not just cleared once.
TEST(ToolbarTableTest, EnabledWhenAReceiverValidatesIt) {
  // With no target given, the lookup receives null as the item's target and has to choose a
  // receiver itself; these lambdas ignore both arguments.
  auto item = ButtonToolbarItemFromTable(kTable, "info", nullptr, nullptr);
  auto willing = std::make_shared<Target>(std::set<std::string>{"toggleInfo:"});
  auto refusing = std::make_shared<Target>(std::set<std::string>{"toggleInfo:"}, false);
  item->validate([&](const std::string&, const std::shared_ptr<ToolbarTarget>&) { return willing; });
  EXPECT_TRUE(item->enabled);
  item->validate([&](const std::string&, const std::shared_ptr<ToolbarTarget>&) { return refusing; });
  EXPECT_FALSE(item->enabled);
  item->validate([](const std::string&, const std::shared_ptr<ToolbarTarget>&) { return nullptr; });
  EXPECT_FALSE(item->enabled);
}

}  // namespace
}  // namespace kavrell
