// Layers: the main record with its volumes written as stumps, folders placed while a
// layer is built, the unique and shared references across layers, and the duplicate
// data calculation with its completions on the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/DispatchElastic.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "platform/FileCalls.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/EnvelopeFormat.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/LayerVolumeStump.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/RepairedStatistics.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// Lookups in these tests call this again instead of keeping the first identifier, so a client or
// volume node must be found by an equal identifier, not by the very object it was made with.
ClientIdentifierRef host() { return ClientIdentifier::make("host", 5); }
VolumeIdentifierRef disk() { return VolumeIdentifier::makeWithName("Disk"); }

// The components run from the volume down, so {"Users", "alice"} is the folder alice inside Users.
// With no components the identifier stands for the volume itself, which is how the tests insert a
// volume's own directory record.
std::shared_ptr<SimpleDirectoryIdentifier> folder(std::vector<std::string> components) {
  return std::make_shared<SimpleDirectoryIdentifier>(disk(), std::move(components));
}

// Both ends of a run belong to the set: {1, 10} adds ten numbers and {12, 12} adds one. A run must
// end below the largest 32-bit number, or the counter wraps to 0 and the loop has no end.
std::shared_ptr<BigPackageSet> setOf(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
  auto set = BigPackageSet::make();
  for (auto [first, last] : runs)
    for (uint32_t n = first; n <= last; ++n) set->addPackage(n);
  return set;
}

// A null set and an empty set both give an empty list here. A test that has to tell them apart
// compares the pointer with nullptr as well, as is done for the oldest layer's shared references.
std::vector<uint32_t> membersOf(const std::shared_ptr<BigPackageSet>& set) {
  return set ? set->allPackages() : std::vector<uint32_t>{};
}

// A layer holding client "host" with volume "Disk" (directory record 100); with
// `withFolder`, the volume holds the folder "Users" (record 200).
LayerSessionRef layerWithVolume(bool withFolder) {
  auto layer = LayerSession::make();
  // A main record can only be written for a layer with a session package number other than 0. No
  // record 77 exists, which does no harm as long as nothing asks the layer for its session record.
  layer->setSessionPackageNumber(77);
  auto client = layer->layerRoot()->nodeForClient(host(), true);
  auto volume = LayerVolumeNode::makeWithVolumeID(disk(), 100);
  client->addNode(volume);
  if (withFolder) volume->addNode(LayerDirectoryNode::makeWithPackageNumber(200, "Users"));
  return layer;
}

// Stumps pass the cast too, since a stump is a kind of volume node; a caller that expects one
// casts again. The count is a non-fatal expectation, so a layer with several volumes still yields
// its first one and the test goes on.
std::shared_ptr<LayerVolumeNode> onlyVolume(const LayerSessionRef& layer) {
  auto volumes = layer->layerRoot()->volumeNodes();
  EXPECT_EQ(volumes.size(), 1u);
  return volumes.empty() ? nullptr : std::dynamic_pointer_cast<LayerVolumeNode>(volumes.front());
}

// Runs the main queue (this thread) until the condition holds, for at most ten seconds.
bool runMainQueueUntil(const std::function<bool()>& done) {
  // This has to be called on the main thread, because the completions under test run inside
  // drainMainQueue(). The condition is tested before the deadline, so one that already holds
  // succeeds without draining anything. The thread sleeps a millisecond only when the queue was
  // empty, which gives background work time to post its result.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (drainMainQueue() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// No archive stands behind these layers: what they answer comes from what the test put into them
// or from one main record read back from memory.
class LayerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { registerLayerCatalog(); }
};

// ---- Main record ----

TEST_F(LayerSessionTest, TheMainRecordHoldsTheSessionNumberAndTheVolumesAsStumps) {
  auto layer = layerWithVolume(true);
  Bytes record = testing::bytesOf(*layer);
  ASSERT_GE(record.size(), 4u);
  // 77 is 0x4D, and the number takes four bytes with the highest byte first.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), testing::hexBytes("00 00 00 4D"));
  // The volume's folders are not in the record: it is the record of the same layer
  // without them.
  EXPECT_EQ(record, testing::bytesOf(*layerWithVolume(false)));

  // Writing left the tree as it was.
  EXPECT_FALSE(layer->writingTreeStump());
  auto volume = onlyVolume(layer);
  // The type and the subnodes are asked of the same tree after writing. Were the stump flag still
  // set, this volume would answer as a stump and hide its folder from every later user of the
  // layer.
  EXPECT_EQ(volume->type(), kLayerNodeVolume);
  EXPECT_EQ(volume->subnodes()->count(), 1u);

  // Read back: the same session number, and a stump with the volume's identity and record.
  LayerSessionRef read;
  EXPECT_EQ(testing::readFrom(record, [&](ByteStreamReader& reader) { read = LayerSession::makeWithReader(reader); }),
            0u);
  EXPECT_EQ(read->sessionPackageNumber(), 77u);
  EXPECT_EQ(read->layerRoot()->layerSession(), read);
  auto stump = std::dynamic_pointer_cast<LayerVolumeStump>(onlyVolume(read));
  ASSERT_TRUE(stump);
  // The stump keeps the volume's record number and name, which is what lets a reader list volumes
  // without reading their trees. The folder "Users" was not written, so the stump has no subnodes.
  EXPECT_EQ(stump->packageNumber(), 100u);
  EXPECT_EQ(stump->volumeID()->name(), "Disk");
  EXPECT_EQ(stump->subnodes()->count(), 0u);
  EXPECT_EQ(read->packageReferences(), nullptr);  // nothing recorded where references lie
}

