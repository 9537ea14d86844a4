// Extended attributes: their record form byte for byte, values held in data records of
// a real archive, damage, and the listing of live attributes (names are bytes).
#include "catalog/metadata/ExtendedAttribute.h"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/NewForkDataList.h"
#include "platform/ExtendedAttributes.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/sets/ClonedPackageList.h"
#include "repository/package/ContentPackage.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/package/NewContentPackage.h"
#include "repository/package/NewListPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageListIterator.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/PackageStore.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RecordFormat.h"
#include "repository/package/testing/ArchiveFixture.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The writer gets exactly the estimated room, so each use also depends on sizeEstimate being large
// enough. The buffer is then cut to the bytes really written.
Bytes assemble(WritableContent& content) {
  Bytes buffer(content.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  content.assembleContents(writer);
  buffer.resize(writer.length());
  return buffer;
}

// Reads an attribute that must take every byte.
ExtendedAttribute::Ref readAttribute(const Bytes& bytes) {
  // The buffer is shared with the reader, so that a list taken from it need not depend on this
  // function's local copy.
  auto holder = std::make_shared<Bytes>(bytes);
  ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
  auto attribute = std::make_shared<ExtendedAttribute>(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return attribute;
}

// Without the i >> 8 term the bytes would repeat every 256 positions and all full 32768-byte
// pieces would be equal. With it, neighbouring pieces differ by 128 at each position, so swapping
// them is noticed. Pieces two apart are still equal, since 65536 >> 8 is 256 and vanishes in a
// byte.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return bytes;
}

// The record being written, as the lists inside it see it: how many lists it holds, and
// the list records a spilled list is written into (kept in memory).
class FakeContainer : public NewListContainer {
 public:
  explicit FakeContainer(unsigned lists = 1) : lists_(lists) {}
  unsigned listCount() const override { return lists_; }
  // Keeps each chunk under the number it returns, and the numbers are handed out in rising order.
  uint32_t writeListRecord(const std::vector<uint8_t>& chunk, int, bool) override {
    written_[next_] = chunk;
    return next_++;
  }
  const std::map<uint32_t, Bytes>& written() const { return written_; }

 private:
  unsigned lists_;
  // Starts well above the numbers that the tests hand out for data records (from 5, 10 and 70), so
  // a list record cannot be mistaken for one of those.
  uint32_t next_ = 900;
  std::map<uint32_t, Bytes> written_;
};

// Keeps the list's order and any repeats, which a set would hide; the order of the numbers is the
// order of the value's bytes.
std::vector<uint32_t> numbersOf(const PackageList& list) {
  std::vector<uint32_t> numbers;
  list.iterateNumbers([&](uint32_t number, bool, bool&) { numbers.push_back(number); });
  return numbers;
}

// ---- Record form ----

TEST(ExtendedAttributeTest, RecordBytes) {
  // A big-endian 16-bit length, then the six name bytes without a terminator.
  const Bytes name = {0x00, 0x06, 'u', 's', 'e', 'r', '.', 'a'};
  auto with = [&](Bytes salad) {
    Bytes all = name;
    all.insert(all.end(), salad.begin(), salad.end());
    return all;
  };
  // In the first case the salad length 8 is made of 2 bytes for itself, 1 for ingredient number 1,
  // 2 for the value's length, 2 for "xy" and 1 for the closing zero. The empty value drops two
  // bytes to 6, and with no value just the length and the closing zero remain, 3 in all.
  struct Case {
    const char* what;
    ExtendedAttribute::Ref attribute;
    Bytes expected;
  } cases[] = {
      {"value", std::make_shared<ExtendedAttribute>("user.a", bytesOf("xy")),
       with({0x00, 0x08, 0x01, 0x00, 0x02, 'x', 'y', 0x00})},
      // An empty value is a value: written as length 0, not left out.
      {"empty value", std::make_shared<ExtendedAttribute>("user.a", Bytes{}),
       with({0x00, 0x06, 0x01, 0x00, 0x00, 0x00})},
      {"no value", std::make_shared<ExtendedAttribute>("user.a"), with({0x00, 0x03, 0x00})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes written = assemble(*c.attribute);
    EXPECT_EQ(written, c.expected);
    // The estimate may be too large but must not be too small.
    EXPECT_LE(written.size(), c.attribute->sizeEstimate());
  }
}

// A 70000-byte value is stored as records of 32768, 32768 and 4464 bytes in that order,
// and the record then carries the list alone (ingredient 2), though the value is held.
TEST(ExtendedAttributeTest, StoredValueRecordCarriesTheListOnly) {
  const Bytes value = pattern(70000, 1);
  ExtendedAttribute attribute("user.a", value);
  FakeContainer container;
  std::vector<Bytes> pieces;
  // This writer claims 10 bytes more than it was given, so the total shows whether the writer's
  // own count is added up: 70000 + 3 * 10. The piece is kept before the number is formed, so the
  // first number is 4 + 1 = 5.
  const uint64_t written = attribute.storeForPackage(&container, [&](const uint8_t* bytes, size_t length,
                                                                     uint64_t* count) {
    pieces.emplace_back(bytes, bytes + length);
    *count = length + 10;
    return uint32_t(4 + pieces.size());
  });
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 32768u);
  EXPECT_EQ(pieces[1].size(), 32768u);
  EXPECT_EQ(pieces[2].size(), 4464u);
  // Equal sizes would not reveal swapped pieces, so the joined bytes are compared as well.
  Bytes joined;
  for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  EXPECT_EQ(joined, value);
  EXPECT_EQ(written, 70000u + 30);
  EXPECT_FALSE(attribute.inByteStream());
  EXPECT_TRUE(attribute.writable());
  // Storing does not release the value; only the record changes its form.
  ASSERT_TRUE(attribute.data());
  EXPECT_EQ(*attribute.data(), value);

  // The list 5, 6, 7 delta-coded: count 6 bytes, flags 0x0010, 00 00 00 05, +1, +1.
  const Bytes expected = {0x00, 0x06, 'u',  's',  'e',  'r',  '.',  'a',  0x00, 0x10, 0x02, 0x00, 0x0A,
                          0x00, 0x06, 0x00, 0x10, 0x00, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00};
  const Bytes record = assemble(attribute);
  EXPECT_EQ(record, expected);
  EXPECT_LE(record.size(), attribute.sizeEstimate());

  auto read = readAttribute(record);
  // Reading the record alone fetches no data records, so there is no value until readFromStore is
  // called.
  EXPECT_FALSE(read->data());
  EXPECT_FALSE(read->writable());
  ASSERT_TRUE(read->packageList());
  EXPECT_EQ(numbersOf(*read->packageList()), (std::vector<uint32_t>{5, 6, 7}));
  // Written again unchanged, a read list keeps its bytes.
  EXPECT_EQ(assemble(*read), expected);
}

// Names and values are bytes: text that is not UTF-8 comes back exactly, at the value
// sizes a capture meets (empty, 10 and 1,500 bytes, and the largest that fits).
TEST(ExtendedAttributeTest, NamesAndValuesRoundTripAsBytes) {
  // The last name has its length spelled out: five bytes of "user." and two more.
  const std::string names[] = {"user.plain", std::string("user.\xff\xfe\x80 bad"), "trusted.t",
                               "security.capability", "system.posix_acl_default", std::string("user.\xc3\x28", 7)};
  // The fourth value joins a broken two-byte sequence and an encoded surrogate, neither of which
  // is valid UTF-8. The last one has 65529 bytes and fills the salad's 16-bit length up to 65535.
  const Bytes values[] = {{}, pattern(10, 2), pattern(1500, 3), bytesOf("\xc3\x28\xed\xa0\x80"), pattern(ExtendedAttribute::kLargestValueInRecord, 4)};
  for (const auto& name : names) {
    for (const auto& value : values) {
      SCOPED_TRACE(name + " / " + std::to_string(value.size()));
      ExtendedAttribute attribute(name, value);
      const Bytes record = assemble(attribute);
      EXPECT_LE(record.size(), attribute.sizeEstimate());
      auto read = readAttribute(record);
      EXPECT_EQ(read->name(), name);
      ASSERT_TRUE(read->data());
      EXPECT_EQ(*read->data(), value);
      // Even the largest value stays inside the record as long as nobody stores it.
      EXPECT_TRUE(read->inByteStream());
    }
  }
}

TEST(ExtendedAttributeTest, ValueTooLongForTheRecordIsRefusedWhenWritten) {
  // At 65530 bytes it is one too long. The constructor takes it, because such a value can still be
  // stored in data records; only writing it inline is refused.
  ExtendedAttribute attribute("user.big", pattern(ExtendedAttribute::kLargestValueInRecord + 1, 5));
  try {
    assemble(attribute);
    FAIL() << "a value beyond the value coding was written";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), KLException::Bug);
  }
}

