// Volume nodes: how a volume is recognised, its details by how it was made or read, and
// how it writes itself as a stump while its layer writes its main record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerNamedPackagePlaceholderDetails.h"
#include "catalog/layer/LayerPackagePlaceholderDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(LayerVolumeNodeTest, AVolumeIsRecognisedByIdentityNameOrUUIDIgnoringCase) {
  // Both identities are named "Data" but only one has a UUID, which separates matches by name from
  // matches by UUID.
  const VolumeIdentifierRef withUUID = testing::volumeWithUUID("Data", 0xAB);
  const VolumeIdentifierRef nameOnly = VolumeIdentifier::makeWithName("Data");
  struct Case {
    const char* what;
    VolumeIdentifierRef volume;
    PlistValue identifier;
    bool matches;
  };
  // Between two identities the UUID decides: "Renamed" with 0xAB matches, "Data" with 0xAC does
  // not. 171 equals 0xAB, yet a number is neither object nor text and so matches nothing. The
  // client identity is an object named "Data" but no VolumeIdentifier, so its name does not help.
  const Case cases[] = {
      {"same identity", withUUID, PlistValue(PlistObjectRef(testing::volumeWithUUID("Renamed", 0xAB))), true},
      {"other identity", withUUID, PlistValue(PlistObjectRef(testing::volumeWithUUID("Data", 0xAC))), false},
      {"name", withUUID, "Data", true},
      {"UUID", withUUID, "6F1C2E44-0000-4000-8000-0000000000AB", true},
      {"UUID in lower case", withUUID, "6f1c2e44-0000-4000-8000-0000000000ab", true},
      {"other UUID", withUUID, "6F1C2E44-0000-4000-8000-0000000000AC", false},
      {"UUID prefix", withUUID, "6F1C2E44-0000-4000-8000", false},
      {"no UUID: other text", nameOnly, "6F1C2E44-0000-4000-8000-0000000000AB", false},
      {"no UUID: name", nameOnly, "Data", true},
      {"number", withUUID, 171, false},
      {"owner identity", withUUID, PlistValue(PlistObjectRef(ClientIdentifier::make("Data", 1))), false},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the expectation line is the same for all of them.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LayerVolumeNode::makeWithVolumeID(c.volume)->matchesIdentifier(c.identifier), c.matches);
  }
  auto volume = LayerVolumeNode::makeWithVolumeID(withUUID);
  EXPECT_TRUE(volume->matchesNode(LayerVolumeNode::makeWithVolumeID(testing::volumeWithUUID("x", 0xAB))));
  // The directory node has the same name, "Data", but fails the cast to a volume node.
  EXPECT_FALSE(volume->matchesNode(LayerDirectoryNode::makeWithPackageNumber(0, "Data")));
  volume->replaceVolume(testing::volumeWithUUID("New", 0xAD));
  EXPECT_EQ(volume->name(), "New");
  // The old name stops matching as soon as the identity is replaced, because matching reads the
  // current one.
  EXPECT_FALSE(volume->matchesIdentifier("Data"));
}

TEST(LayerVolumeNodeTest, DetailsFollowHowTheVolumeWasMadeAndCopiesStayVolumes) {
  auto volume = testing::volumeWithUUID("Data", 1);
  auto empty = LayerVolumeNode::makeWithVolumeID(volume);
  EXPECT_EQ(std::dynamic_pointer_cast<LayerEmptyDetails>(empty->details())->name(), "Data");
  auto numbered = LayerVolumeNode::makeWithVolumeID(volume, 44);
  EXPECT_EQ(std::dynamic_pointer_cast<LayerPackagePlaceholderDetails>(numbered->details())->packageNumber(), 44u);
  // This swaps the plain placeholder for 44 for a named one for 45; the name is taken from the
  // identity, as the call passes only a number.
  numbered->setSourcePackageNumber(45);
  auto named = std::dynamic_pointer_cast<LayerNamedPackagePlaceholderDetails>(numbered->details());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->packageNumber(), 45u);
  EXPECT_EQ(named->name(), "Data");

  // A volume whose details are transparent still copies as a volume.
  auto copy = std::dynamic_pointer_cast<LayerVolumeNode>(empty->newEmptyCopy());
  ASSERT_TRUE(copy);
  // The cast above would also accept a stump, which is a subclass, so the class is ruled out
  // separately.
  EXPECT_FALSE(std::dynamic_pointer_cast<LayerVolumeStump>(copy));
  // Compares pointers: the copy holds the very same identity object.
  EXPECT_EQ(copy->volumeID(), volume);
  // This stump has no identity and no session, and still copies as a stump and reports type 6.
  auto stump = std::make_shared<LayerVolumeStump>();
  EXPECT_TRUE(std::dynamic_pointer_cast<LayerVolumeStump>(stump->newEmptyCopy()));
  EXPECT_EQ(stump->type(), kLayerNodeVolumeStump);
}

TEST(LayerVolumeNodeTest, WhileItsLayerWritesTheMainRecordAVolumeIsWrittenAsAStump) {
  auto layer = LayerSession::make();
  layer->setSessionPackageNumber(5);
  auto client = layer->layerRoot()->nodeForClient(ClientIdentifier::make("bob", 7), true);
  // 61 is the number the stump must carry after reading; 62 belongs to the folder inside, which
  // must not show up in the main record.
  auto volume = LayerVolumeNode::makeWithVolumeID(testing::volumeWithUUID("Data", 1), 61);
  volume->addNode(LayerDirectoryNode::makeWithPackageNumber(62, "inside"));
  // The volume has to hang in the layer's tree, as type() answers 5 for a node without a session.
  client->addNode(volume);
  EXPECT_EQ(volume->type(), kLayerNodeVolume);
  EXPECT_EQ(volume->subnodes()->count(), 1u);

  // The estimate sizes the buffer, so it must be no smaller than what is written; the surplus is
  // cut off afterwards.
  Bytes buffer(layer->sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  layer->assembleContents(writer);
  // Shrinking a vector does not move its data, so the pointer the writer was given stays valid
  // until close().
  buffer.resize(writer.length());
  writer.close();
  // Outside the writing the volume is whole again.
  EXPECT_EQ(volume->type(), kLayerNodeVolume);
  EXPECT_EQ(volume->subnodes()->count(), 1u);

  // The bytes get a shared owner, which is handed to the reader along with the pointer to them.
  auto holder = std::make_shared<Bytes>(buffer);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  auto read = LayerSession::makeWithReader(reader);
  LayerNodeArray volumes = read->layerRoot()->volumeNodes();
  // Stops the test here if the count is wrong, since volumes[0] is used next.
  ASSERT_EQ(volumes.size(), 1u);
  auto stump = std::dynamic_pointer_cast<LayerVolumeStump>(volumes[0]);
  ASSERT_TRUE(stump);
  EXPECT_EQ(stump->subnodes()->count(), 0u);
  EXPECT_EQ(stump->packageNumber(), 61u);
  // The identity survives the round trip: the stump read back matches the full volume by the UUID
  // they share.
  EXPECT_TRUE(stump->matchesNode(volume));
}

}  // namespace
}  // namespace kavrell