TEST_F(LayerSessionTest, WritingThatFailsLeavesNoVolumeWritingAsAStump) {
  struct Case {
    const char* what;
    uint32_t sessionPackage;
    size_t room;  // 0: the size estimate
    const char* exceptionName;
  };
  // The two failures come at different moments. Session number 0 is refused outright. With 9 bytes
  // of room the four-byte number fits and five bytes remain for the root's record, so writing
  // breaks off inside the tree, while volumes answer as stumps.
  const Case cases[] = {
      {"no session record", 0, 0, KLException::Bug},
      {"record cut short", 77, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto layer = layerWithVolume(true);
    layer->setSessionPackageNumber(c.sessionPackage);
    // The size estimate is taken outside the try block, so it must not raise even for the layer
    // whose session number is 0; only the writing itself may.
    Bytes buffer(c.room ? c.room : layer->sizeEstimate());
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    try {
      layer->assembleContents(writer);
      ADD_FAILURE() << "written";
    } catch (const KLException& e) {
      // The case without a name accepts any KLException, because only the state left behind
      // matters there. An exception of another type is not caught and fails the test.
      if (c.exceptionName) {
        EXPECT_EQ(e.name(), c.exceptionName);
        EXPECT_NE(e.description().find("layer does not reference a valid session package"), std::string::npos)
            << e.description();
      }
    }
    // Clearing the flag must not depend on reaching the end of the writing. A layer stuck in stump
    // mode would look like one whose volumes are empty.
    EXPECT_FALSE(layer->writingTreeStump());
    EXPECT_EQ(onlyVolume(layer)->type(), kLayerNodeVolume);
    EXPECT_EQ(onlyVolume(layer)->subnodes()->count(), 1u);
  }
}

// ---- Folders placed while a layer is built ----

std::shared_ptr<LayerContainerNode> childNamed(const LayerContainerNodeRef& parent, const std::string& name) {
  // The result is null when there is no such child and also when the child cannot hold subnodes,
  // so callers assert on it before they use it.
  return std::dynamic_pointer_cast<LayerContainerNode>(parent->subnodes()->nodeMatchingName(name));
}

TEST_F(LayerSessionTest, APreflightChangesNothing) {
  auto layer = LayerSession::make();
  auto root = layer->layerRoot();
  // No client yet: nothing is in the way, and nothing is made.
  EXPECT_TRUE(layer->insertDirectoryIdentifier(*folder({"Users", "alice"}), 300, host(), true));
  // An empty path asks about the volume itself. Its client is missing as well, which counts as
  // nothing in the way, and even the client node must not be made by a preflight.
  EXPECT_TRUE(layer->insertDirectoryIdentifier(*folder({}), 100, host(), true));
  EXPECT_EQ(root->subnodes()->count(), 0u);

  // A strut on the way may be replaced, a folder may not; neither changes.
  ASSERT_TRUE(layer->insertDirectoryIdentifier(*folder({"Users", "alice"}), 300, host(), false));
  auto volume = root->nodeForClient(host(), false)->nodeForVolumeID(disk(), false);
  ASSERT_TRUE(volume);
  auto strut = childNamed(volume, "Users");
  ASSERT_TRUE(std::dynamic_pointer_cast<LayerStrutNode>(strut));
  EXPECT_TRUE(layer->insertDirectoryIdentifier(*folder({"Users"}), 200, host(), true));
  EXPECT_FALSE(layer->insertDirectoryIdentifier(*folder({"Users", "alice"}), 301, host(), true));
  // The pointers are compared, not only the names: a preflight that swapped the strut for an equal
  // new node would be a change too.
  EXPECT_EQ(childNamed(volume, "Users"), strut);
  EXPECT_EQ(childNamed(strut, "alice")->packageNumber(), 300u);
}

TEST_F(LayerSessionTest, AFolderReplacesTheStrutInItsPlaceAndTakesOverWhatItHeld) {
  auto layer = LayerSession::make();
  auto root = layer->layerRoot();
  // Only the last component has a record, so "Users" and "alice" both become struts. The next
  // insertion then replaces a node in the middle of the path, with a parent above it and a child
  // below.
  ASSERT_TRUE(layer->insertDirectoryIdentifier(*folder({"Users", "alice", "Documents"}), 400, host(), false));
  auto volume = root->nodeForClient(host(), false)->nodeForVolumeID(disk(), false);
  auto users = childNamed(volume, "Users");
  ASSERT_TRUE(std::dynamic_pointer_cast<LayerStrutNode>(users));
  auto alice = childNamed(users, "alice");
  ASSERT_TRUE(std::dynamic_pointer_cast<LayerStrutNode>(alice));

  ASSERT_TRUE(layer->insertDirectoryIdentifier(*folder({"Users", "alice"}), 300, host(), false));
  auto folderNode = childNamed(users, "alice");
  ASSERT_TRUE(std::dynamic_pointer_cast<LayerDirectoryNode>(folderNode));
  EXPECT_EQ(folderNode->packageNumber(), 300u);
  // The count shows that the new folder took the strut's place under "Users" and does not stand
  // beside it under the same name.
  EXPECT_EQ(users->subnodes()->count(), 1u);
  auto documents = childNamed(folderNode, "Documents");
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->packageNumber(), 400u);
  // Moving the subnodes includes their link upwards. A "Documents" node that still named the old
  // strut as its owner would point at a node that is no longer in the tree.
  EXPECT_EQ(documents->owner(), folderNode);

  // A second record for the same folder is refused and the first one stays.
  EXPECT_FALSE(layer->insertDirectoryIdentifier(*folder({"Users", "alice"}), 301, host(), false));
  EXPECT_EQ(childNamed(users, "alice"), folderNode);
  EXPECT_EQ(folderNode->packageNumber(), 300u);
}

