/*
 * Checks how an item status alternates between task and item, and what it publishes as the icon.
 * The first test reads whole reports after each switch. The second runs a table of icon numbers
 * against FakeIconSource, comparing both the published value and whether the source was asked at
 * all.
 */
#include "status/ItemCommandStatus.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "status/testing/RecordingStatusMonitor.h"

namespace kavrell {
namespace {

using IconBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Answers data for the numbers it holds and records every lookup.
class FakeIconSource : public ItemIconSource {
 public:
  // The lookup is recorded before the search, so a number without data counts as asked too.
  IconBytes iconData(uint32_t number) override {
    lookups.push_back(number);
    auto found = icons.find(number);
    return found == icons.end() ? nullptr : found->second;
  }
  std::map<uint32_t, IconBytes> icons;
  std::vector<uint32_t> lookups;
};

class ItemCommandStatusTest : public ::testing::Test {
 protected:
  // Drops the recorded statuses before the fixture lets go of the monitor.
  void TearDown() override { monitor_->forgetStatuses(); }
  std::shared_ptr<RecordingStatusMonitor> monitor_ = std::make_shared<RecordingStatusMonitor>();
};

TEST_F(ItemCommandStatusTest, ItemNameAndTaskTakeTurns) {
  auto status = ItemCommandStatus::make(monitor_, "Restoring");
  EXPECT_EQ(status->statusValue("verb"), PlistValue("Restoring"));
  // The longer form keeps the description and the verb apart.
  auto other = ItemCommandStatus::make(monitor_, "Restoring files", "Restoring");
  EXPECT_EQ(other->statusValue("verb"), PlistValue("Restoring"));
  EXPECT_EQ(other->taskDescription(), "Restoring files");

  status->setItemName("notes.txt", 0u);
  PlistDictionary report = status->reportStatus();
  EXPECT_EQ(report["alt"], PlistValue(true));
  EXPECT_EQ(report["item"], PlistValue("notes.txt"));
  EXPECT_EQ(report["icon"], PlistValue(0));

  // A new task description alone is enough to lower the alternate flag.
  status->setTaskDescription("Restoring permissions");
  EXPECT_EQ(status->reportStatus()["alt"], PlistValue(false));

  // A real icon is set first, so the 0 expected below shows that clearing replaced it.
  status->setItemName("photo.jpg", IconBytes(std::make_shared<std::vector<uint8_t>>(4, 0xAB)));
  status->clearAlternateDescription();
  report = status->reportStatus();
  EXPECT_EQ(report["alt"], PlistValue(false)) << "the task shows again";
  EXPECT_EQ(report["item"], PlistValue(""));
  EXPECT_EQ(report["icon"], PlistValue(0));
}

TEST_F(ItemCommandStatusTest, IconNumbersAndData) {
  auto source = std::make_shared<FakeIconSource>();
  IconBytes stored = std::make_shared<std::vector<uint8_t>>(16, 7);
  source->icons[42] = stored;
  // The two numbers bordering the generic range get data as well, so an off-by-one in the range
  // check would show up as a missing lookup.
  source->icons[0xFFFFFF00] = stored;
  source->icons[0xFFFFFF09] = stored;
  struct Case {
    uint32_t number;
    bool withSource;
    PlistValue icon;
    bool lookedUp;
  };
  // Number 43 is asked for but has no data, so the icon becomes 0 after exactly one lookup; the
  // fallback must not ask again. Number 42 without a source is published as the number itself.
  const Case cases[] = {
      {0, true, PlistValue(0), false},
      {0xFFFFFF01, true, PlistValue(-255), false},  // generic icons are never stored
      {0xFFFFFF08, true, PlistValue(-248), false},
      {0xFFFFFF00, true, PlistValue(PlistData(*stored)), true},  // just outside the generic range
      {0xFFFFFF09, true, PlistValue(PlistData(*stored)), true},
      {42, true, PlistValue(PlistData(*stored)), true},
      {43, true, PlistValue(0), true},  // an icon without data at the first size
      {42, false, PlistValue(42), false},
  };
  for (const Case& c : cases) {
    auto status = ItemCommandStatus::make(monitor_, "Capturing");
    if (c.withSource) status->setLocalIconCache(source);
    // The source is shared by all cases, so the record is emptied to count this case's lookups
    // alone.
    source->lookups.clear();
    status->setItemIconPackageNumber(c.number);
    EXPECT_EQ(status->statusValue("icon"), c.icon) << c.number;
    EXPECT_EQ(source->lookups.size(), c.lookedUp ? 1u : 0u) << c.number;
  }

  auto status = ItemCommandStatus::make(monitor_, "Capturing");
  // Null data needs no icon source to end as icon number 0.
  status->setItemIconData(nullptr);
  EXPECT_EQ(status->statusValue("icon"), PlistValue(0));
}

}  // namespace
}  // namespace kavrell
