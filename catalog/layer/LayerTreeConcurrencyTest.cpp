// Layer trees and composites shared by threads: one tree whose folders stand as
// placeholders for directory records in a real archive, and a composite of two such
// layers, are resolved and looked up from eight threads at once (by identifier, by name,
// by package number, file lists). Every thread must see what a single thread sees on an
// identical tree built over the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "catalog/metadata/Metadata.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerVolumeNode.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageStore.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kSubfolders = 70;  // past both search thresholds of a list
constexpr int kWideFiles = 150;

// End time of the first session; session() sets the start an hour earlier, and the second session
// ends 24 hours later.
const PlistDate kDay1 = PlistDate(std::chrono::seconds(1700000000));

// Zero-padded to three digits, so 7 with "sub" gives "sub007" and text order agrees with number
// order. The buffer holds 31 characters plus the terminator; snprintf cuts anything longer.
std::string numbered(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%03d", prefix, n);
  return text;
}

// What one container node shows once resolved.
struct Facts {
  std::string className;
  std::string name;
  uint32_t number = 0;
  std::vector<std::string> children;  // names, sorted
  std::vector<std::string> files;     // "name#number", sorted, "-" for deleted entries
  // Compares member by member, and the vectors element by element, so two equal folders match only
  // if both were filled in the same order. That is why factsOf() sorts them.
  bool operator==(const Facts&) const = default;
};

std::string describe(const Facts& facts) {
  std::string text = facts.className + " '" + facts.name + "' #" + std::to_string(facts.number) + " children";
  for (const auto& child : facts.children) text += " " + child;
  text += " files";
  for (const auto& file : facts.files) text += " " + file;
  return text;
}

// Takes a snapshot of one container in plain values, so nodes of two separately built trees can be
// compared although their pointers differ. The details are asked for before anything else, both in
// the reference walk and in the threads, so the facts describe the node after that call.
Facts factsOf(const LayerContainerNodeRef& node) {
  Facts facts;
  const LayerDetailsRef details = node->resolvedDetails();
  facts.className = node->className();
  facts.name = node->name().value_or("<none>");
  facts.number = node->packageNumber();
  for (const auto& child : node->subnodes()->alphabeticalNodes()) facts.children.push_back(child->name().value_or("<none>"));
  std::sort(facts.children.begin(), facts.children.end());
  if (const auto files = details ? details->fileList() : nullptr) {
    for (const auto& file : files->unorderedNodes()) {
      // A live entry a.txt from record 12 becomes "a.txt#12", a deleted one "a.txt#12-". The
      // number tells apart files of the same name from different layers, such as the two top1.txt
      // records.
      facts.files.push_back(file->name().value_or("<none>") + "#" + std::to_string(file->packageNumber()) +
                            (file->isDeleted() ? "-" : ""));
    }
  }
  std::sort(facts.files.begin(), facts.files.end());
  return facts;
}

// A container of the reference tree: where it is and what it shows.
struct Expected {
  FullyQualifiedIdentifierRef identifier;
  Facts facts;
  // Whether the node had an owner in the reference tree; checkOne() does the lookups among
  // siblings only where this is set.
  bool hasOwner = false;
};

// Walks a tree on one thread, resolving everything, top down.
void collect(const LayerContainerNodeRef& node, std::vector<Expected>& out) {
  // The braces evaluate left to right: the identifier is taken before factsOf() resolves the node.
  // The parent is recorded before the recursion goes down to its children.
  out.push_back({node->fullyQualifiedIdentifier(), factsOf(node), node->owner() != nullptr});
  for (const auto& child : node->subnodes()->alphabeticalNodes()) {
    // Subnodes that are not containers are passed over here; a folder's files are covered by its
    // facts instead.
    if (auto container = std::dynamic_pointer_cast<LayerContainerNode>(child)) collect(container, out);
  }
}

class LayerTreeConcurrencyTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();
    ArchiveFixture::SetUp();
    writeRecords();
  }
  void TearDown() override {
    // Null when SetUp() stopped before the archive was reopened for reading.
    if (reading_) reading_->close();
  }

  // ---- Records ----
  uint32_t file(PackageSink& sink, const std::string& name) {
    NewFilePackage record(sink.envelopeSink());
    record.setName(name);
    sink.writePackage(record);
    // Folder records refer to files by this number, so a file has to be written before the folder
    // that lists it.
    return record.number();
  }
  // Writes one directory record and answers its number. An empty path stands for the top folder of
  // the volume. The sets take record numbers: files for those new in this layer, the inherited
  // sets for records of an earlier layer that are taken over unchanged. Sub-folders with new
  // records are not listed here; newLayers() places them in the tree.
  uint32_t folder(PackageSink& sink, std::vector<std::string> path, const std::vector<uint32_t>& files,
                  const std::vector<uint32_t>& inheritedFiles = {}, const std::vector<uint32_t>& inheritedFolders = {}) {
    NewDirectoryPackage record(sink.envelopeSink());
    record.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(volumeID_, std::move(path)));
    auto metadata = std::make_shared<Metadata>();
    metadata->setType(Metadata::kTypeDirectory);
    record.setMetadata(metadata);
    for (uint32_t n : files) record.fileSet()->addPackage(n);
    for (uint32_t n : inheritedFiles) record.inheritedFileSet()->addPackage(n);
    for (uint32_t n : inheritedFolders) record.inheritedDirectorySet()->addPackage(n);
    sink.writePackage(record);
    return record.number();
  }
  // The number passed in becomes the session identifier; the number answered is that of the
  // record, which newLayer() later uses to find it.
  uint32_t session(PackageSink& sink, uint32_t number, PlistDate date) {
    NewSessionPackage record(sink.envelopeSink());
    record.setSessionID(SessionIdentifier(number));
    auto statistics = std::make_shared<CaptureStatistics>(date - 1h);
    statistics->setEndTime(date);
    record.setSessionStats(statistics);
    record.appendUniqueClient(client_, 0);
    sink.writePackage(record);
    return record.number();
  }

  // Layer 1: the volume with two files; "many" with 70 sub-folders of two files each;
  // "wide" with 150 files; "deep" below the strut "s". Layer 2: the volume with one new
  // file and one taken over, "wide" taken over, "deep" gone; "many" with new records for
  // half of the sub-folders (the others taken over); a new folder "fresh".
  void writeRecords() {
    auto capture = openForCapture();
    auto sink = capture->packageStore()->packageSink();
    const uint32_t top1 = file(*sink, "top1.txt"), top2 = file(*sink, "top2.txt");
    // Sub-folders are written ahead of "many" itself. Their numbers go into sub1_ in index order,
    // so sub1_[7] is the record of "sub007"; newLayers() and the loop for layer 2 both depend on
    // that.
    for (int i = 0; i < kSubfolders; ++i) {
      const uint32_t a = file(*sink, "a.txt"), b = file(*sink, "b.txt");
      sub1_.push_back(folder(*sink, {"many", numbered("sub", i)}, {a, b}));
    }
    many1_ = folder(*sink, {"many"}, {});
    std::vector<uint32_t> wideFiles;
    for (int i = 0; i < kWideFiles; ++i) wideFiles.push_back(file(*sink, numbered("wide", i)));
    wide1_ = folder(*sink, {"wide"}, wideFiles);
    deep1_ = folder(*sink, {"s", "deep"}, {file(*sink, "deep.txt")});
    volume1_ = folder(*sink, {}, {top1, top2});
    session1_ = session(*sink, 2, kDay1);

    // Same name as in layer 1 but a new record, so its number shows which layer a top1.txt came
    // from.
    const uint32_t top1b = file(*sink, "top1.txt");
    std::vector<uint32_t> keptSubfolders;
    for (int i = 0; i < kSubfolders; ++i) {
      // With 70 sub-folders, sub000 to sub034 get new records holding a single changed.txt, while
      // sub035 to sub069 are passed on by their layer 1 numbers.
      if (i < kSubfolders / 2) {
        sub2_.push_back(folder(*sink, {"many", numbered("sub", i)}, {file(*sink, "changed.txt")}));
      } else {
        keptSubfolders.push_back(sub1_[size_t(i)]);
      }
    }
    many2_ = folder(*sink, {"many"}, {}, {}, keptSubfolders);
    fresh2_ = folder(*sink, {"fresh"}, {file(*sink, "new.txt")});
    volume2_ = folder(*sink, {}, {top1b}, {top2}, {wide1_});
    session2_ = session(*sink, 4, kDay1 + 24h);
    // The capture is finished and closed before the same archive is opened again for reading
    // below.
    capture->finish();
    capture->close();

    reading_ = RepositoryPackage::makeWithRepositoryPath(archivePath());
    reading_->prepareWithMode(PreparationMode::kRestore);
  }

  // ---- Trees over the records (every call makes new nodes) ----
  std::shared_ptr<LayerSession> newLayer(LayerSet& set, uint32_t sessionRecord) {
    // The cast gives null if the record found is of another kind.
    auto info = reading_->packageStore()->packageSource()->package(sessionRecord, kPackageTypeSession);
    auto layer = LayerSession::makeWithSessionInfo(std::dynamic_pointer_cast<ContentPackageInfo>(info));
    set.addLayer(layer);
    return layer;
  }
  // Every other folder knows only its record number, so asking its name reads the record.
  static LayerContainerNodeRef addFolder(const LayerContainerNodeRef& parent, int index, const std::string& name,
                                         uint32_t record) {
    // An even index makes a node without a name, an odd one a node that is given it. Single
    // folders pass 0 or 1 to choose: "wide" has to read its name, "many" in layer 1 does not.
    auto node = index % 2 == 0 ? LayerDirectoryNode::makeWithPackageNumber(record)
                               : LayerDirectoryNode::makeWithPackageNumber(record, name);
    parent->addNode(node);
    return node;
  }
  std::shared_ptr<LayerVolumeNode> newVolume(const std::shared_ptr<LayerSession>& layer, uint32_t record) {
    auto volume = LayerVolumeNode::makeWithVolumeID(volumeID_, record);
    layer->layerRoot()->nodeForClient(client_, true)->addNode(volume);
    return volume;
  }

  // A fresh layer set holding both layers (oldest first).
  std::vector<std::shared_ptr<LayerSession>> newLayers(std::shared_ptr<LayerSet>& set) {
    // Handed back through the parameter so that the caller can hold the set for as long as it uses
    // the layers.
    set = std::make_shared<LayerSet>(reading_);
    auto first = newLayer(*set, session1_);
    auto volume = newVolume(first, volume1_);
    auto many = addFolder(volume, 1, "many", many1_);
    for (int i = 0; i < kSubfolders; ++i) addFolder(many, i, numbered("sub", i), sub1_[size_t(i)]);
    addFolder(volume, 0, "wide", wide1_);
    // No record is written for "s"; the strut only supplies the path step between the volume and
    // "deep".
    auto strut = LayerStrutNode::makeWithName("s");
    volume->addNode(strut);
    addFolder(strut, 0, "deep", deep1_);

    auto second = newLayer(*set, session2_);
    volume = newVolume(second, volume2_);
    many = addFolder(volume, 0, "many", many2_);
    // Nodes are added for the 35 rewritten sub-folders only. The other 35, like "wide", are known
    // to this layer just through the inherited sets of its records.
    for (int i = 0; i < kSubfolders / 2; ++i) addFolder(many, i, numbered("sub", i), sub2_[size_t(i)]);
    addFolder(volume, 1, "fresh", fresh2_);
    return {first, second};
  }

  static std::shared_ptr<LayerRoot> compositeOf(const std::vector<std::shared_ptr<LayerSession>>& layers) {
    auto composite = LayerRoot::make();
    // Set before the children are seeded, so that the seeding runs with the option in place.
    composite->setCompositeIncludesDeletedItems(true);  // "deep" shows as deleted
    LayerColumn roots;
    // The layers come oldest first; walking them backwards puts the newest root at the front of
    // the column.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) roots.push_back((*it)->layerRoot());
    composite->seedCompositeChildren(roots);
    return composite;
  }

  // Eight threads go through every container of the expected tree, each in its own
  // order, asking `root` for it and checking everything it shows.
  static void checkFromEightThreads(const std::shared_ptr<LayerRoot>& root, const std::vector<Expected>& expected) {
    std::atomic<int> failures{0};
    std::mutex reportLock;
    std::vector<std::string> reports;
    const auto fail = [&](const std::string& text) {
      // Counts each failure but keeps the text of the first ten, so a broken tree does not flood
      // the output.
      if (failures.fetch_add(1) < 10) {
        std::lock_guard guard(reportLock);
        reports.push_back(text);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing t. The rest is
      // captured by reference and stays valid because the threads are joined before this function
      // returns.
      threads.emplace_back([&, t] {
        std::vector<size_t> order(expected.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Seeding with the thread number gives the threads different orders, so they reach
        // unresolved folders from different sides, while a given thread repeats its order from run
        // to run.
        std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(t)));
        for (size_t index : order) {
          try {
            checkOne(root, expected[index], fail);
          } catch (const std::exception& e) {
            // An exception leaving a thread function would end the whole process, so it is turned
            // into a reported failure and the thread goes on with the next container.
            fail(std::string("raised: ") + e.what());
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // With the threads joined, the reports can be read without the lock.
    for (const auto& report : reports) ADD_FAILURE() << report;
    EXPECT_EQ(failures.load(), 0);
  }

  static void checkOne(const std::shared_ptr<LayerRoot>& root, const Expected& expected,
                       const std::function<void(const std::string&)>& fail) {
    const std::string where = expected.identifier ? expected.identifier->description() : std::string("root");
    // The lookup starts at the root even if no thread has yet resolved the folders on the way
    // down.
    auto node = std::dynamic_pointer_cast<LayerContainerNode>(root->nodeIdentifiedBy(expected.identifier));
    if (!node) return fail(where + ": not found");
    const Facts facts = factsOf(node);
    if (!(facts == expected.facts)) return fail(where + ": " + describe(facts) + " != " + describe(expected.facts));

    if (expected.hasOwner) {
      const auto list = node->owner()->subnodes();
      // Compares pointers: the list has to answer this very node, not an equal one made by another
      // thread that resolved the same folder.
      if (list->nodeMatchingName(node->name()) != node) fail(where + ": not found by name");
      // A number of 0 is the default in Facts and is not looked up.
      if (facts.number != 0 && list->nodeMatchingPackageNumber(facts.number) != node) {
        fail(where + ": not found by package number");
      }
      if (list->nodeMatchingNode(node) != node) fail(where + ": not matched");
    }
    const LayerDetailsRef details = node->resolvedDetails();
    const auto files = details ? details->fileList() : nullptr;
    if (!files) return;
    for (const auto& entry : files->unorderedNodes()) {
      const auto name = entry->name();
      if (files->nodeMatchingName(name) == nullptr) fail(where + ": file " + name.value_or("?") + " not found by name");
      // Builds the file's identifier from its name below the folder's identifier, so the search
      // from the root has to pass through the folder into its file list. Here any node found will
      // do; the facts above have already compared names and numbers.
      if (root->nodeIdentifiedBy(FullyQualifiedIdentifier::make(PlistValue(name.value_or("")), expected.identifier)) ==
          nullptr) {
        fail(where + ": file " + name.value_or("?") + " not found by identifier");
      }
    }
  }

  // The same client and volume identifiers go into the records and into the trees of both layers.
  const ClientIdentifierRef client_ = ClientIdentifier::make("owner", 7);
  const VolumeIdentifierRef volumeID_ = VolumeIdentifier::makeWithName("Data");
  RepositoryPackage::Ref reading_;
  // Record numbers by sub-folder index: 70 entries for layer 1, 35 for layer 2.
  std::vector<uint32_t> sub1_, sub2_;
  uint32_t many1_ = 0, wide1_ = 0, deep1_ = 0, volume1_ = 0, session1_ = 0;
  uint32_t many2_ = 0, fresh2_ = 0, volume2_ = 0, session2_ = 0;
};

TEST_F(LayerTreeConcurrencyTest, OneLayerResolvedFromEightThreads) {
  std::shared_ptr<LayerSet> referenceSet, sharedSet;
  std::vector<Expected> expected;
  // The temporary layers live until the end of this statement, which covers the whole walk.
  // front() is the older layer.
  collect(newLayers(referenceSet).front()->layerRoot(), expected);
  ASSERT_GT(expected.size(), size_t(kSubfolders));
  // The reference walk read the records: spot-check that it is the tree written.
  const auto sub = std::find_if(expected.begin(), expected.end(), [](const Expected& e) { return e.facts.name == "sub007"; });
  // Stops the test here if the folder is missing, since the next check dereferences the iterator.
  ASSERT_NE(sub, expected.end());
  EXPECT_EQ(sub->facts.files.size(), 2u);

  // A second tree over the same records, not yet walked, so the threads themselves do the
  // resolving. The layers are held in a variable until the check is over.
  const auto layers = newLayers(sharedSet);
  checkFromEightThreads(layers.front()->layerRoot(), expected);
}

TEST_F(LayerTreeConcurrencyTest, CompositeResolvedFromEightThreads) {
  std::shared_ptr<LayerSet> referenceSet, sharedSet;
  std::vector<Expected> expected;
  collect(compositeOf(newLayers(referenceSet)), expected);
  // The composite shows the sub-folders of both layers, and the folders of each layer.
  const auto many = std::find_if(expected.begin(), expected.end(), [](const Expected& e) { return e.facts.name == "many"; });
  ASSERT_NE(many, expected.end());
  // 35 sub-folders with new records plus 35 taken over from layer 1 make 70; one counted twice or
  // dropped would change the sum.
  EXPECT_EQ(many->facts.children.size(), size_t(kSubfolders));
  // One folder for each case: "fresh" is new in layer 2, "wide" is taken over from layer 1, and
  // "deep" exists in layer 1 alone and appears because deleted items are included.
  for (const char* name : {"fresh", "wide", "deep"}) {
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const Expected& e) { return e.facts.name == name; }))
        << name;
  }

  const auto layers = newLayers(sharedSet);
  // The composite is built anew over unwalked layers, so merging the layers and reading their
  // records both happen under the eight threads.
  checkFromEightThreads(compositeOf(layers), expected);
}

}  // namespace
}  // namespace kavrell
