// AATree: a small balanced binary search tree (an AA tree: red links lean right, kept
// by skew and split rotations) over opaque items, with cursors that walk it in order
// and remember their path. The owner supplies the ordering (compare) and how items are
// copied in (duplicate, once per insertion) and let go (release, once for every item
// that leaves the tree). Items that compare equal are all kept; a new one orders
// before the ones already there.
//
// No recursion: insert and erase keep their path in a fixed stack of 64 entries, a
// cursor keeps its own, destroy uses rotations. 64 levels hold any tree of fewer than
// 2^32 items.
//
// Ownership and threads: the creator owns the tree (std::unique_ptr) and its cursors.
// A tree and its cursors are used by one thread at a time. A cursor is valid for its
// tree until the tree changes; after an insertion or erasure it must be positioned
// again (first, start or a seek) before it moves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace kavrell {

struct AATreeNode {
  int32_t level = 0;
  void* item = nullptr;
  AATreeNode* link[2] = {nullptr, nullptr};  // 0 left, 1 right
};

class AATree {
 public:
  // (item in the tree, key) -> negative, 0 or positive as the item orders before, equal
  // to or after the key.
  using Compare = std::function<int(const void* treeItem, const void* key)>;
  // The item to store for an item inserted; null stores the pointer given.
  using Duplicate = std::function<void*(const void* item)>;
  // Lets go of a stored item; null does nothing.
  using Release = std::function<void(void* item)>;

  static constexpr int kMaxHeight = 64;

  // AATreeCreate: null when memory runs out.
  static std::unique_ptr<AATree> create(Compare compare, Duplicate duplicate = nullptr, Release release = nullptr);
  // AATreeDestroy: releases every item.
  ~AATree();
  AATree(const AATree&) = delete;
  AATree& operator=(const AATree&) = delete;

  // The stored item equal to the key (the first met from the root), or null.
  void* find(const void* key) const;
  // False when memory runs out (the tree is then unchanged).
  bool insert(const void* item);
  // True when an item equal to the key was removed (one at a time).
  bool erase(const void* key);
  uint64_t size() const { return size_; }

 private:
  friend class AATreeCursor;
  AATree(Compare compare, Duplicate duplicate, Release release);

  AATreeNode* newNode(void* item);
  void freeNode(AATreeNode* node);
  void releaseItem(void* item) const;
  AATreeNode* skew(AATreeNode* t) const;
  AATreeNode* split(AATreeNode* t) const;

  AATreeNode sentinel_;
  AATreeNode* root_;
  Compare compare_;
  Duplicate duplicate_;
  Release release_;
  uint64_t size_ = 0;
};

class AATreeCursor {
 public:
  // AATreeCursorCreate: an unattached cursor, or null when memory runs out.
  static std::unique_ptr<AATreeCursor> create();
  AATreeCursor() = default;

  // The smallest item (null on an empty tree).
  void* first(const AATree& tree) { return start(tree, 0); }
  // The largest item.
  void* last(const AATree& tree) { return start(tree, 1); }
  // From the root, follows links in the direction (0 left, 1 right) to the end.
  void* start(const AATree& tree, int direction);
  // The next larger item, null past the end.
  void* next() { return move(1); }
  // The next smaller item, null before the start.
  void* previous() { return move(0); }
  void* move(int direction);
  // Exact seek: the equal item, or the last item on the search path when none is equal.
  void* seek(const AATree& tree, const void* key) { return seekDirected(tree, key, 0); }
  // The largest item not after the key.
  void* seekAtOrBefore(const AATree& tree, const void* key) { return seekDirected(tree, key, -1); }
  // The smallest item not before the key.
  void* seekAtOrAfter(const AATree& tree, const void* key) { return seekDirected(tree, key, 1); }
  // Mode 0 exact, -1 at or before, 1 at or after.
  void* seekDirected(const AATree& tree, const void* key, int mode);
  // The item under the cursor (null on the sentinel or unattached).
  void* current() const { return node_ ? node_->item : nullptr; }

 private:
  void attach(const AATree& tree);
  void push(const AATreeNode* node);

  const AATree* tree_ = nullptr;
  const AATreeNode* node_ = nullptr;
  std::array<const AATreeNode*, AATree::kMaxHeight> path_{};
  int top_ = 0;
};

}  // namespace kavrell
