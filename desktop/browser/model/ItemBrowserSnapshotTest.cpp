/*
 * Checks that item-view snapshots survive archiving, that bad archives are refused, which
 * controller classes may take a snapshot, and how one is fabricated from item paths. Small helpers
 * build identifiers from an owner, a volume and path components, so a case and its expected result
 * are made separately and still compare equal. Controllers are stood in for by objects that carry
 * only a class registry, and paths are mapped by the tests themselves, so no real view or mounted
 * volume is needed.
 */
#include "desktop/browser/model/ItemBrowserSnapshot.h"

#include <gtest/gtest.h>

#include <map>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"
#include "catalog/layer/testing/LayerNodeTestSupport.h"
#include "foundation/Archiving.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

// The number is derived from the name, so that repeated calls give equal identifiers: "host" gives
// 4 * 31 + 104 ('h') = 228. Names of equal length and first letter share a number.
FullyQualifiedIdentifierRef owner(const std::string& name = "host") {
  return FullyQualifiedIdentifier::make(PlistObjectRef(ClientIdentifier::make(name, uint32_t(name.size() * 31 + name[0]))));
}

// owner / volume / components...
FullyQualifiedIdentifierRef item(const std::string& volume, std::vector<std::string> components,
                                 const std::string& ownerName = "host") {
  auto id = owner(ownerName)->fullyQualifiedIdentifierByAppendingIdentifier(
      PlistObjectRef(testing::volumeWithUUID(volume, unsigned(volume.size() * 31 + volume[0]))));
  // Each step adds one level, so {"docs", "a.txt"} ends up four levels long: owner, volume,
  // folder, file. An empty list leaves the volume itself.
  for (const auto& component : components) id = id->fullyQualifiedIdentifierByAppendingIdentifier(component);
  return id;
}

// Observable objects standing for view controllers of a small class tree.
class FakeController : public KeyValueObservable {
 public:
  explicit FakeController(const KeyPathRegistry& registry) : registry_(registry) {}
  const KeyPathRegistry& keyPathRegistry() const override { return registry_; }

 private:
  // Held by reference, so the registry must outlive the controller.
  const KeyPathRegistry& registry_;
};

TEST(ItemBrowserSnapshotCoding, EachSnapshotClassComesBackEqual) {
  std::vector<ItemBrowserSnapshotRef> snapshots;
  auto icon = std::make_shared<IconViewSnapshot>("IconViewController");
  icon->setRootNodeID(item("Data", {"Users"}));
  icon->setSelectedItemIDs({item("Data", {"Users", "bob"}), item("Data", {"Users", "amy"})});
  snapshots.push_back(icon);
  auto column = std::make_shared<ColumnViewSnapshot>("ColumnViewController");
  column->setSelectedItemIDs({item("Data", {})});  // root: the archive top
  snapshots.push_back(column);
  auto list = std::make_shared<ListViewSnapshot>("ListViewController");
  list->setRootNodeID(owner());
  list->setSelectedItemIDs({item("Data", {"a", "b"})});
  list->setExpandedItemIDs({item("Data", {"a"}), item("Data", {})});
  snapshots.push_back(list);
  snapshots.push_back(std::make_shared<ListViewSnapshot>("ListViewController"));  // everything empty

  for (const auto& snapshot : snapshots) {
    SCOPED_TRACE(snapshot->description());
    ItemBrowserSnapshotRef back = ItemBrowserSnapshot::unarchived(ItemBrowserSnapshot::archivedData(*snapshot));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->className(), snapshot->className());
    EXPECT_TRUE(back->isEqual(*snapshot));
    EXPECT_TRUE(snapshot->isEqual(*back));
  }
  // Equality sees the list's own field and the class.
  auto other = std::make_shared<ListViewSnapshot>(*list);
  // The copy differs from the original in its expanded rows alone, one instead of two, so the
  // base's fields can't account for the inequality.
  other->setExpandedItemIDs({item("Data", {"a"})});
  EXPECT_FALSE(other->isEqual(*list));
  // Both sides have the same author and nothing else set, which leaves the class as the sole
  // difference.
  ColumnViewSnapshot asColumn("ListViewController");
  EXPECT_FALSE(asColumn.isEqual(ListViewSnapshot("ListViewController")));
}

