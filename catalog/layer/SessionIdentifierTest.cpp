/*
 * Checks the identifier's two byte forms against fixed bytes in both directions, the growth of
 * generations, and the refusal of damaged or cut input.
 */
#include "catalog/layer/SessionIdentifier.h"

#include <gtest/gtest.h>

#include "catalog/layer/testing/IdentifierTestSupport.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::hexBytes;

SessionIdentifier readSession(const Bytes& bytes, size_t* left = nullptr) {
  SessionIdentifier session;
  // The lambda assigns to the outer value because the reading constructor needs a live reader,
  // which exists only while readFrom runs.
  size_t remaining = testing::readFrom(bytes, [&](ByteStreamReader& r) { session = SessionIdentifier(r); });
  if (left) *left = remaining;
  return session;
}

TEST(SessionIdentifier, ShortAndLongByteForms) {
  struct Case {
    SessionIdentifier session;
    const char* golden;
  };
  const Case cases[] = {
      {SessionIdentifier(0x1234), "00001234"},
      {SessionIdentifier(0x1234, 3), "00000000 01 00001234 00000003"},
      {SessionIdentifier(0, 0), "00000000 01 00000000 00000000"},  // number 0 needs the long form
  };
  for (const Case& c : cases) {
    SessionIdentifier session = c.session;
    const Bytes golden = hexBytes(c.golden);
    EXPECT_EQ(testing::bytesOf(session), golden);
    // 99 is a value the call must overwrite, so the 0 checked below proves that the whole input
    // was consumed.
    size_t left = 99;
    SessionIdentifier back = readSession(golden, &left);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(back.number(), session.number());
    EXPECT_EQ(back.generation(), session.generation());
  }
  // Generations do not take part in equality.
  EXPECT_EQ(SessionIdentifier(0x1234), SessionIdentifier(0x1234, 3));
  EXPECT_NE(SessionIdentifier(5), SessionIdentifier(6));
  EXPECT_EQ(SessionIdentifier(0x1234, 3).hash(), 0x12340u);
  // 0x10000001 shifted left by 4 is 0x100000010; the top digit falls out of the 32 bits and 0x10
  // remains.
  EXPECT_EQ(SessionIdentifier(0x10000001).hash(), 0x10u);
}

TEST(SessionIdentifier, GenerationsOnlyGrow) {
  struct Case {
    uint32_t start, after, expected;
  };
  // The pair 5 and 5 is the boundary: an equal generation must still move on, to 6.
  const Case cases[] = {{5, 2, 5}, {5, 5, 6}, {5, 9, 10}, {0, 0, 1}};
  for (const Case& c : cases) {
    SessionIdentifier session(1, c.start);
    session.nextGenerationAfter(c.after);
    EXPECT_EQ(session.generation(), c.expected) << c.start << " after " << c.after;
  }
  SessionIdentifier session(1, 4);
  session.nextGeneration();
  EXPECT_EQ(session.generation(), 5u);
}

TEST(SessionIdentifier, DamagedLongFormIsBadData) {
  testing::expectDataBad([] { readSession(hexBytes("00000000 02 00000001 00000001")); });
  testing::expectDataBad([] { readSession(hexBytes("00000000 00 00000001 00000001")); });
  const Bytes good = hexBytes("00000000 01 00001234 00000003");
  // Lengths 0 to 12 cut the record inside or between its fields. Even the first four bytes alone
  // are not a valid short form, since they are zero.
  for (size_t length = 0; length < good.size(); ++length)
    testing::expectDataBad([&] { readSession(Bytes(good.begin(), good.begin() + long(length))); });
}

}  // namespace
}  // namespace kavrell
