// The layer index through a real archive: layers appended, read back after reopening,
// rewritten without some of them, composited over ranges; an append that cannot be
// written is taken back whole; damage anywhere in the file fails the reading with the
// file named and is never read as fewer layers; an archive that lost its layer index does
// not open for its layers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ContentReader.h"
#include "repository/io/ContentWriter.h"
#include "repository/io/Envelope.h"
#include "repository/io/FileSink.h"
#include "repository/io/FileSource.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/testing/LayerIndexTestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/RepositorySequence.h"

namespace kavrell {
namespace {

using testing::LayerShape;
using testing::makeLayer;
using testing::summaryOf;

std::vector<std::string> summariesOf(const std::vector<LayerSessionRef>& layers) {
  std::vector<std::string> texts;
  for (const auto& layer : layers) texts.push_back(summaryOf(layer));
  return texts;
}

std::vector<uint32_t> sessionsOf(const std::vector<LayerSessionRef>& layers) {
  std::vector<uint32_t> numbers;
  for (const auto& layer : layers) numbers.push_back(layer->sessionNumber());
  return numbers;
}

// Names of the volumes directly or (through clients and struts) below a root.
std::vector<std::string> volumeNamesOf(const std::shared_ptr<LayerRoot>& root) {
  std::vector<std::string> names;
  for (const LayerNodeRef& node : root->volumeNodes()) names.push_back(node->name().value_or("?"));
  std::sort(names.begin(), names.end());
  return names;
}

class LayerSetTest : public ::testing::Test {
 protected:
  void SetUp() override { registerLayerCatalog(); }

  std::string create(const std::string& name) {
    auto package = RepositoryPackage::makeCreatingRepository(name, folder_.path());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->finish();
    package->close();
    return folder_.at(name);
  }
  static RepositoryPackage::Ref open(const std::string& path, uint64_t mode) {
    auto package = RepositoryPackage::makeWithRepositoryPath(path);
    package->prepareWithMode(mode);
    return package;
  }
  static RepositoryPackage::Ref openForCapture(const std::string& path) {
    return open(path, PreparationMode::captureWithDataHash());
  }
  static RepositoryPackage::Ref openForReading(const std::string& path) { return open(path, PreparationMode::kRestore); }

  // Appends layers of these shapes and commits; answers their summaries as written.
  static std::vector<std::string> append(const std::string& path, const std::vector<LayerShape>& shapes) {
    auto package = openForCapture(path);
    std::vector<std::string> written;
    for (const LayerShape& shape : shapes) {
      auto layer = makeLayer(*package, shape);
      package->layerSet()->addNewLayer(layer);
      written.push_back(summaryOf(layer));
    }
    package->finish();
    package->close();
    return written;
  }
  static std::vector<std::string> readBack(const std::string& path) {
    auto package = openForReading(path);
    auto texts = summariesOf(package->layerSet()->layers());
    package->close();
    return texts;
  }

