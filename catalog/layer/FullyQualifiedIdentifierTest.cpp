/*
 * Exercises identifier chains from construction through to damaged archives. The small helpers
 * wrap client and volume objects as node values, and path() puts the given names below one fixed
 * owner and volume, so chains built in different tests differ only where a test wants them to. The
 * tests then check lookups by level, containment, equality, conversion to a directory identifier,
 * conforming of loose names, and keyed archiving. Results are compared by pointer where the same
 * object must come back, and by isEqual() where an equal chain is enough.
 */
#include "catalog/layer/FullyQualifiedIdentifier.h"

#include <gtest/gtest.h>

#include "platform/KeyedArchiver.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using Ref = FullyQualifiedIdentifierRef;
constexpr const char* kUUID = "0F3C2A6E-54B1-4C1D-9A7E-1234567890AB";

PlistValue object(PlistObjectRef ref) { return PlistValue(std::move(ref)); }

PlistValue client(const std::string& name, uint32_t number) { return object(ClientIdentifier::make(name, number)); }

// The defaults give every volume the same UUID and file-system ID, so two volumes differ only in
// what a test passes explicitly.
PlistValue volume(const std::string& name, const std::string& uuid = kUUID, std::array<int32_t, 2> fsid = {0, 0}) {
  VolumeIdentifier::Fields f;
  f.name = name;
  f.uuid = uuid;
  f.filesystemID = fsid;
  return object(std::make_shared<const VolumeIdentifier>(f));
}

// Office (#5) : Data / Users / bob / ...
Ref path(std::initializer_list<const char*> below) {
  // The array runs top first, so element 0 is the owner and element 1 the volume; path({}) is
  // therefore a chain of length 2 that ends at the volume.
  PlistArray levels = {client("Office", 5), volume("Data")};
  for (const char* name : below) levels.push_back(PlistValue(name));
  return FullyQualifiedIdentifier::makeWithIdentifierArray(levels);
}

TEST(FullyQualifiedIdentifier, LevelsAndPaths) {
  Ref notes = path({"Users", "bob", "notes.txt"});
  EXPECT_EQ(notes->length(), 5u);
  EXPECT_EQ(notes->compositePath(), "Office:Data/Users/bob/notes.txt");
  EXPECT_EQ(notes->nameOfLeafIdentifier(), "notes.txt");
  EXPECT_EQ(notes->fullyQualifiedIdentifierOfVolume()->compositePath(), "Office:Data");
  EXPECT_EQ(notes->fullyQualifiedIdentifierOfLength(1)->nameOfLeafIdentifier(), "Office");
  // Asking for more levels than there are gives the receiver itself, so this compares pointers,
  // not contents.
  EXPECT_EQ(notes->fullyQualifiedIdentifierOfLength(9), notes);
  EXPECT_FALSE(notes->fullyQualifiedIdentifierOfLength(0));
  EXPECT_EQ(notes->identifiers().size(), 5u);
  // The array counts from 0 and levels from 1, so element 3 is level 4.
  EXPECT_EQ(notes->identifiers()[3], PlistValue("bob"));
  // Appending to the parent gives a sibling of the leaf: notes.txt is dropped, x is added below
  // bob, and notes itself stays as it was.
  EXPECT_EQ(notes->fullyQualifiedIdentifierOfParent()->fullyQualifiedIdentifierByAppendingIdentifier(PlistValue("x"))
                ->compositePath(),
            "Office:Data/Users/bob/x");
  // The 16 characters end just after the volume's opening parenthesis, so the volume's own details
  // are not pinned here.
  EXPECT_EQ(path({"Users"})->description().substr(0, 16), "Office(#5):Data(");
  EXPECT_THROW(FullyQualifiedIdentifier::makeWithIdentifierArray({}, 0), KLException);
}

