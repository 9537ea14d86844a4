// Subnode lists: the size classes and when a list moves to the next one, the thresholds at
// which lookups switch from a linear scan to sorted views and hash tables, name order as
// byte order, views kept current by additions and dropped by edits, and one list used from
// several threads while it builds its views and grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog/layer/LayerBigSubnodeList.h"
#include "catalog/layer/LayerHugeSubnodeList.h"
#include "catalog/layer/LayerSubnodeList.h"
#include "catalog/layer/LayerTinySubnodeList.h"

namespace kavrell {
namespace {

using Name = std::optional<std::string>;

// A node with a fixed name and a package number that can change; it counts how often it is
// asked for its name and can run a hook then (as a node that resolves its details would).
class TestNode : public LayerNode {
 public:
  TestNode(Name name, uint32_t number) : name_(std::move(name)), number_(number) {}
  std::string className() const override { return "TestNode"; }
  Name name() override {
    nameCalls.fetch_add(1);
    if (onName) onName();
    return name_;
  }
  uint32_t packageNumber() override { return number_.load(); }
  void setPackageNumber(uint32_t number) { number_.store(number); }

  std::atomic<int> nameCalls{0};
  std::function<void()> onName;

 private:
  const Name name_;
  std::atomic<uint32_t> number_;
};

// A node identified by a number, not by its name (as clients and volumes are).
class IdentityNode : public LayerNode {
 public:
  explicit IdentityNode(int64_t identity) : identity_(identity) {}
  std::string className() const override { return "IdentityNode"; }
  bool identifierIsName() const override { return false; }
  PlistValue identifier() override { return PlistValue(identity_); }
  Name name() override { return "same"; }

