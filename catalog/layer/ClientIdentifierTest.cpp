/*
 * Pins down how a client identifier, an owner's name with a 32-bit number, is built, compared,
 * hashed and stored. Loosely typed owner values go through clientWithIdentifier, and the name and
 * number that come out are checked. The same pair then makes round trips through the byte form and
 * the keyed archive, with damaged or foreign input expected to raise a data error.
 */
#include "catalog/layer/ClientIdentifier.h"

#include <gtest/gtest.h>

#include "platform/KeyedArchiver.h"
#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::hexBytes;

constexpr uint32_t kAny = ClientIdentifier::kWildcardNumber;

TEST(ClientIdentifier, OwnerGivenLooselyBecomesAnIdentifier) {
  struct Case {
    PlistValue given;
    std::string name;
    uint32_t number;
  };
  const Case cases[] = {
      {PlistValue("501"), "*", 501},
      {PlistValue(" 42abc"), "*", 42},          // leading digits count, as a number reader takes them
      {PlistValue("alice"), "alice", kAny},     // integer value 0: known by name only
      {PlistValue("0"), "0", kAny},
      {PlistValue(7), "*", 7},
      {PlistValue(PlistDate()), "*", kAny},     // neither text nor number: every owner
      {PlistValue(), "*", kAny},
      {PlistValue("4294967296"), "4294967296", kAny},  // no number 0 from 32-bit truncation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.description());
    ClientIdentifierRef client = ClientIdentifier::clientWithIdentifier(c.given);
    EXPECT_EQ(client->name(), c.name);
    EXPECT_EQ(client->serialNumber(), c.number);
  }
  // A value that already holds an identifier is handed back as the same object, so no second one
  // is made.
  ClientIdentifierRef stored = ClientIdentifier::make("host", 12);
  EXPECT_EQ(ClientIdentifier::clientWithIdentifier(PlistValue(PlistObjectRef(stored))), stored);
}

TEST(ClientIdentifier, WildcardMatchesAnyOwnerAndNamesDoNotCount) {
  // Because the wildcard matches whatever it is compared with, equality is not transitive: by this
  // rule aliceAny equals both alice7 and alice8, which differ from each other.
  ClientIdentifier aliceAny("alice", kAny), bob7("bob", 7), alice7("alice", 7), alice8("alice", 8);
  EXPECT_TRUE(aliceAny.isEqual(bob7));
  EXPECT_TRUE(bob7.isEqual(aliceAny));
  EXPECT_FALSE(alice7.isEqual(alice8));
  EXPECT_TRUE(alice7.isEqual(ClientIdentifier("someone else", 7)));
  // The rotation is 32 bits wide: 0x80000001 shifted left by 4 leaves 0x10, and the top digit 8
  // wraps round to give 0x18.
  EXPECT_EQ(ClientIdentifier("x", 0x80000001).hash(), 0x18u);  // rotated left by 4
  // Equal identifiers must hash alike, so the name has to stay out of the hash.
  EXPECT_EQ(ClientIdentifier("a", 7).hash(), ClientIdentifier("b", 7).hash());
  EXPECT_EQ(ClientIdentifier("host", 12).description(), "host(#12)");
}

TEST(ClientIdentifier, ByteFormIsNameThenNumber) {
  ClientIdentifier host("host", 12);
  const Bytes golden = hexBytes("0004 686f7374 0000000c");
  EXPECT_EQ(testing::bytesOf(host), golden);
  EXPECT_EQ(host.sizeEstimate(), 10u);
  std::shared_ptr<ClientIdentifier> back;
  EXPECT_EQ(testing::readFrom(golden, [&](ByteStreamReader& r) { back = std::make_shared<ClientIdentifier>(r); }), 0u);
  EXPECT_EQ(back->name(), "host");
  EXPECT_EQ(back->serialNumber(), 12u);

  // A name that is not UTF-8 travels in its lossless form and comes back the same.
  ClientIdentifier raw(std::string("caf\xE9", 4), 3);
  // The byte E9 opens a three-byte UTF-8 sequence, and the name ends there.
  Bytes bytes = testing::bytesOf(raw);
  testing::readFrom(bytes, [&](ByteStreamReader& r) { back = std::make_shared<ClientIdentifier>(r); });
  EXPECT_EQ(back->name(), raw.name());
}

TEST(ClientIdentifier, DamagedByteFormIsBadData) {
  auto read = [](const Bytes& bytes) {
    return [bytes] { testing::readFrom(bytes, [](ByteStreamReader& r) { ClientIdentifier client(r); }); };
  };
  testing::expectDataBad(read(hexBytes("0004 686f7374 00000000")), "invalid client number");
  testing::expectDataBad(read(hexBytes("FFFF 00000001")), "invalid client name");
  const Bytes good = hexBytes("0004 686f7374 0000000c");
  // Lengths 0 to 9 cut the ten bytes at each possible place; the message is left open because the
  // cut falls in different fields.
  for (size_t length = 0; length < good.size(); ++length)
    testing::expectDataBad(read(Bytes(good.begin(), good.begin() + long(length))));
}

TEST(ClientIdentifier, KeyedArchiveRoundTripsAndRefusesOthers) {
  // 0x80000000 would turn negative in a signed 32-bit value, so it checks that the top bit
  // survives the archive.
  for (uint32_t number : {12u, kAny, 0x80000000u}) {
    ClientIdentifierRef client = ClientIdentifier::make("host", number);
    ClientIdentifierRef back = ClientIdentifier::unarchived(ClientIdentifier::archivedData(client));
    EXPECT_EQ(back->name(), "host");
    EXPECT_EQ(back->serialNumber(), number);
  }
  testing::expectDataBad([] { ClientIdentifier::unarchived(Bytes{1, 2, 3}); });
  // Number 0 is no owner; a number beyond 32 bits is no number of ours.
  for (uint64_t number : {uint64_t(0), uint64_t(1) << 32}) {
    testing::expectDataBad([&] {
      // ArchivedAs supplies a hand-made dictionary under the real class name, so unarchiving gets
      // as far as the number check. The second number needs 33 bits and would become 0 if cut to
      // 32.
      ClientIdentifier::unarchived(KeyedArchiver::archivedData(PlistValue(PlistObjectRef(
          std::make_shared<const testing::ArchivedAs>(ClientIdentifier::kClassName, PlistDictionary{{"name", "x"}, {"number", number}})))));
    }, "invalid client number");
  }
  // An archive of another class (a plain text) is refused.
  testing::expectDataBad([] { ClientIdentifier::unarchived(KeyedArchiver::archivedData(PlistValue("host"))); });
}

}  // namespace
}  // namespace kavrell