// Every cut of a record and a missing name fail as damaged data, never otherwise.
TEST(ExtendedAttributeTest, ShortOrNamelessRecordsAreDamagedData) {
  // 40000 bytes make two pieces, 32768 and 7232, numbered 70 and 71. Together with the plain value
  // below, both forms of the record get cut.
  ExtendedAttribute stored("user.s", pattern(40000, 6));
  FakeContainer container;
  uint32_t next = 70;
  stored.storeForPackage(&container, [&](const uint8_t*, size_t, uint64_t* count) {
    *count = 0;
    return next++;
  });
  for (const Bytes& record : {assemble(*std::make_shared<ExtendedAttribute>("user.v", pattern(300, 7))),
                              assemble(stored)}) {
    // Runs from the empty record up to one byte short of the full one; the full record would be
    // read without error.
    for (size_t cut = 0; cut < record.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Bytes shortened(record.begin(), record.begin() + cut);
      try {
        readAttribute(shortened);
        // Does not leave the test, so the remaining cuts are tried after a failure too.
        ADD_FAILURE() << "a cut record was read";
      } catch (const KLException& e) {
        EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
      }
    }
  }
  // No name, and a salad length that disagrees with its values (longer and shorter).
  const Bytes bad[] = {{0xFF, 0xFF, 0x00, 0x03, 0x00},
                       {0x00, 0x01, 'n', 0x00, 0x08, 0x01, 0x00, 0x01, 'v', 0x00},
                       {0x00, 0x01, 'n', 0x00, 0x06, 0x01, 0x00, 0x01, 'v', 0x00}};
  // A name length of FF FF stands for no name at all. In the other two records the salad really
  // takes 2 + 1 + 2 + 1 + 1 = 7 bytes, while its length field says 8 and then 6.
  for (const Bytes& record : bad) {
    try {
      readAttribute(record);
      ADD_FAILURE() << "a bad record was read";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
    }
  }
}