TEST_F(LayerSessionTest, AVolumeWithoutRecordIsReplacedAndOneWithARecordIsNot) {
  auto layer = LayerSession::make();
  // The client node is fetched once and kept across the insertions below, which works because only
  // the volume under it is replaced.
  auto client = layer->layerRoot()->nodeForClient(host(), true);
  // A volume node made on the way to a folder has no directory record of its own.
  ASSERT_TRUE(layer->insertDirectoryIdentifier(*folder({"Users"}), 200, host(), false));
  auto bare = client->nodeForVolumeID(disk(), false);
  ASSERT_TRUE(bare);
  // A source number of 0 marks a volume that has no directory record, and that is what makes it
  // replaceable.
  EXPECT_EQ(bare->details()->sourcePackageNumber(), 0u);

  ASSERT_TRUE(layer->insertDirectoryIdentifier(*folder({}), 100, host(), false));
  auto volume = client->nodeForVolumeID(disk(), false);
  // A replaced volume is a new object, so a pointer taken before the insertion refers to a node
  // outside the tree. Code that holds volume nodes has to look them up again after inserting.
  ASSERT_NE(volume, bare);
  EXPECT_EQ(client->subnodes()->count(), 1u);
  EXPECT_EQ(volume->details()->sourcePackageNumber(), 100u);
  EXPECT_EQ(childNamed(volume, "Users")->packageNumber(), 200u);

  // The volume now has record 100, so a second record is refused and the node stays the same
  // object, just as for folders.
  EXPECT_FALSE(layer->insertDirectoryIdentifier(*folder({}), 101, host(), false));
  EXPECT_EQ(client->nodeForVolumeID(disk(), false), volume);
}

// ---- References across the layers of a set ----

class LayerSessionSetTest : public LayerSessionTest {
 protected:
  void SetUp() override {
    LayerSessionTest::SetUp();
    // The set is made on a temporary folder but never opened, so it has no layer index to load
    // references from; the layers can only answer with the sets given to them.
    set_ = std::make_shared<LayerSet>(WBPath::pathWithPath(folder_.path()));
  }

  // The order of the calls is the order of age: the layer added first is the oldest. The tests
  // depend on this, since unique and shared references are measured against the layers added
  // earlier.
  LayerSessionRef addLayer(uint32_t sessionPackage, std::shared_ptr<BigPackageSet> references) {
    auto layer = LayerSession::make();
    layer->setSessionPackageNumber(sessionPackage);
    layer->setPackageReferences(std::move(references));
    set_->addLayer(layer);
    return layer;
  }

  testing::TemporaryFolder folder_;
  std::shared_ptr<LayerSet> set_;
};

