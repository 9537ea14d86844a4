// Layer rows: what they tell of their layer (counts, sizes, state, description), their
// tints, identity and order, their announcements, and whether a layer's own tree holds
// an item.
#include "desktop/browser/model/LayerRowItem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/MergedStatistics.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionPackageFormat.h"
#include "catalog/layer/VolumeIdentifier.h"

namespace kavrell {
namespace {

// Flags of the session record.
constexpr uint16_t kIncomplete = 0x0100;
// The two flags are separate bits, so one record can carry both: the third case below stores
// 0x0102 and expects both words in its description.
constexpr uint16_t kDamaged = 0x0002;

// One fixed date shared by the statistics objects of these tests, so that date() can be compared
// for exact equality.
const PlistDate kWhen = PlistDate(std::chrono::seconds(1700000000));

// With flags left out a layer is neither incomplete nor damaged, so tests that don't care about
// state pass the statistics alone.
struct LayerFacts {
  std::shared_ptr<SessionStatistics> statistics;
  uint16_t flags = 0;
};

// Builds a layer from a record held in memory, with null in place of a package. Each layer made
// here carries the same session ID (2, 1), so tests that need two different layers can tell them
// apart only by object, not by ID.
LayerSessionRef layerWith(const LayerFacts& facts) {
  auto record = std::make_shared<NewSessionPackage>(nullptr);
  record->setSessionID(SessionIdentifier(2, 1));
  record->setSessionStats(facts.statistics);
  record->setFlags(facts.flags);
  return LayerSession::makeWithSessionInfo(record);
}

// Fills the object it is given and returns the same pointer, which lets the call be nested inside
// layerWith(). It takes the base type so that merged and repaired statistics go through the same
// four setters.
std::shared_ptr<SessionStatistics> counted(std::shared_ptr<SessionStatistics> stats, uint32_t items, uint32_t files,
                                           uint32_t folders, int64_t size) {
  stats->setItemCount(items);
  stats->setFileCount(files);
  stats->setDirectoryCount(folders);
  stats->setLogicalData(size);
  return stats;
}

TEST(LayerRowItemTest, WhatTheLayerTells) {
  // The counts are independent inputs: "damaged only" has 1000 items with no files or folders, so
  // a row that added up files and folders instead of reading the item count would fail.
  struct Case {
    const char* name;
    bool mergedKind;
    uint32_t items, files, folders;
    int64_t size;
    uint16_t flags;
    bool incomplete, damaged;
    std::string description;
    std::optional<int64_t> displaySize;
  };
  const std::vector<Case> cases = {
      {"plain", false, 7, 5, 2, 4096, 0, false, false, "7 items", 4096},
      {"merged, empty", true, 0, 0, 0, 0, 0, false, false, "0 items", std::nullopt},
      {"incomplete and damaged, over a million items", false, 1234567, 1000000, 234567, 1,
       uint16_t(kIncomplete | kDamaged), true, true, "1,234,567 items, partial, repaired", 1},
      {"damaged only", false, 1000, 0, 0, 0, kDamaged, false, true, "1,000 items, repaired", std::nullopt},
  };
  for (const auto& c : cases) {
    std::shared_ptr<SessionStatistics> stats;
    // The record is built alike for both kinds, so merged() can differ only through the statistics
    // object chosen here.
    if (c.mergedKind) {
      stats = std::make_shared<MergedStatistics>(kWhen, 3);
    } else {
      stats = std::make_shared<RepairedStatistics>(kWhen);
    }
    // Number 4 counts from zero, hence the displayNumber() of 5 expected below for each case.
    auto row = LayerRowItem::make(layerWith({counted(stats, c.items, c.files, c.folders, c.size), c.flags}), 4);
    EXPECT_EQ(row->merged(), c.mergedKind) << c.name;
    EXPECT_EQ(row->incomplete(), c.incomplete) << c.name;
    EXPECT_EQ(row->damaged(), c.damaged) << c.name;
    EXPECT_EQ(row->displayDescription(), c.description) << c.name;
    // A size of 0 must come back as no value rather than as 0, while a size of 1 is already shown.
    EXPECT_EQ(row->displaySize(), c.displaySize) << c.name;
    EXPECT_EQ(row->itemCount(), c.items) << c.name;
    EXPECT_EQ(row->fileCount(), c.files) << c.name;
    EXPECT_EQ(row->folderCount(), c.folders) << c.name;
    EXPECT_EQ(row->logicalSize(), c.size) << c.name;
    EXPECT_EQ(row->date(), kWhen) << c.name;
    EXPECT_EQ(row->displayNumber(), 5) << c.name;
  }
  // A layer whose share is not known (or 0) shows no duplicate text.
  EXPECT_EQ(LayerRowItem::make(layerWith({std::make_shared<RepairedStatistics>(kWhen)}), 0)->displayDuplicate(), "");
  // A quarter still gets its one fraction digit, and 45.67 is rounded up to 45.7. These texts,
  // like the grouped "1,234,567" above, suppose English number formatting.
  EXPECT_EQ(LayerRowItem::percentText(0.25), "25.0%");
  EXPECT_EQ(LayerRowItem::percentText(0.4567), "45.7%");
}

// The tint is chosen by the number modulo 6, so 0 and 6 share the first colour and 5 and 11 the
// sixth. LayerTint compares its doubles exactly, which is why the expected values are written as
// quotients and not as rounded decimals.
TEST(LayerRowItemTest, TintsRepeatEverySixLayersAndGreyWithoutTheItem) {
  const LayerTint first{178 / 185.0, 51 / 185.0, 43 / 185.0, 1};
  const LayerTint sixth{133 / 185.0, 90 / 185.0, 153 / 185.0, 1};
  EXPECT_EQ(LayerRowItem::tintColorForLayer(0), first);
  EXPECT_EQ(LayerRowItem::tintColorForLayer(6), first);
  EXPECT_EQ(LayerRowItem::tintColorForLayer(5), sixth);
  EXPECT_EQ(LayerRowItem::tintColorForLayer(11), sixth);
  EXPECT_EQ(LayerRowItem::tintColorForLayer(4), (LayerTint{46 / 185.0, 109 / 185.0, 1, 1}));

  auto layer = layerWith({std::make_shared<RepairedStatistics>(kWhen)});
  // All rows share one layer, so a difference in tint can come only from the number. A new row
  // starts without the browsed item and is therefore grey until the setter is called.
  for (int64_t number : {0, 5, 6, 11}) {
    auto row = LayerRowItem::make(layer, number);
    EXPECT_EQ(row->tintColor(), LayerRowItem::darkGray()) << number;
    row->setIncludesRootItem(true);
    EXPECT_EQ(row->tintColor(), LayerRowItem::tintColorForLayer(number)) << number;
  }
}

TEST(LayerRowItemTest, IdentityOrderAndAnnouncements) {
  auto layer = layerWith({std::make_shared<RepairedStatistics>(kWhen)});
  auto a = LayerRowItem::make(layer, 3);
  auto b = LayerRowItem::make(layer, 3);
  auto c = LayerRowItem::make(layer, 9);
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_FALSE(a->isEqual(*c));
  // 3 * 513 + 1 = 1540; the hash depends on the number alone, so a and b, which are equal but
  // separate objects, hash alike.
  EXPECT_EQ(a->hash(), 3u * 513 + 1);
  EXPECT_EQ(a->compare(*c), -1);
  EXPECT_EQ(c->compare(*a), 1);
  EXPECT_EQ(a->compare(*b), 0);

  // Declared before the observation handles, so it is destroyed after them; the callbacks hold it
  // by reference.
  std::vector<std::string> heard;
  auto tint = a->observe("tintColor", [&](const KeyValueChange& change) { heard.push_back(change.keyPath); });
  auto includes = a->observe("includesRootItem", [&](const KeyValueChange& change) { heard.push_back(change.keyPath); });
  a->setIncludesRootItem(true);
  a->setIncludesRootItem(true);  // no change, no announcement
  a->setIncludesRootItem(false);
  // Two real changes, on and off, are each heard under two keys, since tintColor follows
  // includesRootItem. The repeated true adds nothing.
  EXPECT_EQ(heard.size(), 4u);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "tintColor"), 2);

