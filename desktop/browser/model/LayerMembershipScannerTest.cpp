// The layer-membership scanner over a scripted archive: the sets it fills, the order in
// which it serves layers and items, trees built once per layer, layers that fail, the
// same membership for an item asked twice, stopping while a layer is scanned, and the
// change notices on the timeline center.
#include "desktop/browser/model/LayerMembershipScanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/browser/model/LayerMembership.h"
#include "desktop/browser/model/TimelineNotificationCenter.h"
#include "foundation/KLException.h"
#include "platform/Dispatch.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerStrutNode.h"
#include "desktop/browser/model/testing/MembershipCompletion.h"

namespace kavrell {

// Sets read as their ranges in failure messages.
static void PrintTo(const IndexSet& set, std::ostream* out) { *out << set.description(); }

namespace {

using namespace std::chrono_literals;

// A generous limit for a scan to finish; only a hang ever reaches it.
constexpr auto kHangLimit = 60s;

FullyQualifiedIdentifierRef item(const std::string& name) { return FullyQualifiedIdentifier::make(PlistValue(name)); }

IndexSet setOf(std::initializer_list<uint64_t> layers) { return IndexSet(layers); }

// An archive described by which layers capture each item and in which composites it is
// present and not deleted. Every tree the scanner asks for is a distinct empty root that
// stands for its layer; look-ups answer from the script, and are logged.
class ScriptedSource : public LayerMembershipSource {
 public:
  explicit ScriptedSource(int64_t layers) : layers_(layers) {}

  std::map<std::string, std::set<int64_t>> captured;
  std::map<std::string, std::set<int64_t>> alive;
  // Failures still to come for (layer, item) look-ups, and for building a layer's trees.
  std::map<std::pair<int64_t, std::string>, int> lookupFailures;
  std::map<int64_t, int> buildFailures;
  bool open = true;
  // Called before each look-up in a layer's own tree (outside the source's lock).
  std::function<void(int64_t, const std::string&)> beforeLookup;

  std::shared_ptr<void> holdOpen() override {
    std::lock_guard guard(lock_);
    return open ? std::make_shared<int>(0) : nullptr;
  }
  int64_t maxLayer() override { return layers_ - 1; }
  std::shared_ptr<LayerRoot> layerRoot(int64_t layer) override { return build(layer, true); }
  std::shared_ptr<LayerRoot> compositeThrough(int64_t layer) override { return build(layer, false); }

  LayerNodeRef nodeIn(LayerRoot& root, const FullyQualifiedIdentifierRef& identifier) override {
    const std::string name = identifier->nameOfLeafIdentifier();
    int64_t layer = -1;
    bool own = false;
    {
      std::lock_guard guard(lock_);
      layer = roots_.at(&root).first;
      own = roots_.at(&root).second;
    }
    if (own && beforeLookup) beforeLookup(layer, name);
    std::lock_guard guard(lock_);
    if (own) {
      scans_.emplace_back(layer, name);
      auto failure = lookupFailures.find({layer, name});
      if (failure != lookupFailures.end() && failure->second > 0) {
        --failure->second;
        throw KLException(KLException::Data, "record cannot be read");
      }
    }
    const auto& script = own ? captured : alive;
    auto it = script.find(name);
    if (it == script.end() || !it->second.count(layer)) return nullptr;
    return LayerStrutNode::makeWithName(name);
  }

  // (layer, item) of every look-up in an own tree, in order.
  std::vector<std::pair<int64_t, std::string>> scans() {
    std::lock_guard guard(lock_);
    return scans_;
  }
  std::map<int64_t, int> buildsPerLayer() {
    std::lock_guard guard(lock_);
    return builds_;
  }
  std::map<int64_t, int> compositeBuildsPerLayer() {
    std::lock_guard guard(lock_);
    return compositeBuilds_;
  }

 private:
  std::shared_ptr<LayerRoot> build(int64_t layer, bool own) {
    std::lock_guard guard(lock_);
    if (own) {
      ++builds_[layer];
      if (buildFailures[layer] > 0) {
        --buildFailures[layer];
        throw KLException(KLException::Data, "layer index damaged");
      }
    } else {
      ++compositeBuilds_[layer];
    }
    auto root = LayerRoot::make();
    roots_[root.get()] = {layer, own};
    kept_.push_back(root);
    return root;
  }