// ---- Copies, duplicates, references ----

class CountingSorter : public PackageReferenceSorting {
 public:
  void sortPackage(uint32_t number, int type) override { sorted[type].insert(number); }
  void sortPackageRange(uint32_t first, uint32_t length, int type) override {
    // Ranges are spread into single numbers, so the expectation is the same whether 10 to 12
    // arrive as one range or one by one.
    for (uint32_t i = 0; i < length; ++i) sorted[type].insert(first + i);
  }
  // A whole set would otherwise go unrecorded and leave the expectations wrong without a reason
  // shown.
  void sortPackageSet(const PackageNumberSet&, int) override { ADD_FAILURE() << "no sets expected"; }
  std::map<int, std::set<uint32_t>> sorted;
};

TEST(ExtendedAttributeTest, CopiesDuplicatesAndReferences) {
  // Exactly three full pieces, so the numbers are 10, 11 and 12 and no short piece follows.
  ExtendedAttribute original("user.d", pattern(3 * 32768, 8));
  FakeContainer container;
  uint32_t next = 10;
  original.storeForPackage(&container, [&](const uint8_t*, size_t, uint64_t* count) {
    *count = 0;
    return next++;
  });
  DuplicatePackagesIndex duplicates;
  // Makes 3 the original of 11, the middle number, so that a replacement has untouched numbers on
  // both sides.
  duplicates.addPackage(11, 3);

  // Only a read list can refer to duplicates; only a writer list can replace them.
  auto read = readAttribute(assemble(original));
  EXPECT_TRUE(read->hasReferencesToDuplicates(duplicates));
  EXPECT_FALSE(read->replaceDuplicates(duplicates));
  // The same numbers, but in a writer list, which this question does not look at.
  EXPECT_FALSE(original.hasReferencesToDuplicates(duplicates));

  CountingSorter sorter;
  read->addPackageReferencesToSorter(sorter);
  EXPECT_EQ(sorter.sorted[kPackageTypeData], (std::set<uint32_t>{10, 11, 12}));

  // A writable attribute is its own copy; a read one is copied, sharing its list.
  EXPECT_EQ(read->copy().get() == read.get(), false);
  // Compares the pointers: a plain copy shares the very list object, as a reader list is not
  // changed.
  EXPECT_EQ(read->copy()->packageList(), read->packageList());
  auto inline_ = std::make_shared<ExtendedAttribute>("user.i", bytesOf("v"));
  EXPECT_EQ(inline_->copy(), inline_);
  // An attribute without a reader list is returned itself, whatever container is given.
  EXPECT_EQ(inline_->writableCopyForPackage(&container, 0), inline_);

  // The writable copy for a new record writes the same bytes until it is changed; then
  // the duplicate is replaced by its original.
  FakeContainer newRecord;
  auto copy = read->writableCopyForPackage(&newRecord, 0);
  ASSERT_NE(copy, read);
  EXPECT_TRUE(copy->writable());
  EXPECT_EQ(copy->name(), "user.d");
  EXPECT_EQ(assemble(*copy), assemble(original));
  EXPECT_TRUE(copy->replaceDuplicates(duplicates));
  // After the first call the list holds 10, 3, 12 and nothing in it has an original any more, so
  // the answer is false.
  EXPECT_FALSE(copy->replaceDuplicates(duplicates));
  auto replaced = readAttribute(assemble(*copy));
  // The 3 takes the place of the 11 and is not sorted to the front, since moving it would reorder
  // the value's bytes.
  EXPECT_EQ(numbersOf(*replaced->packageList()), (std::vector<uint32_t>{10, 3, 12}));

  // Equality is by name alone.
  ExtendedAttribute sameName("user.d", bytesOf("other"));
  EXPECT_TRUE(sameName.isEqual(original));
  EXPECT_EQ(sameName.hash(), original.hash());
  EXPECT_FALSE(sameName.isEqual(*inline_));
}