 private:
  const int64_t identity_;
};

std::shared_ptr<TestNode> node(Name name, uint32_t number = 0) {
  return std::make_shared<TestNode>(std::move(name), number);
}

std::string nameAt(uint64_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "n%05llu", static_cast<unsigned long long>(i));
  return text;
}

// Nodes n00000.. in descending name order, package numbers 1000 + i (so neither the list's
// own order nor package order is name order).
LayerNodeArray descendingNodes(uint64_t count) {
  LayerNodeArray nodes;
  for (uint64_t i = count; i-- > 0;) nodes.push_back(node(nameAt(i), uint32_t(1000 + i)));
  return nodes;
}

std::vector<Name> namesOf(const LayerNodeArray& nodes) {
  std::vector<Name> names;
  for (const auto& n : nodes) names.push_back(n->name());
  return names;
}

bool inNameOrder(const LayerNodeArray& nodes) {
  const auto names = namesOf(nodes);
  return std::is_sorted(names.begin(), names.end());
}

int nameCallsOf(const LayerNodeArray& nodes) {
  int calls = 0;
  for (const auto& n : nodes) calls += std::static_pointer_cast<TestNode>(n)->nameCalls.load();
  return calls;
}

LayerSubnodeListRef addAll(LayerSubnodeListRef list, const LayerNodeArray& nodes) {
  for (const auto& n : nodes) list = list->mutatedListAddingNode(n);
  return list;
}

TEST(LayerSubnodeListTest, FactoriesChooseTheSizeClass) {
  struct Case {
    uint64_t count;
    const char* viaNodes;
    const char* viaCapacity;
  };
  for (const Case& c : {Case{0, "LayerSubnodeList", "LayerSubnodeList"}, Case{1, "LayerTinySubnodeList", "LayerTinySubnodeList"},
                        Case{2, "LayerTinySubnodeList", "LayerTinySubnodeList"}, Case{3, "LayerBigSubnodeList", "LayerBigSubnodeList"},
                        Case{5000, "LayerBigSubnodeList", "LayerBigSubnodeList"}}) {
    SCOPED_TRACE(c.count);
    const LayerNodeArray nodes = descendingNodes(c.count);
    const auto list = LayerSubnodeList::listWithNodes(nodes);
    EXPECT_EQ(list->className(), c.viaNodes);
    EXPECT_EQ(list->count(), c.count);
    EXPECT_EQ(list->unorderedNodes(), nodes);  // taken as given, nothing sorted
    EXPECT_EQ(LayerSubnodeList::listWithCapacity(c.count)->className(), c.viaCapacity);
  }
  EXPECT_EQ(LayerSubnodeList::listWithNodes({}), LayerSubnodeList::emptyList());
  EXPECT_EQ(LayerSubnodeList::listWithCapacity(0), LayerSubnodeList::emptyList());
}

TEST(LayerSubnodeListTest, AdditionsMoveUpTheClassesAndRemovalsKeepTheClass) {
  const auto empty = LayerSubnodeList::emptyList();
  const auto a = node("a", 1), b = node("b", 2), c = node("c", 3);

  const auto tiny = empty->mutatedListAddingNode(a);
  EXPECT_EQ(tiny->className(), "LayerTinySubnodeList");
  EXPECT_EQ(empty->count(), 0u);  // the shared list never changes
  EXPECT_EQ(LayerSubnodeList::emptyList()->count(), 0u);
  empty->setMutableNodes({a, b});
  EXPECT_EQ(empty->count(), 0u);

  EXPECT_EQ(tiny->mutatedListAddingNode(b), tiny);  // the second slot fills in place
  const auto big = tiny->mutatedListAddingNode(c);
  EXPECT_EQ(big->className(), "LayerBigSubnodeList");
  EXPECT_EQ(big->unorderedNodes(), (LayerNodeArray{a, b, c}));
  EXPECT_EQ(tiny->count(), 2u);  // the full tiny list is left as it was

  big->setMutableNodes({b});
  EXPECT_EQ(big->className(), "LayerBigSubnodeList");
  EXPECT_EQ(big->count(), 1u);
  EXPECT_EQ(big->nodeMatchingName("a"), nullptr);

  tiny->setMutableNodes({});
  EXPECT_EQ(tiny->className(), "LayerTinySubnodeList");
  EXPECT_EQ(tiny->count(), 0u);
  EXPECT_EQ(tiny->mutatedListAddingNode(c), tiny);
  EXPECT_EQ(tiny->unorderedNodes(), LayerNodeArray{c});
}

TEST(LayerSubnodeListTest, TinyListAnswers) {
  const auto unnamed = node(std::nullopt, 0), z = node("z", 7);
  auto tiny = LayerSubnodeList::listWithNodes({z, unnamed});
  EXPECT_EQ(tiny->unorderedNodes(), (LayerNodeArray{z, unnamed}));
  EXPECT_EQ(tiny->alphabeticalNodes(), (LayerNodeArray{unnamed, z}));  // no name sorts first
  EXPECT_EQ(tiny->enumerationNodes(), (LayerNodeArray{z, unnamed}));
  EXPECT_EQ(tiny->nodeMatchingName(std::nullopt), unnamed);
  EXPECT_EQ(tiny->nodeMatchingName("z"), z);
  EXPECT_EQ(tiny->nodeMatchingName("Z"), nullptr);
  EXPECT_EQ(tiny->nodeMatchingPackageNumber(0), unnamed);  // a linear scan finds 0 too
  EXPECT_EQ(tiny->nodeMatchingPackageNumber(7), z);
  EXPECT_EQ(tiny->nodeMatchingIdentifier(PlistValue(std::string("z"))), z);

  // Only two slots: a longer array gives its first two nodes.
  tiny->setMutableNodes({z, unnamed, node("x")});
  EXPECT_EQ(tiny->count(), 2u);
}

// Under 40 nodes a name lookup scans the nodes each time and leaves the list's order alone;
// from 40 it sorts once, answers later lookups without asking the nodes, and the list then
// enumerates in name order.
TEST(LayerSubnodeListTest, NameLookupsSortFromFortyNodes) {
  for (const uint64_t count : {39u, 40u}) {
    SCOPED_TRACE(count);
    const LayerNodeArray nodes = descendingNodes(count);
    const auto list = LayerSubnodeList::listWithNodes(nodes);
    EXPECT_EQ(list->nodeMatchingName(nameAt(5)), nodes[count - 1 - 5]);
    const int callsAfterFirst = nameCallsOf(nodes);
    EXPECT_EQ(list->nodeMatchingName(nameAt(0)), nodes.back());
    EXPECT_EQ(list->nodeMatchingName(nameAt(count - 1)), nodes.front());
    EXPECT_EQ(list->nodeMatchingName("absent"), nullptr);
    EXPECT_EQ(list->nodeMatchingName(std::nullopt), nullptr);
    const bool sorted = count >= LayerBigSubnodeList::kBinaryNameSearchCount;
    EXPECT_EQ(nameCallsOf(nodes) == callsAfterFirst, sorted);
    EXPECT_EQ(inNameOrder(list->enumerationNodes()), sorted);
    EXPECT_EQ(list->enumerationNodes() == nodes, !sorted);
  }
}

// Under 60 nodes a package lookup scans and can find a node numbered 0; from 60 it searches
// the package view, which leaves such nodes out.
TEST(LayerSubnodeListTest, PackageLookupsSortFromSixtyNodes) {
  for (const uint64_t count : {59u, 60u}) {
    SCOPED_TRACE(count);
    LayerNodeArray nodes = descendingNodes(count - 1);
    const auto zero = node("zero", 0);
    nodes.insert(nodes.begin() + 10, zero);
    const auto list = LayerSubnodeList::listWithNodes(nodes);
    EXPECT_EQ(list->nodeMatchingPackageNumber(1000), nodes.back());
    EXPECT_EQ(list->nodeMatchingPackageNumber(uint32_t(1000 + count - 2)), nodes.front());
    EXPECT_EQ(list->nodeMatchingPackageNumber(999), nullptr);
    EXPECT_EQ(list->nodeMatchingPackageNumber(0), count < 60 ? zero : nullptr);
  }
}

// Names are byte strings: different byte sequences are different names (a precomposed and
// a decomposed accent included), upper case sorts before lower case, no name sorts first.
TEST(LayerSubnodeListTest, NameOrderIsByteOrder) {
  const std::string composed = "\xC3\xA9";     // é as one code point
  const std::string decomposed = "e\xCC\x81";  // e + combining acute
  LayerNodeArray nodes = {node(composed, 1), node("a", 2), node(decomposed, 3), node("B", 4), node(std::nullopt, 5)};
  LayerNodeArray filler;
  for (uint64_t i = 0; i < 40; ++i) filler.push_back(node("f" + nameAt(i), uint32_t(100 + i)));
  nodes.insert(nodes.end(), filler.begin(), filler.end());

  for (const bool big : {false, true}) {
    SCOPED_TRACE(big);
    const auto list = LayerSubnodeList::listWithNodes(big ? nodes : LayerNodeArray(nodes.begin(), nodes.begin() + 2));
    EXPECT_EQ(list->nodeMatchingName(composed), nodes[0]);
    if (!big) continue;
    EXPECT_EQ(list->nodeMatchingName(decomposed), nodes[2]);
    EXPECT_EQ(list->nodeMatchingName("b"), nullptr);
    const auto names = namesOf(list->alphabeticalNodes());
    const std::vector<Name> head = {std::nullopt, "B", "a", decomposed};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), names.begin()));
    EXPECT_EQ(names.back(), composed);
  }
}

