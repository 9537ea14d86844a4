// Captures of chosen items into a real archive, read back through the layers
// composited: what is captured again, what is passed through, what stays inherited.
#include "processing/CaptureSetProcessor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/Logr.h"
#include "foundation/testing/TestSupport.h"
#include "processing/CaptureContext.h"
#include "processing/MatchingItemFilter.h"
#include "processing/testing/CaptureDriver.h"
#include "processing/testing/CaptureFixture.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerDetails.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using testing::CaptureOptions;
using testing::CaptureResult;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;

using Listing = std::map<std::string, uint32_t>;  // file path in the volume -> record number

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

void listFiles(const LayerContainerNodeRef& node, const std::string& prefix, Listing& listing) {
  if (auto details = node->resolvedDetails()) {
    if (auto files = details->fileList()) {
      for (const auto& file : files->unorderedNodes()) {
        if (file->isDeleted() || file->wasDeletedByComposite() || file->excluded()) continue;
        listing[prefix + file->name().value_or("?")] = file->packageNumber();
      }
    }
  }
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    if (auto folder = std::dynamic_pointer_cast<LayerContainerNode>(child)) {
      listFiles(folder, prefix + child->name().value_or("?") + "/", listing);
    }
  }
}

// The names of the subfolder nodes of a node of one layer, each with whether it is a
// transparent node.
std::map<std::string, bool> subfolderNodes(const LayerContainerNodeRef& node) {
  std::map<std::string, bool> named;
  for (const auto& child : node->subnodes()->unorderedNodes()) {
    auto folder = std::dynamic_pointer_cast<LayerContainerNode>(child);
    if (folder) named[child->name().value_or("?")] = folder->isTransparent();
  }
  return named;
}

LayerContainerNodeRef subfolder(const LayerContainerNodeRef& node, const std::string& name) {
  return std::dynamic_pointer_cast<LayerContainerNode>(node->subnodes()->nodeMatchingName(name));
}

class CaptureSetProcessorTest : public testing::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    testing::makeTree(source(), {"top.txt", "a/a.txt", "a/b/x.txt", "a/b/c/y.txt", "a/other/o.txt", "z/z.txt"});
  }

  // Every file of the source written again with new, longer content.
  void changeEverything() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source())) {
      if (entry.is_regular_file()) testing::writeFile(entry.path(), "changed content of " + entry.path().string());
    }
  }

  CaptureResult captureAll() { return testing::captureFolder(archive(), source()); }
  CaptureResult captureChosen(const std::vector<std::string>& chosen, FilterRef filter = nullptr) {
    CaptureOptions options;
    options.filter = std::move(filter);
    options.makeProcessor = [&](std::shared_ptr<WBDirectory> directory, std::shared_ptr<CaptureContext> context) {
      std::vector<WBPathRef> targets;
      for (const std::string& path : chosen) targets.push_back(WBPath::pathWithPath(path));
      return CatalogProcessor::make<CaptureSetProcessor>(directory, context, targets);
    };
    return testing::captureFolder(archive(), source(), options);
  }

  // The files of every layer composited.
  Listing composite() {
    Listing listing;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    for (const auto& volume : package->layerSet()->compositeAllLayers()->volumeNodes()) {
      listFiles(std::dynamic_pointer_cast<LayerContainerNode>(volume), "", listing);
    }
    package->close();
    return listing;
  }

  // The shape of the newest layer alone: whether its volume node is transparent, its
  // subfolder nodes and those of "a" (each with whether it is transparent).
  struct NewestLayer {
    bool volumeTransparent = false;
    std::map<std::string, bool> top;
    std::map<std::string, bool> inA;
  };
  NewestLayer newestLayer() {
    NewestLayer shape;
    auto package = RepositoryPackage::makeWithRepositoryPath(archive());
    package->prepareWithMode(PreparationMode::kRestore);
    auto layers = package->layerSet();
    auto newest = layers->layerAtIndex(layers->count() - 1);
    newest->growStumps();
    auto volumes = newest->layerRoot()->volumeNodes();
    EXPECT_EQ(volumes.size(), 1u);
    if (!volumes.empty()) {
      auto volume = std::dynamic_pointer_cast<LayerContainerNode>(volumes.front());
      shape.volumeTransparent = volume->isTransparent();
      shape.top = subfolderNodes(volume);
      if (auto a = subfolder(volume, "a")) shape.inA = subfolderNodes(a);
    }
    package->close();
    return shape;
  }
};

