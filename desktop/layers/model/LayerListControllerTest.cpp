/*
 * Runs the real controller against two fakes. FakeList keeps the range and an optional filter, and
 * FakeWindow supplies the selection and records the scrolls, merges and deletions asked of it. A
 * typical test sets a range or selection, calls one controller method and compares span() or the
 * recorded requests. Without a filter, row and layer numbers are equal, so most tables use one
 * number for both.
 */
#include "desktop/layers/model/LayerListController.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavrell {
namespace {

// The data model's layer rows: all layers, or those the criteria let through; the range
// clamped as the data model clamps it.
class FakeList : public LayerListSource {
 public:
  // An empty filter means that all layers are listed, not that none are.
  explicit FakeList(int layers, std::vector<int64_t> filtered = {}) : layers_(layers), filtered_(std::move(filtered)) {}
  bool isOpen() override { return open; }
  int64_t rowCount() override { return int64_t(rows().size()); }
  int64_t maxLayer() override { return layers_ - 1; }
  int64_t firstLayer() override { return first; }
  // A stored -1 means open to the newest layer and is resolved here.
  int64_t lastLayer() override { return last == -1 ? maxLayer() : last; }
  // Scans the listed rows for layers within the range and returns the first match and a length.
  // With layers {0, 2, 5} listed and the range 2..5 this is {1, 2}. No match gives {0, 0}.
  std::pair<int64_t, int64_t> visibleUnshadedRange() override {
    const auto r = rows();
    int64_t start = -1, end = -1;
    for (int64_t i = 0; i < int64_t(r.size()); ++i) {
      if (r[size_t(i)] >= firstLayer() && r[size_t(i)] <= lastLayer()) {
        if (start < 0) start = i;
        end = i;
      }
    }
    return start < 0 ? std::pair<int64_t, int64_t>{0, 0} : std::pair<int64_t, int64_t>{start, end - start + 1};
  }
  int64_t layerOfRow(int64_t row) override { return rows().at(size_t(row)); }
  int64_t rowOfLayer(int64_t layer) override {
    const auto r = rows();
    // A layer that is not listed gives the row of the next higher one, or the row count when there
    // is none.
    return int64_t(std::lower_bound(r.begin(), r.end(), layer) - r.begin());
  }
  bool setFirstLayer(int64_t f, int64_t l) override {
    // With no layers maxLayer() is -1; the inner max keeps the upper bound from falling below the
    // lower one, which std::clamp requires.
    f = std::clamp<int64_t>(f, 0, std::max<int64_t>(maxLayer(), 0));
    // Raises the last layer to at least the first, so (2, 1) becomes 2..2. An end at or past the
    // newest layer is stored as -1, so with five layers 3..4 and 3..-1 are the same range.
    if (l != -1) l = std::max(l, f) >= maxLayer() ? -1 : std::max(l, f);
    // The controller scrolls only on a true answer, so an unchanged range must report false.
    if (f == first && l == last) return false;
    first = f;
    last = l;
    return true;
  }
  void setShowAllLayers(bool show) override {
    showAll = show;
    // Keeps the order of the calls, since the final value of showAll alone could not show that the
    // hidden layers had been revealed.
    showAllChanges.push_back(show);
  }
  std::vector<int64_t> rows() {
    if (!filtered_.empty() && !showAll) return filtered_;
    std::vector<int64_t> all(size_t(std::max(layers_, 0)));
    for (int i = 0; i < layers_; ++i) all[size_t(i)] = i;
    return all;
  }
  // Resolves the open end, so tests can compare with real layer numbers.
  LayerSpan span() { return {firstLayer(), lastLayer()}; }

  bool open = true;
  int64_t first = 0;
  int64_t last = -1;
  bool showAll = false;
  std::vector<bool> showAllChanges;

 private:
  int layers_;
  std::vector<int64_t> filtered_;
};

class FakeWindow : public LayerListWindow {
 public:
  std::vector<int64_t> selectedRows() override { return selection; }
  void scrollRowToVisible(int64_t row) override { scrolled.push_back(row); }
  // Answers at once, inside the controller's call, so the filter is restored and any merge is
  // recorded by the time mergeSelectedLayers returns.
  void askMergeHiddenLayers(std::function<void(bool)> answer) override {
    asked = true;
    answer(answerMerge);
  }
  void mergeLayersInRange(LayerSpan layers) override { merged.push_back(layers); }
  void deleteLayersInRange(LayerSpan layers) override { deleted.push_back(layers); }

