// List records: read back through the record reader table, extra bytes refused, and
// written by NewListPackage, also as the chunk records of a spilled list.
#include <gtest/gtest.h>

#include <map>

#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/package/ListPackage.h"
#include "repository/package/NewListPackage.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

std::shared_ptr<ContentPackage> decode(const Bytes& record) {
  // The reader works on a shared heap copy and is handed its holder too, so a caller may pass a
  // temporary and change its own bytes later.
  auto holder = std::make_shared<const Bytes>(record);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  return ContentPackage::decodePackageFromReader(reader, nullptr);
}

Bytes assemble(NewContentPackage& record) {
  // The writer gets a buffer of fixed size, so the estimate must not fall below the real size; the
  // surplus is cut off afterwards by the writer's length.
  Bytes buffer(record.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  record.assembleContents(writer);
  writer.close();
  buffer.resize(writer.length());
  return buffer;
}

std::vector<uint32_t> numbers(const PackageList& list) {
  std::vector<uint32_t> out;
  list.iterateNumbers([&](uint32_t n, bool, bool&) { out.push_back(n); });
  return out;
}

// The list part begins at the ninth byte. Its 0x03E8 is 1000, the first of the five numbers the
// tests expect, 1000 to 1004.
const Bytes kRecord = {0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,  // header: list record 7
                       0x00, 0x07, 0x00, 0x10, 0x00, 0x00, 0x03, 0xE8, 0xFF, 0x00, 0x00};

TEST(ListPackageTest, ReadsThroughTheRecordTable) {
  auto record = std::dynamic_pointer_cast<ListPackage>(decode(kRecord));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->number(), 7u);
  EXPECT_EQ(numbers(*record->list()), (std::vector<uint32_t>{1000, 1001, 1002, 1003, 1004}));
  EXPECT_TRUE(record->isEqual(*decode(kRecord)));
  EXPECT_EQ(record->hash(), decode(kRecord)->hash());
}

TEST(ListPackageTest, RefusesExtraAndMissingBytes) {
  Bytes extra = kRecord;
  extra.push_back(0x55);
  try {
    decode(extra);
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "extranious data");
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
  // Without its last byte the list itself is cut short. Which error that gives is left open, so
  // just the exception type is checked.
  Bytes shortened(kRecord.begin(), kRecord.end() - 1);
  EXPECT_THROW(decode(shortened), KLException);
}

TEST(ListPackageTest, WriterRoundTripAndCopy) {
  NewListPackage record(nullptr);
  record.setNumber(7);
  auto list = std::make_shared<NewPackageList>(&record);
  for (uint32_t n = 1000; n <= 1004; ++n) list->append(n);
  record.setPackageList(list);
  EXPECT_EQ(assemble(record), kRecord);

  auto read = std::dynamic_pointer_cast<ListPackage>(decode(kRecord));
  // The copy is built from the decoded record instead of appended numbers, yet must give the same
  // bytes as the record it came from.
  NewListPackage copy(*read, read->list(), 0x001 | NewListPackage::kCopyList, nullptr);
  EXPECT_EQ(assemble(copy), kRecord);
}

TEST(ListPackageTest, SpilledChunksBecomeListRecords) {
  NewListPackage container(nullptr);  // stands for any record holding a list
  std::map<uint32_t, Bytes> written;
  uint32_t next = 500;
  // Each chunk record is numbered and assembled inside the callback, so the written map holds
  // finished bytes under 500, 501 and so on.
  RecordListContainer spill(container, [&](NewContentPackage& record) {
    record.setNumber(next++);
    written[record.number()] = assemble(record);
  });
  NewPackageList list(&spill);
  // Neighbours lie far apart: 0 gives 0x80000000, 1 gives 0x10000001, 2 gives 0x80000002. No two
  // numbers appended in a row are consecutive, so the list cannot shrink to a few runs and has to
  // spill.
  for (uint32_t i = 0; i < 10000; ++i) list.append((i % 2 ? 0x10000000 : 0x80000000) + i);
  const Bytes body = list.assembledBytes();
  ASSERT_EQ(written.size(), 2u);
  size_t total = 0;
  for (const auto& [number, bytes] : written) {
    auto record = std::dynamic_pointer_cast<ListPackage>(decode(bytes));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->number(), number);
    EXPECT_FALSE(record->list()->listOfLists());
    // Just the sum is compared: the chunks together must hold all 10000 numbers, whichever chunk a
    // number went to.
    total += numbers(*record->list()).size();
  }
  EXPECT_EQ(total, 10000u);
  // The container keeps nine bytes in place of ten thousand numbers. 0x01F4 is 500, the number of
  // the first chunk record.
  EXPECT_EQ(body, (Bytes{0x00, 0x05, 0x00, 0x11, 0x00, 0x00, 0x01, 0xF4, 0x01}));
}

}  // namespace
}  // namespace kavrell