  // A new duplicate-data share of the layer, posted from any thread, is announced as a
  // change of the row's text on the main queue; another layer's is not.
  heard.clear();
  // The two earlier handles are still in scope, so the final comparison also shows that a new
  // share announces neither the tint nor the flag.
  auto duplicate = a->observe("displayDuplicate", [&](const KeyValueChange& change) { heard.push_back(change.keyPath); });
  auto other = layerWith({std::make_shared<RepairedStatistics>(kWhen)});
  std::thread([&] {
    NotificationCenter::defaultCenter().post(LayerSession::kDuplicateDataKey, static_cast<const void*>(other.get()));
    NotificationCenter::defaultCenter().post(LayerSession::kDuplicateDataKey, static_cast<const void*>(layer.get()));
  }).join();
  // The thread has been joined, so both posts are done, yet nothing is heard until the main queue
  // runs. The callbacks thus append to the vector on this thread only, and it needs no lock.
  EXPECT_TRUE(heard.empty());
  drainMainQueue();
  // Exactly one entry: the post for the other layer was ignored although its session ID is the
  // same.
  EXPECT_EQ(heard, std::vector<std::string>{"displayDuplicate"});
}

// Own trees only: a folder captured in the layer is found, another path is not, and a
// layer whose tree raises answers false instead of stopping the caller.
TEST(LayerRowItemTest, ContainsItemsOfItsOwnTree) {
  registerLayerCatalog();
  auto layer = layerWith({std::make_shared<RepairedStatistics>(kWhen)});
  auto clientNode = layer->layerRoot()->nodeForClient(ClientIdentifier::make("office", 1), true);
  auto volume = LayerVolumeNode::makeWithVolumeID(VolumeIdentifier::makeWithName("Data"));
  auto users = LayerDirectoryNode::makeWithPackageNumber(0, "Users");
  volume->addNode(users);
  clientNode->addNode(volume);
  auto row = LayerRowItem::make(layer, 0);

  // The folder and the volume above it both count as held: a match need not be at the end of a
  // branch.
  EXPECT_TRUE(row->containsNodeIdentifiedBy(users->fullyQualifiedIdentifier()));
  EXPECT_TRUE(row->containsNodeIdentifiedBy(volume->fullyQualifiedIdentifier()));
  // This path begins with the volume that was just found, so sharing a prefix with a captured item
  // must not be enough.
  EXPECT_FALSE(row->containsNodeIdentifiedBy(volume->fullyQualifiedIdentifier()->fullyQualifiedIdentifierByAppendingIdentifier("Nobody")));

  // A volume whose record cannot be read (the layer belongs to no archive).
  auto broken = layerWith({std::make_shared<RepairedStatistics>(kWhen)});
  auto unreadable = LayerVolumeNode::makeWithVolumeID(VolumeIdentifier::makeWithName("Data"), 77);
  unreadable->addNode(LayerDirectoryNode::makeWithPackageNumber(0, "Users"));
  broken->layerRoot()->nodeForClient(ClientIdentifier::make("office", 1), true)->addNode(unreadable);
  // The identifier comes from the first layer, but the broken tree uses the same client, volume
  // and folder names, so the search leads to the unreadable volume. The row must answer false and
  // let no exception out.
  EXPECT_FALSE(LayerRowItem::make(broken, 1)->containsNodeIdentifiedBy(users->fullyQualifiedIdentifier()));
}

}  // namespace
}  // namespace kavrell
