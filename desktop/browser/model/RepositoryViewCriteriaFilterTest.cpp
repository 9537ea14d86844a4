// The item-kind filters of the view criteria over real layer nodes: folder details and
// file entries read back from records as a capture writes them.
#include <gtest/gtest.h>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "catalog/metadata/DisplayInfo.h"
#include "catalog/metadata/Metadata.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {
namespace {

std::shared_ptr<Metadata> metadataWithFlags(uint32_t flags, const std::string& name) {
  auto metadata = std::make_shared<Metadata>();
  metadata->setDisplayInfo(DisplayInfo::displayInfoWithFlags(flags, name, name));
  return metadata;
}

// Answers the metadata and exclusion queries from plain fields, which folder() fills before the
// node gets the details. A null meta stands for a folder that has no metadata at all.
class FolderDetails : public testing::ScriptedDetails {
 public:
  std::shared_ptr<Metadata> metadata() override { return meta; }
  bool excluded() override { return isExcluded; }
  std::shared_ptr<Metadata> meta;
  bool isExcluded = false;
};

// Zero displayFlags leave the metadata null instead of making one with no flags set, so the rows
// with 0 also prove that the filters cope with missing metadata. With resolvedLater the node gets
// a placeholder for the same details, and the filter has to resolve it before it can read either
// property.
std::shared_ptr<LayerDirectoryNode> folder(uint32_t displayFlags, bool excluded, bool resolvedLater = false) {
  auto details = std::make_shared<FolderDetails>();
  details->itemName = "f";
  details->meta = displayFlags ? metadataWithFlags(displayFlags, "f") : nullptr;
  details->isExcluded = excluded;
  auto node = std::make_shared<LayerDirectoryNode>();
  node->setDetails(resolvedLater ? testing::placeholderFor(details) : LayerDetailsRef(details));
  return node;
}

// Writes the entry into a memory sink and decodes it again, so the filter sees what the record
// kept and not what the setters stored. Flags of 0 and excluded false are not set at all, which
// leaves those parts of the record at their defaults.
std::shared_ptr<LayerFileInfo> fileEntry(uint32_t displayFlags, bool excluded) {
  registerLayerCatalog();
  auto file = std::make_shared<NewFilePackage>(std::make_shared<testing::MemorySink>());
  file->setNumber(7);
  file->setName("x");
  if (excluded) file->setExcluded(true);
  if (displayFlags) file->setMetadata(metadataWithFlags(displayFlags, "x"));
  auto record = std::dynamic_pointer_cast<FilePackage>(
      testing::decode(testing::contentOf(*file->theEnvelopePlease())));
  return LayerFileInfo::make(record, nullptr);
}

struct FilterCase {
  uint32_t displayFlags;
  bool excluded;
  bool showInvisible;
  bool showExcluded;
  bool shown;
};

TEST(RepositoryViewCriteriaFilterTest, InvisibleAndExcludedItemsShowOnlyWhenAsked) {
  constexpr uint32_t kInvisible = DisplayInfo::kInvisible;
  // The two properties hide an item independently: one that is both invisible and excluded needs
  // both switches, so {kInvisible, true, true, false} stays hidden. The package row shows that
  // being a package does not hide the item itself.
  const FilterCase cases[] = {
      {0, false, false, false, true},          {kInvisible, false, false, false, false},
      {kInvisible, false, true, false, true},  {0, true, false, false, false},
      {0, true, false, true, true},            {kInvisible, true, true, false, false},
      {kInvisible, true, false, true, false},  {kInvisible, true, true, true, true},
      {DisplayInfo::kPackage, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.displayFlags << " excluded " << c.excluded << " showing "
                                      << c.showInvisible << c.showExcluded);
    RepositoryViewCriteria criteria;
    criteria.setShowInvisibleItems(c.showInvisible);
    criteria.setShowExcludedItems(c.showExcluded);
    // Details at hand, details behind a placeholder and a decoded file entry must all give the
    // same answer for a row.
    EXPECT_EQ(criteria.shouldDisplayContainer(*folder(c.displayFlags, c.excluded)), c.shown);
    EXPECT_EQ(criteria.shouldDisplayContainer(*folder(c.displayFlags, c.excluded, true)), c.shown);
    EXPECT_EQ(criteria.shouldDisplayFile(*fileEntry(c.displayFlags, c.excluded)), c.shown);
  }
}

TEST(RepositoryViewCriteriaFilterTest, PackageContentsShowOnlyWhenAsked) {
  RepositoryViewCriteria criteria;
  // One node is asked before and after the switch changes, so an answer remembered from the first
  // call would fail the last check.
  auto package = folder(DisplayInfo::kPackage, false, true);
  EXPECT_FALSE(criteria.shouldDisplayContentsOf(*package));
  EXPECT_TRUE(criteria.shouldDisplayContentsOf(*folder(DisplayInfo::kContainer, false)));
  EXPECT_TRUE(criteria.shouldDisplayContentsOf(*folder(0, false)));
  LayerContainerNode bare;  // no details at all
  EXPECT_TRUE(criteria.shouldDisplayContentsOf(bare));
  EXPECT_TRUE(criteria.shouldDisplayContainer(bare));
  criteria.setShowPackageContents(true);
  EXPECT_TRUE(criteria.shouldDisplayContentsOf(*package));
}

}  // namespace
}  // namespace kavrell
