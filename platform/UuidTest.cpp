/*
 * Checks that UUIDs survive the way through text, that either letter case is read but upper case
 * written, and that malformed text is refused.
 */
#include "platform/Uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrell {
namespace {

TEST(UuidTest, TextRoundTrip) {
  Uuid made = Uuid::generate();
  EXPECT_FALSE(made.isNull());
  auto parsed = Uuid::parse(made.text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, made);
  EXPECT_EQ(Uuid::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427")->text(), "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_TRUE(Uuid().isNull());
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

TEST(UuidTest, MalformedTextIsRefused) {
  for (const char* text : {"", "1B4E28BA-2FA1-11D2-883F-0016D3CCA42", "1B4E28BA-2FA1-11D2-883F-0016D3CCA4277",
                           "1B4E28BA_2FA1-11D2-883F-0016D3CCA427", "ZB4E28BA-2FA1-11D2-883F-0016D3CCA427"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
  // The view holds 37 bytes with a NUL at the end. Read as a C string it would look valid, so the
  // size check must refuse it.
  EXPECT_FALSE(Uuid::parse(std::string_view("1B4E28BA-2FA1-11D2-883F-0016D3CCA427\0", 37)));
}

TEST(UuidTest, GeneratedValuesDiffer) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Uuid::generate());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace kavrell