// ---- Values in a real archive ----

// A file-like record for these tests (record type 3): an array of attributes, then the
// forks. It holds one package list per stored attribute and per fork.
class NewTestItemPackage : public NewContentPackage {
 public:
  // The container writes spilled list records through the store, which it holds by reference: the
  // store must outlive this record.
  NewTestItemPackage(std::shared_ptr<EnvelopeSink> sink, PackageStore& store)
      : NewContentPackage(std::move(sink)),
        lists_(*this, [&store](NewContentPackage& record) { store.writePackage(record); }) {}
  uint8_t type() const override { return kPackageTypeFile; }
  uint8_t version() const override { return 2; }
  NewListContainer* container() { return &lists_; }

  // Counted afresh on each call, as attributes change from inline to stored while the record is
  // being prepared. Asking inByteStream takes the attribute's lock, so an attribute must not hold
  // that lock while it works on a list.
  unsigned listCount() const override {
    unsigned lists = unsigned(forks.size());
    for (const auto& attribute : attributes) lists += attribute->inByteStream() ? 0 : 1;
    return lists + extraLists;
  }
  uint64_t sizeEstimate() const override {
    // The added 2 is the 16-bit fork count that assembleContents writes after the attributes.
    uint64_t size = NewContentPackage::sizeEstimate() + ObjectArrayValueSizeEstimate(std::optional(attributes)) + 2;
    for (const auto& fork : forks) size += fork->sizeEstimate();
    return size;
  }
  // The order is the format: base fields, attribute array, fork count, forks.
  // TestItemPackage::initWithReader reads them in the same order, so a change here needs the same
  // change there.
  void assembleContents(ByteStreamWriter& writer) override {
    NewContentPackage::assembleContents(writer);
    writer.writeObjectArray(std::optional(attributes));
    writer.writeUInt16(uint16_t(forks.size()));
    for (const auto& fork : forks) fork->assembleContents(writer);
  }

  std::vector<ExtendedAttribute::Ref> attributes;
  std::vector<std::shared_ptr<NewForkDataList>> forks;
  unsigned extraLists = 0;  // stands for many lists, so that lists spill into list records

 private:
  RecordListContainer lists_;
};