TEST(FullyQualifiedIdentifier, ContainmentAndCommonAncestors) {
  Ref users = path({"Users"}), bob = path({"Users", "bob"}), notes = path({"Users", "bob", "notes.txt"});
  Ref todo = path({"Users", "bob", "todo.txt"}), aliceFile = path({"Users", "alice", "x"});
  EXPECT_FALSE(users->contains(*users));
  EXPECT_TRUE(users->contains(*bob));
  EXPECT_TRUE(users->contains(*notes));
  // The two chains part at level 4 (bob against alice), so the greater length of aliceFile does
  // not make it a descendant.
  EXPECT_FALSE(bob->contains(*aliceFile));
  EXPECT_FALSE(notes->contains(*bob));

  // Levels 1 to 4 agree and level 5 differs, which leaves bob. The result may come from either
  // chain, hence isEqual() and not a pointer comparison.
  EXPECT_TRUE(notes->closestAncestorWith(todo)->isEqual(*bob));
  EXPECT_TRUE(notes->closestAncestorWith(bob)->isEqual(*bob));
  EXPECT_TRUE(bob->closestAncestorWith(notes)->isEqual(*bob));
  EXPECT_EQ(notes->closestAncestorWith(nullptr), notes);
  // The volume is equal but the owner above it is not. A shared ancestor needs every level from
  // the top to match, so there is none.
  Ref otherOwner = FullyQualifiedIdentifier::makeWithIdentifierArray({client("Home", 6), volume("Data")});
  EXPECT_FALSE(notes->closestAncestorWith(otherOwner));
}