TEST_F(LayerSessionSetTest, UniqueAndSharedReferencesAreMeasuredAgainstOlderLayers) {
  auto oldest = addLayer(1, setOf({{1, 10}}));
  auto middle = addLayer(2, setOf({{5, 15}}));
  // Number 1 is held by the oldest layer but not by the middle one, and 12 by the middle one but
  // not by the oldest. Both must come out as shared, so a layer is compared with all older layers
  // and not just with the one before it.
  auto newest = addLayer(3, setOf({{1, 1}, {12, 12}, {20, 22}}));

  struct Expected {
    LayerSessionRef layer;
    std::vector<uint32_t> unique;
    std::vector<uint32_t> shared;
  };
  const Expected expected[] = {
      {oldest, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
      {middle, {11, 12, 13, 14, 15}, {5, 6, 7, 8, 9, 10}},
      {newest, {20, 21, 22}, {1, 12}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.layer->sessionPackageNumber());
    EXPECT_EQ(membersOf(e.layer->uniqueReferences()), e.unique);
    EXPECT_EQ(membersOf(e.layer->slicePackageSet()), e.unique);
    EXPECT_EQ(membersOf(e.layer->sharedPackageSet()), e.shared);
    EXPECT_EQ(e.layer->completePackageSet(), e.layer->packageReferences());
  }
  // The oldest layer's unique references are its references; the others are kept.
  EXPECT_EQ(oldest->uniqueReferences(), oldest->packageReferences());
  EXPECT_EQ(oldest->sharedPackageSet(), nullptr);
  EXPECT_EQ(middle->uniqueReferences(), middle->uniqueReferences());
  EXPECT_EQ(middle->sharedPackageSet(), middle->sharedPackageSet());
  // Working out the unique and shared sets must leave the references untouched, so neither may be
  // made by taking members out of the original set.
  EXPECT_EQ(membersOf(middle->packageReferences()), membersOf(setOf({{5, 15}})));
  // Mask 0 selects no class and is answered without a package index, which this set does not have;
  // a mask with bits set would raise "Bug" here.
  EXPECT_TRUE(middle->packageSetForClasses(0)->allPackages().empty());
}

TEST_F(LayerSessionSetTest, WithoutAnOpenLayerIndexReferencesAreTheSessionRecordAlone) {
  for (bool owned : {true, false}) {
    SCOPED_TRACE(owned ? "in a layer set that is not open" : "without layer set");
    auto layer = LayerSession::make();
    layer->setSessionPackageNumber(77);
    // A new layer starts with an empty reference set, which would be the answer as it stands. Null
    // forgets that set, and the position other than 0 on the next line says that references are
    // still to be read; with position 0 the answer would be null.
    layer->setPackageReferences(nullptr);
    layer->setPackageIndexOffset(64);
    if (owned) set_->addLayer(layer);
    auto first = layer->packageReferences();
    auto second = layer->packageReferences();
    EXPECT_EQ(membersOf(first), std::vector<uint32_t>{77});
    EXPECT_EQ(membersOf(second), std::vector<uint32_t>{77});
    EXPECT_NE(first, second);  // not kept
    EXPECT_EQ(layer->packageIndexOffset(), 64);
  }
}

// ---- Duplicate data ----

TEST_F(LayerSessionSetTest, DuplicateDataIsTheShareOfReferencesOlderLayersHold) {
  // Against the oldest layer, the copy shares 10 of 10 references and adds none, which gives 1.
  // The fresh layer shares none and gives 0. The oldest layer and the one without an owner have
  // nothing older to share with, so they give 0 as well.
  auto oldest = addLayer(1, setOf({{1, 10}}));
  auto copy = addLayer(2, setOf({{1, 10}}));        // everything shared, no data of its own
  auto fresh = addLayer(3, setOf({{100, 104}}));    // nothing shared
  auto alone = LayerSession::make();                // no older layers
  alone->setPackageReferences(setOf({{1, 3}}));

  struct Expected {
    LayerSessionRef layer;
    double value;
  };
  const Expected expected[] = {{oldest, 0.0}, {copy, 1.0}, {fresh, 0.0}, {alone, 0.0}};
  for (const Expected& e : expected) {
    // Before the calculation ran: 0, and it starts.
    EXPECT_EQ(e.layer->duplicateData(), 0.0);
  }
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.layer->sessionPackageNumber());
    ASSERT_TRUE(runMainQueueUntil([&] { return e.layer->duplicateDataCalculated(); }));
    EXPECT_DOUBLE_EQ(e.layer->duplicateData(), e.value);
  }
}

TEST_F(LayerSessionSetTest, CompletionsRunOnTheMainQueueInOrderAfterTheValueIsStored) {
  addLayer(1, setOf({{1, 10}}));
  auto layer = addLayer(2, setOf({{1, 10}}));
  std::vector<double> posted;
  // The observer is added before the first request, so that it cannot miss the notification. Its
  // callback writes to a local vector by reference and therefore has to be removed before this
  // test returns.
  auto observer = NotificationCenter::defaultCenter().addObserver(
      LayerSession::kDuplicateDataKey, static_cast<const void*>(layer.get()),
      [&](const Notification& note) { posted.push_back(note.userInfo.at("new").realValue(-1)); });

  std::vector<int> order;
  std::vector<bool> sawValue;
  auto completion = [&](int n) {
    // The number is captured by value because this lambda runs long after completion(n) has
    // returned. The vectors and the layer belong to the test body, which waits for the
    // completions, so references to them hold.
    return [&, n] {
      EXPECT_TRUE(IsMainQueue());
      order.push_back(n);
      // The completion calls back into the layer. This works only if completions run without the
      // duplicate-data lock held; a plain mutex locked again by the same thread would hang here.
      sawValue.push_back(layer->duplicateDataCalculated() && layer->duplicateData() == 1.0);
    };
  };
  layer->startDuplicateDataCalculationWhenComplete(completion(1));
  layer->startDuplicateDataCalculationWhenComplete(completion(2));
  // An empty completion is allowed and leaves no trace in the order, so the wait below is for two
  // entries, not three.
  layer->startDuplicateDataCalculationWhenComplete(nullptr);
  ASSERT_TRUE(runMainQueueUntil([&] { return order.size() == 2; }));
  layer->startDuplicateDataCalculationWhenComplete(completion(3));
  EXPECT_EQ(order.size(), 2u);  // not inline: on the main queue, later
  ASSERT_TRUE(runMainQueueUntil([&] { return order.size() == 3; }));
  NotificationCenter::defaultCenter().removeObserver(observer);

  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sawValue, (std::vector<bool>{true, true, true}));
  // Five or so calls touch the value, but it is posted once: requests made while the calculation
  // runs join it, and a request made afterwards only queues its completion.
  EXPECT_EQ(posted, (std::vector<double>{1.0}));  // one calculation
}

// ---- Layers in an archive's layer index ----

using std::chrono::seconds;
// One fixed date serves as both the session date and the special date "fix", so a record read back
// can be compared exactly.
const PlistDate kRepaired = PlistDate(seconds(978307200));