// Additions after the views exist keep them sorted (names and numbers before, between and
// after the others, equal names), and the list's own order follows name order.
TEST(LayerSubnodeListTest, AdditionsKeepTheViewsCurrent) {
  const auto list = LayerSubnodeList::listWithNodes(descendingNodes(70));
  ASSERT_NE(list->nodeMatchingName(nameAt(3)), nullptr);
  ASSERT_NE(list->nodeMatchingPackageNumber(1003), nullptr);

  const LayerNodeArray added = {node("a-first", 5), node("zz-last", 90000), node(nameAt(30) + "x", 1030),
                                node(nameAt(12), 0), node(std::nullopt, 7)};
  for (const auto& n : added) EXPECT_EQ(list->mutatedListAddingNode(n), list);

  EXPECT_EQ(list->count(), 75u);
  const LayerNodeArray enumerated = list->enumerationNodes();
  EXPECT_TRUE(inNameOrder(enumerated));
  EXPECT_EQ(enumerated.front(), added[4]);
  EXPECT_EQ(enumerated.back(), added[1]);
  for (const auto& n : added) {
    EXPECT_NE(list->nodeMatchingName(n->name()), nullptr);
    if (n->packageNumber() != 0) {
      EXPECT_NE(list->nodeMatchingPackageNumber(n->packageNumber()), nullptr);
    }
  }
  EXPECT_EQ(list->nodeMatchingName(nameAt(30) + "x"), added[2]);
  EXPECT_EQ(list->nodeMatchingPackageNumber(5), added[0]);
  EXPECT_EQ(list->nodeMatchingPackageNumber(0), nullptr);
  EXPECT_EQ(list->alphabeticalNodes(), enumerated);
}

