#include "processing/RestoreSetProcessor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "foundation/testing/TestSupport.h"
#include "processing/RecallProcessor.h"
#include "processing/testing/RestoreTestSupport.h"
#include "processing/testing/WalkRecorder.h"
#include "catalog/layer/CaptureStatistics.h"

namespace kavrell {
namespace {

using testing::capturedNodeAt;
using testing::capturedTree;
using testing::exists;
using testing::modeOf;
using testing::SharedCaptureLogr;
using testing::TemporaryFolder;
using testing::occurrences;

// Lets everything through and notes every folder a walker makes a processor for.
class EnteringFilter : public Filter {
 public:
  EnteringFilter(std::string root, std::shared_ptr<std::set<std::string>> entered)
      : root_(std::move(root)), entered_(std::move(entered)) {}
  bool allowsFile(WBFileInfo&) override { return true; }
  bool allowsSubdirectory(WBDirectory&) override { return true; }
  FilterRef filterForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override {
    entered_->insert(directory->cPath().substr(root_.size() + 1));
    return shared_from_this();
  }
  std::string description() const override { return "entering"; }

 private:
  std::string root_;
  std::shared_ptr<std::set<std::string>> entered_;
};

void makeFolders(const std::string& root, const std::vector<std::pair<std::string, mode_t>>& folders) {
  for (const auto& [path, mode] : folders) std::filesystem::create_directories(root + "/" + path);
  for (const auto& [path, mode] : folders) ::chmod((root + "/" + path).c_str(), mode);
}

// The captured volume: p/q/{r,keep}, s/r, each folder with a mode of its own.
const std::vector<std::pair<std::string, mode_t>>& capturedFolders() {
  static const std::vector<std::pair<std::string, mode_t>> folders = {
      {"p", 0755}, {"p/q", 0751}, {"p/q/r", 0750}, {"p/q/keep", 0705}, {"s", 0755}, {"s/r", 0711}};
  return folders;
}

struct SetCase {
  const char* name;
  std::vector<std::string> chosen;
  std::set<std::string> entered;   // folders a processor was made for
  std::set<std::string> present;   // items that must exist afterwards
  std::set<std::string> absent;    // items that must be gone
  uint32_t directoryCount;         // folders restored (not those passed through)
};

const std::vector<SetCase>& setCases() {
  static const std::vector<SetCase> cases = {
      {"one deep folder: only the folders on its way are entered",
       {"p/q/r"},
       {"p", "p/q", "p/q/r"},
       {"p/q/r", "p/q/extra.txt", "p/q/keep/extra.txt", "s/extra.txt"},
       {"s/r"},
       1},
      {"two chosen folders of one name reach their own places",
       {"p/q/r", "s/r"},
       {"p", "p/q", "p/q/r", "s", "s/r"},
       {"p/q/r", "s/r", "p/q/extra.txt", "s/extra.txt"},
       {},
       2},
      {"a chosen folder that exists is made like the captured one",
       {"p/q/keep"},
       {"p", "p/q", "p/q/keep"},
       {"p/q/extra.txt"},
       {"p/q/keep/extra.txt", "p/q/r"},
       1},
      {"a chosen folder covers what was chosen inside it",
       {"p/q", "p/q/r"},
       {"p", "p/q", "p/q/r", "p/q/keep"},
       {"p/q/r", "p/q/keep"},
       {"p/q/extra.txt", "p/q/keep/extra.txt"},
       3},
  };
  return cases;
}

TEST(RestoreSetProcessor, WalksOnlyTowardsTheChosenNodes) {
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.name);
    TemporaryFolder source;
    TemporaryFolder volume;
    makeFolders(source.path(), capturedFolders());
    testing::makeTree(volume.path(), {"p/q/extra.txt", "p/q/keep/extra.txt", "s/extra.txt"});
    auto volumeNode = capturedTree(source.path(), "volume");
    RestoreSetProcessor::NodeList chosen;
    for (const auto& path : c.chosen) chosen.push_back(capturedNodeAt(volumeNode, path));
    auto delegate = std::make_shared<testing::CountingDelegate>();
    auto context = testing::contextWithoutArchive(delegate);
    auto entered = std::make_shared<std::set<std::string>>();

    auto walker = CatalogProcessor::make<RestoreSetProcessor>(WBDirectory::directoryWithPath(volume.path()),
                                                              volumeNode, chosen, context);
    walker->setDelegate(delegate);
    walker->setFilter(std::make_shared<EnteringFilter>(volume.path(), entered));
    walker->process();