// The envelope of a file at a position: where its content lies and how long it is.
struct EnvelopeAt {
  size_t content;
  size_t length;
  size_t physical;
};

EnvelopeAt envelopeIn(const std::string& bytes, uint64_t position) {
  const size_t p = size_t(position);
  if (p + kEnvelopeHeaderLength > bytes.size()) throw std::out_of_range("no envelope header at this position");
  const uint32_t length = EnvelopeHeaderField(loadBigEndian32(reinterpret_cast<const uint8_t*>(bytes.data()) + p));
  // The physical length is the distance from this envelope to the next one, which is how
  // treePositions() steps through the index. The trailer with the checksum is the last part of
  // that length.
  return {p + kEnvelopeHeaderLength, length, size_t(PhysicalForContentLength(length))};
}

// Changes one content byte of the envelope at `position` and, when `keepChecksum`, writes
// the checksum of the new content, so that only the content's meaning is wrong.
void patchEnvelope(const std::string& path, uint64_t position, size_t offset, uint8_t value, bool keepChecksum) {
  // The whole file is read, changed and written back, so the archive must be closed when this is
  // called. The offset counts from the start of the envelope's content, not from its header.
  std::string bytes = testing::readFile(path);
  EnvelopeAt envelope = envelopeIn(bytes, position);
  ASSERT_LT(offset, envelope.length);
  bytes[envelope.content + offset] = char(value);
  if (keepChecksum) {
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    // The checksum covers the content alone and is stored with the highest byte first. Renewing it
    // lets the changed byte pass the envelope check and reach the code that interprets it; leaving
    // it makes the read fail earlier, at the envelope.
    storeBigEndian32(data + position + envelope.physical - kEnvelopeTrailerLength,
                     EnvelopeAdler32(data + envelope.content, envelope.length));
  }
  testing::writeFile(path, bytes);
}

class LayerSessionArchiveTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
  }

  RepositoryPackage::Ref openForReading() const {
    // A new package object is made each time, so its layers come from the files and share nothing
    // with the layers a test built before closing.
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::kRestore);
    return package;
  }

  static uint32_t writeSessionRecord(RepositoryPackage& package, uint32_t session, uint16_t flags) {
    auto sink = package.packageStore()->packageSink();
    NewSessionPackage record(sink->envelopeSink());
    record.setSessionID(SessionIdentifier(session, 3));
    record.setSessionStats(std::make_shared<RepairedStatistics>(kRepaired));
    record.setFlags(flags);
    record.recordSpecialDateForKey("fix", kRepaired);
    sink->writePackage(record);
    // A layer finds this record again through the number returned here, which it must be given as
    // its session package number.
    return record.number();
  }

  // A layer of the session record `session` whose clients hold the given volumes, each
  // volume holding one node named after it.
  static LayerSessionRef layerWithVolumes(RepositoryPackage& package, uint32_t session,
                                          const std::vector<std::vector<std::string>>& volumesByClient) {
    auto layer = LayerSession::make();
    // The session record is really written to the archive, so the layer has a valid number for its
    // main record and can also answer questions about its session after reopening.
    layer->setSessionPackageNumber(writeSessionRecord(package, session, 0));
    uint32_t serial = 1;
    for (const auto& volumes : volumesByClient) {
      // The serial goes into both the name and the number, so the clients of one layer cannot be
      // taken for each other.
      auto client = layer->layerRoot()->nodeForClient(ClientIdentifier::make("client" + std::to_string(serial), serial), true);
      ++serial;
      for (const std::string& name : volumes) {
        auto volume = LayerVolumeNode::makeWithVolumeID(VolumeIdentifier::makeWithName(name), 0);
        volume->addNode(LayerStrutNode::makeWithName("in " + name));
        client->addNode(volume);
      }
    }
    return layer;
  }

  // Volume name -> the folder it holds, or "" while it is a stump.
  static std::map<std::string, std::string> treeOf(const LayerSessionRef& layer) {
    std::map<std::string, std::string> tree;
    for (const LayerNodeRef& node : layer->layerRoot()->volumeNodes()) {
      auto volume = std::dynamic_pointer_cast<LayerVolumeNode>(node);
      // A volume without children would look like a stump in this map. layerWithVolumes() gives
      // each volume exactly one child, so an empty text can only come from a stump, and the order
      // of the children does not matter.
      std::string inside;
      for (const LayerNodeRef& child : volume->subnodes()->unorderedNodes()) inside += child->name().value_or("?");
      tree[*volume->name()] = std::dynamic_pointer_cast<LayerVolumeStump>(node) ? "" : inside;
    }
    return tree;
  }

  // Positions of the layer's volume-tree envelopes, in order.
  std::vector<uint64_t> treePositions(const LayerSessionRef& layer) const {
    std::string bytes = testing::readFile(pathOf("layer.index"));
    std::vector<uint64_t> positions;
    // The catalog offset points at the first tree not yet read, and the trees follow one another
    // without gaps. This must therefore be called before any stump has grown; afterwards the
    // offset has moved on or is 0, and the positions would be wrong.
    uint64_t p = uint64_t(layer->layerCatalogOffset());
    for (size_t i = 0; i < layer->layerRoot()->volumeNodes().size(); ++i) {
      positions.push_back(p);
      p += envelopeIn(bytes, p).physical;
    }
    return positions;
  }
};