  std::vector<int64_t> selection;
  std::vector<int64_t> scrolled;
  bool asked = false;
  bool answerMerge = true;
  std::vector<LayerSpan> merged, deleted;
};

using Key = LayerListController::Key;
// Designated initializers: option is left out here and keeps its default of false.
constexpr LayerListController::Modifiers kCtrl{.control = true};
constexpr LayerListController::Modifiers kCtrlAlt{.control = true, .option = true};

TEST(LayerListController, ControlArrowsMoveOneShadeByOneRow) {
  struct Case {
    const char* name;
    LayerSpan start;
    Key key;
    LayerListController::Modifiers modifiers;
    LayerSpan expected;
  };
  // In the case with one unshaded row, ctrl-up aims at row 1 and asks for (2, 1), which the list
  // raises back to 2..2. Ctrl-alt-down from 4..4 aims at row 5, past the end, and returns before
  // asking.
  const std::vector<Case> cases = {
      {"ctrl-up shades the newest row", {3, 4}, Key::UpArrow, kCtrl, {3, 3}},
      {"ctrl-down reveals it again", {3, 3}, Key::DownArrow, kCtrl, {3, 4}},
      {"ctrl-up with one unshaded row changes nothing", {2, 2}, Key::UpArrow, kCtrl, {2, 2}},
      {"ctrl-down at the newest row changes nothing", {0, 4}, Key::DownArrow, kCtrl, {0, 4}},
      {"ctrl-alt-up with the first row unshaded changes nothing", {0, 2}, Key::UpArrow, kCtrlAlt, {0, 2}},
      {"ctrl-alt-up reveals an older row", {2, 3}, Key::UpArrow, kCtrlAlt, {1, 3}},
      {"ctrl-alt-down with one row moves both ends", {2, 2}, Key::DownArrow, kCtrlAlt, {3, 3}},
      {"ctrl-alt-down at the last row changes nothing", {4, 4}, Key::DownArrow, kCtrlAlt, {4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeList list(5);
    FakeWindow window;
    LayerListController controller(list, window);
    list.setFirstLayer(c.start.first, c.start.last);
    // Expected in the cases that change nothing as well, because the key is still taken.
    EXPECT_TRUE(controller.keyDown(c.key, c.modifiers));
    EXPECT_EQ(list.span(), c.expected);
  }
}

TEST(LayerListController, KeysWithoutControlGoToTheList) {
  FakeList list(5);
  FakeWindow window;
  LayerListController controller(list, window);
  EXPECT_FALSE(controller.keyDown(Key::UpArrow, {}));
  // Control alone is not enough; a key other than the two arrows is left to the list.
  EXPECT_FALSE(controller.keyDown(Key::Other, kCtrl));
  EXPECT_EQ(list.span(), (LayerSpan{0, 4}));
}

TEST(LayerListController, DoubleClicksMoveAShadeToTheRow) {
  struct Case {
    const char* name;
    LayerSpan start;
    int64_t row;
    bool option;
    LayerSpan expected;
  };
  // The cases at the edge of the range show that each shade stays put when its own end row is
  // clicked. Row -1 stands for a click outside the rows and must not reach layerOfRow.
  const std::vector<Case> cases = {
      {"rewind to a row", {0, 4}, 2, false, {0, 2}},
      {"the newest unshaded row changes nothing", {0, 3}, 3, false, {0, 3}},
      {"a shaded row changes nothing", {0, 2}, 4, false, {0, 2}},
      {"option moves the top shade", {0, 4}, 3, true, {3, 4}},
      {"option on the oldest unshaded row changes nothing", {1, 4}, 1, true, {1, 4}},
      {"no row", {0, 4}, -1, false, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeList list(5);
    FakeWindow window;
    LayerListController controller(list, window);
    list.setFirstLayer(c.start.first, c.start.last);
    controller.doubleClick(c.row, c.option);
    EXPECT_EQ(list.span(), c.expected);
  }
}

TEST(LayerListController, CommandsSetTheRangeFromTheSelection) {
  FakeList list(6);
  FakeWindow window;
  LayerListController controller(list, window);
  window.selection = {2, 3};
  controller.hideUnselectedLayers();
  EXPECT_EQ(list.span(), (LayerSpan{2, 3}));
  // Both ends are scrolled to, the first row before the last.
  EXPECT_EQ(window.scrolled, (std::vector<int64_t>{2, 3}));
  window.selection = {2};
  controller.rewindToSelectedLayer();
  // Rewinding takes only the end from the selection; the first layer goes back to 0, which also
  // undoes the hiding above.
  EXPECT_EQ(list.span(), (LayerSpan{0, 2}));
  controller.revealAllLayers();
  EXPECT_EQ(list.span(), (LayerSpan{0, 5}));
  // The record is not cleared between commands, so only the latest scroll is compared: row 5, the
  // newest of six.
  EXPECT_EQ(window.scrolled.back(), 5);
}

TEST(LayerListController, ValidatesTagsByTheirRules) {
  struct Case {
    const char* name;
    LayerSpan range;
    std::vector<int64_t> selection;
    bool open;
    long tag;
    bool enabled;
  };
  // Tags are written as plain numbers, so changing a constant in the controller makes these cases
  // fail. Tag 1305 matches no command and must be disabled.
  const std::vector<Case> cases = {
      {"reveal with all shown", {0, 4}, {}, true, 1301, false},
      {"reveal with a shade down", {0, 3}, {}, true, 1301, true},
      {"reveal closed", {0, 3}, {}, false, 1301, false},
      {"hide unselected with nothing selected", {0, 4}, {}, true, 1302, false},
      {"hide unselected with both ends selected", {1, 3}, {1, 2, 3}, true, 1302, false},
      {"hide unselected with one end", {1, 3}, {1, 2}, true, 1302, true},
      {"merge one row", {0, 4}, {2}, true, 1303, false},
      {"merge two rows", {0, 4}, {2, 3}, true, 1303, true},
      {"merge rows apart", {0, 4}, {1, 3}, true, 1303, false},
      {"merge is checked while closed", {0, 4}, {2, 3}, false, 1303, true},
      {"delete the newest two", {0, 4}, {3, 4}, true, 1304, true},
      {"delete not ending at the newest", {0, 4}, {2, 3}, true, 1304, false},
      {"delete all", {0, 4}, {0, 1, 2, 3, 4}, true, 1304, false},
      {"delete with a gap", {0, 4}, {2, 4}, true, 1304, false},
      {"rewind to the last unshaded row", {0, 3}, {3}, true, 1307, false},
      {"rewind to an older row", {0, 3}, {1}, true, 1307, true},
      {"rewind closed", {0, 3}, {1}, false, 1307, false},
      {"another tag", {0, 3}, {1}, true, 1305, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeList list(5);
    FakeWindow window;
    LayerListController controller(list, window);
    list.setFirstLayer(c.range.first, c.range.last);
    list.open = c.open;
    window.selection = c.selection;
    EXPECT_EQ(controller.validate(c.tag), c.enabled);
  }
}

// Calls the command directly without validate, so the rule has to hold inside it. The empty
// selection must be refused before its first layer is read.
TEST(LayerListController, DeleteRechecksItsRuleWhateverTheMenuSaid) {
  struct Case {
    std::vector<int64_t> selection;
    bool deletes;
  };
  for (const auto& c : std::vector<Case>{{{3, 4}, true}, {{2, 3}, false}, {{0, 1, 2, 3, 4}, false}, {{}, false}}) {
    FakeList list(5);
    FakeWindow window;
    LayerListController controller(list, window);
    window.selection = c.selection;
    controller.deleteSelectedLayers();
    // An assertion rather than an expectation, since front() below needs an entry.
    ASSERT_EQ(window.deleted.size(), c.deletes ? 1u : 0u);
    if (c.deletes) {
      EXPECT_EQ(window.deleted.front(), (LayerSpan{3, 4}));
    }
  }
}

TEST(LayerListController, MergingAcrossHiddenLayersShowsThemWhileAsking) {
  for (bool answer : {true, false}) {
    // Rows 0, 1 and 2 hold layers 0, 2 and 5, so adjacent rows can still have layers missing
    // between them.
    FakeList list(6, {0, 2, 5});
    FakeWindow window;
    window.answerMerge = answer;
    LayerListController controller(list, window);
    window.selection = {1, 2};  // layers 2 and 5, with 3 and 4 hidden between them
    controller.mergeSelectedLayers();
    EXPECT_TRUE(window.asked);
    // Layers are shown before the question and hidden after it, whichever answer is given.
    EXPECT_EQ(list.showAllChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(window.merged.size(), answer ? 1u : 0u);
    if (answer) {
      EXPECT_EQ(window.merged.front(), (LayerSpan{2, 5}));
    }
  }
  // Without a filter, rows 1 and 2 are layers 1 and 2, so the merge goes ahead with no question.
  FakeList list(6);
  FakeWindow window;
  LayerListController controller(list, window);
  window.selection = {1, 2};
  controller.mergeSelectedLayers();
  EXPECT_FALSE(window.asked);
  EXPECT_EQ(window.merged, (std::vector<LayerSpan>{{1, 2}}));
}

TEST(LayerListController, SelectionIsTrimmedToTheUnshadedRows) {
  // The span {1, 3} is a start and a length, so it covers rows 1 to 3: 0 is taken off the front
  // and 5 off the back.
  EXPECT_EQ(LayerListController::trimmedSelection({0, 1, 2, 5}, {1, 3}), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(LayerListController::trimmedSelection({0, 5}, {1, 3}).empty());
}

TEST(LayerListController, ScrollsToTheBottomOnlyWhenTheNewestLayerChanges) {
  FakeList list(300);
  FakeWindow window;
  LayerListController controller(list, window);
  // The newest layer is 299 and differs from the initial 0, so the list should scroll. The second
  // call finds the same number and answers false.
  EXPECT_TRUE(controller.didOpenRepository());
  EXPECT_FALSE(controller.didOpenRepository());
  // With no layers the newest number is -1, which is refused before it is compared or stored.
  FakeList empty(0);
  LayerListController none(empty, window);
  EXPECT_FALSE(none.didOpenRepository());
}

}  // namespace
}  // namespace kavrell
