// The read-ahead of earlier layers' folder nodes: what it reads before the capture gets
// there, and what it must never read.
#include "processing/CaptureHistoryReadAhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell {
namespace {

struct Folder {
  LayerContainerNodeRef node;
  std::shared_ptr<testing::ScriptedDetails> placeholder;
};

// A folder node whose details are a placeholder that counts its resolutions and runs
// `during` (which may block or raise) while it resolves.
Folder folderNamed(const std::string& name, std::function<void()> during = {}) {
  auto node = std::make_shared<LayerDirectoryNode>();
  auto resolved = testing::resolvedDetails(name, 7);
  auto placeholder = testing::placeholderFor(resolved);
  placeholder->resolver = [resolved, during] {
    if (during) during();
    return LayerDetailsRef(resolved);
  };
  node->setDetails(placeholder);
  return {node, placeholder};
}

std::vector<LayerContainerNodeRef> nodesOf(const std::vector<Folder>& folders) {
  std::vector<LayerContainerNodeRef> nodes;
  for (const auto& folder : folders) nodes.push_back(folder.node);
  return nodes;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

const LayerContainerNode* const kParent = reinterpret_cast<const LayerContainerNode*>(0x1000);
const LayerContainerNode* const kChild = reinterpret_cast<const LayerContainerNode*>(0x2000);

// Offered folders are read once, in the order the walk enters them (the latest offer,
// from a deeper folder, first); the capture then finds them read.
TEST(CaptureHistoryReadAhead, ReadsOfferedFoldersOnceInWalkOrder) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> order;
  std::mutex orderLock;
  auto noting = [&](const std::string& name, bool blocks) {
    return [&, name, blocks] {
      if (blocks) released.wait();
      std::lock_guard hold(orderLock);
      order.push_back(name);
    };
  };
  std::vector<Folder> outer{folderNamed("a", noting("a", true)), folderNamed("b", noting("b", false))};
  std::vector<Folder> inner{folderNamed("a1", noting("a1", false)), folderNamed("a2", noting("a2", false))};

  CaptureHistoryReadAhead readAhead;
  readAhead.offer(kParent, nodesOf(outer));
  ASSERT_TRUE(eventually([&] { return outer[0].placeholder->resolutions == 1; }));  // blocked in "a"
  readAhead.offer(outer[0].node.get(), nodesOf(inner));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return readAhead.foldersAhead() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "a2", "b"}));

  for (const auto& folder : outer) {
    readAhead.enter(folder.node.get());
    EXPECT_TRUE(folder.node->details()->isResolved());
    folder.node->resolvedDetails();
    EXPECT_EQ(folder.placeholder->resolutions, 1);
  }
  EXPECT_EQ(readAhead.foldersAhead(), 2u);
}

// Once the capture entered a folder (and may already have dropped its records again),
// the read-ahead must not read it: entering waits for a read at work, and a folder
// entered while it still waited is passed over.
TEST(CaptureHistoryReadAhead, NeverReadsAFolderTheCaptureEntered) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<Folder> folders{folderNamed("busy", [released] { released.wait(); }), folderNamed("entered"),
                              folderNamed("later")};
  CaptureHistoryReadAhead readAhead;
  readAhead.offer(kParent, nodesOf(folders));
  ASSERT_TRUE(eventually([&] { return folders[0].placeholder->resolutions == 1; }));
  readAhead.enter(folders[1].node.get());

  auto entering = std::async(std::launch::async, [&] { readAhead.enter(folders[0].node.get()); });
  EXPECT_EQ(entering.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  entering.get();
  ASSERT_TRUE(eventually([&] { return folders[2].placeholder->resolutions == 1; }));
  readAhead.close();
  EXPECT_EQ(folders[1].placeholder->resolutions, 0);
}

// What is read ahead stays bounded, and leaving a folder drops what was read or waits
// of its subfolders; a read that fails is dropped without stopping the others.
TEST(CaptureHistoryReadAhead, StaysBoundedAndForgetsALeftFolder) {
  std::vector<Folder> folders;
  const size_t offered = CaptureHistoryReadAhead::kMostFoldersAhead + 20;
  for (size_t i = 0; i < offered; ++i) {
    if (i == 3) {
      folders.push_back(folderNamed("damaged", [] { throw KLException(KLException::Data, "damaged record"); }));
    } else {
      folders.push_back(folderNamed("f" + std::to_string(i)));
    }
  }
  CaptureHistoryReadAhead readAhead;
  readAhead.offer(kParent, nodesOf(folders));
  std::vector<Folder> deeper{folderNamed("deep")};
  ASSERT_TRUE(eventually([&] { return readAhead.foldersAhead() == CaptureHistoryReadAhead::kMostFoldersAhead; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readAhead.foldersAhead(), CaptureHistoryReadAhead::kMostFoldersAhead);
  EXPECT_EQ(folders.back().placeholder->resolutions, 0);
  EXPECT_FALSE(folders[3].node->details()->isResolved());

  readAhead.leave(kParent);
  EXPECT_EQ(readAhead.foldersAhead(), 0u);
  EXPECT_EQ(readAhead.entriesAhead(), 0u);
  readAhead.offer(kChild, nodesOf(deeper));
  ASSERT_TRUE(eventually([&] { return deeper[0].placeholder->resolutions == 1; }));
  readAhead.close();
  EXPECT_EQ(folders.back().placeholder->resolutions, 0);
}

// What the capture is done with is freed away from the capture's thread, and all of it
// by the time the read-ahead is closed.
TEST(CaptureHistoryReadAhead, FreesReleasedRecordsOnItsOwnThread) {
  struct Record {
    std::mutex& lock;
    std::vector<std::thread::id>& freedOn;
    ~Record() {
      std::lock_guard hold(lock);
      freedOn.push_back(std::this_thread::get_id());
    }
  };
  std::mutex lock;
  std::vector<std::thread::id> freedOn;
  const size_t batch = CaptureHistoryReadAhead::kFoldersReleasedTogether;
  CaptureHistoryReadAhead readAhead;
  for (size_t i = 0; i < batch; ++i) readAhead.release({std::make_shared<Record>(lock, freedOn)});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard hold(lock);
    return freedOn.size() == batch;
  }));
  EXPECT_EQ(std::count(freedOn.begin(), freedOn.end(), std::this_thread::get_id()), 0);

  readAhead.release({std::make_shared<Record>(lock, freedOn)});
  readAhead.close();
  readAhead.release({std::make_shared<Record>(lock, freedOn)});
  EXPECT_EQ(freedOn.size(), batch + 2);
}

}  // namespace
}  // namespace kavrell