TEST_F(LayerSessionArchiveTest, TheSessionRecordIsReadOnceAndReadAgainAfterAFailure) {
  auto package = openForCapture();
  const uint32_t plain = writeSessionRecord(*package, 8, 0);
  // 0x0102 joins flag 0x0100, which incomplete() reports, with flag 0x0002, which damaged()
  // reports. The plain record has neither.
  const uint32_t damaged = writeSessionRecord(*package, 10, 0x0102);
  package->finish();
  package->close();

  package = openForReading();
  auto layer = LayerSession::make();
  package->layerSet()->addLayer(layer);
  EXPECT_EQ(layer->packageSource(), package->layerSet()->packageSource());
  ASSERT_TRUE(layer->packageSource());

  // A number the archive does not hold: the read fails each time and nothing is kept.
  layer->setSessionPackageNumber(damaged + 100);
  // The second attempt shows that the failure itself is not kept either. Correcting the number is
  // then enough to read the right record, with nothing to reset.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(layer->sessionNumber(), KLException);

  layer->repairSessionPackageNumber(plain);
  auto info = layer->sessionInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->number(), plain);
  EXPECT_EQ(layer->sessionInfo(), info);  // kept
  EXPECT_EQ(layer->sessionPackage(), info);
  EXPECT_EQ(layer->sessionNumber(), 8u);
  EXPECT_EQ(layer->sliceGeneration(), 3u);
  EXPECT_EQ(layer->sessionDate(), kRepaired);
  EXPECT_EQ(layer->specialDates()->at("fix"), kRepaired);
  EXPECT_FALSE(layer->incomplete());
  EXPECT_FALSE(layer->damaged());
  EXPECT_FALSE(layer->sliceBroken());
  EXPECT_EQ(layer->readableSliceProblem(), std::nullopt);

  // The kept record answers from now on, whatever the number says.
  layer->repairSessionPackageNumber(damaged);
  EXPECT_EQ(layer->sessionNumber(), 8u);
  // Changing the number does not drop a record that is already held. Code that repoints a layer
  // and wants the new record has to forget the old one first, as here.
  layer->setSessionInfo(nullptr);
  EXPECT_EQ(layer->sessionNumber(), 10u);
  EXPECT_TRUE(layer->incomplete());
  EXPECT_TRUE(layer->damaged());
  EXPECT_TRUE(layer->sliceBroken());
  EXPECT_EQ(layer->readableSliceProblem(), "repair discovered missing/damaged content");

  // Equal layers are those of equal session identifiers.
  auto same = LayerSession::makeWithSessionInfo(layer->sessionInfo());
  EXPECT_TRUE(same->isEqual(*layer));
  EXPECT_EQ(same->hash(), layer->hash());
  EXPECT_EQ(same->sessionPackageNumber(), damaged);
  package->close();
}

TEST_F(LayerSessionArchiveTest, ReferencesAndByProductsAreReadOnceFromTheLayerIndex) {
  auto package = openForCapture();
  auto plain = layerWithVolumes(*package, 2, {{"A"}});
  plain->setPackageReferences(setOf({{1, 5}}));
  // An empty by-product set is stored as if there were none: no version byte is written, and after
  // reading back the layer answers null, not an empty set.
  plain->setByproductSet(BigPackageSet::make());
  auto withByproducts = layerWithVolumes(*package, 4, {{"B"}});
  withByproducts->setPackageReferences(setOf({{3, 9}, {70, 200}}));
  withByproducts->setByproductSet(setOf({{50, 51}}));
  package->layerSet()->addNewLayer(plain);
  package->layerSet()->addNewLayer(withByproducts);
  package->finish();
  package->close();

  package = openForReading();
  auto layers = package->layerSet()->layers();
  ASSERT_EQ(layers.size(), 2u);
  std::vector<int64_t> offsets;
  for (const LayerSessionRef& layer : layers) {
    // The positions are noted before anything is loaded, because loading sets them back to 0. They
    // are needed at the end to find the envelopes in the file.
    offsets.push_back(layer->packageIndexOffset());
    EXPECT_NE(offsets.back(), 0);
    EXPECT_EQ(layer->detritusPackageSet(), nullptr);  // not loaded by asking
  }
  EXPECT_EQ(membersOf(layers[0]->packageReferences()), membersOf(setOf({{1, 5}})));
  EXPECT_EQ(layers[0]->byproductSet(), nullptr);
  // This layer is asked for its by-products first and the other one for its references first.
  // Either question loads both sets from the one envelope.
  EXPECT_EQ(membersOf(layers[1]->byproductSet()), (std::vector<uint32_t>{50, 51}));
  EXPECT_EQ(membersOf(layers[1]->packageReferences()), membersOf(setOf({{3, 9}, {70, 200}})));
  for (const LayerSessionRef& layer : layers) {
    EXPECT_EQ(layer->packageIndexOffset(), 0);
    EXPECT_EQ(layer->packageReferences(), layer->packageReferences());  // kept
  }
  package->close();

  // The stored form: the references alone, or the references, a version byte 0 and the
  // by-products.
  std::string bytes = testing::readFile(pathOf("layer.index"));
  auto contentAt = [&](int64_t position) {
    EnvelopeAt envelope = envelopeIn(bytes, uint64_t(position));
    return Bytes(bytes.begin() + long(envelope.content), bytes.begin() + long(envelope.content + envelope.length));
  };
  EXPECT_EQ(contentAt(offsets[0]), setOf({{1, 5}})->envelopeData());
  Bytes expected = setOf({{3, 9}, {70, 200}})->envelopeData();
  expected.push_back(0);
  Bytes byproducts = setOf({{50, 51}})->envelopeData();
  expected.insert(expected.end(), byproducts.begin(), byproducts.end());
  EXPECT_EQ(contentAt(offsets[1]), expected);
}

