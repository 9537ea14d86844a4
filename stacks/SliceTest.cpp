// Slices and slice parts: their records (written, read back, refused when damaged),
// keyed coding, package sets, health and trimming.
#include "stacks/Slice.h"

#include <gtest/gtest.h>

#include "foundation/Archiving.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "repository/sets/BigPackageSet.h"
#include "stacks/testing/SliceTestSupport.h"

namespace kavrell {
namespace {

using testing::partOf;
using testing::readRecord;
using testing::recordOf;
using testing::setOf;
using testing::sliceOf;

// Fields are compared one by one besides isEqual, so a failure names the field that was lost. The
// shared package set is not looked at here; the round-trip test checks it on its own.
void expectSameFields(const Slice& a, const Slice& b) {
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.creationDate(), b.creationDate());
  EXPECT_EQ(a.antecedentDate(), b.antecedentDate());
  EXPECT_EQ(a.specialDates(), b.specialDates());
  EXPECT_EQ(a.damagedParts(), b.damagedParts());
  EXPECT_EQ(a.wroteClientVersion(), b.wroteClientVersion());
  EXPECT_EQ(a.compatibleReadVersion(), b.compatibleReadVersion());
  EXPECT_EQ(a.flags(), b.flags());
}

// The record version follows the shared set alone: 2 with one, 1 without. The flags add up from
// what the slice holds: 1 for special dates, 2 for damaged parts, so "everything" gives 3.
TEST(SliceRecordTest, RecordsRoundTripWithTheirVersionAndFlags) {
  struct Case {
    const char* what;
    std::function<void(Slice&)> shape;
    uint8_t version;
    uint16_t flags;
  };
  const Case cases[] = {
      {"plain", [](Slice&) {}, 1, 0},
      {"shared set", [](Slice& s) { s.setSharedPackageSet(setOf({3, 4, 500})); }, 2, 0},
      {"special dates",
       [](Slice& s) { s.setSpecialDates({{"del", testing::dayDate(9)}, {"reorg", testing::dayDate(10)}}); }, 1, 1},
      {"damaged parts",
       [](Slice& s) {
         // 0 and 65535 are the two ends of the range a record can hold; 65536 is refused in a
         // later test.
         s.indicateDamagedPart(0);
         s.indicateDamagedPart(65535);
       },
       1, 2},
      {"everything",
       [](Slice& s) {
         s.setSharedPackageSet(setOf({1}));
         s.setSpecialDates({{"fix", testing::dayDate(3)}});
         s.indicateDamagedPart(2);
         s.setAntecedentDate(testing::dayDate(1));
         s.setSliceGeneration(4);
       },
       2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto slice = sliceOf(7, {partOf(1, {10, 11}), partOf(3, {12})}, true);
    c.shape(*slice);
    std::vector<uint8_t> bytes = recordOf(*slice);
    // The estimate must be an upper bound, because a writer may be given a buffer of exactly that
    // size.
    ASSERT_LE(bytes.size(), slice->sizeEstimate());
    EXPECT_EQ(bytes[0], c.version);
    EXPECT_EQ(slice->flags(), c.flags);
    EXPECT_EQ(slice->wroteClientVersion(), Slice::kClientVersion);
    EXPECT_EQ(slice->compatibleReadVersion(), Slice::kLeastReadVersion);
    auto back = readRecord<Slice>(bytes);
    // A slice's record does not carry its parts, which are records of their own. The slice read
    // back borrows the original's parts so that isEqual has the same ones on both sides.
    back->setParts(slice->parts());
    expectSameFields(*back, *slice);
    if (c.version == 2) EXPECT_TRUE(back->sharedPackageSet()->isEqual(*slice->sharedPackageSet()));
    else EXPECT_EQ(back->sharedPackageSet(), nullptr);
  }
}

TEST(SliceRecordTest, OlderRecordsWithoutVersionsAssumeTheOldest) {
  // Version 1, a salad holding only ingredient 2 (generation 7, incomplete 0).
  const std::vector<uint8_t> bytes{1, 0, 9, 2, 0, 0, 0, 7, 0, 0};
  auto slice = readRecord<Slice>(bytes);
  EXPECT_EQ(slice->sliceGeneration(), 7u);
  EXPECT_EQ(slice->wroteClientVersion(), Slice::kAssumedVersion);
  EXPECT_EQ(slice->compatibleReadVersion(), Slice::kAssumedVersion);
  EXPECT_FALSE(slice->sliceBroken());
}

// Cuts both kinds of record at every length short of the whole, the empty record included, then
// tries records that are complete but hold forbidden values. Both must raise Data.
TEST(SliceRecordTest, DamagedRecordsRaiseDataAtEveryLength) {
  auto slice = sliceOf(3, {}, false);
  slice->setSharedPackageSet(setOf({1, 2, 3, 64, 65}));
  slice->setSpecialDates({{"del", testing::dayDate(4)}});
  slice->indicateDamagedPart(1);
  const std::vector<uint8_t> sliceBytes = recordOf(*slice);
  auto part = partOf(1, {5, 6});
  // A second set, of type 4, makes the cuts fall inside and between several sets, not just in the
  // data set.
  part->addPackage(7, 10, 4);
  const std::vector<uint8_t> partBytes = recordOf(*part);
  for (const auto* bytes : {&sliceBytes, &partBytes}) {
    // The bound is strict because the full length is a valid record and would not raise.
    for (size_t length = 0; length < bytes->size(); ++length) {
      SCOPED_TRACE(length);
      std::vector<uint8_t> cut(bytes->begin(), bytes->begin() + long(length));
      KLException e = testing::raised([&] {
        // The address of the vector tells which reader the bytes belong to.
        if (bytes == &sliceBytes) readRecord<Slice>(cut);
        else readRecord<SlicePart>(cut);
      });
      EXPECT_EQ(e.name(), KLException::Data);
    }
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool part;
  };
  // Mask bits 1 to 6 stand for the record types, so bits 0 and 7 name no set and must be refused
  // rather than skipped. Slice versions 0 and 3 lie just outside the accepted 1 and 2.
  const Case cases[] = {
      {"slice version 3", {3, 0, 3, 0}, false},
      {"slice version 0", {0, 0, 3, 0}, false},
      {"part version 2", {2, 0, 3, 0, 0}, true},
      {"part mask bit 7", {1, 0, 3, 0, 0x80}, true},
      {"part mask bit 0", {1, 0, 3, 0, 0x01}, true},
      {"special date missing", {1, 0, 6, 3, 0, 1, 0, 0, 1, 0, 1, 'x', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KLException e = testing::raised([&] {
      if (c.part) readRecord<SlicePart>(c.bytes);
      else readRecord<Slice>(c.bytes);
    });
    EXPECT_EQ(e.name(), KLException::Data);
  }
}

TEST(SliceRecordTest, PartsRoundTripAndAnEmptyPartWritesNoSets) {
  SlicePart empty;
  std::vector<uint8_t> bytes = recordOf(empty);
  EXPECT_EQ(bytes.back(), 0);  // the presence mask
  EXPECT_TRUE(readRecord<SlicePart>(bytes)->isEqual(empty));

  auto part = partOf(1, {1, 2, 3});
  part->addPackage(9, 40, 3);
  part->addPackage(10, 2, 6);
  part->setMeta(true);
  // The three data packages come to 300 bytes, so partOf counts 100 for each. The file package
  // (40) and the session package (2) are not data and make up the 42 bytes of metadata, 342 in
  // total.
  EXPECT_EQ(part->dataSize(), 300);
  EXPECT_EQ(part->metaSize(), 42);
  EXPECT_EQ(part->dataPackageCount(), 3u);
  EXPECT_EQ(part->metaPackageCount(), 2u);
  EXPECT_EQ(part->packageCounterForData(false), 2u);
  bytes = recordOf(*part);
  EXPECT_LE(bytes.size(), part->sizeEstimate());
  auto back = readRecord<SlicePart>(bytes);
  EXPECT_TRUE(back->isEqual(*part));
  EXPECT_TRUE(back->meta());
  EXPECT_EQ(back->totalSize(), 342);
  back->addPackage(11, 1, 2);
  EXPECT_FALSE(back->isEqual(*part));
  // 7 and 0 are the nearest types outside 1 to 6.
  EXPECT_THROW(part->addPackage(1, 1, 7), KLException);
  EXPECT_THROW(part->addPackage(1, 1, 0), KLException);
}

// The slice takes the index in memory and the refusal comes from the writer. It is Bug, not Data,
// since the value comes from the program and not from a stored record.
TEST(SliceRecordTest, TooManyDamagedPartsAreRefusedWhenWriting) {
  auto slice = sliceOf(1);
  slice->indicateDamagedPart(65536);
  EXPECT_EQ(testing::raised([&] { recordOf(*slice); }).name(), KLException::Bug);
}

TEST(SliceRecordTest, ObjectListsAndKeyedCodingCarryTheParts) {
  auto slice = sliceOf(5, {partOf(1, {1}), partOf(4, {2}, true)});
  slice->setSharedPackageSet(setOf({100}));
  std::vector<std::shared_ptr<WritableContent>> objects = slice->asObjects();
  ASSERT_EQ(objects.size(), 3u);
  // The slice comes first and its parts follow, the order sliceFromObjects expects. The cast gives
  // both sides the same pointer type.
  EXPECT_EQ(objects[0].get(), static_cast<WritableContent*>(slice.get()));

  Slice::registerForKeyedCoding();
  PlistValue decoded = archivedObjectOfClass(dataForRootObject(PlistValue(PlistObjectRef(slice)), true), "Slice");
  auto back = std::dynamic_pointer_cast<const Slice>(*decoded.object());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*slice));
  // SlicePart::isEqual leaves the shared mark out, so the comparison above would pass even if
  // coding lost it.
  EXPECT_TRUE(back->parts()[1]->shared());

  // Readable content that is neither a slice nor a part.
  class Stranger : public ReadableContent {};
  // An empty list, a list that starts with a part, and a slice followed by something that is not a
  // part.
  for (const Slice::Objects& bad : {Slice::Objects{}, Slice::Objects{std::make_shared<SlicePart>()},
                                    Slice::Objects{std::make_shared<Slice>(), std::make_shared<Stranger>()}}) {
    KLException e = testing::raised([&] { Slice::sliceFromObjects(bad); });
    EXPECT_EQ(e.name(), KLException::Data);
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
  auto rebuilt = Slice::sliceFromObjects({std::make_shared<Slice>(), std::make_shared<SlicePart>()});
  EXPECT_EQ(rebuilt->parts().size(), 1u);
}

// Several cases set two problems at once to show which one is reported: dangling wins over
// disinherited, disinherited over damaged parts, and damaged parts over a record collision.
TEST(SliceHealthTest, ProblemsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Slice&)> harm;
    const char* problem;
  };
  // In the last case 198408 is 0x30708, whose bytes 3, 0x07 and 0x08 are shown as 3.0.7(8).
  const Case cases[] = {
      {"healthy", [](Slice&) {}, nullptr},
      {"dangling", [](Slice& s) { s.setDangling(true), s.setDisinherited(true); }, "invalid shared data references"},
      {"disinherited", [](Slice& s) { s.setDisinherited(true), s.indicateDamagedPart(1); }, "missing previous slice"},
      {"damaged", [](Slice& s) { s.indicateDamagedPart(0), s.setRecordCollision(true); }, "missing parts or data"},
      {"collision", [](Slice& s) { s.setRecordCollision(true); }, "record collision"},
      {"newer reader", [](Slice& s) { s.requireReadVersion(198408); }, "requires version 3.0.7(8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto slice = sliceOf(1);
    c.harm(*slice);
    EXPECT_EQ(slice->sliceBroken(), c.problem != nullptr);
    EXPECT_EQ(slice->readableSliceProblem(), c.problem ? std::optional<std::string>(c.problem) : std::nullopt);
  }
  // The required version can be raised but not lowered: after 5, asking for 3 leaves 5.
  auto slice = sliceOf(1);
  slice->requireReadVersion(5);
  EXPECT_EQ(slice->compatibleReadVersion(), 5u);
  slice->requireReadVersion(3);
  EXPECT_EQ(slice->compatibleReadVersion(), 5u);
}

TEST(SlicePackageSetsTest, SliceSharedCompleteAndByClass) {
  auto slice = sliceOf(2, {partOf(1, {1, 2}), partOf(3, {3}), partOf(4, {4}), partOf(5, {5}), partOf(6, {6}),
                           partOf(1, {50}, true)});
  // Package 50 is absent because its part is shared; the slice's own set takes the unshared parts
  // only.
  EXPECT_TRUE(slice->slicePackageSet()->isEqual(*setOf({1, 2, 3, 4, 5, 6})));
  // Without a shared package set the very same object comes back, not an equal copy: shared
  // pointers compare by address.
  EXPECT_EQ(slice->completePackageSet(), slice->slicePackageSet());
  slice->setSharedPackageSet(setOf({40}));
  EXPECT_TRUE(slice->completePackageSet()->isEqual(*setOf({1, 2, 3, 4, 5, 6, 40})));
  // File and directory classes (bits 2 and 3): the file, directory and legacy sets.
  EXPECT_TRUE(slice->packageSetForClasses(0b1100)->isEqual(*setOf({3, 4, 5})));
  // Bit 1 is the data class. Unlike slicePackageSet, this takes shared parts too, hence 50.
  EXPECT_TRUE(slice->packageSetForClasses(0b0010)->isEqual(*setOf({1, 2, 50})));
  // Bit 4 is a class that no record type belongs to, and the answer is nullptr rather than an
  // empty set.
  EXPECT_EQ(slice->packageSetForClasses(0b10000), nullptr);
  // Seven packages of 100 bytes, the shared one included.
  EXPECT_EQ(slice->physicalSize(), 700);
  // "Data" parts here are the unshared ones, whatever their record type.
  EXPECT_EQ(slice->dataParts().size(), 5u);
  EXPECT_EQ(slice->sharedParts().size(), 1u);
  EXPECT_EQ(slice->indexOfPart(slice->parts()[4].get()), std::optional<size_t>(4));
  // Parts are found by address, so a part that was never added has no index.
  EXPECT_EQ(slice->indexOfPart(partOf(1, {}).get()), std::nullopt);

  // The set was already asked for above, and a part added since must still show up in it.
  slice->addPart(partOf(1, {9}));
  EXPECT_TRUE(slice->slicePackageSet()->containsPackage(9));

  auto copy = std::make_shared<Slice>(*slice);
  EXPECT_TRUE(copy->isEqual(*slice));
  // The copy equals its source though it has no shared package set, so isEqual does not compare
  // that set.
  EXPECT_EQ(copy->sharedPackageSet(), nullptr);
  // A change to a part of the copy must not reach the source, which would happen if the two shared
  // their parts.
  copy->parts()[0]->addPackage(77, 1, 1);
  EXPECT_FALSE(slice->parts()[0]->packageSetForType(1)->containsPackage(77));
}

// Trimming has two steps: trimSharedPackages empties the shared parts whose packages are no longer
// needed, and trimTrailingTrimmed then removes emptied parts from the end of the list. Both return
// whether anything changed.
TEST(SliceTrimTest, SharedPartsTrimAndTrailingTrimmedPartsGo) {
  auto slice = sliceOf(4, {partOf(1, {1}), partOf(1, {10}, true), partOf(1, {20}, true), partOf(1, {30}, true)});
  EXPECT_FALSE(slice->trimTrailingTrimmed());
  EXPECT_TRUE(slice->trimSharedPackages(*setOf({10})));  // 20 and 30 are no longer needed
  EXPECT_FALSE(slice->parts()[1]->trimmed());
  EXPECT_TRUE(slice->parts()[2]->trimmed());
  EXPECT_EQ(slice->parts()[2]->dataSize(), 0);
  EXPECT_TRUE(slice->trimTrailingTrimmed());
  // Parts 2 and 3 were trimmed and last, so they go; part 1 still holds 10 and stops the removal.
  EXPECT_EQ(slice->parts().size(), 2u);
  EXPECT_FALSE(slice->slicePackageSet()->containsPackage(20));

  // A trimmed part in the middle stays.
  auto middle = sliceOf(5, {partOf(1, {10}, true), partOf(1, {2})});
  EXPECT_TRUE(middle->trimSharedPackages(*setOf({})));
  // The last part is the slice's own and not trimmed, so nothing is removed and the later part
  // keeps its index.
  EXPECT_FALSE(middle->trimTrailingTrimmed());
  EXPECT_EQ(middle->parts().size(), 2u);
  // The shared part is already empty, so a second trim has nothing to do.
  EXPECT_FALSE(middle->trimSharedPackages(*setOf({})));
}

// The new slice takes over session, generation and special dates, but gets a creation date of its
// own, later than the source's.
TEST(SliceMakingTest, FromAnotherSliceTakesItsSessionAndDates) {
  auto source = sliceOf(12);
  source->setSliceGeneration(3);
  source->setSpecialDates({{"reorg", testing::dayDate(20)}});
  auto made = Slice::makeFromSlice(*source);
  EXPECT_EQ(made->sessionNumber(), 12u);
  EXPECT_EQ(made->sessionDate(), source->sessionDate());
  EXPECT_EQ(made->sliceGeneration(), 3u);
  EXPECT_EQ(made->specialDates(), source->specialDates());
  // The flag must come along with the copied dates.
  EXPECT_EQ(made->flags(), Slice::kFlagSpecialDates);
  EXPECT_EQ(made->compatibleReadVersion(), Slice::kLeastReadVersion);
  EXPECT_GT(*made->creationDate(), *source->creationDate());
}

}  // namespace
}  // namespace kavrell