    EXPECT_EQ(*entered, c.entered);
    for (const auto& item : c.present) EXPECT_TRUE(exists(volume.at(item))) << item;
    for (const auto& item : c.absent) EXPECT_FALSE(exists(volume.at(item))) << item;
    for (const auto& path : c.chosen) EXPECT_EQ(modeOf(volume.at(path)), modeOf(source.at(path))) << path;
    EXPECT_EQ(context->stats()->directoryCount(), c.directoryCount);
    EXPECT_EQ(context->stats()->directoryFailures(), 0u);
    EXPECT_EQ(context->leftOutItems().count(), 0u);
  }
}

// A chosen folder whose enclosing folder is gone from disk is never reached; choosing
// the enclosing folder brings both back.
TEST(RestoreSetProcessor, ChosenNodeBelowAMissingFolderIsNotReached) {
  TemporaryFolder source;
  TemporaryFolder volume;
  makeFolders(source.path(), capturedFolders());
  std::filesystem::create_directories(volume.at("s"));
  auto volumeNode = capturedTree(source.path(), "volume");
  auto delegate = std::make_shared<testing::CountingDelegate>();

  auto context = testing::contextWithoutArchive(delegate);
  auto walker = CatalogProcessor::make<RestoreSetProcessor>(
      WBDirectory::directoryWithPath(volume.path()), volumeNode,
      RestoreSetProcessor::NodeList{capturedNodeAt(volumeNode, "p/q/r")}, context);
  walker->setDelegate(delegate);
  walker->process();
  EXPECT_FALSE(exists(volume.at("p")));
  EXPECT_EQ(context->stats()->directoryCount(), 0u);
  // Not reached, it is named as left out, with the reason.
  ASSERT_EQ(context->leftOutItems().count(), 1u);
  EXPECT_EQ(context->leftOutItems().namedItems().front().path, volume.at("p/q/r"));
  EXPECT_EQ(context->leftOutItems().namedItems().front().reason, "a folder above it is missing");

  walker = CatalogProcessor::make<RestoreSetProcessor>(WBDirectory::directoryWithPath(volume.path()), volumeNode,
                                                       RestoreSetProcessor::NodeList{capturedNodeAt(volumeNode, "p")},
                                                       context);
  walker->setDelegate(delegate);
  walker->process();
  EXPECT_EQ(modeOf(volume.at("p/q/r")), 0750u);
  EXPECT_EQ(modeOf(volume.at("p/q/keep")), 0705u);
}

// ---- Recall into a chosen folder ----

// Chosen folders come into the destination under their captured names, with the captured
// contents and metadata; nothing the archive does not name is deleted (also inside an
// existing folder of a chosen name), and an existing file in the way of a chosen folder
// gives way, counted as replaced.
TEST(RecallProcessor, AddsTheChosenItemsAndLeavesTheRestAlone) {
  TemporaryFolder source;
  TemporaryFolder destination;
  makeFolders(source.path(), capturedFolders());
  testing::makeTree(destination.path(), {"unrelated.txt", "other/inside.txt", "q/extra.txt", "r"});
  ::chmod(destination.path().c_str(), 0753);
  auto volumeNode = capturedTree(source.path(), "volume");
  SharedCaptureLogr capture;
  auto delegate = std::make_shared<testing::CountingDelegate>();
  auto context = std::make_shared<RecallContext>(delegate, nullptr);
  context->startStats();
  context->createStatusReporters();
  auto entered = std::make_shared<std::set<std::string>>();

  auto recall = CatalogProcessor::make<RecallProcessor>(WBDirectory::directoryWithPath(destination.path()), context);
  recall->addRecallItem(capturedNodeAt(volumeNode, "p/q"));
  recall->addRecallItem(capturedNodeAt(volumeNode, "s/r"));
  recall->setDelegate(delegate);
  recall->setFilter(std::make_shared<EnteringFilter>(destination.path(), entered));
  recall->process();

  EXPECT_TRUE(exists(destination.at("unrelated.txt")));
  EXPECT_TRUE(exists(destination.at("other/inside.txt")));
  EXPECT_FALSE(entered->count("other"));
  EXPECT_TRUE(exists(destination.at("q/extra.txt")));
  EXPECT_EQ(modeOf(destination.at("q")), 0751u);
  EXPECT_EQ(modeOf(destination.at("q/r")), 0750u);
  EXPECT_EQ(modeOf(destination.at("q/keep")), 0705u);
  EXPECT_TRUE(std::filesystem::is_directory(destination.at("r")));
  EXPECT_EQ(modeOf(destination.at("r")), 0711u);
  EXPECT_EQ(modeOf(destination.path()), 0753u);
  EXPECT_EQ(occurrences(capture.logger()->text(), "File r replaced by folder"), 1u);
  EXPECT_EQ(context->replacedItems(), 1u);
  // q, q/keep, q/r and r; the destination is no item of the recall.
  EXPECT_EQ(context->stats()->directoryCount(), 4u);
  EXPECT_EQ(context->stats()->itemCount(), 4u);
}

}  // namespace
}  // namespace kavrell