TEST(ItemBrowserSnapshotCoding, RefusesWhatIsNoSnapshot) {
  using testing::ArchivedAs;
  // The cases are archived with dataForRootObject directly, before this test calls another
  // snapshot function, so the classes are registered first.
  ItemBrowserSnapshot::registerForKeyedCoding();
  PlistValue identifierObject(PlistObjectRef(item("Data", {"x"})));
  // Cases that test something other than the author carry the valid author "A", so that a missing
  // author can't be what gets them refused. The icon snapshot inside "expanded" is a proper
  // snapshot, but that list takes identifiers only.
  std::map<std::string, PlistData> cases = {
      {"garbage", {1, 2, 3, 4}},
      {"an identifier alone", FullyQualifiedIdentifier::archivedData(item("Data", {"x"}))},
      {"no author", dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
                                          ItemBrowserSnapshot::kClassName, PlistDictionary{}))))},
      {"author a number",
       dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
           ItemBrowserSnapshot::kClassName, PlistDictionary{{"author", PlistValue(PlistArray{1})}}))))},
      {"root a text", dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
                          IconViewSnapshot::kClassName, PlistDictionary{{"author", "A"}, {"root", "Data"}}))))},
      {"selection not an array",
       dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
           IconViewSnapshot::kClassName, PlistDictionary{{"author", "A"}, {"selection", identifierObject}}))))},
      {"selection of texts",
       dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
           IconViewSnapshot::kClassName, PlistDictionary{{"author", "A"}, {"selection", PlistArray{"x"}}}))))},
      {"expanded holding a snapshot",
       dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
           ListViewSnapshot::kClassName,
           PlistDictionary{{"author", "A"},
                           {"expanded", PlistArray{PlistValue(PlistObjectRef(
                                            std::make_shared<IconViewSnapshot>("A")))}}}))))},
      {"a class of another kind",
       dataForRootObject(PlistValue(PlistObjectRef(std::make_shared<ArchivedAs>(
           "RepositoryStatus", PlistDictionary{{"author", "A"}}))))},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    testing::expectDataBad([&] { ItemBrowserSnapshot::unarchived(data); });
  }
}

TEST(ItemBrowserSnapshotCompatibility, TakenOnlyByTheAuthorsClassOrOneDerivedFromIt) {
  // Each registry points to its parent's, so parents are declared first. List and column lead
  // through the tree class to the base; icon leads straight to the base.
  KeyPathRegistry base("ItemViewController");
  KeyPathRegistry tree("ItemTreeViewController", &base);
  KeyPathRegistry list("ListViewController", &tree);
  KeyPathRegistry column("ColumnViewController", &tree);
  KeyPathRegistry icon("IconViewController", &base);
  FakeController listController(list), columnController(column), iconController(icon);

  // An author admits its own class and those below it: "ItemTreeViewController" is in the chains
  // of list and column but not of icon, hence true, true, false. An empty or unknown author is in
  // no chain.
  struct Case {
    std::string author;
    bool list, column, icon;
  } cases[] = {
      {"ListViewController", true, false, false},
      {"ItemTreeViewController", true, true, false},
      {"ItemViewController", true, true, true},
      {"IconViewController", false, false, true},
      {"", false, false, false},
      {"SomethingElse", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author);
    // A list snapshot serves for every author, even "IconViewController", because the answer
    // depends on the recorded name and not on the snapshot's class.
    ListViewSnapshot snapshot(c.author);
    EXPECT_EQ(snapshot.compatibleWithViewController(listController), c.list);
    EXPECT_EQ(snapshot.compatibleWithViewController(columnController), c.column);
    EXPECT_EQ(snapshot.compatibleWithViewController(iconController), c.icon);
  }
}

// Paths below "/mnt/<volume>/" map to that volume; the owner is always the same.
FullyQualifiedIdentifierRef identifierOfTestPath(const std::string& path) {
  // Splits at the slashes, dropping empty parts. "/mnt/Data/docs" has 14 characters: the parts
  // start at 1, 5 and 10, then start becomes 15 and the loop ends.
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A path needs at least "mnt" and a volume name. "/mnt/Data" has just these two and so names the
  // volume itself.
  if (parts.size() < 2 || parts[0] != "mnt") return nullptr;
  return item(parts[1], std::vector<std::string>(parts.begin() + 2, parts.end()));
}

