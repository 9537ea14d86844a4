/*
 * Tests the history against a small in-memory browser that pushes the state it leaves, as the
 * Target contract asks. The cases cover a long walk back and forth, a range change that also drops
 * the root, an entry that changes nothing, and the key announcements. Each test builds its own
 * history and browser, and the browser keeps a reference to the history, so the history is
 * declared first.
 */
#include "desktop/browser/model/ItemBrowserHistory.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrell {
namespace {

// Builds the path host, Data, name. Tests call it afresh for the same folder, so roots have to be
// compared by isEqual and not by pointer alone.
FullyQualifiedIdentifierRef folder(const std::string& name) {
  return FullyQualifiedIdentifier::make("host")->fullyQualifiedIdentifierByAppendingIdentifier("Data")
      ->fullyQualifiedIdentifierByAppendingIdentifier(name);
}

// Stands for the browser: a root and a layer range that report the state they leave
// synchronously, as the data model's observation and notification do. Roots listed in
// `vanishIn` do not exist in a range whose first layer is above 0: moving there drops
// the root to the top first, as reloading the browser root does.
class Browser : public ItemBrowserHistory::Target {
 public:
  explicit Browser(ItemBrowserHistory& history) : history_(history) {}

  void enter(const FullyQualifiedIdentifierRef& root) { applyRootItemID(root); }
  void applyRootItemID(const FullyQualifiedIdentifierRef& root) override {
    // The pointer test also covers two null roots, that is top to top; isEqual runs only when both
    // are set.
    if (root == root_ || (root && root_ && root->isEqual(*root_))) return;
    // The push comes before the assignment, so the entry holds the root being left and not the new
    // one.
    history_.pushHistoryForRoot(root_);
    root_ = root;
  }
  void applyLayerRange(int64_t from, int64_t to) override {
    if (from == from_ && to == to_) return;
    // Dropping the root pushes a Root entry before the Layers entry below, so one range change can
    // record two states.
    if (from > 0 && root_ && vanishIn.count(root_->nameOfLeafIdentifier())) applyRootItemID(nullptr);
    history_.pushHistoryForLayers(from_, to_);
    from_ = from;
    to_ = to;
  }

  std::string root() const { return root_ ? root_->nameOfLeafIdentifier() : "top"; }
  std::pair<int64_t, int64_t> range() const { return {from_, to_}; }
  std::set<std::string> vanishIn;

