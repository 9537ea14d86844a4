// Composites of real layers: records are written into a real archive, layer trees are
// built over them, and the composite is resolved by reading those records back. Also
// the composite details' flag rules and the placeholder's failures on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerCompositeDetails.h"
#include "catalog/layer/LayerCompositePlaceholderDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerStrutNode.h"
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
namespace Flags = LayerPackageFlags;

const PlistDate kDay1 = PlistDate(std::chrono::seconds(1700000000));
PlistDate day(int n) { return kDay1 + std::chrono::hours(24 * (n - 1)); }

// The records of one folder: its own files, and what it took over unchanged.
struct FolderRecord {
  std::vector<std::string> path;  // below the volume; empty for the volume itself
  std::vector<uint32_t> files;
  std::vector<uint32_t> inheritedFiles;
  std::vector<uint32_t> inheritedFolders;
  bool captured = true;  // with metadata; else a transparent record
  uint16_t flags = 0;
};

// A file entry of a composite folder as the tests look at it.
struct Shown {
  uint32_t number = 0;
  bool deleted = false;
  bool deletedByComposite = false;
  bool operator==(const Shown&) const = default;
};
using Listing = std::map<std::string, Shown>;

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << "{" << shown.number << (shown.deleted ? " deleted" : "")
             << (shown.deletedByComposite ? " by composite" : "") << "}";
}

Listing listingOf(const LayerDetailsRef& details) {
  Listing listing;
  auto files = details->fileList();
  if (!files) return listing;
  for (const auto& node : files->unorderedNodes()) {
    listing[node->name().value_or("")] = {node->packageNumber(), node->isDeleted(), node->wasDeletedByComposite()};
  }
  return listing;
}

LayerContainerNodeRef childNamed(const LayerContainerNodeRef& node, const std::string& name) {
  node->resolvedDetails();
  return std::dynamic_pointer_cast<LayerContainerNode>(node->subnodes()->nodeMatchingName(name));
}

std::vector<std::string> childNames(const LayerContainerNodeRef& node) {
  node->resolvedDetails();
  std::vector<std::string> names;
  for (const auto& child : node->subnodes()->unorderedNodes()) names.push_back(child->name().value_or(""));
  std::sort(names.begin(), names.end());
  return names;
}

class LayerCompositeTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    registerLayerCatalog();  // before the archive is made, so that it gets its layer index
    ArchiveFixture::SetUp();
    capture_ = openForCapture();
    sink_ = capture_->packageStore()->packageSink();
  }
  void TearDown() override {
    layerSet_.reset();
    if (reading_) reading_->close();
    if (capture_) capture_->close();
  }

  // ---- Writing records ----
  uint32_t file(const std::string& name, uint16_t flags = 0) {
    NewFilePackage record(sink_->envelopeSink());
    record.setName(name);
    record.setFlags(flags);
    sink_->writePackage(record);
    return record.number();
  }
  uint32_t folder(const FolderRecord& description) {
    NewDirectoryPackage record(sink_->envelopeSink());
    record.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(volumeID_, description.path));
    if (description.captured) {
      auto metadata = std::make_shared<Metadata>();
      metadata->setType(Metadata::kTypeDirectory);
      record.setMetadata(metadata);
    }
    record.setFlags(description.flags);
    for (uint32_t n : description.files) record.fileSet()->addPackage(n);
    for (uint32_t n : description.inheritedFiles) record.inheritedFileSet()->addPackage(n);
    for (uint32_t n : description.inheritedFolders) record.inheritedDirectorySet()->addPackage(n);
    sink_->writePackage(record);
    return record.number();
  }
  uint32_t session(uint32_t number, PlistDate date) {
    NewSessionPackage record(sink_->envelopeSink());
    record.setSessionID(SessionIdentifier(number));
    auto statistics = std::make_shared<CaptureStatistics>(date - 1h);
    statistics->setEndTime(date);
    record.setSessionStats(statistics);
    record.appendUniqueClient(client_, 0);
    sink_->writePackage(record);
    return record.number();
  }

  // Closes the capture and opens the archive for reading, with a layer set over it.
  void finishWriting() {
    capture_->finish();
    capture_->close();
    capture_.reset();
    reading_ = RepositoryPackage::makeWithRepositoryPath(archivePath());
    reading_->prepareWithMode(PreparationMode::kRestore);
    layerSet_ = std::make_shared<LayerSet>(reading_);
  }

  // ---- Building layers over the records (after finishWriting) ----
  // A layer whose volume has directory record `volumeRecord` (0: a volume without record).
  std::shared_ptr<LayerVolumeNode> layer(uint32_t sessionRecord, uint32_t volumeRecord) {
    auto info = reading_->packageStore()->packageSource()->package(sessionRecord, kPackageTypeSession);
    auto layer = LayerSession::makeWithSessionInfo(std::dynamic_pointer_cast<ContentPackageInfo>(info));
    layerSet_->addLayer(layer);
    auto client = layer->layerRoot()->nodeForClient(client_, true);
    auto volume = volumeRecord ? LayerVolumeNode::makeWithVolumeID(volumeID_, volumeRecord)
                               : LayerVolumeNode::makeWithVolumeID(volumeID_);
    client->addNode(volume);
    layers_.push_back(layer);
    return volume;
  }
  static LayerContainerNodeRef addFolder(const LayerContainerNodeRef& parent, const std::string& name, uint32_t record) {
    auto node = LayerDirectoryNode::makeWithPackageNumber(record, name);
    parent->addNode(node);
    return node;
  }
  static LayerContainerNodeRef addStrut(const LayerContainerNodeRef& parent, const std::string& name) {
    auto node = LayerStrutNode::makeWithName(name);
    parent->addNode(node);
    return node;
  }

  // The composite of the layer set's first `count` layers (all when 0); its volume node.
  LayerContainerNodeRef compositeVolume(std::optional<PlistDate> deletedLimit = std::nullopt, size_t count = 0) {
    composite_ = layerSet_->compositeLayersFrom(0, int64_t(count ? count : layerSet_->count()) - 1, deletedLimit);
    auto clients = composite_->subnodes()->unorderedNodes();
    EXPECT_EQ(clients.size(), 1u);
    if (clients.empty()) return nullptr;
    auto volumes = std::dynamic_pointer_cast<LayerContainerNode>(clients[0])->subnodes()->unorderedNodes();
    EXPECT_EQ(volumes.size(), 1u);
    return volumes.empty() ? nullptr : std::dynamic_pointer_cast<LayerContainerNode>(volumes[0]);
  }

  const ClientIdentifierRef client_ = ClientIdentifier::make("owner", 7);
  const VolumeIdentifierRef volumeID_ = VolumeIdentifier::makeWithName("Data");
  RepositoryPackage::Ref capture_;
  RepositoryPackage::Ref reading_;
  std::shared_ptr<PackageSink> sink_;
  std::shared_ptr<LayerSet> layerSet_;
  std::vector<std::shared_ptr<LayerSession>> layers_;  // oldest first
  std::shared_ptr<LayerRoot> composite_;
};

