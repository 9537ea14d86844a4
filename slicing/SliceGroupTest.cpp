// Slice groups: comparing a stretch of layers with a stretch of slices, their health,
// the tickets of each direction, the transfer order and the readable ranges.
#include "slicing/SliceGroup.h"

#include <gtest/gtest.h>

#include "repository/package/PreparationMode.h"
#include "repository/package/testing/ArchiveFixture.h"
#include "slicing/Slicer.h"
#include "slicing/testing/SlicingTestSupport.h"

namespace kavrell {
namespace {

using testing::layer;
using testing::slice;
using testing::sliceOfLayer;

constexpr int kUpdate = SliceGroup::kUpdate;
constexpr int kRecover = SliceGroup::kRecover;

// The weak slicer is empty, so these groups have no package index to scan. Collisions show up in
// them only if a test marks the slice itself.
SliceGroup::Ref groupOf(std::vector<SliceGroup::Item> up, std::vector<Slice::Ref> down,
                        const SliceGroup* previous = nullptr) {
  return std::make_shared<SliceGroup>(std::move(up), std::move(down), previous, std::weak_ptr<Slicer>());
}

// A ticket without a reason reads as "valid", so one string covers both outcomes.
std::string reasonOf(const SliceTransferTicket& ticket) { return ticket.readableReason().value_or("valid"); }

// The three tickets of both directions, as texts.
std::vector<std::string> ticketsOf(SliceGroup& group) {
  // The order matters, as the expected lists are written in it: three update texts, then three
  // recover texts. A refusal at one level repeats in the levels after it.
  std::vector<std::string> texts;
  for (int direction : {kUpdate, kRecover}) {
    texts.push_back(reasonOf(group.viableInDirection(direction)));
    texts.push_back(reasonOf(group.allowInDirection(direction)));
    texts.push_back(reasonOf(group.recommendInDirection(direction)));
  }
  return texts;
}

// Each case holds a function rather than a group, so its layers and slices are built fresh when
// the case runs.
TEST(SliceGroupTest, TicketsOfTheBasicShapes) {
  struct Case {
    const char* what;
    std::function<SliceGroup::Ref()> make;
    std::vector<std::string> tickets;  // viable, allowed, recommended: update, then recover
  };
  const Case cases[] = {
      {"layer and its unchanged slice",
       [] {
         // The slice is made after the layer has its records, so both sides match in content, date
         // and generation. Neither side has a later deletion or reorganization, and both
         // directions are refused as unchanged.
         auto l = layer(1, 1);
         l->withData({1, 2}).withMetadata({3});
         return groupOf({l}, {sliceOfLayer(*l)});
       },
       {"valid", "layers are unchanged", "layers are unchanged", "valid", "layers are unchanged",
        "layers are unchanged"}},
      {"layer that gained a deletion after its slice",
       [] {
         // The deletion date is added after the slice is made, so upstream alone has it and
         // orderOfSpecialDate() gives 1. That allows the update, but with order 0 and equal
         // content it is not recommended; recovering looks at no such dates and stays refused.
         auto l = layer(1, 1);
         l->withData({1, 2}).withMetadata({3});
         auto s = sliceOfLayer(*l);
         l->withSpecialDate("del", 5);
         return groupOf({l}, {s});
       },
       {"valid", "valid", "transfer is not recommended", "valid", "layers are unchanged", "layers are unchanged"}},
      {"layer without a slice",
       [] { return groupOf({layer(1, 1)}, {}); },
       {"valid", "valid", "valid", "no layer to transfer", "no layer to transfer", "no layer to transfer"}},
      {"slice without a layer",
       [] { return groupOf({}, {slice(1, 1, {4})}); },
       {"no layers to transfer", "no layers to transfer", "no layers to transfer", "valid", "valid", "valid"}},
      {"newer slice",
       [] { return groupOf({layer(1, 1)}, {slice(1, 2, {4})}); },
       {"valid", "stack layers are newer", "stack layers are newer", "valid", "valid", "valid"}},
      {"slice with a record collision",
       [] {
         // The mark makes the slice unfit to recover from but leaves it replaceable, so the update
         // is valid at the three levels. Recovery names the collision because that check runs
         // before the general one.
         auto l = layer(1, 1);
         auto s = sliceOfLayer(*l);
         s->setRecordCollision(true);
         return groupOf({l}, {s});
       },
       {"valid", "valid", "valid", "record types collide", "record types collide", "record types collide"}},
      {"damaged slice",
       [] {
         // Takes the same path as the collision case, but without a mark the general reason is
         // given.
         auto l = layer(1, 1);
         auto s = sliceOfLayer(*l);
         s->indicateDamagedPart(0);
         return groupOf({l}, {s});
       },
       {"valid", "valid", "valid", "stack slice is unusable", "stack slice is unusable", "stack slice is unusable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto group = c.make();
    EXPECT_EQ(ticketsOf(*group), c.tickets);
  }
}

// The full sets differ, {1, 2, 10, 11, 12} against {10, 11, 12}, so agreement has to come from the
// metadata comparison, where both sides are {10, 11, 12}.
TEST(SliceGroupTest, TwoLayersAgreeWithASliceOfTheirRecordsThroughTheMetadata) {
  auto first = layer(1, 1);
  first->withData({1}).withMetadata({10, 11});
  auto second = layer(2, 2);
  second->withData({2}).withMetadata({12});
  // The slice holds only the file and directory records of both layers.
  auto s = slice(2, 2);
  auto meta = std::make_shared<SlicePart>();
  for (uint32_t n : {10, 11, 12}) meta->addPackage(n, 1, 3);
  s->setParts({meta});
  auto group = groupOf({first, second}, {s});
  // Both sides end on the same day, so order() is 0 and the two-to-one shape is what opens the
  // metadata comparison. One layer against one slice would stop at the unequal full sets.
  EXPECT_TRUE(group->asymmetric());
  EXPECT_TRUE(group->agree());
  EXPECT_TRUE(group->setsAreEqual());

  // A slice with a file record the layers never had, and lacking theirs, conflicts.
  auto other = slice(2, 2, {99});
  auto otherMeta = std::make_shared<SlicePart>();
  // The metadata sets are now {10, 11, 12} and {50}; neither contains the other, so both subset
  // flags stay false.
  otherMeta->addPackage(50, 1, 3);
  other->addPart(otherMeta);
  auto conflicting = groupOf({first, second}, {other});
  EXPECT_FALSE(conflicting->agree());
  // The slice was made with number 2 but reads "Layer 1": the text counts positions in the stack's
  // history, and a group without a previous one starts at position 0.
  EXPECT_EQ(conflicting->readableDisagreement(), std::optional<std::string>("Layers 1-2 conflicts with Layer 1"));
}

// A side alone agrees with one item and disagrees with two. With nothing on either side, agree()
// falls through to its upstream line, hence the text about a missing downstream slice.
TEST(SliceGroupTest, AgreementOfLoneSides) {
  struct Case {
    const char* what;
    std::vector<SliceGroup::Item> up;
    std::vector<Slice::Ref> down;
    std::optional<std::string> disagreement;
  };
  const Case cases[] = {
      {"one slice", {}, {slice(1, 1)}, std::nullopt},
      {"two slices", {}, {slice(1, 1), slice(2, 2)}, "Layers 1-2 has no matching upstream slice"},
      {"one layer", {layer(1, 1)}, {}, std::nullopt},
      {"two layers", {layer(1, 1), layer(2, 2)}, {}, "Layers 1-2 has no matching downstream slice"},
      {"nothing", {}, {}, "No Layers has no matching downstream slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto group = groupOf(c.up, c.down);
    EXPECT_EQ(group->agree(), !c.disagreement);
    // Called after agree(), so for the disagreeing cases this reads the stored reason.
    EXPECT_EQ(group->readableDisagreement(), c.disagreement);
  }
}

// The slice's creation on day 2 is the limit: a fix on day 1 was copied along, while a fix on day
// 3 came too late for the copy.
TEST(SliceGroupTest, ALayerRepairedBeforeItsSliceWasMadeIsNotBroken) {
  auto repairedEarly = layer(1, 1);
  repairedEarly->withSpecialDate("fix", 1).broken();
  auto s = slice(1, 1, {1});  // made on day 2
  EXPECT_FALSE(groupOf({repairedEarly}, {s})->upstreamBroken());
  auto repairedLate = layer(1, 1);
  repairedLate->withSpecialDate("fix", 3).broken();
  EXPECT_TRUE(groupOf({repairedLate}, {s})->upstreamBroken());
  EXPECT_EQ(reasonOf(groupOf({repairedLate}, {s})->allowInDirection(kUpdate)), "layer was repaired");
  // The same late repair that forbids the update makes recovery recommended, since the slice may
  // hold the better copy.
  EXPECT_EQ(reasonOf(groupOf({repairedLate}, {s})->recommendInDirection(kRecover)), "valid");
  // Broken without a fix date, so there is nothing to excuse it.
  auto neverRepaired = layer(1, 1);
  neverRepaired->broken();
  EXPECT_TRUE(groupOf({neverRepaired}, {s})->upstreamBroken());
  // A broken slice of an upstream stack counts whatever its dates.
  auto upstreamSlice = slice(1, 1);
  // A dangling slice reports itself broken, and as it is not an archive layer the repair date is
  // not consulted.
  upstreamSlice->setDangling(true);
  EXPECT_TRUE(groupOf({upstreamSlice}, {s})->upstreamBroken());
  EXPECT_EQ(groupOf({upstreamSlice}, {s})->readableUpstreamProblem(),
            std::optional<std::string>("invalid shared data references"));
}

TEST(SliceGroupTest, ReadableRanges) {
  struct Case {
    uint64_t location, length;
    const char* text;
  };
  for (const Case& c : {Case{4, 1, "Layer 5"}, Case{4, 3, "Layers 5-7"}, Case{4, 0, "No Layers"},
                        Case{0, 1, "Layer 1"}}) {
    EXPECT_EQ(SliceGroup::readableSliceRange({c.location, c.length}), c.text);
  }
  // The first group covers two layers and one slice, so the second starts at upstream 2, shown as
  // "Layer 3". Its downstream range is empty but still keeps location 1, where a following group
  // would go on.
  auto first = groupOf({layer(1, 1), layer(2, 2)}, {slice(1, 1)});
  auto second = groupOf({layer(3, 3)}, {}, first.get());
  EXPECT_EQ(second->readableUpstreamSlices(), "Layer 3");
  EXPECT_EQ(second->readableDownstreamSlices(), "No Layers");
  EXPECT_EQ(second->downstreamRange().location, 1u);
}

// Covers the three priorities with two groups in each, so that both the priority and the date
// order within it are tested.
TEST(SliceGroupTest, TransferOrder) {
  auto oldFresh = groupOf({layer(1, 1)}, {});
  auto newFresh = groupOf({layer(2, 5)}, {});
  // A replacement is dated by the later of its sides: day 2 here and day 6 for the next one, so
  // the next one goes first.
  auto oldReplacement = groupOf({layer(3, 2)}, {slice(3, 1)});
  auto newReplacement = groupOf({layer(4, 6)}, {slice(4, 6)});
  auto resumed = groupOf({layer(5, 9)}, {});
  resumed->setPartialDownstreamProgress(0.5);
  // Two slices left half written (a slice deletion cut short leaves such): the older
  // first, so that the newer names it as its antecedent.
  auto newerResumed = groupOf({layer(6, 10)}, {});
  // Progress of 1 still means resuming: priority() tests for nonzero, not for a share left to do.
  // Day 10 therefore sorts after day 9 in the same class.
  newerResumed->setPartialDownstreamProgress(1);
  EXPECT_EQ(resumed->priority(), 0);
  EXPECT_EQ(oldFresh->priority(), 1);
  EXPECT_EQ(newReplacement->priority(), 2);
  // Starts out of order so that the sort has work to do.
  std::vector<SliceGroup::Ref> groups{newReplacement, oldReplacement, newerResumed, newFresh, resumed, oldFresh};
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a->compareTransferOrder(*b) < 0; });
  // The vectors compare shared pointers, so this checks for the very same groups and not for equal
  // content.
  EXPECT_EQ(groups, (std::vector<SliceGroup::Ref>{resumed, newerResumed, oldFresh, newFresh, newReplacement,
                                                  oldReplacement}));
}

// Upstream's reorganization on day 4 loses to day 5, the deletion exists downstream alone, and
// neither side has a fix, which gives -1, -1 and 0.
TEST(SliceGroupTest, OrderAndSpecialDates) {
  auto l = layer(1, 3);
  l->withSpecialDate("reorg", 4);
  auto s = slice(1, 3);
  s->setSpecialDates({{"reorg", testing::day(5)}, {"del", testing::day(1)}});
  auto group = groupOf({l}, {s});
  EXPECT_EQ(group->order(), 0);
  EXPECT_EQ(group->orderOfSpecialDate("reorg"), -1);
  EXPECT_EQ(group->orderOfSpecialDate("del"), -1);
  EXPECT_EQ(group->orderOfSpecialDate("fix"), 0);
  s->setSliceGeneration(2);
  // A new group is needed because the generations are read when a group is made. The dates still
  // tie, so the slice's higher generation decides.
  EXPECT_EQ(groupOf({l}, {s})->order(), -1);
  EXPECT_EQ(groupOf({l}, {})->order(), 1);
  EXPECT_EQ(groupOf({}, {s})->order(), -1);
  EXPECT_EQ(groupOf({l}, {s})->date(), testing::day(3));
  // Two empty sides have no date at all, rather than some default one.
  EXPECT_EQ(groupOf({}, {})->date(), std::nullopt);
  EXPECT_EQ(groupOf({}, {})->earliestDownstreamCreated(), std::nullopt);
}

// Record classes checked against a real archive's package index.
class SliceGroupCollisionTest : public testing::ArchiveFixture {};

// Writes one real data record, then lets one slice claim it with a file type and another with its
// data type. Only the first may be marked.
TEST_F(SliceGroupCollisionTest, ASliceClaimingADataRecordAsAFileCollides) {
  uint32_t dataRecord = 0;
  {
    // The inner scope finishes and closes the writing package before the archive is opened again
    // for reading.
    auto package = openForCapture();
    auto block = randomBlock(4096, 7);
    dataRecord = package->writeData(block.data(), block.size());
    package->finish();
    package->close();
  }
  auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
  package->prepareWithMode(PreparationMode::kRestore);
  auto asFile = slice(1, 1);
  auto part = std::make_shared<SlicePart>();
  // The length of 10 does not match the 4096 bytes written, which does not matter: the scan passes
  // record numbers and a class to the index, not lengths.
  part->addPackage(dataRecord, 10, 3);
  asFile->setParts({part});
  auto asData = slice(2, 2, {dataRecord});
  // Must stay in a variable while the groups are used. They hold the slicer weakly, and without it
  // the scan would find no index.
  auto slicer = Slicer::make(package, {}, {asFile, asData});
  // An assertion that stops the test, since the lines below index both groups.
  ASSERT_EQ(slicer->groups().size(), 2u);
  EXPECT_TRUE(slicer->groups()[0]->recordsCollide());
  EXPECT_TRUE(asFile->recordCollision());
  EXPECT_EQ(reasonOf(slicer->groups()[0]->viableInDirection(kRecover)), "record types collide");
  EXPECT_FALSE(slicer->groups()[1]->recordsCollide());
  EXPECT_EQ(asFile->readableSliceProblem(), std::optional<std::string>("record collision"));
  package->close();

  // Without an open package index nothing is marked, and the scan is tried again later.
  auto unchecked = slice(1, 1);
  // A fresh slice with a copy of the part is needed, because asFile already carries the mark and
  // would report a collision without a scan.
  unchecked->setParts({std::make_shared<SlicePart>(*part)});
  auto closed = Slicer::make(package, {}, {unchecked});
  EXPECT_FALSE(closed->groups()[0]->recordsCollide());
}

}  // namespace
}  // namespace kavrell
