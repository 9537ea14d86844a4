// Node records: the bytes a tree is written as, what reads them back, the subnode count
// and its escape, and what damaged or hostile records give (unknown types, records cut
// short, nesting too deep to read safely).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerClientPlaceholderDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerPackagePlaceholderDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "platform/testing/TestSupport.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::concat;
using testing::hexBytes;

// Reads one record from a copy of the bytes. The unread byte count goes to `left` only when the
// reading succeeds, since a refused record throws before that line.
LayerContainerNodeRef readNode(const Bytes& bytes, uint64_t* left = nullptr) {
  auto holder = std::make_shared<Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  LayerContainerNodeRef node = LayerContainerNode::newNodeWithContent(reader);
  if (left) *left = reader.remaining();
  return node;
}

// What the node writes into a buffer of exactly its size estimate (an estimate that is
// too small fails the writer).
Bytes recordOf(LayerContainerNode& node) {
  Bytes buffer(node.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  node.assembleContents(writer);
  // Shrinking the vector does not move its storage, so the writer's pointer into it stays valid
  // until close. A generous estimate is thus cut down to the bytes really written.
  buffer.resize(writer.length());
  writer.close();
  return buffer;
}

// Answers the single subnode as a T. It returns a value, so it can't use ASSERT: a wrong count is
// recorded and the test goes on. An empty list or another type gives nullptr, which callers must
// check before use.
template <class T>
std::shared_ptr<T> only(const LayerContainerNodeRef& node) {
  LayerNodeArray nodes = node->subnodes()->unorderedNodes();
  EXPECT_EQ(nodes.size(), 1u);
  return nodes.empty() ? nullptr : std::dynamic_pointer_cast<T>(nodes.front());
}


// A chain of struts `depth` deep (the top one included), each with a nil name.
Bytes strutChain(uint64_t depth) {
  Bytes bytes;
  // A strut's name follows its subnodes, so the headers come first from the top down and the names
  // after them. Depth 2 gives 03 00 01, 03 00 00, FF FF, FF FF: five bytes a level. The depth must
  // be at least 1, because the innermost header is written in any case.
  for (uint64_t i = 1; i < depth; ++i) bytes.insert(bytes.end(), {0x03, 0x00, 0x01});
  bytes.insert(bytes.end(), {0x03, 0x00, 0x00});
  for (uint64_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), {0xFF, 0xFF});
  return bytes;
}

// A root with `count` folder records without directory record (7 bytes each).
Bytes rootWithFolders(uint64_t count) {
  Bytes bytes{0x01};
  // Counts are big-endian. 65534 is written as FF FE, while 65535 would look like the escape mark
  // itself and so becomes FF FF followed by 00 00 FF FF.
  if (count < 0xFFFF) {
    bytes.insert(bytes.end(), {uint8_t(count >> 8), uint8_t(count)});
  } else {
    bytes.insert(bytes.end(), {0xFF, 0xFF, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)});
  }
  for (uint64_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  return bytes;
}

// Holds one small tree in two forms, as nodes and as the bytes expected for them. The two must be
// changed together, since the tests compare one with the other.
class LayerNodeRecordTest : public ::testing::Test {
 protected:
  // root / bob(#7) / Data / folder 42 / strut "x"
  static std::shared_ptr<LayerRoot> smallTree() {
    auto root = LayerRoot::make();
    auto client = root->nodeForClient(ClientIdentifier::make("bob", 7), true);
    auto volume = client->nodeForVolumeID(VolumeIdentifier::makeWithName("Data"), true);
    auto folder = LayerDirectoryNode::makeWithPackageNumber(42);
    folder->addNode(LayerStrutNode::makeWithName("x"));
    volume->addNode(folder);
    return root;
  }

  // Type and subnode count are written on the way down, and each node's own data on the way back
  // up. The folder's number 42 (2A) therefore stands after the strut inside it, and the client's
  // identity comes last.
  static Bytes smallTreeBytes() {
    ClientIdentifier client("bob", 7);
    VolumeIdentifier volume("Data");
    return concat({hexBytes("01 0001"),                                   // root, 1 subnode
                   hexBytes("02 0001"),                                   // client, 1 subnode
                   hexBytes("05 0001"),                                   // volume, 1 subnode
                   hexBytes("04 0001"),                                   // folder, 1 subnode
                   hexBytes("03 0000 0001 78"),                           // strut "x"
                   hexBytes("0000002A"),                                  // folder's record
                   hexBytes("00000000"), bytesOf(volume),                 // volume's record, identity
                   bytesOf(client)});                                     // client's identity
  }
};