TEST_F(LayerSessionArchiveTest, AReferencesRecordThatCannotBeReadIsNeverTakenForNoReferences) {
  struct Damage {
    const char* what;
    bool keepChecksum;  // false: the envelope's checksum no longer matches
    const char* reason;
  };
  const Damage damages[] = {
      {"version byte 1", true, "byte stream version too new"},
      {"flipped byte", false, nullptr},
  };
  // Both layers get the same references, so in each envelope the version byte lies right behind
  // them, at an offset equal to the length of their stored form. Without by-products there would
  // be no such byte to change.
  auto references = setOf({{1, 5}});
  auto package = openForCapture();
  for (uint32_t session : {2, 4}) {
    auto layer = layerWithVolumes(*package, session, {{"A"}});
    layer->setPackageReferences(references);
    layer->setByproductSet(setOf({{9, 9}}));
    package->layerSet()->addNewLayer(layer);
  }
  package->finish();
  package->close();

  package = openForReading();
  std::vector<int64_t> offsets;
  for (const LayerSessionRef& layer : package->layerSet()->layers()) offsets.push_back(layer->packageIndexOffset());
  package->close();
  ASSERT_EQ(offsets.size(), 2u);
  // The byte after the references: the version byte.
  for (size_t i = 0; i < 2; ++i)
    patchEnvelope(pathOf("layer.index"), uint64_t(offsets[i]), references->envelopeData().size(), 1,
                  damages[i].keepChecksum);

  package = openForReading();
  auto layers = package->layerSet()->layers();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(damages[i].what);
    const LayerSessionRef& layer = layers.at(i);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        layer->packageReferences();
        ADD_FAILURE() << "references read";
      } catch (const KLException& e) {
        if (damages[i].reason) {
          EXPECT_EQ(e.reason(), damages[i].reason);
        }
      }
    }
    // Null would mean that the layer has no by-products, so a failed load has to raise here too.
    // The position is still in place, which makes this call read the envelope again.
    EXPECT_THROW(layer->byproductSet(), KLException);
    EXPECT_EQ(layer->packageIndexOffset(), offsets[i]);
    EXPECT_EQ(layer->detritusPackageSet(), nullptr);

    // The duplicate data calculation fails too: its waiters hear the end, and no value
    // is kept.
    bool ended = false;
    // The completion has to run although no value was stored, or whoever waits for it would wait
    // forever. It must therefore ask duplicateDataCalculated() before relying on the value.
    layer->startDuplicateDataCalculationWhenComplete([&] { ended = true; });
    EXPECT_TRUE(runMainQueueUntil([&] { return ended; }));
    EXPECT_FALSE(layer->duplicateDataCalculated());
  }
  package->close();
}

TEST_F(LayerSessionArchiveTest, StumpsGrowIntoTheirTreesAndAFailedGrowthIsRetried) {
  auto package = openForCapture();
  auto written = layerWithVolumes(*package, 2, {{"A", "B"}, {"C"}});
  package->layerSet()->addNewLayer(written);
  package->finish();
  package->close();
  const std::map<std::string, std::string> full = {{"A", "in A"}, {"B", "in B"}, {"C", "in C"}};
  ASSERT_EQ(treeOf(written), full);

  // The calls are in place before the layer index is opened, so that they see its reads.
  FaultyFileCalls faulty;
  ScopedFileCalls installed(faulty);
  package = openForReading();
  auto layer = package->layerSet()->layers().at(0);
  EXPECT_EQ(treeOf(layer), (std::map<std::string, std::string>{{"A", ""}, {"B", ""}, {"C", ""}}));
  // The positions come from the stumps of the reopened layer: A and B under the first client, then
  // C under the second, in one row.
  std::vector<uint64_t> trees = treePositions(layer);
  ASSERT_EQ(trees.size(), 3u);

  // B's tree cannot be read for a while: A grows, B and C stay stumps, and the next call
  // goes on where the first one stopped.
  faulty.failReads(pathOf("layer.index"), trees[1], 8);
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(layer->growStumps(), KLException);
  faulty.clearFaults();
  // A grew in the first attempt. The second one started at B and failed again without touching A,
  // so a tree that was read is not read twice.
  EXPECT_EQ(treeOf(layer), (std::map<std::string, std::string>{{"A", "in A"}, {"B", ""}, {"C", ""}}));
  EXPECT_EQ(uint64_t(layer->layerCatalogOffset()), trees[1]);
  layer->growStumps();
  EXPECT_EQ(treeOf(layer), full);
  // 0 means that no tree is left to read, which turns any further call into one that does nothing.
  EXPECT_EQ(layer->layerCatalogOffset(), 0);
  layer->growStumps();  // nothing left to read
  EXPECT_EQ(treeOf(layer), full);
  package->close();
}