class TestItemPackage : public ContentPackage {
 public:
  uint8_t type() const override { return kPackageTypeFile; }
  void initWithReader(ByteStreamReader& reader) override {
    ContentPackage::initWithReader(reader);
    attributes = *reader.readObjectArrayOfClass<ExtendedAttribute>();
    const uint16_t count = reader.readUInt16();
    // The forks follow one another with no length between them; each constructor must stop exactly
    // where the next fork begins.
    for (uint16_t i = 0; i < count; ++i) forks.push_back(std::make_shared<ForkDataList>(reader));
  }
  std::vector<ExtendedAttribute::Ref> attributes;
  std::vector<std::shared_ptr<ForkDataList>> forks;
};

class ExtendedAttributeArchiveTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    ArchiveFixture::SetUp();
    // The table of reader classes is shared by the whole process. TearDown puts the former class
    // back, or later tests would read type 3 records as test items.
    saved_ = ContentPackage::readerClassForType(kPackageTypeFile);
    ContentPackage::registerReaderClass(kPackageTypeFile, [] { return std::make_shared<TestItemPackage>(); });
  }
  void TearDown() override { ContentPackage::registerReaderClass(kPackageTypeFile, saved_); }

  // Writes a record with the attributes (storing those of `storeAtLeast` bytes and more)
  // and a data fork of the given numbers; answers the record's number.
  uint32_t writeRecord(const std::vector<ExtendedAttribute::Ref>& attributes, size_t storeAtLeast,
                       unsigned extraLists = 0, uint64_t* storedBytes = nullptr) {
    auto package = openForCapture();
    auto store = package->packageStore();
    NewTestItemPackage record(store->packageSink()->envelopeSink(), *store);
    record.attributes = attributes;
    // Set before anything is stored, because the container's list count must already be high while
    // the numbers are being appended.
    record.extraLists = extraLists;
    uint64_t stored = 0;
    // Storing comes before writePackage, so that the record is assembled with finished lists. With
    // a limit of 1 every value is stored except an empty one, whose length is 0.
    for (const auto& attribute : attributes) {
      if (attribute->length() >= storeAtLeast) stored += attribute->storeForPackage(record.container(), *package);
    }
    auto fork = std::make_shared<NewForkDataList>(record.container(), ForkDataList::kDataForkName, 5);
    const uint8_t five[] = {1, 2, 3, 4, 5};
    fork->append(package->writeData(five, sizeof five));
    record.forks.push_back(fork);
    store->writePackage(record);
    package->finish();
    package->close();
    if (storedBytes) *storedBytes = stored;
    // Asked only after the record has been written.
    return record.number();
  }

  std::shared_ptr<TestItemPackage> readRecord(RepositoryPackage& package, uint32_t number) {
    // Null if the record was read as another class, which is why a caller checks it first.
    return std::dynamic_pointer_cast<TestItemPackage>(
        package.packageStore()->packageSource()->package(number, kPackageTypeFile));
  }

  RepositoryPackage::Ref openForReading() {
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::kRestore);
    return package;
  }

  // The whole file is read and written back, so callers close the archive first. The XOR with a
  // nonzero mask changes the byte whatever it was, and a second call at the same place would
  // restore it.
  void damageByteAt(uint64_t position) {
    auto bytes = kavrell::testing::readFile(pathOf("repository.data"));
    ASSERT_LT(position, bytes.size());
    bytes[position] = char(bytes[position] ^ 0x5A);
    kavrell::testing::writeFile(pathOf("repository.data"), bytes);
  }

 private:
  ContentPackage::ReaderClass saved_;
};