  const int64_t layers_;
  std::mutex lock_;
  std::map<const LayerRoot*, std::pair<int64_t, bool>> roots_;
  std::vector<std::shared_ptr<LayerRoot>> kept_;  // so no address is reused
  std::vector<std::pair<int64_t, std::string>> scans_;
  std::map<int64_t, int> builds_;
  std::map<int64_t, int> compositeBuilds_;
};

// Counts the notices per membership.
class NoticeCounter {
 public:
  NoticeCounter() {
    observer_ = sharedTimelineNotificationCenter().addObserver(LayerMembership::kChangedNotification, {},
                                                              [this](const Notification& notice) {
                                                                std::lock_guard guard(lock_);
                                                                ++counts_[std::get<const void*>(notice.object)];
                                                              });
  }
  ~NoticeCounter() { sharedTimelineNotificationCenter().removeObserver(observer_); }
  int count(const LayerMembershipRef& m) {
    std::lock_guard guard(lock_);
    return counts_[m.get()];
  }

 private:
  NotificationCenter::Observer observer_ = 0;
  std::mutex lock_;
  std::map<const void*, int> counts_;
};

TEST(LayerMembershipScannerTest, CapturedAndExistingLayersOfEachItem) {
  auto source = std::make_shared<ScriptedSource>(8);
  // Captured in 2 and 5, never deleted.
  source->captured["kept"] = {2, 5};
  source->alive["kept"] = {2, 3, 4, 5, 6, 7};
  // Captured in 1, deleted in 3, captured again in 6: present in 1, 2, 6, 7.
  source->captured["back"] = {1, 6};
  source->alive["back"] = {1, 2, 6, 7};
  auto scanner = std::make_shared<LayerMembershipScanner>(source);
  scanner->start();
  NoticeCounter notices;

  auto kept = LayerMembership::scanMembershipForItem(item("kept"), scanner);
  auto back = LayerMembership::scanMembershipForItem(item("back"), scanner);
  auto ghost = LayerMembership::scanMembershipForItem(item("ghost"), scanner);
  testing::waitForCompletion({kept, back, ghost}, kHangLimit);

  EXPECT_EQ(*kept->layerMembership(), setOf({2, 5}));
  EXPECT_EQ(*kept->layerExistence(), setOf({2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(kept->hasLayers());
  EXPECT_EQ(*back->layerMembership(), setOf({1, 6}));
  EXPECT_EQ(*back->layerExistence(), setOf({1, 2, 6, 7}));
  // An item of no layer completes with nothing.
  EXPECT_TRUE(ghost->layerMembership()->empty());
  EXPECT_TRUE(ghost->layerExistence()->empty());
  EXPECT_FALSE(ghost->hasLayers());
  // Every membership told of its progress; the ghost at least of its completion.
  for (const auto& m : {kept, back, ghost}) EXPECT_GE(notices.count(m), 1) << m->identifier()->description();
  scanner->stop();
  EXPECT_FALSE(scanner->isRunning());
}

// A composite costs as much as the layers below it: it is built only for a layer whose
// own tree lacks the item.
TEST(LayerMembershipScannerTest, CompositesAreBuiltOnlyWhereAnOwnTreeLacksTheItem) {
  auto source = std::make_shared<ScriptedSource>(4);
  source->captured["everywhere"] = source->alive["everywhere"] = {0, 1, 2, 3};
  source->captured["late"] = {3};
  source->alive["late"] = {1, 2, 3};
  auto scanner = std::make_shared<LayerMembershipScanner>(source);
  scanner->start();
  auto everywhere = LayerMembership::scanMembershipForItem(item("everywhere"), scanner);
  testing::waitForCompletion({everywhere}, kHangLimit);
  EXPECT_EQ(*everywhere->layerExistence(), setOf({0, 1, 2, 3}));
  EXPECT_TRUE(source->compositeBuildsPerLayer().empty());

  auto late = LayerMembership::scanMembershipForItem(item("late"), scanner);
  testing::waitForCompletion({late}, kHangLimit);
  EXPECT_EQ(*late->layerMembership(), setOf({3}));
  EXPECT_EQ(*late->layerExistence(), setOf({1, 2, 3}));
  EXPECT_EQ(source->compositeBuildsPerLayer(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  scanner->stop();
}

// Newest layer first; every waiting item is served at a layer before the scan moves
// on, a new item restarts at the newest layer, and each layer's trees are built once.
TEST(LayerMembershipScannerTest, NewestFirstAndNewItemsServedFirst) {
  auto source = std::make_shared<ScriptedSource>(4);
  std::mutex gate;
  std::condition_variable opened;
  bool released = false;
  std::promise<void> reachedFirst;
  source->beforeLookup = [&](int64_t layer, const std::string& name) {
    if (layer != 3 || name != "a") return;
    reachedFirst.set_value();
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return released; });
  };
  auto scanner = std::make_shared<LayerMembershipScanner>(source);
  scanner->start();
  auto a = LayerMembership::scanMembershipForItem(item("a"), scanner);
  reachedFirst.get_future().wait();
  auto b = LayerMembership::scanMembershipForItem(item("b"), scanner);
  {
    std::lock_guard lock(gate);
    released = true;
  }
  opened.notify_all();
  testing::waitForCompletion({a, b}, kHangLimit);

  const std::vector<std::pair<int64_t, std::string>> expected = {
      {3, "a"}, {3, "b"}, {2, "a"}, {2, "b"}, {1, "a"}, {1, "b"}, {0, "a"}, {0, "b"}};
  EXPECT_EQ(source->scans(), expected);
  EXPECT_EQ(source->buildsPerLayer(), (std::map<int64_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
}

// A layer that fails once is scanned again; one that fails twice for an item counts as
// scanned for it, and the membership still completes with the other layers' answers.
TEST(LayerMembershipScannerTest, FailingLayersAreRetriedOnceThenSkipped) {
  struct Case {
    const char* name;
    int lookupFailures;  // of layer 3 for the item
    int buildFailures;   // of layer 1's trees
    IndexSet membership, existence;
    size_t scansOfLayer3;
  };
  const std::vector<Case> cases = {
      {"no failure", 0, 0, setOf({1, 3}), setOf({1, 2, 3, 4}), 1},
      {"one failure, then read", 1, 0, setOf({1, 3}), setOf({1, 2, 3, 4}), 2},
      {"two failures", 2, 0, setOf({1}), setOf({1, 2, 4}), 2},
      {"a layer that always fails", 1000, 0, setOf({1}), setOf({1, 2, 4}), 2},
      {"trees that cannot be built twice", 0, 2, setOf({3}), setOf({2, 3, 4}), 1},
      {"trees built at the second try", 0, 1, setOf({1, 3}), setOf({1, 2, 3, 4}), 1},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<ScriptedSource>(5);
    source->captured["x"] = {1, 3};
    source->alive["x"] = {1, 2, 3, 4};
    source->lookupFailures[{3, "x"}] = c.lookupFailures;
    source->buildFailures[1] = c.buildFailures;
    auto scanner = std::make_shared<LayerMembershipScanner>(source);
    scanner->start();
    auto x = LayerMembership::scanMembershipForItem(item("x"), scanner);
    testing::waitForCompletion({x}, kHangLimit);
    EXPECT_EQ(*x->layerMembership(), c.membership) << c.name;
    EXPECT_EQ(*x->layerExistence(), c.existence) << c.name;
    size_t scans = 0;
    for (const auto& scan : source->scans()) scans += scan.first == 3 ? 1 : 0;
    EXPECT_EQ(scans, c.scansOfLayer3) << c.name;
  }
}

TEST(LayerMembershipScannerTest, AnItemAskedTwiceWhileHeldIsOneMembership) {
  auto source = std::make_shared<ScriptedSource>(3);
  source->captured["a"] = {0};
  source->alive["a"] = {0, 1, 2};
  auto scanner = std::make_shared<LayerMembershipScanner>(source);
  scanner->start();
  auto first = LayerMembership::scanMembershipForItem(item("a"), scanner);
  auto again = LayerMembership::scanMembershipForItem(item("a"), scanner);
  EXPECT_EQ(first, again);
  testing::waitForCompletion({first}, kHangLimit);
  EXPECT_EQ(LayerMembership::scanMembershipForItem(item("a"), scanner), first);
  EXPECT_EQ(source->scans().size(), 3u);  // one scan per layer, no restart

  // Once nobody holds it, a new request scans anew.
  first.reset();
  again.reset();
  EXPECT_EQ(scanner->knownMembership(item("a")), nullptr);
  auto fresh = LayerMembership::scanMembershipForItem(item("a"), scanner);
  testing::waitForCompletion({fresh}, kHangLimit);
  EXPECT_EQ(source->scans().size(), 6u);
  EXPECT_EQ(*fresh->layerExistence(), setOf({0, 1, 2}));
}

// Stop lets the layer scan in progress finish, then returns; the membership stays
// incomplete, a stopped scanner takes no work, and a started one picks it up again.
TEST(LayerMembershipScannerTest, StopWaitsForTheLayerInProgress) {
  auto source = std::make_shared<ScriptedSource>(6);
  source->captured["a"] = {5};
  source->alive["a"] = {5};
  std::mutex gate;
  std::condition_variable opened;
  bool released = false;
  std::atomic<bool> lookupDone{false};
  std::promise<void> reached;
  source->beforeLookup = [&](int64_t layer, const std::string&) {
    if (layer != 5) return;
    reached.set_value();
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return released; });
    lookupDone = true;
  };
  auto scanner = std::make_shared<LayerMembershipScanner>(source);
  scanner->start();
  auto a = LayerMembership::scanMembershipForItem(item("a"), scanner);
  reached.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] {
    scanner->stop();
    return lookupDone.load();
  });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // held by the layer scan
  {
    std::lock_guard lock(gate);
    released = true;
  }
  opened.notify_all();
  ASSERT_EQ(stopped.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_TRUE(stopped.get());  // the scan in progress finished before stop returned
  EXPECT_FALSE(scanner->isRunning());
  EXPECT_FALSE(a->complete());
  EXPECT_EQ(source->scans().size(), 1u);

  source->beforeLookup = nullptr;
  a->scan();  // stopped: remembered, not scanned
  EXPECT_EQ(source->scans().size(), 1u);
  scanner->start();
  a->scan();
  testing::waitForCompletion({a}, kHangLimit);
  EXPECT_EQ(*a->layerMembership(), setOf({5}));
  EXPECT_EQ(*a->layerExistence(), setOf({5}));
}

// While the archive is not open the scanner waits; asked again once it is, it finishes.
TEST(LayerMembershipScannerTest, NothingIsReadWhileTheArchiveIsClosed) {
  auto source = std::make_shared<ScriptedSource>(2);
  source->captured["a"] = {0};
  source->alive["a"] = {0, 1};
  source->open = false;
  auto scanner = std::make_shared<LayerMembershipScanner>(source);
  scanner->start();
  auto a = LayerMembership::scanMembershipForItem(item("a"), scanner);
  scanner->stop();  // the thread has gone idle or stops now; either way nothing was read
  EXPECT_TRUE(source->scans().empty());
  EXPECT_FALSE(a->complete());
  source->open = true;
  scanner->start();
  a->scan();
  testing::waitForCompletion({a}, kHangLimit);
  EXPECT_EQ(*a->layerExistence(), setOf({0, 1}));
}

TEST(LayerMembershipScannerTest, PlaceholderHoldsLayerZeroOnly) {
  auto placeholder = LayerMembership::placeholderMembership();
  EXPECT_EQ(placeholder->identifier(), nullptr);
  EXPECT_EQ(*placeholder->layerMembership(), setOf({0}));
  EXPECT_EQ(*placeholder->layerExistence(), setOf({0}));
  placeholder->scan();  // no scanner: nothing happens
  EXPECT_FALSE(placeholder->complete());
}

}  // namespace
}  // namespace kavrell