  testing::TemporaryFolder folder_;
};

// ---- Wiring into the archive ----

TEST_F(LayerSetTest, ANewArchiveHasAnEmptyLayerIndexAmongSevenComponentFiles) {
  const std::string path = create("archive");
  auto package = openForReading(path);
  auto set = package->layerSet();
  ASSERT_TRUE(set);
  EXPECT_EQ(package->fileControllers().size(), 7u);
  EXPECT_EQ(package->fileControllers().back(), std::static_pointer_cast<RepositoryFileController>(set));
  EXPECT_EQ(set->formatVersion(), LayerSet::kControllerVersion);
  EXPECT_EQ(int64_t(set->content()->eof()), set->positionOfContent());  // the header alone
  EXPECT_EQ(set->count(), 0u);
  EXPECT_EQ(set->compositeAllLayers(), nullptr);
  EXPECT_EQ(set->makeSessionIdentifier().number(), 2u);
  EXPECT_EQ(set->packageSource(), package->packageStore()->packageSource());
  EXPECT_EQ(set->packageIndex(), package->packageIndex());
  package->close();
  EXPECT_EQ(package->layerSet(), nullptr);

  auto sequences = RepositorySequence::makeInDirectory(WBPath::pathWithPath(path));
  sequences->readSequences();
  ASSERT_TRUE(sequences->recordedSequences());
  EXPECT_EQ(sequences->recordedSequences()->size(), 7u);
  EXPECT_TRUE(sequences->recordedSequences()->contains("layer.index"));
}

TEST_F(LayerSetTest, TheLayersAreReadOnlyWhenThePreparationAsksForThem) {
  const std::string path = create("archive");
  append(path, {{.session = 2}, {.session = 4}});
  // The restore word asks for the layers (field 0xA); the same word with field 2 opens
  // the layer index without reading them.
  auto package = open(path, (PreparationMode::kRestore & ~PreparationMode::kLayerSetField.mask()) |
                                PreparationMode::kLayerSetField.place(0x2));
  EXPECT_TRUE(package->layerSet()->open());
  EXPECT_EQ(package->layerSet()->count(), 0u);
  package->close();
  package = openForReading(path);
  EXPECT_EQ(package->layerSet()->count(), 2u);
  package->close();
}

TEST_F(LayerSetTest, AnArchiveWithoutItsLayerIndexDoesNotOpenForItsLayers) {
  const std::string path = create("archive");
  append(path, {{.session = 2}});
  std::filesystem::remove(path + "/layer.index");
  try {
    openForReading(path);
    ADD_FAILURE() << "opened without its layer index";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".IndexBad")) << e.what();
  }
  // An open that does not ask for the layer index goes on without it.
  auto package = open(path, PreparationMode::kRestore & ~PreparationMode::kLayerSetField.mask());
  EXPECT_FALSE(package->layerSet()->open());
  EXPECT_TRUE(package->packageStore()->open());
  package->close();
}

// ---- Appending and reading back ----

TEST_F(LayerSetTest, AppendedLayersReadBackWholeAfterReopening) {
  const std::string path = create("archive");
  const std::vector<LayerShape> shapes = {
      {.session = 2, .volumesByClient = {{"Disk"}}, .folders = 3},
      {.session = 4, .volumesByClient = {{"A", "B"}, {"C"}}, .folders = 2, .byproducts = true},
      {.session = 6, .volumesByClient = {}},  // a layer without volumes
  };
  const auto written = append(path, shapes);

  auto package = openForReading(path);
  auto set = package->layerSet();
  auto layers = set->layers();
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_GE(set->earliestCompatibleReadVersion(), LayerSet::kRequiredReadVersion);
  // Read as main records only: stumps and unread references.
  for (const auto& layer : layers) {
    EXPECT_EQ(layer->owner(), set);
    EXPECT_NE(layer->packageIndexOffset(), 0);
    for (const LayerNodeRef& volume : layer->layerRoot()->volumeNodes())
      EXPECT_TRUE(std::dynamic_pointer_cast<LayerVolumeStump>(volume)) << *volume->name();
  }
  // The volume trees of the second layer follow its main record client by client.
  {
    auto source = set->newFileSource();
    uint64_t position = uint64_t(layers[1]->layerCatalogOffset());
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
      auto envelope = source->sourceEnvelopeAt(position);
      auto reader = envelope->contentReaderWithDecoder(nullptr);
      order.push_back(LayerContainerNode::newNodeWithContent(*reader)->name().value_or("?"));
      reader->close();
      position += envelope->physicalLength();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(position, uint64_t(layers[1]->packageIndexOffset()));
  }
  EXPECT_EQ(summariesOf(layers), written);

  EXPECT_EQ(set->makeSessionIdentifier().number(), 8u);
  EXPECT_EQ(set->indexOfLayerForSession(4), 1u);
  EXPECT_EQ(set->indexOfLayerForSession(5), LayerSet::kNotFound);
  EXPECT_EQ(set->indexOfLayer(layers[2]), 2u);
  EXPECT_EQ(set->indexOfLayer(LayerSession::makeWithSessionInfo(layers[0]->sessionInfo())), 0u);
  EXPECT_EQ(set->layersInRange(1, 2), std::vector<LayerSessionRef>(layers.begin() + 1, layers.end()));
  EXPECT_THROW(set->layerAtIndex(3), KLException);
  EXPECT_THROW(set->layersInRange(2, 2), KLException);
  package->close();
}