TEST(FullyQualifiedIdentifier, EqualityFollowsEachLevelsRule) {
  Ref a = path({"Users", "bob"});
  // Built apart: the volume found again with another file-system ID, the owner by wildcard.
  Ref b = FullyQualifiedIdentifier::makeWithIdentifierArray(
      {client("anyone", ClientIdentifier::kWildcardNumber), volume("Data", kUUID, {3, 4}), "Users", "bob"});
  EXPECT_TRUE(a->isEqual(*b));
  // Equal chains must hash alike. The hash takes in only the leaf and its parent, here "bob" and
  // "Users", so the differing owner and volume objects do not enter into it.
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*path({"Users", "alice"})));
  EXPECT_FALSE(a->isEqual(*path({"Users"})));
  // The same volume name with another UUID makes a different volume, even though all other levels
  // match.
  EXPECT_FALSE(a->isEqual(*FullyQualifiedIdentifier::makeWithIdentifierArray(
      {client("Office", 5), volume("Data", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"), "Users", "bob"})));
}

TEST(FullyQualifiedIdentifier, DirectoryIdentifierOfTheChain) {
  EXPECT_FALSE(FullyQualifiedIdentifier::make(client("Office", 5))->directoryIdentifier());
  auto root = path({})->directoryIdentifier();
  ASSERT_TRUE(root);
  // The names from level 3 on become components 1 and up, so a chain ending at the volume still
  // yields the one component that stands for the root.
  EXPECT_EQ(root->count(), 1u);
  auto bob = path({"Users", "bob"})->directoryIdentifier();
  ASSERT_TRUE(bob);
  // The owner is not carried over: the path starts with "*" where the chain has Office.
  EXPECT_EQ(bob->compositePath(), "*:Data:Users/bob");
  EXPECT_EQ(bob->volumeID()->UUID(), kUUID);
}

TEST(FullyQualifiedIdentifier, LooseIdentifiersAreConformed) {
  // All three levels are plain texts, so conformed() has to work out from each text what kind of
  // identifier to make.
  Ref loose = FullyQualifiedIdentifier::makeWithIdentifierArray({"501", "Data", "Users"});
  Ref conformed = loose->conformed();
  auto owner = std::dynamic_pointer_cast<const ClientIdentifier>(*conformed->fullyQualifiedIdentifierOfLength(1)->leafIdentifier().object());
  ASSERT_TRUE(owner);
  // A text made of digits becomes the owner's serial number, whereas "alice" below becomes a name
  // with the wildcard number.
  EXPECT_EQ(owner->serialNumber(), 501u);
  auto data = std::dynamic_pointer_cast<const VolumeIdentifier>(*conformed->fullyQualifiedIdentifierOfVolume()->leafIdentifier().object());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->name(), "Data");
  // "Data" is not in UUID form, so it is taken as the volume's name and the UUID stays unset.
  EXPECT_FALSE(data->UUID());
  EXPECT_EQ(conformed->leafIdentifier(), PlistValue("Users"));
  EXPECT_EQ(loose->leafIdentifier(), PlistValue("Users"));
  EXPECT_TRUE(loose->fullyQualifiedIdentifierOfLength(1)->leafIdentifier().isString());  // the original is untouched

  Ref byUUID = FullyQualifiedIdentifier::makeWithIdentifierArray({"alice", kUUID})->conformed();
  auto named = std::dynamic_pointer_cast<const VolumeIdentifier>(*byUUID->leafIdentifier().object());
  ASSERT_TRUE(named);
  EXPECT_EQ(named->UUID(), kUUID);
  auto alice = std::dynamic_pointer_cast<const ClientIdentifier>(*byUUID->fullyQualifiedIdentifierOfParent()->leafIdentifier().object());
  EXPECT_EQ(alice->name(), "alice");
  EXPECT_EQ(alice->serialNumber(), ClientIdentifier::kWildcardNumber);
  // A level 2 that names no volume keeps its value.
  EXPECT_EQ(FullyQualifiedIdentifier::makeWithIdentifierArray({"7", 12})->conformed()->leafIdentifier(), PlistValue(12));
}

TEST(FullyQualifiedIdentifier, KeyedArchiveCarriesTheWholeChain) {
  // The levels mix identifier objects, texts and a number. The lone byte E9 at the end of the
  // fourth level is not valid UTF-8, so this also checks that such a name survives archiving.
  Ref chain = FullyQualifiedIdentifier::makeWithIdentifierArray(
      {client("Office", 5), volume("Data"), "Users", std::string("caf\xE9", 4), 42});
  Ref back = FullyQualifiedIdentifier::unarchived(FullyQualifiedIdentifier::archivedData(chain));
  EXPECT_EQ(back->length(), 5u);
  EXPECT_TRUE(back->isEqual(*chain));
  EXPECT_EQ(back->compositePath(), chain->compositePath());
  // Equality accepts a wildcard owner for any other, so isEqual() alone would not prove that the
  // name and number came back; they are checked one by one.
  auto owner = std::dynamic_pointer_cast<const ClientIdentifier>(*back->fullyQualifiedIdentifierOfLength(1)->leafIdentifier().object());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->name(), "Office");
  EXPECT_EQ(owner->serialNumber(), 5u);
}

TEST(FullyQualifiedIdentifier, DamagedOrForeignArchivesAreBadData) {
  // A node identifier of a class the chain does not allow (a date).
  Ref withDate = FullyQualifiedIdentifier::makeWithIdentifierArray({client("Office", 5), PlistValue(PlistDate())});
  // Archiving accepts the date; the list of allowed classes is applied on decoding, which is where
  // the error must arise.
  PlistData archive = FullyQualifiedIdentifier::archivedData(withDate);
  testing::expectDataBad([&] { FullyQualifiedIdentifier::unarchived(archive); });
  // Not a chain at all, and not an archive.
  testing::expectDataBad([] {
    // The archive is well formed, but its root object is an owner and not a chain.
    FullyQualifiedIdentifier::unarchived(ClientIdentifier::archivedData(ClientIdentifier::make("x", 1)));
  });
  testing::expectDataBad([] { FullyQualifiedIdentifier::unarchived(PlistData(40, 0xAB)); });
  // Every truncation of a good archive.
  PlistData good = FullyQualifiedIdentifier::archivedData(path({"Users"}));
  // Runs from the empty archive to one byte short of the whole; the full length is left out
  // because it decodes.
  for (size_t length = 0; length < good.size(); ++length)
    testing::expectDataBad([&] { FullyQualifiedIdentifier::unarchived(PlistData(good.begin(), good.begin() + long(length))); });
}

}  // namespace
}  // namespace kavrell