 private:
  ItemBrowserHistory& history_;
  FullyQualifiedIdentifierRef root_;
  int64_t from_ = 0, to_ = -1;
};

struct Flags {
  bool history, redo;
  bool operator==(const Flags&) const = default;
};

Flags flags(const ItemBrowserHistory& h) { return {h.history(), h.historyRedo()}; }

// The history table: each step, then where the browser is and which lists hold entries.
TEST(ItemBrowserHistory, BackAndForwardFollowTheRootsAndRangesLeft) {
  ItemBrowserHistory history;
  Browser browser(history);
  // The rows run in order on one history and one browser, so each expectation depends on the rows
  // above it; a row inserted or removed shifts the later ones.
  struct Step {
    std::string what;
    std::function<void()> act;
    std::string root;
    std::pair<int64_t, int64_t> range;
    Flags flags;
  } steps[] = {
      {"back with nothing recorded", [&] { history.goBack(browser); }, "top", {0, -1}, {false, false}},
      {"enter A", [&] { browser.enter(folder("A")); }, "A", {0, -1}, {true, false}},
      {"enter B", [&] { browser.enter(folder("B")); }, "B", {0, -1}, {true, false}},
      {"the current root again records nothing", [&] { browser.enter(folder("B")); }, "B", {0, -1}, {true, false}},
      {"back to A", [&] { history.goBack(browser); }, "A", {0, -1}, {true, true}},
      {"forward to B", [&] { history.goForward(browser); }, "B", {0, -1}, {true, false}},
      {"back to A again", [&] { history.goBack(browser); }, "A", {0, -1}, {true, true}},
      {"entering C empties the forward list", [&] { browser.enter(folder("C")); }, "C", {0, -1}, {true, false}},
      {"forward with nothing ahead", [&] { history.goForward(browser); }, "C", {0, -1}, {true, false}},
      {"a new range", [&] { browser.applyLayerRange(0, 3); }, "C", {0, 3}, {true, false}},
      {"back restores the range", [&] { history.goBack(browser); }, "C", {0, -1}, {true, true}},
      {"forward to the range left", [&] { history.goForward(browser); }, "C", {0, 3}, {true, false}},
      {"back to the range, back to A", [&] {
         // The first call undoes the range 0 to 3 and the second leaves C for A. Only the top is
         // then left in the back list.
         history.goBack(browser);
         history.goBack(browser);
       }, "A", {0, -1}, {true, true}},
      {"back to the top", [&] { history.goBack(browser); }, "top", {0, -1}, {false, true}},
      {"back at the start does nothing", [&] { history.goBack(browser); }, "top", {0, -1}, {false, true}},
      {"all the way forward", [&] {
         // Three entries lie ahead: A, then C, then the range 0 to 3. The fourth call finds the
         // list empty and must change nothing.
         for (int i = 0; i < 4; ++i) history.goForward(browser);
       }, "C", {0, 3}, {true, false}},
  };
  for (const auto& step : steps) {
    // Adds the row's description to a failure message, since every row shares the same
    // expectations.
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(browser.root(), step.root);
    EXPECT_EQ(browser.range(), step.range);
    EXPECT_EQ(flags(history), step.flags);
  }
}

TEST(ItemBrowserHistory, ARangeThatDropsTheRootTakesTwoStepsBack) {
  ItemBrowserHistory history;
  Browser browser(history);
  browser.vanishIn = {"A"};
  browser.enter(folder("A"));
  browser.applyLayerRange(2, 4);  // A does not exist there: the root falls to the top
  EXPECT_EQ(browser.root(), "top");
  // The three are the top, left by entering A; A, left by the drop; and the range 0 to -1, left by
  // the new range.
  ASSERT_EQ(history.backList().size(), 3u);
  EXPECT_EQ(history.backList()[1].kind, ItemBrowserHistoryEntry::Kind::Root);
  EXPECT_EQ(history.backList()[2].kind, ItemBrowserHistoryEntry::Kind::Layers);

  // Applies the range 0 to -1 alone. The root stays at the top, because the entry for A is still
  // waiting below it.
  history.goBack(browser);
  EXPECT_EQ(browser.range(), std::make_pair(int64_t(0), int64_t(-1)));
  EXPECT_EQ(browser.root(), "top");
  history.goBack(browser);
  EXPECT_EQ(browser.root(), "A");
  // Forward replays both, and the lists end as they were.
  history.goForward(browser);
  // The first forward step applies the top and puts A back on the list; this one applies 2 to 4
  // and drops nothing, because the root is already at the top.
  history.goForward(browser);
  EXPECT_EQ(browser.root(), "top");
  EXPECT_EQ(browser.range(), std::make_pair(int64_t(2), int64_t(4)));
  EXPECT_EQ(history.backList().size(), 3u);
  EXPECT_TRUE(history.forwardList().empty());
}

TEST(ItemBrowserHistory, AnEntryThatChangesNothingIsConsumedAndRecordsNothing) {
  ItemBrowserHistory history;
  Browser browser(history);
  browser.enter(folder("A"));
  // The back list now holds the top and A while the browser is at A. Going back pops A, the
  // browser returns early without a push, and so the forward list stays empty.
  history.pushHistoryForRoot(folder("A"));  // names where the browser already is
  history.goBack(browser);
  EXPECT_EQ(browser.root(), "A");
  EXPECT_FALSE(history.historyRedo());
  ASSERT_EQ(history.backList().size(), 1u);
  EXPECT_EQ(history.backList()[0].rootID, nullptr);
}

TEST(ItemBrowserHistory, AnnouncesItsFlagsWhenTheyMayChange) {
  ItemBrowserHistory history;
  Browser browser(history);
  std::vector<std::string> seen;
  auto t1 = history.observe("history", [&](const KeyValueChange&) { seen.push_back("history"); });
  auto t2 = history.observe("historyRedo", [&](const KeyValueChange&) { seen.push_back("redo"); });
  browser.enter(folder("A"));  // the back list becomes non-empty
  EXPECT_EQ(seen, std::vector<std::string>{"history"});
  seen.clear();
  browser.enter(folder("B"));  // it was not empty: no announcement
  EXPECT_TRUE(seen.empty());
  history.goBack(browser);
  EXPECT_EQ(history.valueForKeyPath("historyRedo"), PlistValue(true));
  // A move ends by announcing historyRedo and then history, whatever the target did, so history is
  // the last one seen.
  EXPECT_EQ(seen.back(), "history");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "redo"), seen.end());
  seen.clear();
  browser.enter(folder("C"));  // clears the forward list
  // The back list still holds the top after the move, so this push announces only the cleared
  // forward list.
  EXPECT_EQ(seen, std::vector<std::string>{"redo"});
  EXPECT_EQ(history.valueForKeyPath("historyRedo"), PlistValue(false));
}

}  // namespace
}  // namespace kavrell