// A big list turns huge only on an addition after a name lookup has built its view over
// more than 2048 nodes; the huge list then finds nodes through its hash tables.
TEST(LayerSubnodeListTest, BigListTurnsHugeAfterANameLookupPast2048Nodes) {
  struct Case {
    uint64_t count;
    bool searched;
    bool turnsHuge;
  };
  for (const Case& c : {Case{3000, false, false}, Case{3000, true, true}, Case{2048, true, false}, Case{2049, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.count << (c.searched ? " searched" : ""));
    const auto list = LayerSubnodeList::listWithNodes(descendingNodes(c.count));
    if (c.searched) {
      ASSERT_NE(list->nodeMatchingName(nameAt(1)), nullptr);
    }
    const auto extra = node("extra", 77);
    const auto next = list->mutatedListAddingNode(extra);
    EXPECT_EQ(next->className(), c.turnsHuge ? "LayerHugeSubnodeList" : "LayerBigSubnodeList");
    EXPECT_EQ(next == list, !c.turnsHuge);
    EXPECT_EQ(next->count(), c.count + 1);
    EXPECT_EQ(next->nodeMatchingName("extra"), extra);
    EXPECT_EQ(next->nodeMatchingPackageNumber(77), extra);
    EXPECT_EQ(next->nodeMatchingName(nameAt(c.count - 1))->packageNumber(), 1000 + c.count - 1);
    EXPECT_EQ(next->nodeMatchingPackageNumber(uint32_t(1000 + c.count / 2))->name(), nameAt(c.count / 2));
    EXPECT_EQ(next->nodeMatchingPackageNumber(0), nullptr);
  }
}

TEST(LayerSubnodeListTest, HugeListKeepsItsHashesCurrent) {
  const auto big = LayerSubnodeList::listWithNodes(descendingNodes(2100));
  big->nodeMatchingName(nameAt(0));
  const auto huge = big->mutatedListAddingNode(node("first-extra", 5));
  ASSERT_EQ(huge->className(), "LayerHugeSubnodeList");
  ASSERT_NE(huge->nodeMatchingName(nameAt(7)), nullptr);  // builds both hashes
  ASSERT_NE(huge->nodeMatchingPackageNumber(1007), nullptr);

  const auto later = node("later", 6), unnumbered = node("unnumbered", 0);
  EXPECT_EQ(addAll(huge, {later, unnumbered}), huge);  // huge is the largest class
  EXPECT_EQ(huge->nodeMatchingName("later"), later);
  EXPECT_EQ(huge->nodeMatchingPackageNumber(6), later);
  EXPECT_EQ(huge->nodeMatchingName("unnumbered"), unnumbered);
  EXPECT_EQ(huge->nodeMatchingPackageNumber(0), nullptr);
  EXPECT_TRUE(inNameOrder(huge->alphabeticalNodes()));
  EXPECT_EQ(huge->count(), 2103u);

  huge->setMutableNodes({later, unnumbered});  // drops the hashes with the content
  EXPECT_EQ(huge->nodeMatchingName(nameAt(7)), nullptr);
  EXPECT_EQ(huge->nodeMatchingPackageNumber(1007), nullptr);
  EXPECT_EQ(huge->nodeMatchingName("later"), later);
  EXPECT_EQ(huge->className(), "LayerHugeSubnodeList");
}

// A node whose details resolve to another package number: after packageNumbersDidMutate
// the list finds it by its new number, in the package view of a big list and the package
// hash of a huge one.
TEST(LayerSubnodeListTest, PackageLookupsFollowMutatedNumbers) {
  for (const uint64_t count : {70u, 2100u}) {
    SCOPED_TRACE(count);
    const LayerNodeArray nodes = descendingNodes(count);
    auto list = LayerSubnodeList::listWithNodes(nodes);
    if (count > LayerBigSubnodeList::kHugeNameViewCount) {
      list->nodeMatchingName(nameAt(0));
      list = list->mutatedListAddingNode(node("extra", 3));
      ASSERT_EQ(list->className(), "LayerHugeSubnodeList");
    }
    const auto moved = std::static_pointer_cast<TestNode>(list->nodeMatchingPackageNumber(1010));
    ASSERT_NE(moved, nullptr);
    moved->setPackageNumber(500000);
    list->packageNumbersDidMutate();
    EXPECT_EQ(list->nodeMatchingPackageNumber(500000), moved);
    EXPECT_EQ(list->nodeMatchingPackageNumber(1010), nullptr);
    EXPECT_EQ(list->nodeMatchingNode(node("other name", 500000)), moved);
  }
}

TEST(LayerSubnodeListTest, MatchingNodesAndIdentifiers) {
  const LayerNodeArray nodes = descendingNodes(10);
  const auto list = LayerSubnodeList::listWithNodes(nodes);
  // By package number first, whatever the name; by name when the number is 0 or unknown.
  EXPECT_EQ(list->nodeMatchingNode(node(nameAt(2), 1004)), nodes[10 - 1 - 4]);
  EXPECT_EQ(list->nodeMatchingNode(node(nameAt(2), 0)), nodes[10 - 1 - 2]);
  EXPECT_EQ(list->nodeMatchingNode(node(nameAt(2), 99)), nodes[10 - 1 - 2]);
  EXPECT_EQ(list->nodeMatchingNode(nullptr), nullptr);
  EXPECT_EQ(list->nodeMatchingIdentifier(PlistValue(nameAt(3))), nodes[10 - 1 - 3]);
  EXPECT_EQ(list->nodeMatchingIdentifier(PlistValue(int64_t(3))), nullptr);

  // Nodes identified otherwise (all named alike here) are told apart by their identifiers.
  LayerNodeArray owners;
  for (int64_t i = 1; i <= 4; ++i) owners.push_back(std::make_shared<IdentityNode>(i));
  for (const auto& owners2 : {LayerNodeArray(owners.begin(), owners.begin() + 2), owners}) {
    const auto ownerList = LayerSubnodeList::listWithNodes(owners2);
    SCOPED_TRACE(ownerList->className());
    EXPECT_EQ(ownerList->nodeMatchingNode(std::make_shared<IdentityNode>(2)), owners[1]);
    EXPECT_EQ(ownerList->nodeMatchingIdentifier(PlistValue(int64_t(2))), owners[1]);
    EXPECT_EQ(ownerList->nodeMatchingIdentifier(PlistValue(std::string("same"))), nullptr);
    EXPECT_EQ(ownerList->nodeMatchingNode(std::make_shared<IdentityNode>(9)), nullptr);
  }
}

TEST(LayerSubnodeListTest, WalksStopWhenAskedAndSeeACopy) {
  for (const uint64_t count : {2u, 10u}) {
    SCOPED_TRACE(count);
    const LayerNodeArray nodes = descendingNodes(count);
    const auto list = LayerSubnodeList::listWithNodes(nodes);
    std::vector<uint64_t> indexes;
    list->enumerateNodesUsingBlock([&](const LayerNodeRef& n, uint64_t index, bool& stop) {
      EXPECT_EQ(n, nodes[index]);
      indexes.push_back(index);
      stop = index == 1;
      list->mutatedListAddingNode(node("added while walking"));  // the walk is over a snapshot
    });
    EXPECT_EQ(indexes, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(list->nodePassingTest([&](const LayerNodeRef& n, uint64_t, bool&) { return n == nodes[1]; }), nodes[1]);
    EXPECT_EQ(list->nodePassingTest([&](const LayerNodeRef&, uint64_t index, bool& stop) {
      stop = true;
      return index == 1;
    }),
              nullptr);

    // Editing the handed-out array changes nothing until it is handed back.
    LayerNodeArray edited = list->mutableNodes();
    edited.erase(edited.begin());
    EXPECT_EQ(list->nodeMatchingName(nodes[0]->name()), nodes[0]);
    list->setMutableNodes(edited);
    EXPECT_EQ(list->nodeMatchingName(nodes[0]->name()), nullptr);
  }
}

// A node that resolves while the list asks for its name may tell this very list that
// package numbers changed (as a folder with composite details does): the list must not be
// holding its lock then, or this would deadlock.
TEST(LayerSubnodeListTest, NodesMayCallBackIntoTheListWhileAsked) {
  for (const uint64_t count : {10u, 50u, 2100u}) {
    SCOPED_TRACE(count);
    const LayerNodeArray nodes = descendingNodes(count);
    auto list = LayerSubnodeList::listWithNodes(nodes);
    list->nodeMatchingName(nameAt(0));
    if (count > LayerBigSubnodeList::kHugeNameViewCount) list = list->mutatedListAddingNode(node("extra", 1));
    LayerSubnodeList* raw = list.get();
    for (const auto& n : nodes) std::static_pointer_cast<TestNode>(n)->onName = [raw] { raw->packageNumbersDidMutate(); };
    const auto caller = node("caller", 424242);
    caller->onName = [raw] { raw->count(); };

    list->setMutableNodes(list->mutableNodes());  // drops the views and hashes
    EXPECT_EQ(list->nodeMatchingName(nameAt(3)), nodes[count - 1 - 3]);
    EXPECT_TRUE(inNameOrder(list->alphabeticalNodes()));
    EXPECT_EQ(list->mutatedListAddingNode(caller), list);
    EXPECT_EQ(list->nodeMatchingNode(caller), caller);
    for (const auto& n : nodes) std::static_pointer_cast<TestNode>(n)->onName = nullptr;
  }
}

// One list used from 8 threads: readers look nodes up by name and by number, list them and
// walk them while views are built and dropped, while one thread adds nodes (the list turns
// huge on the way) and another declares package numbers changed. A node present from the
// start is found by every lookup; at the end every added node is found.
TEST(LayerSubnodeListTest, EightThreadsShareOneList) {
  constexpr uint64_t kInitial = 100;
  constexpr uint64_t kAdded = 2500;
  const LayerNodeArray initial = descendingNodes(kInitial);

  std::mutex holderLock;  // as a container guards its list pointer
  LayerSubnodeListRef holder = LayerSubnodeList::listWithNodes(initial);
  const auto current = [&] {
    std::lock_guard guard(holderLock);
    return holder;
  };
  std::atomic<bool> adding{true};
  std::atomic<int> misses{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint64_t i = 0; i < kAdded; ++i) {
      const auto added = node("added" + nameAt(i), uint32_t(100000 + i));
      std::lock_guard guard(holderLock);
      holder = holder->mutatedListAddingNode(added);
    }
    adding = false;
  });
  threads.emplace_back([&] {
    while (adding) current()->packageNumbersDidMutate();
  });
  for (int reader = 0; reader < 6; ++reader) {
    threads.emplace_back([&, reader] {
      for (uint64_t round = 0; adding || round < 50; ++round) {
        const auto list = current();
        const uint64_t i = (round * 7 + reader) % kInitial;
        const LayerNodeRef expected = initial[kInitial - 1 - i];
        switch ((round + reader) % 5) {
          case 0:
            if (list->nodeMatchingName(nameAt(i)) != expected) ++misses;
            break;
          case 1:
            if (list->nodeMatchingPackageNumber(uint32_t(1000 + i)) != expected) ++misses;
            break;
          case 2:
            if (!inNameOrder(list->alphabeticalNodes())) ++misses;
            break;
          case 3:
            if (list->nodeMatchingNode(expected) != expected) ++misses;
            break;
          default:
            if (list->enumerationNodes().size() < kInitial) ++misses;
            list->enumerateNodesUsingBlock([](const LayerNodeRef&, uint64_t, bool& stop) { stop = true; });
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(misses.load(), 0);
  auto list = current();
  EXPECT_EQ(list->count(), kInitial + kAdded);
  const LayerNodeArray ordered = list->alphabeticalNodes();
  EXPECT_EQ(ordered.size(), kInitial + kAdded);
  EXPECT_TRUE(inNameOrder(ordered));
  list = list->mutatedListAddingNode(node("last", 1));
  EXPECT_EQ(list->className(), "LayerHugeSubnodeList");
  for (uint64_t i = 0; i < kAdded; i += 97) {
    EXPECT_NE(list->nodeMatchingName("added" + nameAt(i)), nullptr) << i;
    EXPECT_NE(list->nodeMatchingPackageNumber(uint32_t(100000 + i)), nullptr) << i;
  }
}

}  // namespace
}  // namespace kavrell
