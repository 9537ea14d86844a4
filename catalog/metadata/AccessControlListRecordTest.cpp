// Stored access control lists: record bytes, conversion between the three forms,
// equality, dumps, damaged stored forms, and a list carried from one file to another.
#include "catalog/metadata/AccessControlListRecord.h"

#include <sys/acl.h>

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "platform/ExtendedAttributes.h"
#include "repository/io/ByteStreamReader.h"

namespace kavrell {
namespace {

using testing::Bytes;

// Entries with ids that no user database names, so the text form is the same everywhere.
constexpr const char* kListText = "u::rw-,u:54321:r--,g::r--,g:54322:rw-,m::rw-,o::---";
constexpr const char* kListLines =
    "user::rw-\nuser:54321:r--\ngroup::r--\ngroup:54322:rw-\nmask::rw-\nother::---\n";

std::shared_ptr<AccessControlListRecord> listFromText(const char* text) {
  acl_t acl = acl_from_text(text);
  EXPECT_NE(acl, nullptr) << text;
  auto record = AccessControlListRecord::aclWithACL(static_cast<void*>(acl));
  acl_free(acl);  // the record keeps its own duplicate
  return record;
}

std::shared_ptr<AccessControlListRecord> readList(const Bytes& bytes) {
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  auto list = std::make_shared<AccessControlListRecord>(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return list;
}

TEST(AccessControlListRecord, RecordIsVersionLengthAndExternalForm) {
  auto list = listFromText(kListText);
  const Bytes external = list->external();
  const Bytes bytes = testing::assembled(*list);
  ASSERT_EQ(bytes.size(), 3 + external.size());
  EXPECT_EQ(bytes.size(), list->sizeEstimate());
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(loadBigEndian16(bytes.data() + 1), external.size());
  EXPECT_TRUE(std::equal(external.begin(), external.end(), bytes.begin() + 3));

  auto back = readList(bytes);
  EXPECT_EQ(back->cString(), kListLines);
  EXPECT_EQ(back->external(), external);
  EXPECT_TRUE(back->isEqual(*list));
  EXPECT_EQ(testing::assembled(*back), bytes);
  EXPECT_EQ(AccessControlListRecord::aclWithACL(static_cast<void*>(nullptr)), nullptr);
}

// u32 version 2, then per entry u16 tag, u16 permissions, u32 id, little-endian.
Bytes entry(uint16_t tag, uint16_t perm, uint32_t id = 0xFFFFFFFF) {
  return {uint8_t(tag), uint8_t(tag >> 8), uint8_t(perm), uint8_t(perm >> 8),
          uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
}

Bytes externalForm(std::initializer_list<Bytes> entries) {
  Bytes bytes = {0x02, 0x00, 0x00, 0x00};
  for (const auto& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
  return bytes;
}

TEST(AccessControlListRecord, GoldenRecordOfAThreeEntryList) {
  const Bytes external = externalForm({entry(0x01, 6), entry(0x04, 4), entry(0x20, 0)});
  Bytes record = {0x00, 0x00, 0x1C};
  record.insert(record.end(), external.begin(), external.end());
  // Made from the system object (entries given out of order), and read back.
  EXPECT_EQ(testing::assembled(*listFromText("g::r--,o::---,u::rw-")), record);
  auto back = readList(record);
  EXPECT_EQ(back->cString(), "user::rw-\ngroup::r--\nother::---\n");
  EXPECT_EQ(testing::assembled(*back), record);
}

TEST(AccessControlListRecord, OnlyVersionZeroReads) {
  Bytes bytes = testing::assembled(*listFromText(kListText));
  bytes[0] = 1;
  const KLException e = testing::raised([&] { readList(bytes); });
  EXPECT_EQ(e.name(), "Data");
}

TEST(AccessControlListRecord, ListMadeFromTextAnswersEveryForm) {
  auto fromText = AccessControlListRecord::makeWithCString(kListText);
  EXPECT_NE(fromText->acl(), nullptr);
  EXPECT_EQ(fromText->external(), listFromText(kListText)->external());
  // The text keeps the form it was given; the external form reads back to the same list.
  EXPECT_EQ(fromText->cString(), kListText);
  EXPECT_EQ(AccessControlListRecord::makeWithExternal(fromText->external())->cString(), kListLines);
}

TEST(AccessControlListRecord, EqualByExternalFormElseByText) {
  // The same entries stored in another order: different external forms, the same text.
  auto a = AccessControlListRecord::makeWithExternal(externalForm({entry(0x01, 6), entry(0x04, 4), entry(0x20, 0)}));
  auto b = AccessControlListRecord::makeWithExternal(externalForm({entry(0x20, 0), entry(0x01, 6), entry(0x04, 4)}));
  ASSERT_NE(a->external(), b->external());
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_TRUE(b->isEqual(*a));
  EXPECT_FALSE(a->isEqual(*listFromText("u::rw-,g::r--,o::r--")));
  EXPECT_TRUE(a->isEqual(*a));
  // Lists made from system objects are stored in one order, whatever order they came in.
  EXPECT_EQ(listFromText("u::rw-,g::r--,o::---")->external(), listFromText("o::---,g::r--,u::rw-")->external());
}

TEST(AccessControlListRecord, DumpIsOneLine) {
  EXPECT_EQ(listFromText(kListText)->dumpDescription(),
            "user::rw-|user:54321:r--|group::r--|group:54322:rw-|mask::rw-|other::---|");
}

TEST(AccessControlListRecord, DamagedStoredFormsAreRefused) {
  const Bytes good = externalForm({entry(0x01, 6), entry(0x02, 4, 54321), entry(0x04, 4), entry(0x10, 4), entry(0x20, 0)});
  Bytes cut = good;
  cut.resize(good.size() - 3);
  Bytes version = good;
  version[0] = 1;
  struct Case {
    const char* what;
    Bytes external;
  } cases[] = {
      {"empty", {}},
      {"shorter than its header", {0x02, 0x00, 0x00}},
      {"another version", version},
      {"entry cut short", cut},
      {"unknown tag", externalForm({entry(0x01, 6), entry(0x40, 4), entry(0x04, 4), entry(0x20, 0)})},
      {"permission bits beyond rwx", externalForm({entry(0x01, 0x0E), entry(0x04, 4), entry(0x20, 0)})},
      {"no entry for others", externalForm({entry(0x01, 6), entry(0x04, 4)})},
      {"named entry without mask", externalForm({entry(0x01, 6), entry(0x02, 4, 7), entry(0x04, 4), entry(0x20, 0)})},
      {"the same entry twice", externalForm({entry(0x01, 6), entry(0x01, 4), entry(0x04, 4), entry(0x20, 0)})},
  };
  ASSERT_EQ(AccessControlListRecord::makeWithExternal(good)->cString(),
            "user::rw-\nuser:54321:r--\ngroup::r--\nmask::r--\nother::---\n");
  for (const auto& c : cases) {
    auto list = AccessControlListRecord::makeWithExternal(c.external);
    const KLException e = testing::raised([&] { list->cString(); });
    EXPECT_EQ(e.name(), "Data") << c.what;
    EXPECT_TRUE(e.hasFlag(".DataBad")) << c.what;
    // Stored bytes are still written back as they are, and equal only themselves.
    EXPECT_EQ(readList(testing::assembled(*list))->external(), c.external) << c.what;
    EXPECT_TRUE(list->isEqual(*AccessControlListRecord::makeWithExternal(c.external))) << c.what;
    EXPECT_FALSE(list->isEqual(*listFromText(kListText))) << c.what;
  }
  // Text that does not parse (an older system's form).
  const KLException e = testing::raised(
      [] { AccessControlListRecord::makeWithCString("!#acl 1\nuser:A:allow:read\n")->external(); });
  EXPECT_TRUE(e.hasFlag(".DataBad"));
}

TEST(AccessControlListRecord, ListOfOneFileIsSetOnAnother) {
  testing::TemporaryFolder folder;
  const std::string from = folder.at("from");
  const std::string to = folder.at("to");
  testing::writeFile(from, "x");
  testing::writeFile(to, "y");
  acl_t acl = acl_from_text(kListText);
  const int set = acl_set_file(from.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  if (set != 0) GTEST_SKIP() << "no access control lists in /tmp: " << std::strerror(errno);

  int err = 0;
  auto live = AccessControlList::readExtended(from, err);
  ASSERT_TRUE(live) << err;
  auto stored = readList(testing::assembled(*AccessControlListRecord::aclWithACL(live.get())));
  ASSERT_EQ(acl_set_file(to.c_str(), ACL_TYPE_ACCESS, acl_t(stored->acl())), 0) << std::strerror(errno);
  auto applied = AccessControlList::readExtended(to, err);
  ASSERT_TRUE(applied) << err;
  EXPECT_EQ(applied->text(), kListLines);
}

}  // namespace
}  // namespace kavrell