TEST_F(LayerNodeRecordTest, ASmallTreeIsWrittenAsDocumentedAndReadsBackAsTheSameTree) {
  const Bytes expected = smallTreeBytes();
  auto root = smallTree();
  EXPECT_EQ(recordOf(*root), expected);

  // Starts at 1 so that the 0 expected below can only come from the reader having used up the
  // record.
  uint64_t left = 1;
  auto read = std::dynamic_pointer_cast<LayerRoot>(readNode(expected, &left));
  ASSERT_TRUE(read);
  EXPECT_EQ(left, 0u);

  auto client = only<LayerClientNode>(read);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->owner(), read);
  EXPECT_EQ(client->clientID()->serialNumber(), 7u);
  // Named from its identity, without any session record to read.
  EXPECT_EQ(client->name(), "bob");
  EXPECT_TRUE(std::dynamic_pointer_cast<LayerClientPlaceholderDetails>(client->details()));

  auto volume = only<LayerVolumeNode>(client);
  ASSERT_TRUE(volume);
  EXPECT_FALSE(std::dynamic_pointer_cast<LayerVolumeStump>(volume));
  EXPECT_EQ(volume->owner(), client);
  // No top folder record: empty details named after the volume.
  auto volumeDetails = std::dynamic_pointer_cast<LayerEmptyDetails>(volume->details());
  ASSERT_TRUE(volumeDetails);
  EXPECT_EQ(volumeDetails->name(), "Data");
  EXPECT_EQ(volume->packageNumber(), 0u);

  auto folder = only<LayerDirectoryNode>(volume);
  ASSERT_TRUE(folder);
  auto placeholder = std::dynamic_pointer_cast<LayerPackagePlaceholderDetails>(folder->details());
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->packageNumber(), 42u);
  EXPECT_EQ(folder->packageNumber(), 42u);

  auto strut = only<LayerStrutNode>(folder);
  ASSERT_TRUE(strut);
  EXPECT_EQ(strut->name(), "x");
  EXPECT_EQ(strut->owner(), folder);

  // Writing the tree that was read closes the circle: reading must lose nothing that the record
  // holds.
  EXPECT_EQ(recordOf(*read), expected);
}

TEST_F(LayerNodeRecordTest, EachKindEstimatesItsRecordExactlyWhereItsPayloadHasAFixedSize) {
  auto strut = LayerStrutNode::makeWithName("name");
  // Three bytes of type and count, four letters and a two-byte name length make 9.
  EXPECT_EQ(strut->sizeEstimate(), 3u + 4 + 2);
  auto folder = LayerDirectoryNode::makeWithPackageNumber(9);
  folder->addNode(strut);
  // The folder adds its own three-byte header and a four-byte package number to the strut's 9,
  // giving 16.
  EXPECT_EQ(folder->sizeEstimate(), 3u + 4 + 9);
  EXPECT_EQ(LayerRoot::make()->sizeEstimate(), 3u);
  // A folder without details writes package number 0.
  EXPECT_EQ(recordOf(*readNode(hexBytes("04 0000 00000000"))), hexBytes("04 0000 00000000"));
  // Package number 0 reads back as no details at all, not as a placeholder numbered 0.
  EXPECT_FALSE(readNode(hexBytes("04 0000 00000000"))->details());
}

TEST_F(LayerNodeRecordTest, TheSubnodeCountTakesTheEscapeFrom65535On) {
  struct Case {
    uint64_t count;
    size_t countBytes;
  };
  uint64_t previousEstimate = 0;
  // These are the last count that fits in two bytes and the first that needs the escape. The
  // records take 458741 and 458752 bytes.
  for (const Case& c : {Case{65534, 2}, Case{65535, 6}}) {
    SCOPED_TRACE(c.count);
    const Bytes bytes = rootWithFolders(c.count);
    ASSERT_EQ(bytes.size(), 1 + c.countBytes + 7 * c.count);
    auto root = readNode(bytes);
    EXPECT_EQ(root->subnodes()->count(), c.count);
    EXPECT_EQ(recordOf(*root), bytes);
    EXPECT_EQ(root->sizeEstimate(), bytes.size());
    if (previousEstimate) {
      // One more folder adds 7 bytes and the longer count adds 4, which is the difference of 11
      // between the two records. The first case has nothing to compare with.
      EXPECT_EQ(root->sizeEstimate(), previousEstimate + 7 + 4);
    }
    previousEstimate = root->sizeEstimate();
  }
}

