/*
 * Checks the order, counts and link handling of WBLinkedList with integer nodes, the release of a
 * very long list, and the waiting pop of WBBlockingList against a deadline and a second thread.
 */
#include "foundation/WBLinkedList.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavrell {
namespace {

using namespace std::chrono_literals;

class Node : public ListLinkable {
 public:
  explicit Node(int v) : value(v) {}
  std::shared_ptr<ListLinkable> next() const override { return next_; }
  void setNext(std::shared_ptr<ListLinkable> next) override { next_ = std::move(next); }
  int value;

 private:
  std::shared_ptr<ListLinkable> next_;
};

// Valid only for a non-null Node, since the cast is unchecked.
int valueOf(const std::shared_ptr<ListLinkable>& element) { return static_cast<Node&>(*element).value; }

TEST(WBLinkedListTest, PushesAtTailPopsAtHeadAndClearsLinks) {
  WBLinkedList list;
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_EQ(list.count(), 0u);
  for (int i = 1; i <= 3; ++i) list.push(std::make_shared<Node>(i));
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(valueOf(list.peek()), 1);
  auto first = list.pop();
  EXPECT_EQ(valueOf(first), 1);
  // A popped node must not keep the rest of the chain alive.
  EXPECT_EQ(first->next(), nullptr);
  EXPECT_EQ(valueOf(list.pop()), 2);
  EXPECT_EQ(valueOf(list.pop()), 3);
  EXPECT_EQ(list.peek(), nullptr);
  EXPECT_EQ(list.count(), 0u);
  list.push(std::make_shared<Node>(4));  // the emptied list takes a new head and tail
  EXPECT_EQ(valueOf(list.peek()), 4);
}

TEST(WBLinkedListTest, LongListIsReleasedWithoutDeepRecursion) {
  auto list = std::make_unique<WBLinkedList>();
  for (int i = 0; i < 300000; ++i) list->push(std::make_shared<Node>(i));
  list.reset();  // would overflow the stack if released link by link recursively
  SUCCEED();
}

TEST(WBBlockingListTest, PopWaitsForPushOrDeadline) {
  WBBlockingList list;
  // The empty list must give null after 10 ms, and this timed-out wait must not use up the signal
  // of the later push.
  EXPECT_EQ(list.popBefore(DispatchClock::now() + 10ms), nullptr);
  std::thread pusher([&] {
    std::this_thread::sleep_for(10ms);
    list.push(std::make_shared<Node>(5));
  });
  // Usually blocks here, as the pusher sleeps 10 ms before its push.
  auto got = list.pop();
  pusher.join();
  EXPECT_EQ(valueOf(got), 5);
  EXPECT_EQ(list.count(), 0u);
}

}  // namespace
}  // namespace kavrell
