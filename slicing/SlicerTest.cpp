// The slicer: pairing layers with slices, interrupted transfers, the groups a choice
// drags along, refusing invalid choices, and the configuration's thresholds.
#include "slicing/Slicer.h"

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "slicing/StackWinnowing.h"
#include "slicing/testing/SlicingTestSupport.h"
#include "stacks/testing/SliceTestSupport.h"

namespace kavrell {
namespace {

using testing::layer;
using testing::slice;
using testing::sliceOfLayer;
using IndexSet = Slicer::IndexSet;

// A group as "upstream numbers / downstream numbers", e.g. "2,3/3".
std::string shapeOf(const SliceGroup& group) {
  // An empty side leaves nothing beside the slash, so a lone layer 2 gives "2/" and a lone slice 5
  // gives "/5". The downstream loop needs its own flag for the comma, since the text already holds
  // the slash by then and is never empty.
  std::string text;
  for (const auto& item : group.upstreamSlices()) text += (text.empty() ? "" : ",") + std::to_string(item->sessionNumber());
  text += "/";
  bool first = true;
  for (const auto& s : group.downstreamSlices()) {
    text += (first ? "" : ",") + std::to_string(s->sessionNumber());
    first = false;
  }
  return text;
}

std::vector<std::string> shapesOf(const Slicer& slicer) {
  std::vector<std::string> shapes;
  for (const auto& group : slicer.groups()) shapes.push_back(shapeOf(*group));
  return shapes;
}

// Layers numbered 1, 2, ... on their day numbers; slices of session n on day n.
std::vector<SliceGroup::Item> layersOnDays(std::vector<int> days) {
  std::vector<SliceGroup::Item> layers;
  for (int d : days) layers.push_back(layer(uint32_t(d), d));
  return layers;
}

// Each slice holds one package, numbered like its day, so slices of different days never share a
// package.
std::vector<Slice::Ref> slicesOnDays(std::vector<int> days) {
  std::vector<Slice::Ref> slices;
  for (int d : days) slices.push_back(slice(uint32_t(d), d, {uint32_t(d)}));
  return slices;
}

// Each case gives day numbers for both sides and the expected groups in order. In the first, layer
// 1 meets slice 1; layer 2 finds no slice of its date and waits, and when layer 3 meets slice 3
// both layers go into that group, giving "2,3/3". Layers still waiting when the slices run out
// become one group each, as in "2/".
TEST(SlicerPairingTest, LayersAndSlicesPairBySessionDate) {
  struct Case {
    const char* what;
    std::vector<int> layers, slices;
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {"a layer the stack lacks joins the next pair", {1, 2, 3}, {1, 3}, {"1/1", "2,3/3"}},
      {"a new layer stands alone", {1, 2}, {1}, {"1/1", "2/"}},
      {"a slice whose layer is gone stands alone at the end", {1}, {1, 5}, {"1/1", "/5"}},
      {"a slice older than every layer joins the waiting layers", {3, 4}, {1}, {"3,4/1"}},
      {"a slice of a deleted layer joins the next pair", {1, 3}, {1, 2, 3}, {"1/1", "3/2,3"}},
      {"no layers", {}, {1, 2, 3}, {"/1", "/2", "/3"}},
      {"no slices", {1, 2, 3}, {}, {"1/", "2/", "3/"}},
      {"nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto slicer = Slicer::make(nullptr, layersOnDays(c.layers), slicesOnDays(c.slices));
    EXPECT_EQ(shapesOf(*slicer), c.groups);
  }
  // The second group of the first case replaces one slice by two layers.
  auto slicer = Slicer::make(nullptr, layersOnDays({1, 2, 3}), slicesOnDays({1, 3}));
  EXPECT_TRUE(slicer->groups()[1]->asymmetric());
  // A group refers to its slicer weakly, so this holds only while the local variable keeps the
  // slicer alive.
  EXPECT_EQ(slicer->groups()[1]->slicer(), slicer);
}

// With equal dates, layer 1 pairs with the slice and layer 2 is left alone. Moving the slice one
// stored count earlier makes it older than both layers, so no date matches and both waiting layers
// join it as "1,2/1". Pairing thus compares exact dates and ignores the session numbers, which are
// still equal. A second slicer is needed because groups are fixed when a slicer is made.
TEST(SlicerPairingTest, ADateOneStoredCountApartIsAnotherSession) {
  auto l1 = layer(1, 1);
  auto l2 = layer(2, 2);
  auto s = slice(1, 1);
  EXPECT_EQ(shapesOf(*Slicer::make(nullptr, {l1, l2}, {s})), (std::vector<std::string>{"1/1", "2/"}));
  s->setSessionDate(*l1->sessionDate() - std::chrono::nanoseconds(15259));
  EXPECT_EQ(shapesOf(*Slicer::make(nullptr, {l1, l2}, {s})), (std::vector<std::string>{"1,2/1"}));
}

// The date goes through two rounds of writing and reading, with a copy by makeFromSlice between
// them. Any rounding drift in either round would separate the slice from its source, as one count
// is enough to break a pair. No session number is set on the slice, hence "0/0" for the pair.
TEST(SlicerPairingTest, ASliceWrittenAgainStillPairsWithWhatItCopies) {
  // A session date as read from a stored record with a fraction of one count.
  auto dated = std::make_shared<Slice>();
  dated->setSessionDate(testing::day(1) + std::chrono::nanoseconds(15259));  // stored as one count
  auto stored = testing::readRecord<Slice>(testing::recordOf(*dated));
  auto withDate = Slice::makeFromSlice(*stored);
  auto back = testing::readRecord<Slice>(testing::recordOf(*withDate));
  ASSERT_EQ(back->sessionDate(), stored->sessionDate());  // the stored form comes back the same
  auto slicer = Slicer::make(nullptr, {stored, layer(2, 2)}, {back});
  EXPECT_EQ(shapesOf(*slicer), (std::vector<std::string>{"0/0", "2/"}));
}

// Progress is the share of the layer's packages that the slice already has: 1 of 4 gives 0.25,
// while 4 against 2 would give 2.0 and is capped at 1.0. The third pair has no packages at all, so
// no share can be formed, and its priority of 0 shows that it was still marked. Upstream progress
// stays 0 because the upstream list is empty.
TEST(SlicerPartialTest, IncompleteSlicesMarkTheirGroupsAsResumable) {
  auto l1 = layer(1, 1);
  l1->withData({1, 2, 3, 4});
  auto l2 = layer(2, 2);
  l2->withData({5, 6});
  auto l3 = layer(3, 3);
  auto slicer = Slicer::make(nullptr, {l1, l2, l3}, {});
  auto partial = slice(1, 1, {1});
  partial->setIncomplete(true);
  auto overfull = slice(2, 2, {5, 6, 7, 8});
  auto empty = slice(3, 3);
  slicer->findPartial({}, {partial, overfull, empty});
  EXPECT_DOUBLE_EQ(slicer->groups()[0]->partialDownstreamProgress(), 0.25);
  EXPECT_DOUBLE_EQ(slicer->groups()[1]->partialDownstreamProgress(), 1.0);
  // Nothing to count on either side: still a transfer to resume.
  EXPECT_EQ(slicer->groups()[2]->priority(), 0);
  EXPECT_DOUBLE_EQ(slicer->groups()[0]->partialUpstreamProgress(), 0);
}

// Choosing only group 2 pulls in groups 0 and 1, as a new slice needs the earlier new ones.
// Reasons are written just for the groups pulled in, so group 2 has none and is described as
// "undetermined".
TEST(SlicerSelectionTest, ChoicesDragAlongWhatTheyNeed) {
  auto slicer = Slicer::make(nullptr, layersOnDays({1, 2, 3}), {});
  EXPECT_EQ(slicer->recommendedUpdateSet(), (IndexSet{0, 1, 2}));
  EXPECT_EQ(slicer->recommendedRecoverySet(), IndexSet{});
  EXPECT_EQ(slicer->enforceTransferRequirements(SliceGroup::kUpdate, {2}), (IndexSet{0, 1, 2}));
  EXPECT_EQ(slicer->readableTransferReasonForGroup(0), std::optional<std::string>("required to transfer later slice"));
  EXPECT_EQ(slicer->readableTransferReasonForGroup(2), std::nullopt);
  EXPECT_EQ(slicer->annotatedTransferDescriptions({0, 2}, SliceGroup::kUpdate),
            (std::vector<std::string>{"Layer 1: required to transfer later slice", "Layer 3: undetermined"}));

  // With slices only, deleting from group 1 takes groups 2 and 3 along, since they follow it.
  // Every group here is one-sided, so none counts as a replacement, and index 9, beyond the four
  // groups, is dropped from the fresh set instead of raising.
  auto stack = Slicer::make(nullptr, {}, slicesOnDays({1, 2, 3, 4}));
  EXPECT_EQ(stack->enforceDeleteRequirements({1}), (IndexSet{1, 2, 3}));
  EXPECT_EQ(stack->readableTransferReasonForGroup(3), std::optional<std::string>("slice follows deleted slice"));
  EXPECT_EQ(stack->enforceDeleteRequirements({}), IndexSet{});
  EXPECT_EQ(stack->replacementGroupsInSet({0, 1}), IndexSet{});
  EXPECT_EQ(stack->freshGroupsInSet({0, 1, 9}), (IndexSet{0, 1}));
}

TEST(SlicerSelectionTest, ReorganizedLayersBringTheirReplacementsAlong) {
  // Layers 1 and 2 have slices; layer 2 was reorganized after its slice; layer 3 is new.
  auto l1 = layer(1, 1);
  auto l2 = layer(2, 2);
  // The slices have to be made before the reorg dates are set, so that the layers differ from
  // them. Both layers get the date; choosing group 0 then brings group 1 along, while group 2, a
  // new and later layer, stays out.
  auto s1 = sliceOfLayer(*l1);
  auto s2 = sliceOfLayer(*l2);
  l1->withSpecialDate("reorg", 9);
  l2->withSpecialDate("reorg", 9);
  auto slicer = Slicer::make(nullptr, {l1, l2, layer(3, 3)}, {s1, s2});
  EXPECT_EQ(slicer->enforceTransferRequirements(SliceGroup::kUpdate, {0}), (IndexSet{0, 1}));
  EXPECT_EQ(slicer->readableTransferReasonForGroup(1),
            std::optional<std::string>("transferred to keep reorganized items consistent"));
}

TEST(SlicerSelectionTest, InvalidChoicesRaiseSyntax) {
  // The groups are "1/1" and "/2". Unforced, the update check stops at the first, which has
  // nothing new to copy. The forced check gets the second group alone, so the refusal can only be
  // about its missing layers. Forced recovery passes for both because each has a slice to bring
  // back.
  auto slicer = Slicer::make(nullptr, layersOnDays({1}), slicesOnDays({1, 2}));
  KLException e = testing::raised([&] { Slicer::raiseInvalidGroups(slicer->groups(), SliceGroup::kUpdate, false); });
  EXPECT_EQ(e.name(), KLException::Syntax);
  EXPECT_EQ(e.reason(), "unable to transfer slice");
  // The first group that fails: an unchanged layer.
  EXPECT_EQ(e.details().at("layers").stringValue(), "Layer 1");
  EXPECT_EQ(e.details().at("reason").stringValue(), "layers are unchanged");
  e = testing::raised([&] { Slicer::raiseInvalidGroups({slicer->groups()[1]}, SliceGroup::kUpdate, true); });
  EXPECT_EQ(e.details().at("layers").stringValue(), "No Layers");
  EXPECT_EQ(e.details().at("reason").stringValue(), "no layers to transfer");
  EXPECT_NO_THROW(Slicer::raiseInvalidGroups(slicer->groups(), SliceGroup::kRecover, true));
}

// ---- Thresholds ----

class WinnowingTest : public ::testing::Test {
 protected:
  PlistDate now_ = testing::day(100);
  StackConfiguration::Ref config_ = StackConfiguration::makeWithDefaults();
};

TEST_F(WinnowingTest, DefaultsHoldNothingBack) {
  auto slicer = Slicer::make(nullptr, layersOnDays({1, 2, 3}), slicesOnDays({1}));
  const IndexSet all{0, 1, 2};
  EXPECT_EQ(winnowUpdateSet(*config_, all, *slicer, now_), all);
}

// The wait of 2 days applies to new layers: layer 99 is 1 day old and is delayed. The keep period
// of 1 month applies to slices about to be replaced: the one of day 80 is 20 days old and is held,
// while the one of day 1 is 99 days old and may go. Only group 0 is left.
TEST_F(WinnowingTest, WaitAndKeepPeriods) {
  config_->setWaitCount(2);
  config_->setWaitDuration(kStackUnitDay);
  config_->setKeepCount(1);
  config_->setKeepDuration(kStackUnitMonth);
  // Layers of days 1, 80 (slice kept too short a time to replace) and 99 (new, too young).
  auto l1 = layer(1, 1), l80 = layer(80, 80);
  l1->withData({1});
  l80->withData({80});
  auto slicer = Slicer::make(nullptr, {l1, l80, layer(99, 99)}, {sliceOfLayer(*l1), sliceOfLayer(*l80)});
  const IndexSet kept = winnowUpdateSet(*config_, {0, 1, 2}, *slicer, now_);
  EXPECT_EQ(kept, IndexSet{0});
  // rfind with position 0 tests for a prefix; the rest of the text is not pinned down here.
  EXPECT_EQ(slicer->readableTransferReasonForGroup(2)->rfind("delay for ", 0), 0u);
  EXPECT_EQ(slicer->readableTransferReasonForGroup(1)->rfind("hold for ", 0), 0u);
}

TEST_F(WinnowingTest, ThresholdOfAHundredNeverReplacesAgreeingSlices) {
  config_->setReplacementThreshold(100);
  // Four replacement groups; the third disagrees (its slice holds a record the layer lacks).
  std::vector<SliceGroup::Item> layers;
  std::vector<Slice::Ref> slices;
  for (int d = 1; d <= 4; ++d) {
    auto l = layer(uint32_t(d), d);
    l->withData({uint32_t(d)});
    layers.push_back(l);
    // On day 3 the slice also holds package 33, and its second part package 300, neither of which
    // is in the layer. The other slices get an empty second part and no foreign package.
    slices.push_back(slice(uint32_t(d), d, {uint32_t(d), d == 3 ? 33u : uint32_t(d)}));
    auto meta = std::make_shared<SlicePart>();
    if (d == 3) meta->addPackage(300, 1, 3);
    slices.back()->addPart(meta);
  }
  layers.push_back(layer(5, 5));
  auto slicer = Slicer::make(nullptr, layers, slices);
  ASSERT_FALSE(slicer->groups()[2]->agree());
  const IndexSet kept = winnowUpdateSet(*config_, {0, 1, 2, 3, 4}, *slicer, now_);
  // Groups 0, 1 and 3 agree and are held back. Group 2 passes because it disagrees, and group 4
  // because layer 5 is new and replaces nothing.
  EXPECT_EQ(kept, (IndexSet{2, 4}));
  EXPECT_EQ(slicer->readableTransferReasonForGroup(0), std::optional<std::string>("slices are never replaced"));
  EXPECT_EQ(slicer->readableTransferReasonForGroup(3), std::optional<std::string>("slices are never replaced"));
}

// The two slices hold 500 packages each, 1000 in all. A layer of 800 saves 200 of 1000, or 20%,
// which is below the threshold of 30, so the group is held with that figure as its reason. A layer
// of 600 saves 40%, and no reason comes back.
TEST_F(WinnowingTest, ThresholdWeighsTheSaving) {
  config_->setReplacementThreshold(30);
  struct Case {
    uint32_t layerPackages;
    bool held;
    const char* reason;
  };
  for (const Case& c : {Case{800, true, "replacing Layers 1-2 would save 20.0%"}, Case{600, false, nullptr}}) {
    SCOPED_TRACE(c.layerPackages);
    auto l = layer(2, 2);
    l->withDataRange(2001, c.layerPackages);
    auto s1 = slice(1, 1), s2 = slice(2, 2);
    auto p1 = std::make_shared<SlicePart>(), p2 = std::make_shared<SlicePart>();
    for (uint32_t n = 1; n <= 500; ++n) p1->addPackage(n, 1, 1);
    for (uint32_t n = 501; n <= 1000; ++n) p2->addPackage(n, 1, 1);
    s1->setParts({p1});
    s2->setParts({p2});
    auto slicer = Slicer::make(nullptr, {l}, {s1, s2});
    // Slice 1 has no layer of its date and joins the pair of layer 2 and slice 2, so the saving is
    // weighed over both slices together.
    ASSERT_EQ(slicer->groups().size(), 1u);
    std::optional<std::string> reason = winnowGroupByCriteria(*config_, *slicer->groups()[0], now_);
    EXPECT_EQ(reason.has_value(), c.held);
    if (c.reason) {
      EXPECT_EQ(reason, std::optional<std::string>(c.reason));
    }
  }
}

}  // namespace
}  // namespace kavrell
