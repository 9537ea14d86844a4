// History processor: which folders of a real tree a capture may take as unchanged, for
// event trees replayed from a history (a table of cases), and the root and parent rules.
#include "processing/FileSystemHistoryProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>

#include "processing/FileSystemEventWatcher.h"
#include "processing/testing/EventTreeTestSupport.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::ReplayedVolume;

// Walks like a capture: a folder assumed stable is neither listed nor entered (its
// previous record would be inherited); every other folder is walked.
class ProbeProcessor : public FileSystemHistoryProcessor {
 public:
  using Decisions = std::map<std::string, bool>;  // folder (relative) -> assumed stable

  // The root path and the decision map are passed on to each child, so one map collects the whole
  // walk.
  ProbeProcessor(std::shared_ptr<WBDirectory> directory, const Ref& parent, std::string root,
                 std::shared_ptr<Decisions> decisions)
      : FileSystemHistoryProcessor(std::move(directory), parent),
        root_(std::move(root)),
        decisions_(std::move(decisions)) {}

  // The decision is recorded before descending. A stable folder therefore appears in the map while
  // its subfolders do not, which is why the expected lists omit them.
  void process() override {
    const bool stable = contentAssumedStable();
    (*decisions_)[relative()] = stable;
    if (!stable) FileSystemHistoryProcessor::process();
  }
  // Children must be probes with this one as parent, since they take their event node from it.
  // shared_from_this needs the processor to be held by a shared_ptr, as the root is.
  Ref catalogProcessorForSubdirectory(const std::shared_ptr<WBDirectory>& directory) override {
    return std::make_shared<ProbeProcessor>(directory, shared_from_this(), root_, decisions_);
  }

 private:
  // With the root "/t", "/t/a/a1" becomes "a/a1"; the + 1 skips the slash. The root is handled
  // apart because substr would throw for a start beyond its end.
  std::string relative() const {
    const std::string& path = directory()->path();
    return path == root_ ? "." : path.substr(root_.size() + 1);
  }

  std::string root_;
  std::shared_ptr<Decisions> decisions_;
};

constexpr uint32_t kChanged = 0x0;
constexpr uint32_t kMustScan = EventDirectory::kMustScanSubDirs;

TEST(FileSystemHistoryProcessorTest, StableFoldersFollowTheEventTree) {
  struct Event {
    uint32_t flags;
    const char* folder;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    bool history;  // whether the root gets the event tree
    std::string stable;  // folders assumed stable, in walk order of the expectation
    std::string walked;  // folders walked (not assumed stable)
  };
  // A change in a/a1 creates nodes for a and a1, so both are walked, while a2, deep, b and c have
  // none and are stable. With must-scan on a, its subfolders get no node and are walked to the
  // bottom. That holds even when the tree has a node for a1: were it taken up, deep would wrongly
  // count as stable.
  const std::vector<Case> cases = {
      {"nothing changed", {}, true, "a b c", "."},
      {"one deep change", {{kChanged, "a/a1/"}}, true, "a/a2 a/a1/deep b c", ". a a/a1"},
      {"a change without deeper nodes", {{kChanged, "b/"}}, true, "a b/b1 c", ". b"},
      {"lost detail below a folder", {{kMustScan, "a/"}}, true, "b c", ". a a/a1 a/a1/deep a/a2"},
      {"lost detail below the root", {{kMustScan, ""}}, true, "", ". a a/a1 a/a1/deep a/a2 b b/b1 c"},
      {"a change under a full scan", {{kMustScan, "a/"}, {kChanged, "a/a1/"}}, true, "b c",
       ". a a/a1 a/a1/deep a/a2"},
      {"no usable history", {{kChanged, "a/a1/"}}, false, "", ". a a/a1 a/a1/deep a/a2 b b/b1 c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplayedVolume replay;
    testing::makeTree(replay.folder.path(), {"a/a1/deep/", "a/a2/", "a/file", "b/b1/", "c/"});
    auto watcher = FileSystemEventWatcher::make(replay.volume);
    watcher->addWatchPath(*WBPath::pathWithPath(replay.folder.path()));
    uint64_t identifier = 1;
    for (const Event& event : c.events) watcher->event(event.flags, replay.eventPath(event.folder), identifier++);

    auto decisions = std::make_shared<ProbeProcessor::Decisions>();
    auto root = std::make_shared<ProbeProcessor>(WBDirectory::directoryWithPath(replay.folder.path()), nullptr,
                                                 replay.folder.path(), decisions);
    // Has to come before process(), because children read this node when they are made. In the
    // case without history the tree is filled all the same, but the root is not given it.
    if (c.history) root->setEventDirectory(replay.node(watcher->rootDirectory(), ""));
    root->setLogCaptureDecisions(true);
    root->process();

    std::string stable;
    std::string walked;
    // The map yields folders in string order, the order the expected words are sorted into below.
    // Both sides put a space after each word, so "b c" compares as "b c ".
    for (const auto& [folder, assumedStable] : *decisions) (assumedStable ? stable : walked) += folder + " ";
    auto sorted = [](const std::string& words) {
      std::istringstream in(words);
      std::vector<std::string> list{std::istream_iterator<std::string>(in), {}};
      std::sort(list.begin(), list.end());
      std::string joined;
      for (const auto& word : list) joined += word + " ";
      return joined;
    };
    EXPECT_EQ(stable, sorted(c.stable));
    EXPECT_EQ(walked, sorted(c.walked));
  }
}

// The tree is built by hand here, without a watcher, to test the lookup between parent and child
// alone.
TEST(FileSystemHistoryProcessorTest, NodesComeFromTheHistoryParentOnly) {
  testing::TemporaryFolder folder;
  testing::makeTree(folder.path(), {"x/"});
  auto rootNode = EventRootDirectory::make(folder.path());
  auto xNode = EventDirectory::make("x", 0);
  rootNode->insertSubdirectory(xNode);

  auto root = CatalogProcessor::make<FileSystemHistoryProcessor>(WBDirectory::directoryWithPath(folder.path()), nullptr);
  root->setEventDirectory(rootNode);
  root->setLogCaptureDecisions(true);
  EXPECT_FALSE(root->contentAssumedStable()) << "the root of a walk is never assumed stable";
  auto x = CatalogProcessor::make<FileSystemHistoryProcessor>(WBDirectory::directoryWithPath(folder.at("x")), root);
  // The child holds the very node object from the tree, not a copy.
  EXPECT_EQ(x->eventDirectory(), xNode);
  EXPECT_TRUE(x->logCaptureDecisions());
  // Having a node of its own is enough to make x unstable, even though the node's flags are 0.
  EXPECT_FALSE(x->contentAssumedStable());

  // Under a plain walker there is no history: nothing is assumed stable.
  auto plain = CatalogProcessor::make<CatalogProcessor>(WBDirectory::directoryWithPath(folder.path()), nullptr);
  auto underPlain =
      CatalogProcessor::make<FileSystemHistoryProcessor>(WBDirectory::directoryWithPath(folder.at("x")), plain);
  EXPECT_FALSE(underPlain->eventDirectory());
  EXPECT_FALSE(underPlain->contentAssumedStable());
}

}  // namespace
}  // namespace kavrell
