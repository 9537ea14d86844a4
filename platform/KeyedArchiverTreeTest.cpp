/*
 * Checks that KeyedArchiverTree writes byte for byte what libplist writes for the same tree. Each
 * test builds a tree through its node handles, then has it written twice: directly by binaryData,
 * and by libplist from the nodes that libplistNode makes. The trees cover hand-picked values at
 * the edges of the encodings, seeded random nesting with many repeats, and a table too large for
 * two-byte references.
 */
#include "platform/KeyedArchiverTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "platform/PropertyList.h"

namespace kavrell {
namespace {

using Node = KeyedArchiverTree::Node;

// What libplist's own writer makes of the same tree.
PlistData libplistBytes(const KeyedArchiverTree& tree, Node root) {
  plistnode::Owner node(tree.libplistNode(root));
  return plistnode::toData(node.node, PropertyListFormat::Binary);
}

// Compares the common prefix first, so a mismatch names the first differing byte; the ASSERT then
// leaves this helper, and lengths are compared only when that prefix agrees.
void expectLibplistBytes(const KeyedArchiverTree& tree, Node root) {
  const PlistData ours = tree.binaryData(root);
  const PlistData theirs = libplistBytes(tree, root);
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
    ASSERT_EQ(int(ours[i]), int(theirs[i])) << "byte " << i;
  EXPECT_EQ(ours.size(), theirs.size());
}

TEST(KeyedArchiverTreeTest, WritesLibplistsBytesForEveryKindAndWidth) {
  KeyedArchiverTree tree;
  Node root = tree.newDictionary();
  Node scalars = tree.newArray();
  // Pairs such as 255 and 256 straddle a change of width. As references, the values from 2^32 - 1
  // up do not fit in the 31 bits beside kInlineUid, so they cannot be held in the node itself.
  for (uint64_t n : {uint64_t(0), uint64_t(14), uint64_t(255), uint64_t(256), uint64_t(65535), uint64_t(65536),
                     uint64_t(1) << 24, (uint64_t(1) << 32) - 1, uint64_t(1) << 32, uint64_t(-1), uint64_t(-300)}) {
    tree.append(scalars, tree.newInteger(n));
    tree.append(scalars, tree.newUid(n));
  }
  // 0.0 and -0.0 compare equal but differ in their bits, and a NaN is unequal even to itself, so
  // merging equal numbers has to agree with libplist on both.
  for (double r : {0.0, -0.0, 0.5, 0.1, -2.25, 1e300, 5e-324, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan(""), std::nan(""), 3.4028235e38, 3.5e38})
    tree.append(scalars, tree.newReal(r));
  for (bool b : {true, false, true}) tree.append(scalars, tree.newBoolean(b));
  tree.set(root, "scalars", scalars);

  Node texts = tree.newArray();
  // A length up to 14 fits in an object's marker byte; from 15 on it follows as a number of its
  // own. Non-ASCII texts are stored as UTF-16, where the emoji counts as two units.
  for (const char* text : {"", "a", "fourteen chars", "fifteen chars!!", "NS.objects", "caf\xc3\xa9",
                           "\xe2\x82\xac uro and \xf0\x9f\x98\x80 more than fifteen units", "a"})
    tree.append(texts, tree.newString(text));
  tree.append(texts, tree.newString(std::string(300, 'x')));
  tree.append(texts, tree.newString(std::string(70000, 'y')));
  const uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  tree.append(texts, tree.newData(bytes, 0));
  tree.append(texts, tree.newData(bytes, 3));
  tree.append(texts, tree.newData(bytes, sizeof bytes));
  tree.set(root, "texts", texts);

  // A key equal to a text is another object; a key set twice keeps its place.
  Node fields = tree.newDictionary();
  tree.set(fields, "NS.objects", tree.newString("NS.objects"));
  tree.set(fields, "other", tree.newInteger(1));
  tree.set(fields, "NS.objects", tree.newInteger(2));
  // The explicit length 8 carries the NUL into the string; the key is then cut to "cut".
  tree.set(fields, std::string("cut\0here", 8), tree.newBoolean(false));
  tree.set(root, "fields", fields);
  Node wide = tree.newDictionary();
  // i = 17, 18 and 19 set "key 0", "key 1" and "key 2" again, leaving 17 fields.
  for (int i = 0; i < 20; ++i) tree.set(wide, "key " + std::to_string(i % 17), tree.newInteger(uint64_t(i)));
  tree.set(root, "wide", wide);
  tree.set(root, "empty", tree.newArray());
  expectLibplistBytes(tree, root);
}

// Random trees with many repeated texts, keys and numbers, as archives have.
TEST(KeyedArchiverTreeTest, WritesLibplistsBytesForRandomTrees) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    KeyedArchiverTree tree;
    int dataCount = 0;
    std::function<Node(int)> make = [&](int depth) -> Node {
      // From depth 4 on only the scalar cases 0 to 5 can be drawn, which ends the recursion.
      switch (depth >= 4 ? pick(6) : pick(8)) {
        case 0: return tree.newBoolean(pick(2) == 1);
        case 1: return tree.newInteger(uint64_t(pick(3) == 0 ? -pick(1000) : pick(70000)));
        case 2: return tree.newReal(pick(8) == 0 ? std::nan("") : pick(4) * 0.25 + (pick(2) ? 0.1 : 0));
        case 3: return tree.newString(pick(2) ? "t" + std::to_string(pick(20)) : "\xc3\xa9t\xc3\xa9 " + std::to_string(pick(5)));
        case 4: {
          // Equal data merge in libplist only by chance: each is distinct here.
          const std::string bytes = "data " + std::to_string(dataCount++);
          return tree.newData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        case 5: return tree.newUid(uint64_t(pick(300)));
        case 6: {
          Node array = tree.newArray();
          // The handle is an index, so it stays good while make adds further nodes to the same
          // tree.
          for (int i = pick(20); i > 0; --i) tree.append(array, make(depth + 1));
          return array;
        }
        default: {
          Node dictionary = tree.newDictionary();
          for (int i = pick(18); i > 0; --i) tree.set(dictionary, "k" + std::to_string(pick(25)), make(depth + 1));
          return dictionary;
        }
      }
    };
    Node root = tree.newArray();
    for (int i = 0; i < 30; ++i) tree.append(root, make(0));
    expectLibplistBytes(tree, root);
  }
}

// More than 65,536 objects and offsets: references and offsets take three bytes.
TEST(KeyedArchiverTreeTest, WritesLibplistsBytesForWideTables) {
  KeyedArchiverTree tree;
  Node root = tree.newArray();
  // The values must differ, since equal numbers are stored once: 70000 integers and the array make
  // 70001 objects.
  for (int i = 0; i < 70000; ++i) tree.append(root, tree.newInteger(uint64_t(i) * 7));
  const PlistData ours = tree.binaryData(root);
  ASSERT_GE(ours.size(), 32u);
  // The trailer is the last 32 bytes, with these two sizes at its offsets 6 and 7: 32 - 6 = 26 and
  // 32 - 7 = 25 from the end.
  EXPECT_EQ(int(ours[ours.size() - 26]), 3);  // offset size
  EXPECT_EQ(int(ours[ours.size() - 25]), 3);  // reference size
  expectLibplistBytes(tree, root);
}

}  // namespace
}  // namespace kavrell