// Three layers of one volume: a.txt is written, changed, then deleted; keep.txt is
// taken over unchanged by the newer records; gone.txt is recorded deleted in layer 3;
// the folder "old" exists in layer 1 only.
TEST_F(LayerCompositeTest, ChangedThenDeletedFileAcrossThreeLayers) {
  const uint32_t a1 = file("a.txt"), keep = file("keep.txt"), a2 = file("a.txt");
  const uint32_t gone = file("gone.txt", Flags::kDeleted), inOld = file("inside.txt");
  const uint32_t old = folder({{"old"}, {inOld}});
  const uint32_t v1 = folder({{}, {a1, keep}});
  const uint32_t v2 = folder({{}, {a2}, {keep}});
  const uint32_t v3 = folder({{}, {gone}, {keep}});
  const uint32_t s1 = session(2, day(1)), s2 = session(4, day(2)), s3 = session(6, day(3));
  finishWriting();
  addFolder(layer(s1, v1), "old", old);
  layer(s2, v2);
  layer(s3, v3);

  struct Case {
    const char* what;
    std::optional<PlistDate> limit;
    Listing files;
    bool oldShown;
  };
  const Shown aDeleted{a2, true, true};
  const Case cases[] = {
      {"no deleted items", std::nullopt, {{"keep.txt", {keep}}}, false},
      {"all deleted items", LayerRoot::distantPast(),
       {{"keep.txt", {keep}}, {"a.txt", aDeleted}, {"gone.txt", {gone, true, false}}}, true},
      {"limit between layers 1 and 2", day(2) - 1h,
       {{"keep.txt", {keep}}, {"a.txt", aDeleted}, {"gone.txt", {gone, true, false}}}, false},
      {"limit between layers 2 and 3", day(3) - 1h, {{"keep.txt", {keep}}, {"gone.txt", {gone, true, false}}}, false},
      {"limit after the newest layer", day(4), {{"keep.txt", {keep}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto volume = compositeVolume(c.limit);
    ASSERT_TRUE(volume);
    auto details = volume->resolvedDetails();
    ASSERT_TRUE(std::dynamic_pointer_cast<LayerCompositeDetails>(details));
    EXPECT_EQ(listingOf(details), c.files);
    EXPECT_EQ(details->sourcePackageNumber(), v3);
    EXPECT_EQ(details->inheritedLayerSession(), layers_[2]);
    EXPECT_EQ(volume->packageNumber(), v3);

    auto oldFolder = childNamed(volume, "old");
    EXPECT_EQ(bool(oldFolder), c.oldShown);
    if (oldFolder) {
      EXPECT_TRUE(oldFolder->isDeleted());
      EXPECT_TRUE(oldFolder->wasDeletedByComposite());
      EXPECT_EQ(listingOf(oldFolder->resolvedDetails()), (Listing{{"inside.txt", {inOld, true, true}}}));
    }
  }

  // Before the deletion, the newest state of a.txt is layer 2's.
  auto volume = compositeVolume(std::nullopt, 2);
  EXPECT_EQ(listingOf(volume->resolvedDetails()), (Listing{{"a.txt", {a2}}, {"keep.txt", {keep}}}));
}

// With deleted items shown: a folder that a newer layer holds without having looked into
// its parent exists now and is not shown deleted, though the authoritative layer lacks
// it; the folders below a deleted strut are shown deleted.
TEST_F(LayerCompositeTest, DeletedItemsDoNotHideNewerTransparentLayers) {
  const uint32_t x1 = folder({{"x"}}), q1 = folder({{"p", "q"}}), x3 = folder({{"x"}});
  const uint32_t v1 = folder({{}}), v2 = folder({{}}), v3 = folder({{}, {}, {}, {}, false});
  const uint32_t s1 = session(2, day(1)), s2 = session(4, day(2)), s3 = session(6, day(3));
  finishWriting();
  auto volume1 = layer(s1, v1);
  addFolder(volume1, "x", x1);
  addFolder(addStrut(volume1, "p"), "q", q1);
  layer(s2, v2);
  addFolder(layer(s3, v3), "x", x3);

  auto volume = compositeVolume(LayerRoot::distantPast());
  EXPECT_EQ(childNames(volume), (std::vector<std::string>{"p", "x"}));
  auto x = childNamed(volume, "x");
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->isDeleted());
  EXPECT_EQ(x->packageNumber(), x3);
  auto q = childNamed(childNamed(volume, "p"), "q");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->isDeleted());
  EXPECT_TRUE(q->wasDeletedByComposite());

  volume = compositeVolume();
  EXPECT_EQ(childNames(volume), (std::vector<std::string>{"x"}));
}

// A newer layer that did not look into the folder (a transparent record) still shows its
// own files over the captured ones; the captured layer answers for the folder itself, and
// its own files beat the same names among the files it took over.
TEST_F(LayerCompositeTest, TransparentLayerFilesBeatTheAuthoritativeOnes) {
  const uint32_t c0 = file("c.txt"), d0 = file("d.txt");
  const uint32_t a1 = file("a.txt"), b1 = file("b.txt"), c1 = file("c.txt"), a2 = file("a.txt");
  const uint32_t v0 = folder({{}, {c0, d0}});
  const uint32_t v1 = folder({{}, {a1, b1, c1}, {c0, d0}});
  const uint32_t v2 = folder({{}, {a2}, {}, {}, false, Flags::kDamaged | Flags::kIncomplete});
  const uint32_t s0 = session(2, day(1)), s1 = session(4, day(2)), s2 = session(6, day(3));
  finishWriting();
  layer(s0, v0);
  layer(s1, v1);
  layer(s2, v2);

  auto volume = compositeVolume();
  auto details = volume->resolvedDetails();
  EXPECT_EQ(listingOf(details), (Listing{{"a.txt", {a2}}, {"b.txt", {b1}}, {"c.txt", {c1}}, {"d.txt", {d0}}}));
  EXPECT_TRUE(details->metadata());
  EXPECT_FALSE(details->isTransparent());
  EXPECT_EQ(details->inheritedLayerSession(), layers_[1]);
  EXPECT_EQ(details->sourcePackageNumber(), v2);  // the first record of the column
  EXPECT_TRUE(details->hasPackageFlags(Flags::kDamaged));
  EXPECT_TRUE(details->hasPackageFlags(Flags::kIncomplete));
  EXPECT_FALSE(details->isDeleted());
}

// Seeding over five layers: a folder in layers 3 and 5 only, a folder that is a strut
// in layer 5 and captured in layer 4, and a path that is a strut in every layer.
TEST_F(LayerCompositeTest, SeedingTakesTheNewestLayerAndLooksThroughStruts) {
  const uint32_t f3 = folder({{"both"}}), f5 = folder({{"both"}});
  const uint32_t captured4 = folder({{"s"}}), deep5 = folder({{"p", "q"}});
  std::vector<uint32_t> volumes, sessions;
  for (int n = 1; n <= 5; ++n) volumes.push_back(folder({{}}));
  for (int n = 1; n <= 5; ++n) sessions.push_back(session(uint32_t(2 * n), day(n)));
  finishWriting();
  std::vector<std::shared_ptr<LayerVolumeNode>> v;
  for (int n = 0; n < 5; ++n) v.push_back(layer(sessions[n], volumes[n]));
  auto both3 = addFolder(v[2], "both", f3);
  auto both5 = addFolder(v[4], "both", f5);
  auto strut5 = addStrut(v[4], "s");
  auto s4 = addFolder(v[3], "s", captured4);
  addFolder(addStrut(v[4], "p"), "q", deep5);
  addStrut(v[3], "p");

  auto volume = compositeVolume();
  EXPECT_EQ(childNames(volume), (std::vector<std::string>{"both", "p", "s"}));

  auto both = childNamed(volume, "both");
  auto bothColumn = std::dynamic_pointer_cast<LayerCompositePlaceholderDetails>(both->details());
  ASSERT_TRUE(bothColumn);
  EXPECT_EQ(bothColumn->doppelColumn(), (LayerColumn{both5, both3}));
  EXPECT_EQ(both->resolvedDetails()->sourcePackageNumber(), f5);

  auto s = childNamed(volume, "s");
  EXPECT_EQ(typeid(*s), typeid(LayerDirectoryNode));
  auto sColumn = std::dynamic_pointer_cast<LayerCompositePlaceholderDetails>(s->details());
  ASSERT_TRUE(sColumn);
  EXPECT_EQ(sColumn->doppelColumn(), (LayerColumn{strut5, s4}));
  EXPECT_EQ(s->resolvedDetails()->sourcePackageNumber(), captured4);

  auto p = volume->subnodes()->nodeMatchingName("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(typeid(*p), typeid(LayerStrutNode));
  // A strut's children are there before anything below is resolved.
  auto q = std::dynamic_pointer_cast<LayerContainerNode>(
      std::dynamic_pointer_cast<LayerContainerNode>(p)->subnodes()->nodeMatchingName("q"));
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::dynamic_pointer_cast<LayerCompositePlaceholderDetails>(q->details()));
  EXPECT_EQ(q->resolvedDetails()->sourcePackageNumber(), deep5);
}

// A sub-folder the newest volume record took over unchanged is found in an older layer
// by its record number, or, when no layer holds that number, by the record's name.
TEST_F(LayerCompositeTest, InheritedSubfoldersFoundByNumberThenByName) {
  const uint32_t byNumber = folder({{"kept"}});
  const uint32_t byName = folder({{"renumbered"}});     // the record the newest layer names
  const uint32_t byNameOld = folder({{"renumbered"}});  // what the older layer's node holds
  const uint32_t v1 = folder({{}});
  const uint32_t v2 = folder({{}, {}, {}, {byNumber, byName}});
  const uint32_t s1 = session(2, day(1)), s2 = session(4, day(2));
  finishWriting();
  auto old = layer(s1, v1);
  auto kept = addFolder(old, "kept", byNumber);
  auto renumbered = addFolder(old, "renumbered", byNameOld);
  layer(s2, v2);

  auto volume = compositeVolume();
  EXPECT_EQ(childNames(volume), (std::vector<std::string>{"kept", "renumbered"}));
  auto column = [&](const std::string& name) {
    auto details = std::dynamic_pointer_cast<LayerCompositePlaceholderDetails>(childNamed(volume, name)->details());
    return details ? details->doppelColumn() : LayerColumn{};
  };
  EXPECT_EQ(column("kept"), LayerColumn{kept});
  EXPECT_EQ(column("renumbered"), LayerColumn{renumbered});
}

// A walk that is done with a folder folds it back: the composite folder, its subfolders
// and the layers' own nodes they were read from return to placeholders (the records
// leave memory), the folder keeps its name, number and children, and asked again it
// reads the same files and children, deleted marks included.
TEST_F(LayerCompositeTest, CollapsedFolderReadsTheSameAgain) {
  const uint32_t a1 = file("a.txt"), keep = file("keep.txt"), a2 = file("a.txt");
  const uint32_t inner = file("inner.txt"), inOld = file("inside.txt");
  const uint32_t sub = folder({{"docs", "sub"}, {inner}});
  const uint32_t docs1 = folder({{"docs"}, {a1, keep}});
  const uint32_t docs2 = folder({{"docs"}, {a2}, {keep}, {sub}});
  const uint32_t old = folder({{"old"}, {inOld}});
  const uint32_t v1 = folder({{}}), v2 = folder({{}});
  const uint32_t s1 = session(2, day(1)), s2 = session(4, day(2));
  finishWriting();
  const auto volume1 = layer(s1, v1);
  const auto docsInLayer1 = addFolder(volume1, "docs", docs1);
  const auto subInLayer1 = addFolder(docsInLayer1, "sub", sub);
  const auto oldInLayer1 = addFolder(volume1, "old", old);
  const auto docsInLayer2 = addFolder(layer(s2, v2), "docs", docs2);
  // Each composite folder, and the layers' nodes its collapse folds back with it.
  struct Folder {
    std::string name;
    std::vector<LayerContainerNodeRef> layerNodes;
  };
  const std::vector<Folder> all = {{"docs", {docsInLayer1, docsInLayer2, subInLayer1}}, {"old", {oldInLayer1}}};

  for (const bool showDeleted : {false, true}) {
    SCOPED_TRACE(showDeleted ? "deleted items shown" : "no deleted items");
    auto volume = compositeVolume(showDeleted ? std::optional(LayerRoot::distantPast()) : std::nullopt);
    ASSERT_TRUE(volume);
    for (const auto& [folderName, layerNodes] : all) {
      if (folderName == "old" && !showDeleted) continue;
      SCOPED_TRACE(folderName);
      const auto folder = childNamed(volume, folderName);
      ASSERT_TRUE(folder);
      const Listing files = listingOf(folder->resolvedDetails());
      const std::vector<std::string> children = childNames(folder);
      const auto name = folder->name();
      const uint32_t number = folder->packageNumber();
      const bool deleted = folder->isDeleted();
      auto child = children.empty() ? nullptr : childNamed(folder, children.front());
      if (child) child->resolvedDetails();

      folder->collapseDetails();
      EXPECT_FALSE(folder->details()->isResolved());
      if (child) {
        EXPECT_FALSE(child->details()->isResolved());
      }
      for (const auto& node : layerNodes) EXPECT_FALSE(node->details()->isResolved()) << node->name().value_or("");
      EXPECT_EQ(folder->name(), name);
      EXPECT_EQ(folder->packageNumber(), number);
      EXPECT_EQ(folder->subnodes()->count(), children.size());

      EXPECT_EQ(listingOf(folder->resolvedDetails()), files);
      EXPECT_EQ(childNames(folder), children);
      EXPECT_EQ(folder->isDeleted(), deleted);
      if (child) {
        EXPECT_EQ(childNamed(folder, children.front()), child);
      }
    }
    const auto docs = childNamed(volume, "docs");
    EXPECT_EQ(listingOf(docs->resolvedDetails()), (Listing{{"a.txt", {a2}}, {"keep.txt", {keep}}}));
    EXPECT_EQ(listingOf(childNamed(docs, "sub")->resolvedDetails()), (Listing{{"inner.txt", {inner}}}));
    if (showDeleted) {
      const auto oldFolder = childNamed(volume, "old");
      EXPECT_TRUE(oldFolder->wasDeletedByComposite());
      EXPECT_EQ(listingOf(oldFolder->resolvedDetails()), (Listing{{"inside.txt", {inOld, true, true}}}));
    }
  }
}

// A resolution that fails part way through seeding leaves no children, so the next
// attempt fails with the same read failure instead of an inconsistency.
TEST_F(LayerCompositeTest, FailedResolutionCanBeRepeated) {
  const uint32_t child = folder({{"child"}});
  const uint32_t v1 = folder({{}, {}, {}, {0x00ABCDEF}});  // a sub-folder record that does not exist
  const uint32_t s1 = session(2, day(1));
  finishWriting();
  addFolder(layer(s1, v1), "child", child);

  auto volume = compositeVolume();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      volume->resolvedDetails();
      ADD_FAILURE() << "resolution did not fail";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data) << e.what();
    }
    EXPECT_EQ(volume->subnodes()->count(), 0u);
    EXPECT_TRUE(std::dynamic_pointer_cast<LayerCompositePlaceholderDetails>(volume->details()));
  }
}