TEST_F(LayerSetTest, ALayerWithoutByproductsStoresItsReferencesAlone) {
  const std::string path = create("archive");
  append(path, {{.session = 2}, {.session = 4, .byproducts = true}});
  auto package = openForReading(path);
  auto set = package->layerSet();
  auto source = set->newFileSource();
  for (size_t i = 0; i < 2; ++i) {
    auto layer = set->layerAtIndex(i);
    auto envelope = source->sourceEnvelopeAt(uint64_t(layer->packageIndexOffset()));
    std::vector<uint8_t> content(envelope->bytes(), envelope->bytes() + envelope->contentLength());
    std::vector<uint8_t> expected = layer->packageReferences()->envelopeData();
    if (i == 1) {
      expected.push_back(0);
      auto byproducts = layer->byproductSet()->envelopeData();
      expected.insert(expected.end(), byproducts.begin(), byproducts.end());
    }
    EXPECT_EQ(content, expected) << i;
  }
  package->close();
}

TEST_F(LayerSetTest, AnIndexOfFormatVersion2HasNoReferences) {
  // Written as an older program wrote it: main records and volume trees only.
  {
    auto set = std::make_shared<LayerSet>(WBPath::pathWithPath(folder_.path()));
    set->prepareWithMode(1);
    set->setFormatVersion(2);
    auto layer = LayerSession::make();
    layer->setSessionPackageNumber(9);
    auto client = layer->layerRoot()->nodeForClient(ClientIdentifier::make("host", 1), true);
    for (const char* name : {"A", "B"}) {
      auto volume = LayerVolumeNode::makeWithVolumeID(VolumeIdentifier::makeWithName(name), 0);
      volume->addNode(LayerDirectoryNode::makeWithPackageNumber(name[0] == 'A' ? 10 : 20, std::string("in ") + name));
      client->addNode(volume);
    }
    auto sink = std::make_shared<FileSink>(set->content());
    uint64_t position = set->content()->eof();
    auto put = [&](auto& content) {
      auto envelope = sink->sinkEnvelopeOfSize(content.sizeEstimate());
      auto writer = envelope->contentWriterWithEncoder(nullptr);
      content.assembleContents(*writer);
      writer->close();
      sink->writeEnvelope(*envelope, position);
      position += envelope->physicalLength();
    };
    for (int copy = 0; copy < 2; ++copy) {
      put(*layer);
      for (const LayerNodeRef& volume : layer->layerRoot()->volumeNodes())
        put(*std::dynamic_pointer_cast<LayerContainerNode>(volume));
    }
    set->adHocFinalize();
  }

  auto set = std::make_shared<LayerSet>(WBPath::pathWithPath(folder_.path()));
  set->prepareWithMode(4 | LayerSet::kReadSessionsMode);
  EXPECT_EQ(set->formatVersion(), 2u);
  ASSERT_EQ(set->count(), 2u);
  for (const auto& layer : set->layers()) {
    EXPECT_EQ(layer->packageIndexOffset(), 0);
    EXPECT_EQ(layer->packageReferences(), nullptr);
    layer->growStumps();
    std::string tree;
    for (const LayerNodeRef& node : layer->layerRoot()->volumeNodes()) {
      auto volume = std::dynamic_pointer_cast<LayerContainerNode>(node);
      tree += (tree.empty() ? "" : " ") + *volume->name() + "[";
      for (const LayerNodeRef& child : volume->subnodes()->unorderedNodes())
        tree += std::to_string(child->packageNumber()) + " ";
      tree += "]";
    }
    EXPECT_EQ(tree, "A[10 ] B[20 ]");
  }
  set->close();
}

// ---- Rewriting ----

