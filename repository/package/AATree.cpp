/*
 * Implements the tree and its cursors with one sentinel node, held inside the tree object, in
 * place of every missing child. Insert and erase write the nodes and directions they pass into two
 * arrays, then walk these backwards to rebalance and to hook each subtree's new root into its
 * parent. Nodes have no parent link, so a cursor likewise keeps the ancestors of its current node
 * and climbs through them.
 */
#include "repository/package/AATree.h"

#include <new>

#include "foundation/KLException.h"

namespace kavrell {

namespace {

[[noreturn]] void pathTooDeep(const char* method) {
  throw KLException(KLException::Bug, "tree path too deep").setMessage(method, "AATree");
}

}  // namespace

// ---- Tree ----

AATree::AATree(Compare compare, Duplicate duplicate, Release release)
    : root_(&sentinel_), compare_(std::move(compare)), duplicate_(std::move(duplicate)), release_(std::move(release)) {
  // Level 0 lies below every real node, and the links to itself let skew, split and erase read two
  // links deep without null checks.
  sentinel_.level = 0;
  sentinel_.item = nullptr;
  sentinel_.link[0] = sentinel_.link[1] = &sentinel_;
}

std::unique_ptr<AATree> AATree::create(Compare compare, Duplicate duplicate, Release release) {
  try {
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<AATree>(new AATree(std::move(compare), std::move(duplicate), std::move(release)));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

AATree::~AATree() {
  // Rotations instead of a stack: a node with a left child turns right until it has
  // none, then goes, and the walk goes on with its right child.
  AATreeNode* it = root_;
  while (it != &sentinel_) {
    // With 2 over 1 and 3, the first turn gives the chain 1, 2, 3, which is then freed from its
    // head.
    if (it->link[0] != &sentinel_) {
      AATreeNode* save = it->link[0];
      it->link[0] = save->link[1];
      save->link[1] = it;
      it = save;
    } else {
      AATreeNode* save = it->link[1];
      releaseItem(it->item);
      freeNode(it);
      it = save;
    }
  }
}

AATreeNode* AATree::newNode(void* item) {
  std::allocator<AATreeNode> allocator;
  AATreeNode* node = std::allocator_traits<std::allocator<AATreeNode>>::allocate(allocator, 1);
  std::allocator_traits<std::allocator<AATreeNode>>::construct(allocator, node);
  node->level = 1;
  node->item = item;
  node->link[0] = node->link[1] = &sentinel_;
  return node;
}

void AATree::freeNode(AATreeNode* node) {
  std::allocator<AATreeNode> allocator;
  std::allocator_traits<std::allocator<AATreeNode>>::destroy(allocator, node);
  std::allocator_traits<std::allocator<AATreeNode>>::deallocate(allocator, node, 1);
}

void AATree::releaseItem(void* item) const {
  if (release_) release_(item);
}

// Turns a left child on the same level into the parent, so that the link leans right. The level
// test spares the sentinel, whose links lead to itself on an equal level. The caller must store
// the returned node in place of t.
AATreeNode* AATree::skew(AATreeNode* t) const {
  if (t->level != 0 && t->link[0]->level == t->level) {
    AATreeNode* save = t->link[0];
    t->link[0] = save->link[1];
    save->link[1] = t;
    t = save;
  }
  return t;
}

// Breaks up two right links in a row on one level by raising the middle node: 1, 2, 3 chained on
// level 1 become 2 on level 2 over 1 and 3.
AATreeNode* AATree::split(AATreeNode* t) const {
  if (t->level != 0 && t->link[1]->link[1]->level == t->level) {
    AATreeNode* save = t->link[1];
    t->link[1] = save->link[0];
    save->link[0] = t;
    t = save;
    ++t->level;
  }
  return t;
}

void* AATree::find(const void* key) const {
  const AATreeNode* it = root_;
  while (it != &sentinel_) {
    int c = compare_(it->item, key);
    if (c == 0) return it->item;
    it = it->link[c < 0];
  }
  return nullptr;
}

bool AATree::insert(const void* item) {
  AATreeNode* node;
  try {
    // The node is allocated before the item is duplicated, so running out of memory here leaves no
    // copy to release.
    node = newNode(nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
  node->item = duplicate_ ? duplicate_(item) : const_cast<void*>(item);
  if (root_ == &sentinel_) {
    root_ = node;
    ++size_;
    return true;
  }
  std::array<AATreeNode*, kMaxHeight> path;
  std::array<int, kMaxHeight> dirs;
  int top = 0;
  AATreeNode* it = root_;
  for (;;) {
    // The new node is not linked in yet, so it and its item must be let go here before the throw.
    if (top == kMaxHeight) {
      releaseItem(node->item);
      freeNode(node);
      pathTooDeep("insert");
    }
    // Equal items go left: the new one orders before the old.
    int dir = compare_(it->item, item) < 0 ? 1 : 0;
    path[top] = it;
    dirs[top++] = dir;
    if (it->link[dir] == &sentinel_) break;
    it = it->link[dir];
  }
  it->link[dirs[top - 1]] = node;
  // Goes back up to the root, since a split can raise a node to its parent's level and call for
  // another split there.
  while (--top >= 0) {
    AATreeNode* t = split(skew(path[top]));
    if (top > 0)
      path[top - 1]->link[dirs[top - 1]] = t;
    else
      root_ = t;
  }
  ++size_;
  return true;
}

bool AATree::erase(const void* key) {
  if (root_ == &sentinel_) return false;
  std::array<AATreeNode*, kMaxHeight> path;
  std::array<int, kMaxHeight> dirs;
  int top = 0;
  AATreeNode* it = root_;
  for (;;) {
    // Nothing has been written by now, so a missing key leaves the tree unchanged.
    if (it == &sentinel_) return false;
    int c = compare_(it->item, key);
    if (c == 0) break;
    if (top == kMaxHeight) pathTooDeep("erase");
    path[top] = it;
    dirs[top++] = c < 0 ? 1 : 0;
    it = it->link[c < 0];
  }
  if (it->link[0] == &sentinel_ || it->link[1] == &sentinel_) {
    // At most one child: it takes the node's place.
    AATreeNode* child = it->link[it->link[0] == &sentinel_ ? 1 : 0];
    if (top > 0)
      path[top - 1]->link[dirs[top - 1]] = child;
    else
      root_ = child;
    releaseItem(it->item);
    freeNode(it);
  } else {
    // Two children: the in-order predecessor (the heir) gives its item and goes.
    if (top == kMaxHeight) pathTooDeep("erase");
    // The node itself joins the path with direction 0, because its left subtree loses the heir and
    // may need rebalancing too.
    path[top] = it;
    dirs[top++] = 0;
    AATreeNode* heir = it->link[0];
    AATreeNode* prev = it;
    while (heir->link[1] != &sentinel_) {
      if (top == kMaxHeight) pathTooDeep("erase");
      path[top] = heir;
      dirs[top++] = 1;
      prev = heir;
      heir = heir->link[1];
    }
    // Only the erased item is released. The heir's item moves up and lives on, so the heir's node
    // is freed without a release.
    releaseItem(it->item);
    it->item = heir->item;
    // The heir has no right child, so its left one takes its place. When the heir is the node's
    // own left child, prev is still the node and the link to mend is its left one.
    prev->link[prev == it ? 0 : 1] = heir->link[0];
    freeNode(heir);
  }
  while (--top >= 0) {
    AATreeNode* u = path[top];
    // A child more than one level down means the subtree shrank, so the node drops a level, and a
    // right child that stood level with it drops too. A level 2 node that lost its left leaf sees
    // 0 < 1 and goes to level 1.
    if (u->link[0]->level < u->level - 1 || u->link[1]->level < u->level - 1) {
      --u->level;
      if (u->link[1]->level > u->level) u->link[1]->level = u->level;
    }
    // After the drop, several nodes along the right side can share a level. The three skews first
    // turn the left links among them to the right; only then can the two splits find the chains to
    // break.
    u = skew(u);
    u->link[1] = skew(u->link[1]);
    u->link[1]->link[1] = skew(u->link[1]->link[1]);
    u = split(u);
    u->link[1] = split(u->link[1]);
    if (top > 0)
      path[top - 1]->link[dirs[top - 1]] = u;
    else
      root_ = u;
  }
  // The sentinel may have been written through the rotations above: keep it a sentinel.
  sentinel_.level = 0;
  sentinel_.link[0] = sentinel_.link[1] = &sentinel_;
  --size_;
  return true;
}

// ---- Cursor ----

std::unique_ptr<AATreeCursor> AATreeCursor::create() {
  try {
    return std::make_unique<AATreeCursor>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void AATreeCursor::attach(const AATree& tree) {
  tree_ = &tree;
  node_ = tree.root_;
  top_ = 0;
}

// The path holds the ancestors of the current node, not the node itself; move() relies on that
// when it climbs.
void AATreeCursor::push(const AATreeNode* node) {
  if (top_ == AATree::kMaxHeight) pathTooDeep("cursor");
  path_[top_++] = node;
}

void* AATreeCursor::start(const AATree& tree, int direction) {
  attach(tree);
  int dir = direction ? 1 : 0;
  const AATreeNode* nil = &tree.sentinel_;
  if (node_ != nil) {
    while (node_->link[dir] != nil) {
      push(node_);
      node_ = node_->link[dir];
    }
  }
  return node_->item;
}

// With a child in the direction, the neighbour is that child's outermost node on the opposite
// side. Without one, it is the first ancestor reached from the other side: in 2 over 1 and 3, next
// from 1 climbs to 2.
void* AATreeCursor::move(int direction) {
  if (!tree_ || !node_) return nullptr;
  int dir = direction ? 1 : 0;
  const AATreeNode* nil = &tree_->sentinel_;
  if (node_ == nil) return nullptr;
  if (node_->link[dir] != nil) {
    push(node_);
    node_ = node_->link[dir];
    while (node_->link[1 - dir] != nil) {
      push(node_);
      node_ = node_->link[1 - dir];
    }
    return node_->item;
  }
  const AATreeNode* left;
  do {
    // The climb left the root from the far side, so there is no further item. The cursor now rests
    // on the sentinel, and moving back gives null as well until it is positioned again.
    if (top_ == 0) {
      node_ = nil;
      return nullptr;
    }
    left = node_;
    node_ = path_[--top_];
  } while (left == node_->link[dir]);
  return node_->item;
}

void* AATreeCursor::seekDirected(const AATree& tree, const void* key, int mode) {
  attach(tree);
  const AATreeNode* nil = &tree.sentinel_;
  if (node_ == nil) return nullptr;
  for (;;) {
    int c = tree.compare_(node_->item, key);
    if (c == 0) break;
    int dir = c < 0 ? 1 : 0;
    if (node_->link[dir] == nil) {
      if (mode == 0) break;
      // The search ends beside the gap where the key would go, so this item is the key's neighbour
      // on one side and a single move reaches the other. In 10, 20, 30, key 25 ends at 30: mode 1
      // returns it, mode -1 steps back to 20.
      if (mode > 0) return c > 0 ? node_->item : move(1);
      return c < 0 ? node_->item : move(0);
    }
    push(node_);
    node_ = node_->link[dir];
  }
  return node_->item;
}

}  // namespace kavrell