TEST_F(ExtendedAttributeArchiveTest, ValuesRoundTripInlineAndThroughDataRecords) {
  const std::vector<ExtendedAttribute::Ref> attributes = {
      std::make_shared<ExtendedAttribute>("user.ten", pattern(10, 11)),
      std::make_shared<ExtendedAttribute>(std::string("user.\xff name"), pattern(1500, 12)),
      std::make_shared<ExtendedAttribute>("user.large", pattern(70000, 13)),
      std::make_shared<ExtendedAttribute>("user.empty", Bytes{}),
  };
  uint64_t stored = 0;
  const uint32_t number = writeRecord(attributes, 1024, 0, &stored);
  // Only the 1500 and 70000 byte values reach the limit of 1024. Their sum is 71500, and the
  // written records take more than the bare bytes.
  EXPECT_GT(stored, 71500u);

  auto package = openForReading();
  auto record = readRecord(*package, number);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->attributes.size(), attributes.size());
  EXPECT_EQ(ExtendedAttribute::overflowExtendedAttributesCount(record->attributes), 2u);
  for (size_t i = 0; i < attributes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& read = record->attributes[i];
    EXPECT_EQ(read->name(), attributes[i]->name());
    // The 10-byte and the empty value stay inline; the other two come back with a list.
    EXPECT_EQ(read->inByteStream(), attributes[i]->length() < 1024);
    // Called for all four: it does nothing for inline values and joins the stored ones.
    read->readFromStore(package->packageStore()->packageSource());
    ASSERT_TRUE(read->data());
    EXPECT_EQ(*read->data(), *attributes[i]->data());
  }
  // The 70000-byte value lies in three records of 32768, 32768 and 4464 bytes.
  std::vector<size_t> sizes;
  // The list is still there after the join, as readFromStore adds the value and leaves the list
  // alone.
  for (uint32_t piece : numbersOf(*record->attributes[2]->packageList()))
    sizes.push_back(readBlock(*package, piece).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 4464}));

  ASSERT_EQ(record->forks.size(), 1u);
  EXPECT_EQ(record->forks[0]->name(), "");
  EXPECT_EQ(record->forks[0]->length(), 5);
  EXPECT_EQ(readBlock(*package, numbersOf(*record->forks[0]->packageList()).at(0)), (Bytes{1, 2, 3, 4, 5}));
  package->close();

  // Stored again, the same value is found and nothing is written.
  uint64_t again = 1;
  writeRecord({std::make_shared<ExtendedAttribute>("user.large", pattern(70000, 13))}, 1024, 0, &again);
  EXPECT_EQ(again, 0u);
}

// In a record full of lists, a stored value's list spills into list records; the value
// is still joined in order, and its references name the list records as type 2.
TEST_F(ExtendedAttributeArchiveTest, SpilledListIsFollowedThroughListRecords) {
  // Five full pieces and one of 7 bytes. The pattern makes pieces 0, 2 and 4 equal, and 1 and 3 as
  // well, so a de-duplicating write can put the same number into the list more than once; the join
  // must follow the list with its repeats.
  const Bytes value = pattern(5 * 32768 + 7, 14);
  // The 5000 extra lists do not exist; they only raise the count, which is enough to push this one
  // list out of the record.
  const uint32_t number = writeRecord({std::make_shared<ExtendedAttribute>("user.spill", value)}, 1, 5000);

  auto package = openForReading();
  auto read = readRecord(*package, number)->attributes.at(0);
  ASSERT_TRUE(read->packageList());
  EXPECT_TRUE(read->packageList()->listOfLists());
  // The archive has to be open still, since both the child lists and the data records are fetched
  // now.
  read->readFromStore(package->packageStore()->packageSource());
  ASSERT_TRUE(read->data());
  EXPECT_EQ(*read->data(), value);

  CountingSorter sorter;
  read->addPackageReferencesToSorter(sorter);
  EXPECT_FALSE(sorter.sorted[kPackageTypeList].empty());
  for (uint32_t list : sorter.sorted[kPackageTypeList]) {
    // Looks each number up in the archive, so a data record wrongly sorted as a list record would
    // be found.
    EXPECT_EQ(package->packageStore()->packageSource()->package(list)->type(), kPackageTypeList);
  }
  package->close();
}