TEST(ItemBrowserSnapshotFabrication, RootIsTheCommonContainerAndSelectionItsChildren) {
  // The root lies strictly above every item. For docs/x and docs/x/a it is therefore docs, not x;
  // x is selected, while a, two levels down, is left out. Items on two volumes share only the
  // owner and lie two levels below it, so nothing is selected.
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    FullyQualifiedIdentifierRef root;
    FullyQualifiedIdentifierList selection;
  } cases[] = {
      {"two items of one folder",
       {"/mnt/Data/docs/a.txt", "/mnt/Data/docs/b.txt"},
       item("Data", {"docs"}),
       {item("Data", {"docs", "a.txt"}), item("Data", {"docs", "b.txt"})}},
      {"items in sibling folders: two levels below the root",
       {"/mnt/Data/docs/x/a", "/mnt/Data/docs/y/b"},
       item("Data", {"docs"}),
       {}},
      {"items on two volumes: the owner, nothing selected",
       {"/mnt/Data/a", "/mnt/Backup/b"},
       owner(),
       {}},
      {"a folder and an item inside it",
       {"/mnt/Data/docs/x", "/mnt/Data/docs/x/a"},
       item("Data", {"docs"}),
       {item("Data", {"docs", "x"})}},
      {"one item", {"/mnt/Data/docs/a"}, item("Data", {"docs"}), {item("Data", {"docs", "a"})}},
      {"a volume itself", {"/mnt/Data"}, owner(), {item("Data", {})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconViewSnapshot snapshot("IconViewController");
    snapshot.fabricateSelectedItems(c.paths, identifierOfTestPath);
    // A null root would mean the archive top, which no case expects, and the message below
    // dereferences it.
    ASSERT_TRUE(snapshot.rootNodeID());
    EXPECT_TRUE(sameIdentifier(snapshot.rootNodeID(), c.root)) << snapshot.rootNodeID()->description();
    ASSERT_EQ(snapshot.selectedItemIDs().size(), c.selection.size()) << snapshot.description();
    for (size_t i = 0; i < c.selection.size(); ++i)
      EXPECT_TRUE(sameIdentifier(snapshot.selectedItemIDs()[i], c.selection[i]));
  }
}

TEST(ItemBrowserSnapshotFabrication, ItemsOfNoCommonContainerRaiseAndChangeNothing) {
  auto identifierWithOwners = [](const std::string& path) {
    // "/one" and "/two" differ already in the owner, their first level; "/nowhere" gets no
    // identifier at all.
    return path == "/one" ? item("Data", {"a"}, "alice") : path == "/two" ? item("Data", {"b"}, "bob") : nullptr;
  };
  for (std::vector<std::string> paths : {std::vector<std::string>{"/one", "/two"},  // two owners
                                         std::vector<std::string>{"/one", "/nowhere"}}) {
    ListViewSnapshot snapshot("ListViewController");
    // Filled beforehand, so that a root or selection replaced before the exception would show up
    // below.
    snapshot.setRootNodeID(item("Data", {}));
    snapshot.setSelectedItemIDs({item("Data", {"x"})});
    try {
      snapshot.fabricateSelectedItems(paths, identifierWithOwners);
      ADD_FAILURE() << "no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "NSGenericException");
      EXPECT_EQ(e.reason(), "Selected items don't share a common container");
    }
    EXPECT_TRUE(sameIdentifier(snapshot.rootNodeID(), item("Data", {})));
    EXPECT_EQ(snapshot.selectedItemIDs().size(), 1u);
  }
}

TEST(ItemBrowserSnapshotFabrication, SelectionKeepsOnlyDirectChildrenOfTheGivenRoot) {
  ColumnViewSnapshot snapshot("ColumnViewController");
  // The root has three levels (owner, Data, a), so only four-level identifiers below it stay: a/b
  // and a/z, in the given order. Other/x/y also has four levels but lies on another volume.
  snapshot.fabricateSelection({item("Data", {"a", "b"}), item("Data", {"a"}), item("Data", {"c"}),
                               item("Data", {"a", "b", "c"}), item("Other", {"x", "y"}), item("Data", {"a", "z"})},
                              item("Data", {"a"}));
  ASSERT_EQ(snapshot.selectedItemIDs().size(), 2u);
  EXPECT_TRUE(sameIdentifier(snapshot.selectedItemIDs()[0], item("Data", {"a", "b"})));
  EXPECT_TRUE(sameIdentifier(snapshot.selectedItemIDs()[1], item("Data", {"a", "z"})));
}

}  // namespace
}  // namespace kavrell
