/*
 * Checks the choice of slice groups: first the range matching alone, then chooseSliceGroups over
 * small slicers built from layers and slices in memory. The choice tests compare the result with
 * the slicer's own groups picked by position. Positions and picker indexes count from zero, while
 * the layer numbers in the log count from one. Where a group is held back or required, a captured
 * log shows that the user is told.
 */
#include "slicing/StackGroupChoice.h"

#include <gtest/gtest.h>

#include "catalog/layer/ArbitraryLayerPicker.h"
#include "commands/StackCommand.h"
#include "foundation/testing/TestSupport.h"
#include "slicing/testing/SlicingTestSupport.h"
#include "stacks/StackConfiguration.h"

namespace kavrell {
namespace {

using testing::layer;
using testing::slice;

std::vector<SliceGroup::Ref> onlyGroups(const Slicer& slicer, std::vector<size_t> positions) {
  std::vector<SliceGroup::Ref> groups;
  for (size_t p : positions) groups.push_back(slicer.groups().at(p));
  return groups;
}

// Matches text anywhere inside a flushed line, so a prefix such as "Layer 3: delay for " is found
// whatever wait follows it.
bool logged(testing::SharedCaptureLogr& log, const std::string& text) {
  for (const std::string& line : log.logger()->flushed()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Ranges are {location, length}, so the group {2, 3} covers 2, 3 and 4. The selection {4, 1}
// shares only position 4 with it, which is enough for broad but not for exact or narrow. The
// selection {5, 2} begins right after the group and fails in every mode.
TEST(StackGroupChoiceTest, MatchingModesTable) {
  struct Case {
    SliceGroup::Range group, selected;
    bool exact, broad, narrow;
  } cases[] = {
      {{2, 3}, {0, 10}, true, true, true},     // wholly inside
      {{2, 3}, {2, 3}, true, true, true},      // the same range
      {{2, 3}, {4, 1}, false, true, false},    // touches one slice of three
      {{2, 3}, {0, 3}, false, true, false},    // covers the start only
      {{2, 3}, {5, 2}, false, false, false},   // just past the end
      {{2, 3}, {0, 2}, false, false, false},   // just before
      {{4, 0}, {0, 10}, false, false, false},  // nothing on the selected side
      {{2, 3}, {2, 0}, false, false, false},   // an empty selection
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.group.location << "+" << c.group.length << " in " << c.selected.location
                                    << "+" << c.selected.length);
    // An unset mode must behave as exact, so it is checked against the same column.
    EXPECT_EQ(sliceGroupMatchesRange(c.group, c.selected, StackCommand::kMatchNotSet), c.exact);
    EXPECT_EQ(sliceGroupMatchesRange(c.group, c.selected, StackCommand::kMatchExact), c.exact);
    EXPECT_EQ(sliceGroupMatchesRange(c.group, c.selected, StackCommand::kMatchBroad), c.broad);
    EXPECT_EQ(sliceGroupMatchesRange(c.group, c.selected, StackCommand::kMatchNarrow), c.narrow);
  }
}

TEST(StackGroupChoiceTest, WithoutASelectionTheSlicerRecommendsAndTheModeBecomesBroad) {
  testing::SharedCaptureLogr log;
  // Layers 1 and 2 have slices, 3 and 4 are new.
  auto l1 = layer(1, 1), l2 = layer(2, 2);
  // Positions 0 and 1 pair a layer with its slice; positions 2 and 3 have a layer only, so those
  // two are recommended.
  auto slicer = Slicer::make(nullptr, {l1, l2, layer(3, 3), layer(4, 4)},
                             {testing::sliceOfLayer(*l1), testing::sliceOfLayer(*l2)});
  SliceGroupChoice update;
  // Starting from exact makes the switch to broad visible in the choice afterwards.
  update.matchMode = StackCommand::kMatchExact;
  EXPECT_EQ(chooseSliceGroups(*slicer, update), onlyGroups(*slicer, {2, 3}));
  EXPECT_EQ(update.matchMode, StackCommand::kMatchBroad);
  EXPECT_FALSE(logged(log, "Additional slices"));

  // Recovering: the stack's slices of layers the archive lacks.
  auto lost = Slicer::make(nullptr, {l1}, {testing::sliceOfLayer(*l1), testing::sliceOfLayer(*l2)});
  // Here the second layer is gone from the archive but its slice is still in the stack, which
  // leaves position 1 as the one group to recover.
  SliceGroupChoice recover;
  recover.direction = SliceGroup::kRecover;
  EXPECT_EQ(chooseSliceGroups(*lost, recover), onlyGroups(*lost, {1}));
}

TEST(StackGroupChoiceTest, TheStacksWaitPeriodDefersYoungLayersAndSaysSo) {
  testing::SharedCaptureLogr log;
  auto config = StackConfiguration::makeWithDefaults();
  config->setWaitCount(2);
  config->setWaitDuration(kStackUnitDay);
  auto slicer = Slicer::make(nullptr, {layer(1, 1), layer(2, 2), layer(99, 99)}, {});
  SliceGroupChoice choice;
  choice.configuration = config.get();
  // A fixed present keeps the result independent of the clock. The layer made with 99 is too young
  // at day 100, the other two are not.
  choice.now = testing::day(100);
  EXPECT_EQ(chooseSliceGroups(*slicer, choice), onlyGroups(*slicer, {0, 1}));
  EXPECT_TRUE(logged(log, "Deferred 1 slices"));
  // The log names the layer by its place in the archive, 3, not by the 99 it was made with.
  EXPECT_TRUE(logged(log, "Layer 3: delay for "));
}

TEST(StackGroupChoiceTest, ASelectionNeedingEarlierGroupsFailsUnlessBroad) {
  // With an empty stack, the last layer cannot be transferred without the two before it.
  auto slicer = Slicer::make(nullptr, {layer(1, 1), layer(2, 2), layer(3, 3)}, {});
  for (int32_t mode : {StackCommand::kMatchNotSet, StackCommand::kMatchExact, StackCommand::kMatchNarrow}) {
    SCOPED_TRACE(mode);
    // A new log for each mode keeps lines from an earlier pass from satisfying the checks below.
    testing::SharedCaptureLogr log;
    // Index 2 is the third layer, so the groups at 0 and 1 are required but not selected.
    ArbitraryLayerPicker picker(IndexSet{2});
    SliceGroupChoice choice;
    choice.picker = &picker;
    choice.matchMode = mode;
    KLException e = testing::raised([&] { chooseSliceGroups(*slicer, choice); });
    EXPECT_EQ(e.name(), KLException::Syntax);
    EXPECT_EQ(e.reason(), "transfer requires additional slices");
    EXPECT_EQ(e.details().at(".Explain").stringValue(), "slicereq");
    // Both lines must be logged although the choice ends in an exception, since they tell the user
    // which layers were missing.
    EXPECT_TRUE(logged(log, "Additional slices"));
    EXPECT_TRUE(logged(log, "Layer 1: required to transfer later slice"));
  }
  ArbitraryLayerPicker picker(IndexSet{2});
  SliceGroupChoice broad;
  broad.picker = &picker;
  broad.matchMode = StackCommand::kMatchBroad;
  // The same selection in broad mode returns the required groups along with the selected one
  // instead of raising.
  EXPECT_EQ(chooseSliceGroups(*slicer, broad), onlyGroups(*slicer, {0, 1, 2}));
}

TEST(StackGroupChoiceTest, ASelectionOfSlicesChoosesTheirGroupsWhenRecovering) {
  // The archive lost every layer; the stack has three slices.
  auto slicer = Slicer::make(nullptr, {}, {slice(1, 1, {1}), slice(2, 2, {2}), slice(3, 3, {3})});
  // When recovering, the indexes count the stack's slices: 0 and 1 are the first two. They need
  // nothing later, so exact mode accepts them and the third stays out.
  ArbitraryLayerPicker picker(IndexSet{0, 1});
  SliceGroupChoice choice;
  choice.direction = SliceGroup::kRecover;
  choice.picker = &picker;
  choice.matchMode = StackCommand::kMatchExact;
  EXPECT_EQ(chooseSliceGroups(*slicer, choice), onlyGroups(*slicer, {0, 1}));
}

}  // namespace
}  // namespace kavrell