TEST_F(LayerSetTest, RewritingLeavesExactlyTheRemainingLayersWhole) {
  struct Case {
    const char* what;
    size_t location, length;
    std::vector<uint32_t> replacements;
    std::vector<uint32_t> sessions;
  };
  const Case cases[] = {
      {"delete the middle layer", 1, 1, {}, {2, 6, 8}},
      {"delete the last two layers", 2, 2, {}, {2, 4}},
      {"replace a layer", 1, 1, {10}, {2, 10, 6, 8}},
      {"insert without deleting", 0, 0, {12}, {12, 2, 4, 6, 8}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = create("archive" + std::to_string(n++));
    std::map<uint32_t, std::string> expected;
    const auto written = append(path, {{.session = 2, .folders = 2},
                                       {.session = 4, .volumesByClient = {{"A", "B"}, {"C"}}, .byproducts = true},
                                       {.session = 6},
                                       {.session = 8, .folders = 3}});
    for (size_t i = 0; i < written.size(); ++i) expected[uint32_t(2 + 2 * i)] = written[i];

    auto package = openForCapture(path);
    std::vector<LayerSessionRef> replacements;
    for (uint32_t session : c.replacements)
      replacements.push_back(makeLayer(*package, {.session = session, .volumesByClient = {{"New"}}}));
    package->layerSet()->replaceLayersInRange(c.location, c.length, replacements);
    for (const auto& layer : replacements) expected[layer->sessionNumber()] = summaryOf(layer);
    EXPECT_EQ(sessionsOf(package->layerSet()->layers()), c.sessions);
    package->finish();
    package->close();

    package = openForReading(path);
    auto layers = package->layerSet()->layers();
    EXPECT_EQ(sessionsOf(layers), c.sessions);
    std::vector<std::string> wanted;
    for (uint32_t session : c.sessions) wanted.push_back(expected[session]);
    EXPECT_EQ(summariesOf(layers), wanted);
    package->close();
  }
}

// A capture's self-mending point promotes the layer index in the middle of an open; a
// rewrite before it must not make the next append start from an empty copy.
TEST_F(LayerSetTest, AnAppendAfterARewriteAndASelfMendingPointKeepsEveryLayer) {
  const std::string path = create("archive");
  append(path, {{.session = 2}, {.session = 4, .folders = 2}, {.session = 6}});
  auto package = openForCapture(path);
  package->layerSet()->replaceLayersInRange(1, 1, {});
  package->newSelfMendingPointWithState(0);
  package->layerSet()->addNewLayer(makeLayer(*package, {.session = 8}));
  package->newSelfMendingPointWithState(0);
  package->layerSet()->addNewLayer(makeLayer(*package, {.session = 10}));
  package->finish();
  package->close();

  package = openForReading(path);
  EXPECT_EQ(sessionsOf(package->layerSet()->layers()), (std::vector<uint32_t>{2, 6, 8, 10}));
  package->close();
}

// A rewrite that fails part-way is taken back: the new copy is dropped, the list and the
// file are the layers as last committed. After an append in the same open it cannot be
// taken back, and the layer index refuses to commit rather than keep half a file.
TEST_F(LayerSetTest, ARewriteThatFailsLeavesTheCommittedLayers) {
  for (bool appendedFirst : {false, true}) {
    SCOPED_TRACE(appendedFirst ? "after an append" : "first change");
    const std::string path = create(appendedFirst ? "appended" : "first");
    const auto written = append(path, {{.session = 2}, {.session = 4, .volumesByClient = {{"A", "B"}}}, {.session = 6}});
    auto package = openForCapture(path);
    auto set = package->layerSet();
    if (appendedFirst) set->addNewLayer(makeLayer(*package, {.session = 8}));
    try {
      FaultyFileCalls faulty;
      ScopedFileCalls installed(faulty);
      faulty.failWrite(6, EIO);
      set->replaceLayersInRange(1, 1, {});
      ADD_FAILURE() << "rewritten";
    } catch (const KLException& e) {
      EXPECT_NE(e.details().find("Path"), e.details().end()) << e.what();
    }
    if (appendedFirst) {
      EXPECT_THROW(package->finish(), KLException);
    } else {
      EXPECT_EQ(summariesOf(set->layers()), written);
      package->finish();
    }
    package->close();
    EXPECT_EQ(readBack(path), written);
  }
}

// A rewrite only ever writes a new copy of the layer index. Where the index is being
// changed in place (its copy was over budget when this open appended to it) or is open
// for reading only, the rewrite is refused before the file is touched; where the budget
// is small but nothing was changed yet, the rewrite still goes to a new copy.
TEST_F(LayerSetTest, ARewriteNeverCutsTheLayerIndexInPlace) {
  enum class Open { InPlaceAfterAppend, ReadOnly, SmallBudget };
  struct Case {
    const char* what;
    Open open;
    std::vector<uint32_t> sessions;  // read back after the action
  };
  const Case cases[] = {
      {"changed in place", Open::InPlaceAfterAppend, {2, 4, 6}},
      {"open for reading", Open::ReadOnly, {2, 4}},
      {"small budget, first change", Open::SmallBudget, {4}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = create("archive" + std::to_string(n++));
    append(path, {{.session = 2}, {.session = 4, .volumesByClient = {{"A", "B"}}}});
    const std::string index = path + "/layer.index";
    auto package = c.open == Open::ReadOnly ? openForReading(path) : openForCapture(path);
    auto set = package->layerSet();
    // Over budget: a file larger than one byte is not worth a copy on this volume.
    if (c.open != Open::ReadOnly) set->scribbleController()->setBudget(1);
    if (c.open == Open::InPlaceAfterAppend) {
      set->addNewLayer(makeLayer(*package, {.session = 6}));
      ASSERT_EQ(set->content(), set->scribbleController()->primaryContent());
    }
    const std::string onDisk = testing::readFile(index);
    if (c.open == Open::SmallBudget) {
      set->replaceLayersInRange(0, 1, {});
    } else {
      for (bool replace : {false, true}) {
        try {
          if (replace) {
            set->replaceLayersInRange(0, 1, {});
          } else {
            set->setLayers({set->layerAtIndex(1)});
          }
          ADD_FAILURE() << "rewritten";
        } catch (const KLException& e) {
          EXPECT_EQ(e.reason(), "layer index cannot be rewritten in place");
          EXPECT_NE(e.details().find("Path"), e.details().end());
        }
        EXPECT_EQ(testing::readFile(index), onDisk);
        EXPECT_EQ(set->count(), c.sessions.size());
      }
    }
    package->finish();
    package->close();
    package = openForReading(path);
    EXPECT_EQ(sessionsOf(package->layerSet()->layers()), c.sessions);
    package->close();
  }
}

// ---- Composites ----

TEST_F(LayerSetTest, CompositeRangesAreTakenInEitherOrder) {
  const std::string path = create("archive");
  std::vector<LayerShape> shapes;
  for (uint32_t i = 0; i < 6; ++i)
    shapes.push_back({.session = 2 + 2 * i, .volumesByClient = {{"V" + std::to_string(i)}}, .folders = 0});
  append(path, shapes);
  auto package = openForReading(path);
  auto set = package->layerSet();
  struct Case {
    int64_t first, last;
    std::vector<std::string> volumes;
  };
  const Case cases[] = {
      {2, 5, {"V2", "V3", "V4", "V5"}},
      {5, 2, {"V2", "V3", "V4", "V5"}},  // exchanged
      {3, 3, {"V3"}},
      {3, 2, {}},  // no layer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " to " + std::to_string(c.last));
    auto root = set->compositeLayersFrom(c.first, c.last, false);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->layerSession(), nullptr);
    EXPECT_EQ(root->compositeDeletedItemsLimit(), std::nullopt);
    EXPECT_EQ(volumeNamesOf(root), c.volumes);
  }
  EXPECT_EQ(set->compositeLayersFrom(0, 1, true)->compositeDeletedItemsLimit(), LayerRoot::distantPast());
  EXPECT_EQ(volumeNamesOf(set->compositeAllLayers()), (std::vector<std::string>{"V0", "V1", "V2", "V3", "V4", "V5"}));
  EXPECT_THROW(set->compositeLayersFrom(4, 6, false), KLException);  // beyond the list
  EXPECT_THROW(set->compositeLayersFrom(-1, 1, false), KLException);
  package->close();
}

// ---- Appends that fail ----

TEST_F(LayerSetTest, AnAppendThatCannotBeWrittenIsTakenBackWhole) {
  struct Case {
    const char* what;
    LayerShape shape;
    uint64_t failingWrite;  // 0: none injected
    const char* reason;     // nullptr: any
  };
  // A volume whose path folders (struts, which store their names) need about 18 MB.
  const LayerShape tooLarge{.session = 6, .volumesByClient = {{"Small"}, {"Big"}}};
  const Case cases[] = {
      {"volume tree too large", tooLarge, 0, "layer record does not fit an envelope of the layer index"},
      {"second envelope not written", {.session = 6, .volumesByClient = {{"A", "B"}}}, 2, nullptr},
      {"references not written", {.session = 6, .volumesByClient = {{"A", "B"}}}, 4, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = create("archive" + std::to_string(n++));
    const auto before = append(path, {{.session = 2}, {.session = 4, .folders = 2}});

    auto package = openForCapture(path);
    auto set = package->layerSet();
    auto earlier = set->layers();
    auto layer = makeLayer(*package, c.shape);
    if (c.shape.volumesByClient.back().back() == "Big") {
      auto big = std::dynamic_pointer_cast<LayerContainerNode>(layer->layerRoot()->volumeNodes().back());
      for (int i = 0; i < 2200; ++i) big->addNode(LayerStrutNode::makeWithName(std::to_string(i) + std::string(8000, 'x')));
    }
    set->addNewLayer(makeLayer(*package, {.session = 5}));  // the file is being updated from here
    const uint64_t end = set->content()->eof();
    try {
      FaultyFileCalls faulty;
      ScopedFileCalls installed(faulty);
      if (c.failingWrite) faulty.failWrite(c.failingWrite, EIO);
      set->addNewLayer(layer);
      ADD_FAILURE() << "appended";
    } catch (const KLException& e) {
      if (c.reason) {
        EXPECT_EQ(e.reason(), c.reason);
      }
      EXPECT_NE(e.details().find("Path"), e.details().end()) << e.what();
    }
    EXPECT_EQ(set->content()->eof(), end);
    EXPECT_EQ(set->count(), 3u);
    EXPECT_EQ(set->indexOfLayer(layer), LayerSet::kNotFound);
    // The layer set goes on: the next append lands behind the earlier layers.
    set->addNewLayer(makeLayer(*package, {.session = 8}));
    package->finish();
    package->close();

    auto read = readBack(path);
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + 2), before);
    package = openForReading(path);
    EXPECT_EQ(sessionsOf(package->layerSet()->layers()), (std::vector<uint32_t>{2, 4, 5, 8}));
    package->close();
  }
}