// Which files of the composite have a new record after the capture of the chosen items.
std::set<std::string> recapturedFiles(const Listing& before, const Listing& after) {
  std::set<std::string> changed;
  for (const auto& [path, record] : after) {
    auto earlier = before.find(path);
    if (earlier == before.end() || earlier->second != record) changed.insert(path);
  }
  return changed;
}

TEST_F(CaptureSetProcessorTest, AChosenFolderIsCapturedWholeAndTheFoldersOnTheWayPassThrough) {
  captureAll();
  const Listing before = composite();
  changeEverything();
  testing::writeFile(at("a/b/new.txt"), "new in b");
  testing::writeFile(at("a/new.txt"), "new in a, not chosen");

  CaptureResult chosen = captureChosen({at("a/b")});
  ASSERT_TRUE(chosen.layer);
  EXPECT_EQ(chosen.statistics->fileCount(), 3u);
  const Listing after = composite();
  EXPECT_EQ(recapturedFiles(before, after), (std::set<std::string>{"a/b/x.txt", "a/b/c/y.txt", "a/b/new.txt"}));
  EXPECT_EQ(after.size(), before.size() + 1);  // a/new.txt stays out: a was only passed through

  // The layer holds the path to b and nothing else; the folders on the way are
  // transparent, b is a folder of its own.
  NewestLayer layer = newestLayer();
  EXPECT_TRUE(layer.volumeTransparent);
  EXPECT_EQ(layer.top, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_EQ(layer.inA, (std::map<std::string, bool>{{"b", false}}));
}

TEST_F(CaptureSetProcessorTest, AChosenFileIsTheOnlyItemCapturedInItsFolder) {
  captureAll();
  const Listing before = composite();
  changeEverything();
  // Repeated, missing and foreign choices add nothing.
  CaptureResult chosen =
      captureChosen({at("a/a.txt"), at("a/a.txt"), at("a/missing.txt"), folder_.at("elsewhere/a/a.txt")});
  ASSERT_TRUE(chosen.layer);
  EXPECT_EQ(chosen.statistics->fileCount(), 1u);
  const Listing after = composite();
  EXPECT_EQ(recapturedFiles(before, after), std::set<std::string>{"a/a.txt"});
  EXPECT_EQ(after.size(), before.size());
  NewestLayer layer = newestLayer();
  EXPECT_TRUE(layer.volumeTransparent);
  EXPECT_EQ(layer.top, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_TRUE(layer.inA.empty());
}

TEST_F(CaptureSetProcessorTest, ChosenItemsTheFilterRefusesAreLoggedOnce) {
  testing::makeTree(source(), {"skip/inner.txt", "a/skip/s.txt", "a/kept.txt"});
  SharedCaptureLogr capture;
  Logr::setLogLine(nullptr, "excluded/capture");  // the line is written once per process
  CaptureResult chosen = captureChosen({at("skip/inner.txt"), at("a/skip"), at("a/kept.txt")},
                                       NotFilter::filterInverting(std::make_shared<NamedItemFilter>("skip")));
  ASSERT_TRUE(chosen.layer);
  EXPECT_EQ(chosen.statistics->fileCount(), 1u);  // a/kept.txt
  std::string log = capture.logger()->text();
  EXPECT_EQ(occurrences(log, "Items not captured because they were in excluded items"), 1u) << log;
  // The file inside a refused folder names that folder; the refused folder itself is
  // named alone.
  EXPECT_NE(log.find(at("skip/inner.txt")), std::string::npos) << log;
  EXPECT_NE(log.find(at("a/skip")), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "excluded: "), 1u) << log;
  EXPECT_NE(log.find("excluded: " + at("skip") + " "), std::string::npos) << log;
}

}  // namespace
}  // namespace kavrell