// Eight threads walk one composite at once, each asking for folders before anyone has
// resolved them: each folder resolves once and every thread sees the same tree as a walk
// of a fresh composite on one thread.
TEST_F(LayerCompositeTest, ConcurrentWalksSeeOneTree) {
  constexpr int kLayers = 3, kFolders = 12;
  std::vector<uint32_t> volumes, sessions;
  std::vector<std::vector<uint32_t>> folders(kLayers);
  for (int n = 0; n < kLayers; ++n) {
    for (int f = 0; f < kFolders; ++f) {
      // Folder f is in the layers from f % kLayers on, with one file per layer.
      if (f % kLayers > n) {
        folders[n].push_back(0);
        continue;
      }
      const std::string name = "f" + std::to_string(f);
      const uint32_t files[] = {file("common"), file("only" + std::to_string(n))};
      folders[n].push_back(folder({{name}, {files[0], files[1]}}));
    }
    volumes.push_back(folder({{}}));
    sessions.push_back(session(uint32_t(2 * n + 2), day(n + 1)));
  }
  finishWriting();
  for (int n = 0; n < kLayers; ++n) {
    auto volume = layer(sessions[n], volumes[n]);
    // The newest layer drops every third folder: those show as deleted.
    for (int f = 0; f < kFolders; ++f) {
      if (folders[n][f] && !(n == kLayers - 1 && f % 3 == 0)) addFolder(volume, "f" + std::to_string(f), folders[n][f]);
    }
  }

  auto describe = [](const LayerContainerNodeRef& volume) {
    std::vector<std::string> lines;
    for (const auto& child : volume->resolvedDetails() ? volume->subnodes()->unorderedNodes() : LayerNodeArray{}) {
      auto folder = std::dynamic_pointer_cast<LayerContainerNode>(child);
      auto details = folder->resolvedDetails();
      std::string line = child->name().value_or("") + (folder->isDeleted() ? " deleted:" : ":");
      for (const auto& [name, shown] : listingOf(details)) {
        line += " " + name + "=" + std::to_string(shown.number) + (shown.deleted ? "d" : "");
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const auto expected = describe(compositeVolume(LayerRoot::distantPast()));
  ASSERT_EQ(expected.size(), size_t(kFolders));

  auto volume = compositeVolume(LayerRoot::distantPast());
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      try {
        seen[t] = describe(volume);
      } catch (const std::exception& e) {
        seen[t] = {e.what()};
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& walk : seen) EXPECT_EQ(walk, expected);
}

// ---- Details on their own ----

class FlaggedDetails : public LayerTransparentDetails {
 public:
  explicit FlaggedDetails(uint16_t flags) : LayerTransparentDetails(std::string("f")), flags_(flags) {}
  uint16_t packageFlags() override { return flags_; }

 private:
  uint16_t flags_;
};

TEST(LayerCompositeDetailsTest, SetDeletedOnlyAddsTheCompositeMark) {
  struct Case {
    uint16_t inherited;
    uint16_t additionalBefore;
    uint16_t additionalAfter;
  };
  const Case cases[] = {
      {0, 0, Flags::kDeleted | Flags::kDeletedByComposite},
      {Flags::kDeleted, 0, Flags::kDeleted | Flags::kDeletedByComposite},
      {0, Flags::kDeleted | Flags::kDeletedByComposite, Flags::kDeleted | Flags::kDeletedByComposite},
      {0, Flags::kDamaged, Flags::kDamaged | Flags::kDeleted | Flags::kDeletedByComposite},
  };
  for (const auto& c : cases) {
    auto details = LayerCompositeDetails::make(std::make_shared<FlaggedDetails>(c.inherited), nullptr, 5);
    details->setAdditionalFlags(c.additionalBefore);
    EXPECT_EQ(details->isDeleted(), ((c.inherited | c.additionalBefore) & Flags::kDeleted) != 0);
    details->setDeleted(false);
    EXPECT_EQ(details->additionalFlags(), c.additionalBefore);
    details->setDeleted(true);
    EXPECT_EQ(details->additionalFlags(), c.additionalAfter);
    EXPECT_TRUE(details->isDeleted());
    EXPECT_TRUE(details->wasDeletedByComposite());
    EXPECT_EQ(details->packageFlags(), c.inherited | c.additionalAfter);
  }
  // Exclusion is the inherited record's alone.
  auto excluded = LayerCompositeDetails::make(std::make_shared<FlaggedDetails>(Flags::kExcluded), nullptr, 5);
  EXPECT_TRUE(excluded->excluded());
  auto notExcluded = LayerCompositeDetails::make(std::make_shared<FlaggedDetails>(0), nullptr, 5);
  notExcluded->setAdditionalFlags(Flags::kExcluded);
  EXPECT_FALSE(notExcluded->excluded());
}

TEST(LayerCompositePlaceholderTest, ColumnWithoutContent) {
  EXPECT_THROW(
      try { LayerCompositePlaceholderDetails::make({}, std::string("x"), nullptr); } catch (const KLException& e) {
        EXPECT_EQ(e.name(), KLException::Bug);
        EXPECT_EQ(e.reason(), "can't composite an empty column");
        throw;
      },
      KLException);

  // A column of struts yields empty details; marked deleted, the folder reports it.
  for (bool deleted : {false, true}) {
    auto node = LayerDirectoryNode::makeWithColumn({LayerStrutNode::makeWithName(std::string("e"))}, "e");
    EXPECT_EQ(node->name(), "e");
    if (deleted) node->makeDeletedIfMutable();
    auto details = node->resolvedDetails();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->name(), "e");
    EXPECT_TRUE(details->isTransparent());
    EXPECT_FALSE(details->hasFiles());
    EXPECT_EQ(node->isDeleted(), deleted);
    EXPECT_EQ(bool(std::dynamic_pointer_cast<LayerCompositeDetails>(details)), deleted);
  }
}

}  // namespace
}  // namespace kavrell
