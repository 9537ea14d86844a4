// Detailed nodes: resolution of their details (once, from many threads, after a failed
// attempt), the list's package lookups after a resolution changes a node's number, and
// the answers and copies made through the details.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerEmptyDetails.h"
#include "catalog/layer/LayerStrutNode.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"

namespace kavrell {
namespace {

// Eight threads ask one node for its details; a thread counts as right only when it gets the very
// object the resolver returned, compared by pointer. The locals the resolver and the threads
// capture by reference stay valid because all threads are joined before the test ends.
TEST(LayerDetailedNodeTest, APlaceholderIsResolvedOnceWhateverTheNumberOfThreadsAsking) {
  auto resolved = testing::resolvedDetails("folder", 9);
  auto placeholder = testing::placeholderFor(resolved, 9);
  std::atomic<bool> go{false};
  placeholder->resolver = [&] {
    // Slow enough that the other threads ask while this one resolves.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return LayerDetailsRef(resolved);
  };
  auto node = LayerDirectoryNode::makeWithPackageNumber(9);
  node->setDetails(placeholder);

  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    // Threads spin on the flag until all eight exist, so that early ones cannot finish before late
    // ones start.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (node->resolvedDetails() == resolved) ++right;
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 8);
  // A thread that waited for the resolution has to look at the stored details again; resolving
  // after the wait would raise this count above 1.
  EXPECT_EQ(placeholder->resolutions.load(), 1);
  EXPECT_EQ(node->details(), resolved);
}

TEST(LayerDetailedNodeTest, AFailedResolutionKeepsThePlaceholderAndTheNodeUsable) {
  auto resolved = testing::resolvedDetails("folder", 9);
  auto placeholder = testing::placeholderFor(resolved, 9);
  // Captured by reference, so that clearing it later makes the same placeholder succeed.
  bool fail = true;
  placeholder->resolver = [&]() -> LayerDetailsRef {
    if (fail) throw KLException(KLException::Data, "damaged record").setFlag(".DataBad");
    return resolved;
  };
  auto node = LayerDirectoryNode::makeWithPackageNumber(9);
  node->setDetails(placeholder);

  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_THROW(node->resolvedDetails(), KLException);
  EXPECT_EQ(node->details(), placeholder);
  // This question needs the record, so it tries to resolve and passes the failure on rather than
  // answering false.
  EXPECT_THROW(node->isDeleted(), KLException);
  EXPECT_EQ(node->packageNumber(), 9u);  // asked of the placeholder, no resolution
  fail = false;
  EXPECT_EQ(node->resolvedDetails(), resolved);
  // Attempts are counted, failed ones included: two in the loop, one from isDeleted and the one
  // that succeeds make 4; packageNumber adds none.
  EXPECT_EQ(placeholder->resolutions.load(), 4);
}

TEST(LayerDetailedNodeTest, AResolutionThatAsksItsOwnNodeGetsThePlaceholderInsteadOfWaitingForItself) {
  auto resolved = testing::resolvedDetails("folder", 9);
  auto placeholder = testing::placeholderFor(resolved, 9);
  auto node = LayerDirectoryNode::makeWithPackageNumber(9);
  LayerDetailsRef seenInside;
  placeholder->resolver = [&] {
    // The nested call runs on the thread that is already resolving the node. If it took the
    // resolve lock again, the test would hang here.
    seenInside = node->resolvedDetails();
    return LayerDetailsRef(resolved);
  };
  node->setDetails(placeholder);
  EXPECT_EQ(node->resolvedDetails(), resolved);
  EXPECT_EQ(seenInside, placeholder);
  // The nested question is answered from the stored details and does not start a second
  // resolution.
  EXPECT_EQ(placeholder->resolutions.load(), 1);
}

TEST(LayerDetailedNodeTest, AResolutionThatChangesTheNumberRebuildsTheOwnersPackageLookups) {
  auto parent = LayerStrutNode::makeWithName("parent");
  for (uint32_t number : {101u, 102u, 103u}) parent->addNode(LayerDirectoryNode::makeWithPackageNumber(number, "f"));
  // The placeholder answers 50 while the details it resolves to answer 77; canMutate announces
  // that the number may differ after resolution.
  auto placeholder = testing::placeholderFor(testing::resolvedDetails("moving", 77), 50);
  placeholder->canMutate = true;
  auto moving = LayerDirectoryNode::makeWithPackageNumber(50);
  moving->setDetails(placeholder);
  parent->addNode(moving);

  // This lookup has to come before the resolution: it makes the parent build its view with the
  // node under 50. Otherwise the view would first be built with 77, and a stale entry could not
  // show.
  EXPECT_EQ(parent->subnodes()->nodeMatchingPackageNumber(50), moving);  // the view is built now
  moving->resolvedDetails();
  EXPECT_EQ(moving->packageNumber(), 77u);
  EXPECT_EQ(parent->subnodes()->nodeMatchingPackageNumber(77), moving);
  // Finding the node under 77 is not enough; the old key must be gone too, or a lookup of 50 would
  // return a node numbered 77.
  EXPECT_EQ(parent->subnodes()->nodeMatchingPackageNumber(50), nullptr);
}

TEST(LayerDetailedNodeTest, SetNilDetailsStoresOnlyIntoANodeWithout) {
  auto node = std::make_shared<LayerDirectoryNode>();
  EXPECT_FALSE(node->details());
  // With nothing stored there is nothing to resolve, so the answer is null and no exception is
  // raised.
  EXPECT_FALSE(node->resolvedDetails());
  EXPECT_FALSE(node->isStrut());  // without details nothing is known
  auto first = testing::resolvedDetails("a");
  EXPECT_TRUE(node->setNilDetails(first));
  EXPECT_FALSE(node->setNilDetails(testing::resolvedDetails("b")));
  EXPECT_EQ(node->details(), first);
}

TEST(LayerDetailedNodeTest, AnEmptyCopySharesTheResolvedDetailsOrBecomesAStrut) {
  auto resolved = testing::resolvedDetails("folder", 9);
  auto folder = LayerDirectoryNode::makeWithPackageNumber(9);
  folder->setDetails(testing::placeholderFor(resolved, 9));
  folder->addNode(LayerStrutNode::makeWithName("inside"));
  // The copy resolves the source's placeholder first, so both nodes then hold the same details
  // object; the child "inside" stays behind.
  auto copy = std::dynamic_pointer_cast<LayerDirectoryNode>(folder->newEmptyCopy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->details(), resolved);
  EXPECT_EQ(copy->subnodes()->count(), 0u);

  auto passedThrough = std::make_shared<LayerDirectoryNode>();
  passedThrough->setDetails(LayerEmptyDetails::make("through"));  // transparent, no files
  // Details that are transparent and without files leave nothing for a directory node to hold, so
  // the copy is a strut that carries over just the name.
  auto strutCopy = std::dynamic_pointer_cast<LayerStrutNode>(passedThrough->newEmptyCopy());
  ASSERT_TRUE(strutCopy);
  EXPECT_EQ(strutCopy->name(), "through");
}

TEST(LayerDetailedNodeTest, DebugTextsTellUnresolvedDetails) {
  auto node = LayerDirectoryNode::makeWithPackageNumber(9);
  node->setDetails(testing::placeholderFor(testing::resolvedDetails("f", 9), 9));
  // Asking for the debug text must not resolve the node, or logging could cause a record read; the
  // name shows only after the explicit call below.
  EXPECT_EQ(node->debugIdentifier(), "<unresolved>");
  node->resolvedDetails();
  EXPECT_EQ(node->debugIdentifier(), "f");
  EXPECT_EQ(node->debugDescription(), "LayerDirectoryNode(f)");
  EXPECT_EQ(LayerStrutNode::makeWithName("s")->debugDescription(), "LayerStrutNode('s'/s)");
}

}  // namespace
}  // namespace kavrell
