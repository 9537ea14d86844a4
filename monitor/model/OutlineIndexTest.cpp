/*
 * Builds identifiers by hand and sends them through encode() and decode(), so that the look-ups
 * run on what an archive really yields; then gives decode() input it must refuse. The searches
 * mostly use a wildcard owner, which matches the outline's own.
 */
#include "monitor/model/OutlineIndex.h"

#include <gtest/gtest.h>

#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {
namespace {

// Builds owner, volume "Data", then the names in order; chain("host", 7, {"etc"}) has three
// levels. Appending returns a new identifier, so each result must be assigned back.
FullyQualifiedIdentifierRef chain(const std::string& owner, uint32_t number, const std::vector<std::string>& names) {
  auto identifier = FullyQualifiedIdentifier::make(PlistObjectRef(ClientIdentifier::make(owner, number)));
  identifier = identifier->fullyQualifiedIdentifierByAppendingIdentifier(
      PlistObjectRef(VolumeIdentifier::makeWithName("Data")));
  for (const auto& name : names) identifier = identifier->fullyQualifiedIdentifierByAppendingIdentifier(name);
  return identifier;
}

TEST(OutlineIndexTest, HoldsItemsAtAndBelowItsIdentifiersWhateverTheirOwner) {
  const auto outline = OutlineIndex::decode(OutlineIndex::encode(
      {chain("host", 7, {"Users", "bob"}), chain("host", 7, {"Users", "bob", "notes.txt"}), chain("host", 7, {"etc"})}));
  ASSERT_EQ(outline->identifiers().size(), 3u);
  const uint32_t any = ClientIdentifier::kWildcardNumber;
  EXPECT_TRUE(outline->holds(*chain("*", any, {"Users", "bob"})));
  EXPECT_TRUE(outline->holds(*chain("*", any, {"Users", "bob", "deep", "file"})));
  EXPECT_TRUE(outline->holds(*chain("*", any, {"etc", "passwd"})));
  // Containment runs downwards only: "Users" lies above outlined items but is not outlined itself.
  EXPECT_FALSE(outline->holds(*chain("*", any, {"Users"})));
  EXPECT_FALSE(outline->holds(*chain("*", any, {"Users", "alice"})));
  // The path below the owner is outlined, so the hash matches; the different owner alone makes the
  // answer false.
  EXPECT_FALSE(outline->holds(*chain("other", 9, {"etc"})));
}

TEST(OutlineIndexTest, RefusesWhatIsNotAnArrayOfIdentifiers) {
  const PlistData good = OutlineIndex::encode({chain("host", 7, {"a"})});
  PlistData truncated(good.begin(), good.begin() + good.size() / 2);
  // The cases fail at different stages. Texts and a bare owner are of admitted classes, so they
  // pass the unarchiver and are refused by the check on each element.
  const struct {
    const char* label;
    PlistData data;
  } cases[] = {
      {"empty", {}},
      {"not an archive", PlistData{'b', 'p', 'l', 'i', 's', 't'}},
      {"truncated", truncated},
      {"a dictionary at the root", KeyedArchiver::archivedData(PlistValue(PlistDictionary{{"a", PlistValue(1)}}))},
      {"texts in the array", KeyedArchiver::archivedData(PlistValue(PlistArray{PlistValue("a")}))},
      {"an owner in the array", KeyedArchiver::archivedData(PlistValue(
                                    PlistArray{PlistValue(PlistObjectRef(ClientIdentifier::make("h", 3)))}))},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.label);
    EXPECT_EQ(testing::raised([&] { OutlineIndex::decode(bad.data); }).name(), KLException::Data);
  }
}

}  // namespace
}  // namespace kavrell
