/*
 * Tests the tree through a small wrapper whose items are heap copies of ints, so that a count of
 * live copies shows whether each was released once. Fixed cases cover the empty tree, balance,
 * seeks, equal items and erasing nodes with two children. A long random run then compares the tree
 * step by step with a std::multiset. The walks in both directions go through cursors, so the order
 * checks test those too.
 */
#include "repository/package/AATree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <set>
#include <vector>

namespace kavrell {
namespace {

// Items are ints owned by the tree; keys are ints. Counts live copies to catch leaks
// and double releases.
struct IntTree {
  // Declared before the tree and so destroyed after it: the release callback still writes this
  // count while the tree is being destroyed.
  int live = 0;
  std::unique_ptr<AATree> tree;

  IntTree() {
    // The callbacks below capture `this`, so an IntTree must stay where it was built.
    tree = AATree::create([](const void* item, const void* key) { return cmp(item, key); },
                          [this](const void* item) -> void* {
                            ++live;
                            return new int(*static_cast<const int*>(item));
                          },
                          [this](void* item) {
                            --live;
                            delete static_cast<int*>(item);
                          });
  }
  static int cmp(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    // Compares instead of subtracting, which could overflow for ints far apart.
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Passing the address of a parameter is fine because the tree stores the copy made by the
  // duplicate callback.
  bool insert(int v) { return tree->insert(&v); }
  bool erase(int v) { return tree->erase(&v); }
  const int* find(int v) const { return static_cast<const int*>(tree->find(&v)); }
  std::vector<int> inOrder() const {
    std::vector<int> out;
    AATreeCursor cursor;
    for (void* item = cursor.first(*tree); item; item = cursor.next()) out.push_back(*static_cast<int*>(item));
    return out;
  }
  std::vector<int> reverseOrder() const {
    std::vector<int> out;
    AATreeCursor cursor;
    for (void* item = cursor.last(*tree); item; item = cursor.previous()) out.push_back(*static_cast<int*>(item));
    return out;
  }
};

// Here -1 stands for no item; the tests that use it insert no negative values.
int valueOf(void* item) { return item ? *static_cast<int*>(item) : -1; }

TEST(AATreeTest, EmptyTreeAnswersNothing) {
  IntTree t;
  AATreeCursor cursor;
  int key = 5;
  EXPECT_EQ(t.find(5), nullptr);
  EXPECT_FALSE(t.erase(5));
  EXPECT_EQ(cursor.first(*t.tree), nullptr);
  EXPECT_EQ(cursor.next(), nullptr);
  EXPECT_EQ(cursor.seek(*t.tree, &key), nullptr);
  EXPECT_EQ(cursor.seekAtOrAfter(*t.tree, &key), nullptr);
  EXPECT_EQ(cursor.seekAtOrBefore(*t.tree, &key), nullptr);
  EXPECT_EQ(t.tree->size(), 0u);
  AATreeCursor unattached;
  EXPECT_EQ(unattached.next(), nullptr);
}

// Ascending input would turn an unbalanced tree into a chain 1000 nodes deep.
TEST(AATreeTest, AscendingInsertStaysBalancedAndWalksInOrder) {
  IntTree t;
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(t.insert(i));
  std::vector<int> expected(1000);
  for (int i = 0; i < 1000; ++i) expected[i] = i + 1;
  EXPECT_EQ(t.inOrder(), expected);
  EXPECT_EQ(t.reverseOrder(), std::vector<int>(expected.rbegin(), expected.rend()));
  // Balance: a find compares once per node on its path, so the comparisons made bound
  // the depth by 2·log2(n + 1).
  int compares = 0;
  // Without a duplicate callback the tree stores the pointers it is given. That is why find must
  // return the address inside `items`, which must not be resized meanwhile.
  auto counting = AATree::create([&](const void* a, const void* b) {
    ++compares;
    return IntTree::cmp(a, b);
  });
  std::vector<int> items(expected);
  for (int& v : items) counting->insert(&v);
  int deepest = 0;
  for (int v : expected) {
    compares = 0;
    ASSERT_EQ(counting->find(&v), &items[v - 1]);
    deepest = std::max(deepest, compares);
  }
  // For 1000 items the bound is 2 · 9.97, cut to 19 comparisons.
  EXPECT_LE(deepest, static_cast<int>(2 * std::log2(1000 + 1)));
  EXPECT_EQ(t.tree->size(), 1000u);
}

TEST(AATreeTest, SeeksInSmallTree) {
  IntTree t;
  for (int v : {10, 20, 30}) t.insert(v);
  AATreeCursor c;
  struct Case {
    int key;
    int mode;
    int expected;
  };
  // The tree is 20 over 10 and 30. Exact mode with key 25 expects 30, the last item on the search
  // path, although it is not equal to the key.
  for (Case k : {Case{25, -1, 20}, Case{25, 1, 30}, Case{35, 1, -1}, Case{5, -1, -1}, Case{20, 0, 20},
                 Case{25, 0, 30}, Case{5, 1, 10}, Case{35, -1, 30}, Case{10, -1, 10}, Case{30, 1, 30}}) {
    EXPECT_EQ(valueOf(c.seekDirected(*t.tree, &k.key, k.mode)), k.expected) << k.key << " mode " << k.mode;
  }
  // A cursor placed by a seek walks on from there.
  int key = 15;
  EXPECT_EQ(valueOf(c.seekAtOrAfter(*t.tree, &key)), 20);
  EXPECT_EQ(valueOf(c.next()), 30);
  EXPECT_EQ(c.next(), nullptr);
  // The cursor has just run past the end, where previous() would give null, so a new seek from the
  // root is needed.
  EXPECT_EQ(valueOf(c.seekAtOrBefore(*t.tree, &key)), 10);
  EXPECT_EQ(c.previous(), nullptr);
}

TEST(AATreeTest, EqualItemsAreKeptAndErasedOneAtATime) {
  IntTree t;
  for (int v : {7, 3, 7, 9, 7}) t.insert(v);
  EXPECT_EQ(t.inOrder(), (std::vector<int>{3, 7, 7, 7, 9}));
  EXPECT_EQ(*t.find(7), 7);
  EXPECT_TRUE(t.erase(7));
  EXPECT_EQ(t.inOrder(), (std::vector<int>{3, 7, 7, 9}));
  EXPECT_TRUE(t.erase(7));
  EXPECT_TRUE(t.erase(7));
  EXPECT_FALSE(t.erase(7));
  EXPECT_EQ(t.inOrder(), (std::vector<int>{3, 9}));
  // The two copies left are 3 and 9; the three sevens were each released by their own erase.
  EXPECT_EQ(t.live, 2);
}

TEST(AATreeTest, ErasingNodeWithTwoChildrenKeepsTheRest) {
  IntTree t;
  for (int i = 1; i <= 15; ++i) t.insert(i);
  // The root of an ascending tree has two children.
  EXPECT_TRUE(t.erase(8));
  EXPECT_TRUE(t.erase(4));
  std::vector<int> expected;
  for (int i = 1; i <= 15; ++i) {
    if (i != 8 && i != 4) expected.push_back(i);
  }
  EXPECT_EQ(t.inOrder(), expected);
}

TEST(AATreeTest, RandomOperationsMatchMultiset) {
  // The fixed seed repeats the same sequence on every run, so a failing step can be reproduced.
  std::mt19937 random(12345);
  IntTree t;
  std::multiset<int> model;
  for (int step = 0; step < 20000; ++step) {
    int v = static_cast<int>(random() % 2000);
    // Two steps in three insert, so the tree keeps growing, and with only 2000 different values it
    // collects many equal items.
    if (random() % 3 != 0) {
      ASSERT_TRUE(t.insert(v));
      model.insert(v);
    } else {
      auto at = model.find(v);
      ASSERT_EQ(t.erase(v), at != model.end()) << "step " << step;
      if (at != model.end()) model.erase(at);
    }
    ASSERT_EQ(t.tree->size(), model.size());
    // Walking the whole tree is slow, so it is compared only now and then; the size is checked at
    // each step.
    if (step % 997 == 0) {
      ASSERT_EQ(t.inOrder(), std::vector<int>(model.begin(), model.end()));
    }
    if (step % 101 == 0) {
      AATreeCursor c;
      // Keys run from -50 to 2049, past both ends of the stored range 0 to 1999, so seeks with no
      // answer occur too.
      int key = static_cast<int>(random() % 2100) - 50;
      auto after = model.lower_bound(key);
      EXPECT_EQ(valueOf(c.seekAtOrAfter(*t.tree, &key)), after == model.end() ? -1 : *after);
      // Walking on from a seek follows the model (the seek may land on any of equal
      // items, so the next one is another equal item or the next larger value).
      if (after != model.end()) {
        int next = valueOf(c.next());
        auto larger = model.upper_bound(*after);
        bool equalNext = next == *after && model.count(*after) > 1;
        EXPECT_TRUE(equalNext || next == (larger == model.end() ? -1 : *larger)) << next;
      }
      auto upper = model.upper_bound(key);
      // The item before the first one larger than the key is the largest not after it; if that
      // larger one is already the first, there is none and -1 is expected.
      EXPECT_EQ(valueOf(c.seekAtOrBefore(*t.tree, &key)), upper == model.begin() ? -1 : *std::prev(upper));
      EXPECT_EQ(t.find(key) != nullptr, model.count(key) > 0);
    }
  }
  EXPECT_EQ(t.inOrder(), std::vector<int>(model.begin(), model.end()));
  EXPECT_EQ(t.reverseOrder(), std::vector<int>(model.rbegin(), model.rend()));
  EXPECT_EQ(t.live, static_cast<int>(model.size()));
}

TEST(AATreeTest, DestroyReleasesEveryItem) {
  int live = 0;
  {
    auto tree = AATree::create([](const void* a, const void* b) { return IntTree::cmp(a, b); },
                               [&](const void* item) -> void* {
                                 ++live;
                                 return new int(*static_cast<const int*>(item));
                               },
                               [&](void* item) {
                                 --live;
                                 delete static_cast<int*>(item);
                               });
    for (int i = 0; i < 500; ++i) {
      // 7919 and 500 share no factor, so the 500 steps give each value from 0 to 499 once, in
      // mixed order.
      int v = (i * 7919) % 500;
      tree->insert(&v);
    }
    EXPECT_EQ(live, 500);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace kavrell