// Damage to the record or to a data record of a stored value is reported as damaged data.
TEST_F(ExtendedAttributeArchiveTest, DamagedStoredAttributeIsDataBad) {
  const uint32_t number = writeRecord({std::make_shared<ExtendedAttribute>("user.s", pattern(50000, 15))}, 1);
  uint32_t piece = 0;
  uint64_t recordPosition = 0;
  {
    auto package = openForReading();
    // 50000 bytes make pieces of 32768 and 17232 bytes. The second one is damaged, so the join
    // fails after a good piece has already been added.
    piece = numbersOf(*readRecord(*package, number)->attributes.at(0)->packageList()).at(1);
    recordPosition = package->packageIndex()->positionOfPackage(number);
    const uint64_t piecePosition = package->packageIndex()->positionOfPackage(piece);
    package->close();
    // Past the start of the piece's record and well within its 17232 bytes of data.
    damageByteAt(piecePosition + 100);
  }
  {
    auto package = openForReading();
    // The item record is intact at this point and reads normally; the failure may come only from
    // the join.
    auto read = readRecord(*package, number)->attributes.at(0);
    try {
      read->readFromStore(package->packageStore()->packageSource());
      ADD_FAILURE() << "a damaged value was joined";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
    }
    // The partly joined bytes are dropped: a value is put in place only when all pieces have been
    // read.
    EXPECT_FALSE(read->data());
    package->close();
  }
  // The first damage stays in the file, but reading the item record does not touch the data piece,
  // so the error below comes from this second change.
  damageByteAt(recordPosition + 20);
  auto package = openForReading();
  try {
    readRecord(*package, number);
    ADD_FAILURE() << "a damaged record was read";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
  }
  package->close();
}