TEST_F(LayerNodeRecordTest, UnknownTypesAreRefusedWhereverTheyStand) {
  // A lone FF has no count after it, so the type must be refused before the count is read;
  // otherwise the failure would be that of a short record. The last input puts type 7 behind a
  // valid folder, to show that subnodes are checked too.
  for (const Bytes& bytes : {hexBytes("00 0000"), hexBytes("07 0000"), hexBytes("FF"),
                             hexBytes("01 0002 04 0000 00000000 07 0000")}) {
    try {
      readNode(bytes);
      ADD_FAILURE() << "read";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data);
      EXPECT_EQ(e.reason(), "invalid layer node type");
      EXPECT_TRUE(e.hasFlag(".IndexBad"));
      // The failure names the offending type, not the first byte: 7 for the record that starts
      // with a root, and 255 for FF, so the byte must not be read as signed.
      EXPECT_EQ(e.details().at("Type").intValue(), bytes[0] == 0x01 ? 7 : bytes[0]);
    }
  }
}

TEST_F(LayerNodeRecordTest, EveryRecordCutShortRaisesTheReadersDataFailure) {
  const Bytes full = smallTreeBytes();
  // Tries each proper prefix, from no bytes at all to all but the last one, so the cut falls
  // within headers, names, numbers and identities in turn.
  for (size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    testing::expectDataBad([&] { readNode(Bytes(full.begin(), full.begin() + long(length))); });
  }
  // A count far beyond the bytes left fails as a short record, without reserving room for it.
  testing::expectDataBad([&] { readNode(hexBytes("01 FFFF FFFFFFFF 04 0000 00000000")); });
}

TEST_F(LayerNodeRecordTest, NestingIsReadWrittenAndReleasedUpToTheLimitWithoutRecursion) {
  const Bytes deepest = strutChain(LayerContainerNode::kMaxNestingDepth);
  // The small stack is what tests the missing recursion: code that called itself once per level
  // would risk running out of it while reading, estimating, writing or releasing the chain.
  testing::runOnSmallStack(256 * 1024, [&] {
    LayerContainerNodeRef top = readNode(deepest);
    EXPECT_EQ(top->sizeEstimate(), deepest.size());
    EXPECT_EQ(recordOf(*top), deepest);
    // A node deep down keeps its own subtree alive while the top goes.
    LayerContainerNodeRef inner = top;
    // A hundred steps down from the top leave the limit less 100 levels, counting the inner node
    // itself; the last check writes exactly that chain.
    for (int i = 0; i < 100; ++i) inner = std::dynamic_pointer_cast<LayerContainerNode>(inner->subnodes()->unorderedNodes().at(0));
    top.reset();
    // The owner link is weak, so holding the inner node does not keep the levels above it, and its
    // link now answers nullptr.
    EXPECT_FALSE(inner->owner());
    EXPECT_EQ(recordOf(*inner), strutChain(LayerContainerNode::kMaxNestingDepth - 100));
  });
}

TEST_F(LayerNodeRecordTest, NestingBeyondTheLimitIsRefusedAsADamagedIndex) {
  testing::runOnSmallStack(256 * 1024, [] {
    // One level over the limit fixes the exact boundary, together with the test above that accepts
    // the limit itself. The chain of 1048576 levels shows that far deeper input gets the same
    // answer on the small stack. Both records are complete, so depth is the only reason to refuse
    // them.
    for (uint64_t depth : {LayerContainerNode::kMaxNestingDepth + 1, uint64_t(1) << 20}) {
      try {
        readNode(strutChain(depth));
        ADD_FAILURE() << depth;
      } catch (const KLException& e) {
        EXPECT_EQ(e.name(), KLException::Data);
        EXPECT_EQ(e.reason(), "layer node nesting too deep");
        EXPECT_TRUE(e.hasFlag(".IndexBad"));
      }
    }
  });
}

}  // namespace
}  // namespace kavrell