TEST_F(LayerSessionArchiveTest, ADamagedTreeFailsEveryGrowthAndTheRewriteThatNeedsIt) {
  auto package = openForCapture();
  package->layerSet()->addNewLayer(layerWithVolumes(*package, 2, {{"A", "B"}, {"C"}}));
  package->finish();
  package->close();

  package = openForReading();
  std::vector<uint64_t> trees = treePositions(package->layerSet()->layers().at(0));
  package->close();
  // C's tree is the last of the three, so the damage shows only after A and B have grown. The old
  // checksum stays in place, and the envelope no longer matches it.
  patchEnvelope(pathOf("layer.index"), trees[2], 0, 0xEE, false);

  package = openForCapture();
  auto layers = package->layerSet()->layers();
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(layers[0]->growStumps(), KLException);
  EXPECT_EQ(treeOf(layers[0]), (std::map<std::string, std::string>{{"A", "in A"}, {"B", "in B"}, {"C", ""}}));
  // Rewriting the layer index would drop C's tree: it fails instead.
  EXPECT_THROW(package->layerSet()->setLayers(layers), KLException);
  package->close();
}

TEST_F(LayerSessionArchiveTest, DataRecordsOnlyThisLayerAddedWeighAgainstTheSharedReferences) {
  auto package = openForCapture();
  Bytes first = randomBlock(4096, 1), second = randomBlock(4096, 2);
  const uint32_t data1 = package->writeData(first.data(), first.size());
  const uint32_t data2 = package->writeData(second.data(), second.size());
  const uint32_t session = writeSessionRecord(*package, 4, 0);
  auto older = LayerSession::make();
  older->setPackageReferences(setOf({{1000, 1009}}));
  auto layer = LayerSession::make();
  auto references = setOf({{1005, 1009}});
  // The session record is new in this layer as well, but it is not a data record. It therefore
  // appears among the unique references and stays out of the divisor.
  for (uint32_t n : {data1, data2, session}) references->addPackage(n);
  layer->setPackageReferences(references);
  package->layerSet()->addLayer(older);
  package->layerSet()->addLayer(layer);

  // 8 references, 3 of them new, 2 of those data records: 5 / (2 + 5).
  bool done = false;
  layer->startDuplicateDataCalculationWhenComplete([&] { done = true; });
  ASSERT_TRUE(runMainQueueUntil([&] { return done; }));
  EXPECT_DOUBLE_EQ(layer->duplicateData(), 5.0 / 7.0);

  // The slice's records by the package index's class.
  struct Classes {
    uint8_t mask;
    std::vector<uint32_t> members;
  };
  // Each class is one bit of the mask. 1005 to 1009 are missing even for 0xFF, because the
  // selection starts from the references that older layers lack.
  const Classes table[] = {
      {0, {}},
      {1 << kPackageClassData, {data1, data2}},
      {1 << kPackageClassOther, {session}},
      {0xFF, {data1, data2, session}},
  };
  for (const Classes& c : table) {
    SCOPED_TRACE(int(c.mask));
    std::vector<uint32_t> expected = c.members;
    // The table lists the numbers in the order they were written, while a set hands them out in
    // ascending order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(layer->packageSetForClasses(c.mask)->allPackages(), expected);
  }
  package->close();
}

TEST_F(LayerSessionArchiveTest, ThreadsAskingAtOnceShareOneReadOfEachPart) {
  auto package = openForCapture();
  auto written = layerWithVolumes(*package, 2, {{"A", "B"}, {"C"}});
  written->setPackageReferences(setOf({{1, 40}}));
  package->layerSet()->addNewLayer(written);
  package->finish();
  package->close();

  package = openForReading();
  auto layer = package->layerSet()->layers().at(0);
  constexpr int kThreads = 8;
  // The vectors have their full size before the threads start, and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<std::shared_ptr<ContentPackageInfo>> infos(kThreads);
  std::vector<std::shared_ptr<BigPackageSet>> references(kThreads);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        infos[i] = layer->sessionInfo();
        layer->growStumps();
        references[i] = layer->packageReferences();  // loads on the main queue
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      // This stands outside the try block so that a thread that failed is counted too; otherwise
      // the main thread would wait until its deadline.
      ++finished;
    });
  }
  // The workers' reference loads run on the main queue, so this thread must serve the queue before
  // it joins them. Joining first would leave both sides waiting for each other.
  bool allFinished = runMainQueueUntil([&] { return finished.load() == kThreads; });
  for (std::thread& thread : threads) thread.join();
  // The assertion comes after the joins because it returns from the test, and destroying a thread
  // that was not joined ends the program.
  ASSERT_TRUE(allFinished);
  for (int i = 0; i < kThreads; ++i) {
    // The same pointer in each slot shows that one record and one set were read and shared; equal
    // contents alone would not rule out eight separate reads.
    EXPECT_EQ(infos[i], infos[0]);
    EXPECT_EQ(references[i], references[0]);
  }
  ASSERT_TRUE(infos[0]);
  EXPECT_EQ(membersOf(references[0]), membersOf(setOf({{1, 40}})));
  EXPECT_EQ(treeOf(layer), (std::map<std::string, std::string>{{"A", "in A"}, {"B", "in B"}, {"C", "in C"}}));
  package->close();
}

}  // namespace
}  // namespace kavrell