TEST(ExtendedAttributeTest, AttributeWithoutValueOrListCannotBeJoined) {
  // A record whose value ingredient is unknown to this reader (id 3) has neither.
  const Bytes record = {0x00, 0x01, 'n', 0x00, 0x06, 0x03, 0x00, 0x00, 0x00};
  auto read = readAttribute(record);
  EXPECT_FALSE(read->data());
  try {
    // The missing value is noticed before the source is needed, so the null source is not what
    // fails.
    read->readFromStore(nullptr);
    ADD_FAILURE() << "nothing was joined into a value";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
  // A value in the record is left as it is.
  auto inline_ = readAttribute(assemble(*std::make_shared<ExtendedAttribute>("user.i", bytesOf("abc"))));
  inline_->readFromStore(nullptr);
  EXPECT_EQ(*inline_->data(), bytesOf("abc"));
}

// ---- Listing live attributes ----

bool supportsUserAttributes(const std::string& path) {
  // The probe is taken away again, or it would turn up in the listings that follow. Removal is
  // tried only if setting it worked.
  return setExtendedAttribute(path, "user.kavrell.probe", {1}) == 0 &&
         removeExtendedAttribute(path, "user.kavrell.probe") == 0;
}

void setACL(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  const int result = acl_set_file(path.c_str(), type, acl);
  // Freed before the result is asserted, because a failed assertion returns from the function at
  // once.
  acl_free(acl);
  ASSERT_EQ(result, 0) << path;
}

TEST(ExtendedAttributeListingTest, ListsNamesAndValuesOfALiveItem) {
  kavrell::testing::TemporaryFolder folder;
  const std::string file = folder.at("file");
  kavrell::testing::writeFile(file, "content");
  if (!supportsUserAttributes(file)) GTEST_SKIP() << "no user attributes here";
  const std::string oddName("user.\xff\xfe odd");
  // A map, because the file system's listing order is not fixed and the comparison should not
  // depend on it.
  const std::map<std::string, Bytes> expected = {
      {"user.ten", pattern(10, 21)}, {"user.long", pattern(1500, 22)}, {"user.empty", {}}, {oddName, bytesOf("\xc3\x28")}};
  for (const auto& [name, value] : expected) ASSERT_EQ(setExtendedAttribute(file, name, value), 0) << name;
  // The access ACL is not an attribute: it travels in the ACL part.
  setACL(file, ACL_TYPE_ACCESS, "u::rw-,u:0:r--,g::r--,m::r--,o::---");

  auto listed = ExtendedAttribute::extendedAttributesOfItemWithPath(file, true, 0);
  ASSERT_TRUE(listed);
  std::map<std::string, Bytes> found;
  for (const auto& attribute : *listed) {
    ASSERT_TRUE(attribute->data());
    found[attribute->name()] = *attribute->data();
  }
  // Also proves that the ACL set above is missing from the listing, as an additional name would
  // make the maps differ.
  EXPECT_EQ(found, expected);

  auto namesOnly = ExtendedAttribute::extendedAttributesOfItemWithPath(file, false, 0);
  ASSERT_TRUE(namesOnly);
  EXPECT_EQ(namesOnly->size(), expected.size());
  for (const auto& attribute : *namesOnly) {
    EXPECT_TRUE(expected.count(attribute->name()));
    // Holds for the 1500-byte value too: its bytes were not fetched.
    EXPECT_EQ(attribute->length(), 0u);
  }
}

TEST(ExtendedAttributeListingTest, FolderDefaultACLIsAnAttributeAndLinksAreNotFollowed) {
  kavrell::testing::TemporaryFolder folder;
  const std::string dir = folder.at("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  if (!supportsUserAttributes(dir)) GTEST_SKIP() << "no user attributes here";
  // A default ACL exists only on folders, and unlike the access ACL it is listed as an ordinary
  // attribute.
  setACL(dir, ACL_TYPE_DEFAULT, "u::rwx,u:0:r-x,g::r-x,m::r-x,o::---");
  auto listed = ExtendedAttribute::extendedAttributesOfItemWithPath(dir, true, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0)->name(), "system.posix_acl_default");
  EXPECT_GT(listed->at(0)->length(), 0u);

  // A link lists its own attributes (none here), not its target's.
  ASSERT_EQ(setExtendedAttribute(dir, "user.target", {1}), 0);
  ASSERT_EQ(::symlink(dir.c_str(), folder.at("link").c_str()), 0);
  auto ofLink = ExtendedAttribute::extendedAttributesOfItemWithPath(folder.at("link"), true, 0);
  ASSERT_TRUE(ofLink);
  EXPECT_TRUE(ofLink->empty());
}

TEST(ExtendedAttributeListingTest, UnlistableItemGivesAnEmptyArray) {
  kavrell::testing::TemporaryFolder folder;
  bool asked = false;
  auto listed = ExtendedAttribute::extendedAttributesOfItemWithPath(folder.at("missing"), true, 0, [&] {
    // The source is called only when there is something to log, so this flag shows that the
    // failure was reported and not passed over.
    asked = true;
    return LogLine();
  });
  ASSERT_TRUE(listed);
  // A missing item is a failure of that item and not a lack of support, hence an empty array
  // instead of nullopt.
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(asked);
}

// ---- Fork records ----

TEST(ForkDataListTest, ForkRecordBytesAndBadInput) {
  FakeContainer container;
  // The length needs more than 32 bits, so a field cut to four bytes would show in the expected
  // record.
  NewForkDataList fork(&container, ForkDataList::kResourceForkName, 0x123456789);
  fork.append(7);
  EXPECT_EQ(fork.listCount(), 1u);
  const Bytes record = assemble(fork);
  // 0x000D is 13, the number of letters in the name. Eight bytes of length follow, then the list
  // with a count of 4 data bytes, its flags and the number 7.
  Bytes expected = {0x00, 0x0D};
  for (char c : std::string("RESOURCE_FORK")) expected.push_back(uint8_t(c));
  const Bytes tail = {0x00, 0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89,  // length
                      0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x07}; // list: one number, delta-coded
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(record, expected);
  EXPECT_LE(record.size(), fork.sizeEstimate());

  auto readFork = [](const Bytes& bytes) {
    auto holder = std::make_shared<Bytes>(bytes);
    ByteStreamReader reader(holder->data(), holder->size(), nullptr, holder);
    return std::make_shared<ForkDataList>(reader);
  };
  auto read = readFork(record);
  EXPECT_EQ(read->name(), "RESOURCE_FORK");
  EXPECT_EQ(read->length(), 0x123456789);
  EXPECT_EQ(numbersOf(*read->packageList()), (std::vector<uint32_t>{7}));

  Bytes negative = record;
  // Index 15 is 2 bytes of name length plus 13 of name. Setting the top bit of this byte turns the
  // signed 64-bit length negative.
  negative[15] = 0x80;  // the length's first byte
  Bytes nameless = record;
  nameless[0] = nameless[1] = 0xFF;
  // The third record lacks its last byte: the list announces 4 data bytes and only 3 are left.
  for (const Bytes& bad : {negative, nameless, Bytes(record.begin(), record.end() - 1)}) {
    try {
      readFork(bad);
      ADD_FAILURE() << "a bad fork record was read";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".DataBad")) << e.what();
    }
  }
}

}  // namespace
}  // namespace kavrell