// ---- Damage ----

// Every byte of a small layer index flipped in turn: the reading fails, or it reads every
// layer and growing their trees and loading their references fails; the failure is a
// "Data" failure, and where the layers are read it names the file. Never fewer layers,
// never a layer read as something else. (The layer index is read on its own here, as the
// archive reads it; the archive's open with a damaged index is checked once after.)
TEST_F(LayerSetTest, AFlippedByteIsADataFailureNamingTheFileNeverFewerLayers) {
  const std::string path = create("archive");
  append(path, {{.session = 2, .volumesByClient = {{"A"}, {"B"}}}, {.session = 4, .byproducts = true}});
  const std::string original = testing::readFile(path + "/layer.index");
  std::filesystem::create_directory(folder_.at("alone"));
  const std::string file = folder_.at("alone/layer.index");
  size_t failedAtOpen = 0;
  for (size_t position = 0; position < original.size(); ++position) {
    SCOPED_TRACE("byte " + std::to_string(position));
    std::string damaged = original;
    damaged[position] = char(damaged[position] ^ 0x10);
    testing::writeFile(file, damaged);
    auto set = std::make_shared<LayerSet>(WBPath::pathWithPath(folder_.at("alone")));
    try {
      set->prepareWithMode(2 | LayerSet::kReadSessionsMode);
    } catch (const KLException& e) {
      ++failedAtOpen;
      EXPECT_EQ(e.name(), KLException::Data) << e.what();
      auto named = e.details().find("Path");
      ASSERT_NE(named, e.details().end()) << e.what();
      EXPECT_EQ(named->second.string() ? *named->second.string() : "", file);
      set->close();
      continue;
    }
    EXPECT_EQ(set->count(), 2u);
    try {
      for (const auto& layer : set->layers()) {
        layer->growStumps();
        layer->packageReferences();
      }
      ADD_FAILURE() << "damage not found";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data) << e.what();
    }
    set->close();
  }
  EXPECT_GT(failedAtOpen, original.size() / 4);

  // Through the archive: its open fails, naming the file; undone, it opens again. The
  // byte lies in the first layer's main record, behind the 40 bytes of the header.
  std::string damaged = original;
  damaged[46] = char(damaged[46] ^ 1);
  testing::writeFile(path + "/layer.index", damaged);
  try {
    openForReading(path);
    ADD_FAILURE() << "opened";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Data) << e.what();
    EXPECT_NE(e.what(), std::string());
    auto named = e.details().find("Path");
    ASSERT_NE(named, e.details().end()) << e.what();
    EXPECT_EQ(*named->second.string(), path + "/layer.index");
  }
  testing::writeFile(path + "/layer.index", original);
  EXPECT_EQ(readBack(path).size(), 2u);
}

}  // namespace
}  // namespace kavrell
