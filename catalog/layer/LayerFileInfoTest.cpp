// File entries: what they take from their file record, whether they keep it, and how
// they are marked deleted.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell {
namespace {

// The switch for keeping records is process-wide, so each test starts with it off and leaves it
// off, even when a failed assertion ends the test early. Otherwise a test that turns it on would
// change what entries keep in the tests after it.
class LayerFileInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    LayerFileInfo::setKeepPackages(false);
  }
  void TearDown() override { LayerFileInfo::setKeepPackages(false); }
};

TEST_F(LayerFileInfoTest, AnEntryCopiesTheRecordsFieldsAndKeepsTheRecordOnlyWhenTold) {
  auto folder = LayerStrutNode::makeWithName("folder");
  auto record = testing::fileRecord("a.txt", 31, LayerPackageFlags::kExcluded);
  auto entry = LayerFileInfo::make(record, folder);
  EXPECT_EQ(entry->owner(), folder);
  EXPECT_EQ(entry->name(), "a.txt");
  EXPECT_EQ(entry->displayName(), "a.txt");
  EXPECT_EQ(entry->packageNumber(), 31u);
  EXPECT_EQ(entry->iconPackageNumber(), 0xFFFFFF02u);
  EXPECT_EQ(entry->totalLength(), 1234);
  EXPECT_EQ(entry->captureDate(), record->captureDate());
  // Two missing dates would compare equal above, so the date has to be present as well.
  EXPECT_TRUE(entry->captureDate());
  EXPECT_TRUE(entry->excluded());
  EXPECT_FALSE(entry->isDeleted());
  EXPECT_EQ(entry->filePackage(), nullptr);
  EXPECT_EQ(entry->displayPath(), "folder/a.txt");
  EXPECT_EQ(entry->debugDescription(), "LayerFileInfo('a.txt'/a.txt)");

  LayerFileInfo::setKeepPackages(true);
  EXPECT_EQ(LayerFileInfo::make(record, folder)->filePackage(), record);

  auto none = LayerFileInfo::make(nullptr, folder);
  EXPECT_FALSE(none->name());
  EXPECT_FALSE(none->captureDate());
  EXPECT_EQ(none->packageNumber(), 0u);
  EXPECT_EQ(none->packageFlags(), 0u);
}

TEST_F(LayerFileInfoTest, DeletingSetsBothDeletedBitsOnceAndUndeletingNothing) {
  struct Case {
    uint16_t before;
    uint16_t after;
  };
  // 0x0080 is the deleted bit and 0x0004 the mark for compositing, so a fresh deletion adds
  // 0x0084: 0x0040 | 0x0084 = 0x00C4.
  const Case cases[] = {
      {0x0000, 0x0084},
      {0x0040, 0x00C4},
      {0x0080, 0x0080},  // deleted already: unchanged
      {0x00C0, 0x00C0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // The record helper may set flags of its own. Bits outside this mask are saved and expected
    // back unchanged, while the assertion below checks that the bits inside it begin as the case
    // says.
    constexpr uint16_t kMarks = 0x00C4;
    auto entry = LayerFileInfo::make(testing::fileRecord("f", 40, c.before), nullptr);
    const uint16_t others = entry->packageFlags() & ~kMarks;  // what the record says besides
    ASSERT_EQ(entry->packageFlags() & kMarks, c.before);
    entry->makeDeletedIfMutable();
    EXPECT_EQ(entry->packageFlags(), others | c.after);
    entry->setDeleted(false);
    EXPECT_EQ(entry->packageFlags(), others | c.after);
    EXPECT_TRUE(entry->isDeleted());
    // Tells the two kinds of deletion apart: an entry that came in as 0x0080 counts as deleted,
    // but not by compositing.
    EXPECT_EQ(entry->wasDeletedByComposite(), (c.after & 0x0004) != 0);
  }
}

TEST_F(LayerFileInfoTest, ACopyHasEveryFieldAndIsMarkedApart) {
  // With the switch off both entries would hold a null record, and comparing them below would
  // prove nothing.
  LayerFileInfo::setKeepPackages(true);
  auto folder = LayerStrutNode::makeWithName("folder");
  auto entry = LayerFileInfo::make(testing::fileRecord("a.txt", 31), folder);
  // Asked for before copying, so that the copy has to carry over an identifier already given out.
  FullyQualifiedIdentifierRef identifier = entry->fullyQualifiedIdentifier();
  auto copy = entry->copy();
  EXPECT_EQ(copy->owner(), folder);
  EXPECT_EQ(copy->fullyQualifiedIdentifier(), identifier);
  EXPECT_EQ(copy->filePackage(), entry->filePackage());
  EXPECT_EQ(copy->name(), entry->name());
  EXPECT_EQ(copy->packageNumber(), 31u);
  EXPECT_EQ(copy->packageFlags(), entry->packageFlags());
  EXPECT_EQ(copy->metadata(), entry->metadata());
  EXPECT_EQ(copy->captureDateTime(), entry->captureDateTime());
  EXPECT_EQ(copy->totalLength(), entry->totalLength());
  EXPECT_EQ(copy->iconPackageNumber(), entry->iconPackageNumber());
  // Each entry has its own flags word, so marking the copy must leave the first entry as it was.
  copy->setDeleted(true);
  EXPECT_TRUE(copy->isDeleted());
  EXPECT_FALSE(entry->isDeleted());
}

}  // namespace
}  // namespace kavrell
