// Package lists: the delta code byte for byte, round trips through the inline and the
// spilled form, iterators, lists of lists through a fake archive, and damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "foundation/ByteOrder.h"
#include "repository/sets/ClonedPackageList.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/sets/NewPackageList.h"
#include "repository/sets/PackageList.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;
using Numbers = std::vector<uint32_t>;

// A record writer and package source in one: list records are kept in memory by number.
class FakeArchive : public NewListContainer, public PackageFetcher, public std::enable_shared_from_this<FakeArchive> {
 public:
  explicit FakeArchive(unsigned listCount = 0) : listCount_(listCount) {}
  unsigned listCount() const override { return listCount_; }

  // The chunk is already encoded, so it is wrapped with its own compression and list-of-lists
  // flag, and the kept bytes are a whole record body that packageList() can parse again. Numbers
  // are handed out in writing order.
  uint32_t writeListRecord(const Bytes& chunk, int compression, bool listOfLists) override {
    NewPackageList record(nullptr, chunk, compression, listOfLists);
    const uint32_t number = nextNumber_++;
    records_[number] = record.assembledBytes();
    return number;
  }

  // Counts the request before looking it up, so a failed fetch counts too. A missing record raises
  // ".IndexBad", which lets the tests see a list-of-lists iterator turn that flag into ".DataBad".
  std::shared_ptr<const PackageList> packageList(uint32_t number) override {
    ++fetches_;
    auto found = records_.find(number);
    if (found == records_.end()) {
      throw KLException(KLException::Data, "unexpected package type").setPackageNumber(number).setFlag(".IndexBad");
    }
    return read(found->second);
  }

  // Parses a stored body with this archive as the fetcher for child lists. The holder is handed to
  // the parser along with the pointer into its bytes. shared_from_this() needs the archive to be
  // owned by a shared_ptr already, so tests create it with make_shared. The whole body must be
  // consumed; leftover bytes fail the calling test.
  std::shared_ptr<const PackageList> read(const Bytes& body) {
    auto holder = std::make_shared<const Bytes>(body);
    size_t consumed = 0;
    auto list = PackageList::parse(holder->data(), holder->size(), consumed, holder, shared_from_this());
    EXPECT_EQ(consumed, holder->size());
    return list;
  }

  // Public so that tests can plant records under chosen numbers, erase them, or count what was
  // spilled.
  std::map<uint32_t, Bytes> records_;
  // Starts far above the numbers that tests plant by hand, and makes the first spilled records
  // predictable: 900000, then 900001.
  uint32_t nextNumber_ = 900000;
  int fetches_ = 0;

 private:
  unsigned listCount_;
};

// With a container the list may spill into list records, and the result is then a list of lists;
// without one the body has to hold the numbers itself.
Bytes encode(const Numbers& numbers, NewListContainer* container = nullptr) {
  NewPackageList list(container);
  for (uint32_t n : numbers) list.append(n);
  return list.assembledBytes();
}

// Builds a list straight from its data, without the four bytes of count and flags that read()
// expects in front. The holder is passed on with the pointer because the list refers to those
// bytes.
std::shared_ptr<const PackageList> listOver(const Bytes& data, int compression, bool listOfLists = false,
                                            std::shared_ptr<PackageFetcher> source = nullptr) {
  auto holder = std::make_shared<const Bytes>(data);
  return PackageList::make(holder, holder->data(), holder->size(), compression, listOfLists, std::move(source));
}

// Relies on 0 meaning the end, so a list that really contained a 0 would look shorter here.
Numbers drain(PackageListIterator& iterator) {
  Numbers out;
  for (uint32_t n = iterator.next(); n != 0; n = iterator.next()) out.push_back(n);
  return out;
}

Numbers decode(const std::shared_ptr<const PackageList>& list) { return drain(*list->packageListIterator()); }

Numbers consecutive(uint32_t first, size_t count) {
  Numbers out(count);
  for (size_t i = 0; i < count; ++i) out[i] = first + uint32_t(i);
  return out;
}

// Inline body of a delta-coded list: count (bytes), flags 0x0010, code.
Bytes deltaBody(const Bytes& code) {
  // The count field has 16 bits and counts code bytes, not numbers, so the helper serves codes of
  // at most 65535 bytes.
  Bytes out(4 + code.size());
  storeBigEndian16(out.data(), uint16_t(code.size()));
  storeBigEndian16(out.data() + 2, 0x0010);
  std::copy(code.begin(), code.end(), out.begin() + 4);
  return out;
}

// One row of the table below, checked in both directions: the numbers must encode to exactly this
// code, and the code must decode to the same numbers.
struct CodeCase {
  const char* name;
  Numbers numbers;
  Bytes code;
};

TEST(PackageListCode, EncodesExactBytes) {
  // The first number takes four bytes, big-endian: 1000 is 00 00 03 E8. Later bytes 00 to 7F are
  // steps up. 80 to BF start a three-byte step up with 22 bits, at most 0x3FFFFF. C0 to FD start a
  // three-byte step down, at most 0x3DFFFF, because a larger one would run into FE. FE is followed
  // by a full four-byte number. FF is followed by a 16-bit run length less four, so FF 00 00
  // stands for four consecutive numbers, and three or fewer are written as single 01 steps.
  const CodeCase cases[] = {
      {"run of four after the first", {1000, 1001, 1002, 1003, 1004}, {0x00, 0x00, 0x03, 0xE8, 0xFF, 0x00, 0x00}},
      {"too short for a run", {1000, 1001, 1002}, {0x00, 0x00, 0x03, 0xE8, 0x01, 0x01}},
      {"byte step", {1000, 1127}, {0x00, 0x00, 0x03, 0xE8, 0x7F}},
      {"repeated number", {1000, 1000}, {0x00, 0x00, 0x03, 0xE8, 0x00}},
      {"three-byte step up", {1000, 1128}, {0x00, 0x00, 0x03, 0xE8, 0x80, 0x00, 0x80}},
      {"largest step up", {1000, 1000 + 0x3FFFFF}, {0x00, 0x00, 0x03, 0xE8, 0xBF, 0xFF, 0xFF}},
      {"step back of five", {1000, 995}, {0x00, 0x00, 0x03, 0xE8, 0xC0, 0x00, 0x05}},
      {"largest step down", {0x500000, 0x500000 - 0x3DFFFF}, {0x00, 0x50, 0x00, 0x00, 0xFD, 0xFF, 0xFF}},
      {"step up too far", {1000, 1000 + 0x400000}, {0x00, 0x00, 0x03, 0xE8, 0xFE, 0x00, 0x40, 0x03, 0xE8}},
      {"step down too far", {0x500000, 0x500000 - 0x3E0000}, {0x00, 0x50, 0x00, 0x00, 0xFE, 0x00, 0x12, 0x00, 0x00}},
      {"run then byte", {7, 8, 9, 10, 11, 20}, {0x00, 0x00, 0x00, 0x07, 0xFF, 0x00, 0x00, 0x09}},
  };
  for (const auto& c : cases) {
    // The exact comparison pins the stored format; a changed encoder that still round-trips would
    // fail here.
    EXPECT_EQ(encode(c.numbers), deltaBody(c.code)) << c.name;
    auto archive = std::make_shared<FakeArchive>();
    EXPECT_EQ(decode(archive->read(deltaBody(c.code))), c.numbers) << c.name;
  }
}

TEST(PackageListCode, RunStopsAtItsLongest) {
  // 1, then 65539 numbers in one full run, then a second run or single bytes.
  const Numbers full = consecutive(1, 1 + 65539);
  // The run length is stored less four, so FF FF means 65535 + 4 = 65539 numbers, here 2 to 65540.
  // The next number, 65541, needs a new code.
  Bytes code = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF};
  Numbers withRun = full;
  // Adds 65541 to 65544, just the four numbers that a second run needs, hence FF 00 00 after the
  // full run.
  for (uint32_t n : consecutive(65541, 4)) withRun.push_back(n);
  Bytes runCode = code;
  runCode.insert(runCode.end(), {0xFF, 0x00, 0x00});
  EXPECT_EQ(encode(withRun), deltaBody(runCode));

  Numbers withByte = full;
  // A single number after the full run is a step of one from 65540, so the decoder must leave the
  // run with its last number as the base.
  withByte.push_back(65541);
  Bytes byteCode = code;
  byteCode.push_back(0x01);
  EXPECT_EQ(encode(withByte), deltaBody(byteCode));
  auto archive = std::make_shared<FakeArchive>();
  EXPECT_EQ(decode(archive->read(deltaBody(runCode))), withRun);
}

TEST(PackageListCode, EmptyList) {
  // An empty list has neither a first number nor the delta flag: count and flags are both zero.
  EXPECT_EQ(encode({}), (Bytes{0, 0, 0, 0}));
  auto archive = std::make_shared<FakeArchive>();
  auto list = archive->read(Bytes{0, 0, 0, 0});
  EXPECT_FALSE(list->hasContent());
  EXPECT_TRUE(decode(list).empty());
}

TEST(PackageListCode, DecodesSpecimens) {
  // In the first specimen 10 + 5 = 15, the run gives 16 to 19, and 19 + 0x7F = 146. In the second
  // a raw 0 ends the walk, so the 9 stored after it is not answered.
  struct Case {
    Bytes data;
    int compression;
    Numbers numbers;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x0A, 0x05, 0xFF, 0x00, 0x00, 0x7F}, 1, {10, 15, 16, 17, 18, 19, 146}},
      {{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}, 0, {5, 3}},
      {{0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x02}, 1, {1, 0xFFFFFFFF}},  // steps wrap modulo 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(decode(listOver(c.data, c.compression)), c.numbers);
}

// A first chunk that is exactly full of long codes is stored as raw numbers, which hold
// more of them; the encoder goes on after the last one the raw chunk holds.
TEST(PackageListCode, FullChunkOfLongCodesBecomesRaw) {
  // The first number takes 4 bytes and the 6552 long steps 5 each, 32764 in all; the 3-byte and
  // 1-byte steps bring it to exactly 32768. Those 6555 numbers would fill the delta chunk, while
  // 32768 / 4 = 8192 fit as raw words. So 1637 of the last 3000 numbers move into the first chunk
  // and 1363 are left for the second.
  Numbers numbers = {0x10000000};
  for (int i = 0; i < 6552; ++i) numbers.push_back(numbers.back() + 0x500001);  // 5 bytes each
  numbers.push_back(numbers.back() + 0x80);                                   // 3 bytes
  numbers.push_back(numbers.back() + 2);                                      // 1 byte: 32768 used
  for (int i = 0; i < 3000; ++i) numbers.push_back(numbers.back() + 0x500001);
  // The additions wrap modulo 2^32, and a sum of exactly 0 would end decoding early, so the data
  // is checked before it is used.
  ASSERT_EQ(std::count(numbers.begin(), numbers.end(), 0u), 0);
  NewPackageList list(nullptr);
  for (uint32_t n : numbers) list.append(n);
  const auto& chunks = list.compressedChunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].compression, 0);
  ASSERT_EQ(chunks[0].bytes.size(), 32768u);
  // Each chunk is decoded alone, which works only if the second starts with a full number of its
  // own. Joined, the two must give every number once, with no gap or overlap at the switch to raw.
  Numbers decoded = decode(listOver(chunks[0].bytes, 0));
  Numbers tail = decode(listOver(chunks[1].bytes, chunks[1].compression));
  ASSERT_EQ(decoded.size(), 8192u);
  decoded.insert(decoded.end(), tail.begin(), tail.end());
  EXPECT_EQ(decoded, numbers);
}

TEST(PackageListSpill, TenThousandConsecutiveNumbersStayInline) {
  // The run code keeps 10000 numbers in seven bytes: 5000 as the first number, then 9999 more
  // stored as 9999 - 4 = 0x270B. Nothing may be written to the archive although a container is
  // available.
  auto archive = std::make_shared<FakeArchive>(2);
  const Numbers numbers = consecutive(5000, 10000);
  const Bytes body = encode(numbers, archive.get());
  EXPECT_TRUE(archive->records_.empty());
  EXPECT_EQ(body, deltaBody({0x00, 0x00, 0x13, 0x88, 0xFF, 0x27, 0x0B}));
  EXPECT_EQ(decode(archive->read(body)), numbers);
}

TEST(PackageListSpill, LongCodesSpillIntoTwoListRecords) {
  auto archive = std::make_shared<FakeArchive>(2);
  Numbers numbers;
  // Neighbours lie about 0x70000000 apart in both directions, too far for a three-byte step, so
  // each number after the first costs 5 bytes.
  for (uint32_t i = 0; i < 10000; ++i) numbers.push_back((i % 2 ? 0x10000000 : 0x80000000) + i);
  NewPackageList list(archive.get());
  for (uint32_t n : numbers) list.append(n);
  ASSERT_EQ(list.compressedChunks().size(), 2u);
  // 4 + 6552 * 5 = 32764, and one more code would pass 32768. The chunk therefore holds 6553
  // numbers and, not being exactly full, stays delta-coded.
  EXPECT_EQ(list.compressedChunks()[0].bytes.size(), 32764u);
  EXPECT_FALSE(list.singleList());
  // Assembling the body is what writes the list records, so they are counted only after this call.
  const Bytes body = list.assembledBytes();
  ASSERT_EQ(archive->records_.size(), 2u);
  auto stored = archive->read(body);
  EXPECT_TRUE(stored->listOfLists());
  EXPECT_EQ(decode(stored), numbers);
  // The map is ordered by number and numbers are given in writing order, so begin() is the record
  // of the first chunk.
  EXPECT_EQ(decode(archive->read(archive->records_.begin()->second)).size(), 6553u);
  EXPECT_GE(list.sizeEstimate(), body.size());
  // The meta iterator answers the two list records.
  EXPECT_EQ(drain(*stored->packageListMetaIterator()), (Numbers{900000, 900001}));
}

TEST(PackageListSpill, RandomListsRoundTrip) {
  // The fixed seed makes a failing round repeatable; the round number in the message tells which
  // one it was.
  std::mt19937 random(20261213);
  for (int round = 0; round < 40; ++round) {
    auto archive = std::make_shared<FakeArchive>(1 + round % 3);
    // The first 30 rounds stay under 3000 numbers; the last ten may reach 39999, enough to need
    // more than one chunk.
    const size_t count = random() % (round < 30 ? 3000 : 40000);
    Numbers numbers;
    uint32_t at = 1 + random() % 1000;
    for (size_t i = 0; i < count; ++i) {
      // Mixes the code lengths: single steps, byte steps including 0 for a repeated number,
      // three-byte steps, and jumps anywhere. The downward range goes past 0x3DFFFF, so it also
      // meets the full-number code, and it is limited to at - 1, so that from 10 it can go no
      // lower than 1.
      switch (random() % 5) {
        case 0: at += 1; break;
        case 1: at += random() % 0x80; break;
        case 2: at += random() % 0x400000; break;
        case 3: at -= std::min<uint32_t>(at - 1, random() % 0x3F0000); break;
        default: at = 1 + random() % 0xFFFFFF00; break;
      }
      numbers.push_back(at);
    }
    NewPackageList list(archive.get());
    for (uint32_t n : numbers) list.append(n);
    // Taken before assembling, as a writer reserving room would need it: the estimate must be an
    // upper bound on the body, not its exact size.
    const uint64_t estimate = list.sizeEstimate();
    const Bytes body = list.assembledBytes();
    EXPECT_LE(body.size(), estimate);
    EXPECT_EQ(decode(archive->read(body)), numbers) << "round " << round;
  }
}

TEST(PackageListSpill, RecordWithMoreListsThanRoomForOneNumberEach) {
  // Past 8192 lists in one record a list's share of the record is under four bytes: the
  // numbers of its spilled list records are still held inline, and writing ends.
  for (unsigned lists : {8192u, 8193u, 20000u}) {
    // 8192 is the last count whose share still has room for one number; 8193 is the first past it.
    auto archive = std::make_shared<FakeArchive>(lists);
    Numbers numbers;
    // Steps of 7 take one byte each, so the code is 4 + 49 = 53 bytes, well beyond a share of four
    // bytes or less.
    for (uint32_t i = 0; i < 50; ++i) numbers.push_back(0x80000000u + 7 * i);
    NewPackageList list(archive.get());
    for (uint32_t n : numbers) list.append(n);
    const uint64_t estimate = list.sizeEstimate();
    const Bytes body = list.assembledBytes();
    EXPECT_LE(body.size(), estimate) << lists;
    EXPECT_EQ(decode(archive->read(body)), numbers) << lists;
  }
}

TEST(PackageListSpill, UnorderedListIsSortedBeforeEncoding) {
  NewPackageList list(nullptr);
  for (uint32_t n : {9u, 0xF0000000u, 3u, 4u, 5u, 6u, 7u}) list.append(n);
  // The flag is set after the appends and still takes effect, since the result is read from
  // assembledBytes(). The order is unsigned: 0xF0000000 comes last rather than first as a negative
  // number.
  list.setUnordered(true);
  auto archive = std::make_shared<FakeArchive>();
  EXPECT_EQ(decode(archive->read(list.assembledBytes())), (Numbers{3, 4, 5, 6, 7, 9, 0xF0000000u}));
}

// ---- Iterators ----

class RecordingSorter : public PackageReferenceSorting {
 public:
  bool includeExtendedReferences() const override { return extended; }
  // A single number is logged as a range of length 1, so the log cannot tell it from a one-number
  // range.
  void sortPackage(uint32_t number, int type) override { log.push_back({number, 1, type}); }
  void sortPackageRange(uint32_t first, uint32_t length, int type) override { log.push_back({first, length, type}); }
  // Sets are not logged; a list that reported its numbers this way would leave the expected
  // entries missing.
  void sortPackageSet(const PackageNumberSet&, int) override {}
  struct Entry {
    uint32_t first, length;
    int type;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> log;
  bool extended = false;
};

TEST(PackageListIterators, SkipRewindAndAFewMore) {
  const Numbers numbers = {10, 15, 16, 17, 18, 19, 146};
  // The same numbers in raw and in delta form must behave alike, except for the guess about how
  // many are left.
  for (int compression : {0, 1}) {
    Bytes data;
    if (compression == 0) {
      for (uint32_t n : numbers) {
        uint8_t word[4];
        storeBigEndian32(word, n);
        data.insert(data.end(), word, word + 4);
      }
    } else {
      data = {0x00, 0x00, 0x00, 0x0A, 0x05, 0xFF, 0x00, 0x00, 0x7F};
    }
    auto iterator = listOver(data, compression)->packageListIterator();
    // The number skipped to counts as answered, so the following next() goes on with 18. In the
    // delta form this stops in the middle of a run.
    EXPECT_TRUE(iterator->skipToPackage(17));
    EXPECT_EQ(iterator->next(), 18u);
    // Two numbers, 19 and 146, are left in both forms. The raw form has eight unread bytes and
    // says yes; the delta form has one unread byte, with 19 still due from the open run, and says
    // no. A false answer therefore does not prove that fewer are left.
    EXPECT_EQ(iterator->probablyContainsAFewMore(2), compression == 0);
    // Skipping only moves forward: 11 is not in the list, so the search uses up everything that
    // was left, and only rewind() makes the iterator usable again.
    EXPECT_FALSE(iterator->skipToPackage(11));
    EXPECT_FALSE(iterator->hasNext());
    EXPECT_EQ(iterator->next(), 0u);
    iterator->rewind();
    EXPECT_EQ(drain(*iterator), numbers);
  }
}

TEST(PackageListIterators, RunsGoToTheSorterAsRanges) {
  auto list = listOver({0x00, 0x00, 0x00, 0x0A, 0x05, 0xFF, 0x00, 0x00, 0x7F}, 1);
  RecordingSorter sorter;
  list->addPackageReferencesToSorter(sorter, 1, 2);
  using E = RecordingSorter::Entry;
  // The run 16 to 19 arrives as a range of three and then its last number alone. Code that
  // collects references has to accept a run in such pieces.
  EXPECT_EQ(sorter.log, (std::vector<E>{{10, 1, 1}, {15, 1, 1}, {16, 3, 1}, {19, 1, 1}, {146, 1, 1}}));
}

// A list of lists over three child records: [1,2], [] and [7,8,9].
struct ListOfLists {
  // Owned by a shared_ptr because the archive is also the list's fetcher and read() calls
  // shared_from_this().
  std::shared_ptr<FakeArchive> archive = std::make_shared<FakeArchive>();
  std::shared_ptr<const PackageList> list;
  ListOfLists() {
    archive->records_[50] = encode({1, 2});
    archive->records_[51] = encode({});
    archive->records_[52] = encode({7, 8, 9});
    // Three raw big-endian words naming the children. They are fetched during a walk, not here, so
    // a test may still change the records afterwards.
    list = listOver({0, 0, 0, 50, 0, 0, 0, 51, 0, 0, 0, 52}, 0, true, archive);
  }
};

TEST(PackageListIterators, ListOfListsWithAndWithoutMeta) {
  ListOfLists f;
  EXPECT_EQ(decode(f.list), (Numbers{1, 2, 7, 8, 9}));
  auto withMeta = f.list->packageListIteratorIncludingMeta(true);
  std::vector<std::pair<uint32_t, bool>> seen;
  withMeta->iterateNumbers([&](uint32_t n, bool meta, bool&) { seen.push_back({n, meta}); });
  // The empty child 51 still answers its own number, directly followed by 52; without meta it
  // leaves no trace.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{
                      {50, true}, {1, false}, {2, false}, {51, true}, {52, true}, {7, false}, {8, false}, {9, false}}));
  RecordingSorter sorter;
  sorter.extended = true;
  f.list->addPackageReferencesToSorter(sorter, 1, 2);
  using E = RecordingSorter::Entry;
  // With extended references all the child list records come first, under the second type given,
  // and only then the numbers inside them, under the first.
  EXPECT_EQ(sorter.log, (std::vector<E>{{50, 1, 2}, {51, 1, 2}, {52, 1, 2}, {1, 1, 1}, {2, 1, 1}, {7, 1, 1},
                                        {8, 1, 1}, {9, 1, 1}}));
}

TEST(PackageListIterators, ListOfListsSkipsAndRetainsChildren) {
  ListOfLists f;
  auto iterator = f.list->packageListIterator();
  // Asked for before the first child is opened, so that each child fetched from here on is kept.
  iterator->retainPackages();
  EXPECT_TRUE(iterator->skipToPackage(8));
  EXPECT_EQ(iterator->next(), 9u);
  // The failed skip runs to the end of the list, so all three children have been fetched when the
  // count is taken; the walk after the rewind must then add none.
  EXPECT_FALSE(iterator->skipToPackage(3));
  const int fetched = f.archive->fetches_;
  iterator->rewind();
  EXPECT_EQ(drain(*iterator), (Numbers{1, 2, 7, 8, 9}));
  EXPECT_EQ(f.archive->fetches_, fetched);
}

TEST(PackageListIterators, MissingChildIsDamagedData) {
  ListOfLists f;
  // The list already exists, so the damage shows only when the walk reaches this child: 1 and 2
  // still come out, the empty child 51 is passed, and opening 52 raises.
  f.archive->records_.erase(52);
  auto iterator = f.list->packageListIterator();
  EXPECT_EQ(iterator->next(), 1u);
  EXPECT_EQ(iterator->next(), 2u);
  try {
    iterator->next();
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
    EXPECT_FALSE(e.hasFlag(".IndexBad"));
  }
}

TEST(PackageListIterators, CircularListOfListsIsDamagedData) {
  auto archive = std::make_shared<FakeArchive>();
  // Count 1, flags 0x0001 for a raw list of lists, then the number 60. Each level opens the same
  // record again, so only the nesting limit ends the descent.
  archive->records_[60] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 60};  // a list of lists naming itself
  try {
    decode(archive->packageList(60));
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

class FakeIndex : public PackageClassLookup {
 public:
  std::map<uint32_t, int> classes;
  // Keeps the contract of the lookup: 4 for a number without a record, which the repair iterator
  // treats as a missing reference.
  int classOfPackage(uint32_t number) override {
    auto found = classes.find(number);
    return found == classes.end() ? 4 : found->second;
  }
};

TEST(PackageListIterators, RepairIteratorSkipsBadReferences) {
  auto index = std::make_shared<FakeIndex>();
  index->classes = {{5, 1}, {7, 1}, {8, 2}};
  auto list = listOver({0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8}, 0);
  // Without an expected class only existence counts: 6 has no record and is skipped, while 8
  // passes although it is a file.
  PackageListRepairIterator any(list->packageListIterator(), index);
  EXPECT_EQ(drain(any), (Numbers{5, 7, 8}));
  ASSERT_TRUE(any.encounteredException());
  EXPECT_EQ(any.encounteredException()->reason(), "list reference does not exist");

  auto dataOnly = PackageListRepairIterator::make(list->packageListIterator(), 1, index);
  EXPECT_EQ(drain(*dataOnly), (Numbers{5, 7}));
  // Both 6 (missing) and 8 (wrong class) fail here, and the reason kept is that of 6, the first
  // met.
  EXPECT_EQ(dataOnly->encounteredException()->reason(), "list reference does not exist");

  // Now 6 exists as data, so 8 is the first failure and its wrong class becomes the reason
  // reported. A new iterator is needed for the changed index, as the old ones are used up and keep
  // their failure.
  index->classes[6] = 1;
  auto wrongType = PackageListRepairIterator::make(list->packageListIterator(), 1, index);
  EXPECT_EQ(drain(*wrongType), (Numbers{5, 6, 7}));
  ASSERT_TRUE(wrongType->encounteredException());
  EXPECT_EQ(wrongType->encounteredException()->reason(), "invalid reference type in package list");
}

// ---- Damaged data ----

TEST(PackageListDamage, TruncatedCodesAndCounts) {
  // In order: three of four bytes of the first number, two of three of a step, three of the four
  // after FE, and one of the two length bytes after FF.
  const Bytes truncated[] = {
      {0x00, 0x00, 0x03},                    // first number cut short
      {0x00, 0x00, 0x00, 0x01, 0x80, 0x00},  // three-byte step cut short
      {0x00, 0x00, 0x00, 0x01, 0xFE, 0x00, 0x00, 0x00},
      {0x00, 0x00, 0x00, 0x01, 0xFF, 0x00},
  };
  for (const auto& data : truncated) {
    try {
      decode(listOver(data, 1));
      FAIL() << "no exception";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "compressed package list underrun");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
  size_t consumed = 0;
  // For a raw list the count is in numbers: 3 asks for 12 bytes where only 8 follow. Parsing
  // itself must raise, before an iterator exists.
  const Bytes countTooLong = {0x00, 0x03, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 2};
  auto holder = std::make_shared<const Bytes>(countTooLong);
  EXPECT_THROW(PackageList::parse(holder->data(), holder->size(), consumed, holder), KLException);
  // The one byte that the count asks for is present, so the unknown flag 0x0020 is the only thing
  // left to object to.
  const Bytes unknownCompression = {0x00, 0x01, 0x00, 0x20, 0x05};
  try {
    PackageList::parse(unknownCompression.data(), unknownCompression.size(), consumed, nullptr);
    FAIL() << "no exception";
  } catch (const KLException& e) {
    EXPECT_TRUE(e.hasFlag(".DataBad"));
  }
}

// Mutated and truncated list data answers numbers or raises KLException, never more.
TEST(PackageListDamage, RandomizedDecoding) {
  std::mt19937 random(4242);
  // The seed contains two runs, a byte step, a step back and jumps that need full numbers, so that
  // edits hit many kinds of code, as well as the count and flags in front.
  const Bytes seed = encode({1, 2, 3, 4, 5, 6, 100, 99, 0x500000, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xFFFFFF00});
  for (int round = 0; round < 3000; ++round) {
    Bytes body = seed;
    const int edits = 1 + random() % 4;
    for (int i = 0; i < edits; ++i) body[random() % body.size()] = uint8_t(random());
    // The new length may be anything from 0 to the full size, so an empty body and a header cut in
    // two are tried as well.
    body.resize(random() % (body.size() + 1));
    auto holder = std::make_shared<const Bytes>(body);
    try {
      size_t consumed = 0;
      auto list = PackageList::parse(holder->data(), holder->size(), consumed, holder);
      auto iterator = list->packageListIterator();
      // A changed length can turn three bytes into a run of 65539 numbers, so the walk is capped
      // to keep the rounds short.
      for (int steps = 0; steps < 200000 && iterator->next() != 0; ++steps) {
      }
      // The answer does not matter, only that comparing a damaged list returns or raises
      // KLException. The seed's four header bytes are left out because this factory takes the bare
      // code.
      list->isEqual(*PackageList::makeWithCompressedData(Bytes(seed.begin() + 4, seed.end()), 1));
    } catch (const KLException&) {
    }
  }
}

// ---- Equality, duplicates, copies and edits ----

TEST(PackageListEquality, RawAndDeltaOfTheSameNumbers) {
  auto raw = listOver({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, 0);
  auto delta = listOver({0, 0, 0, 1, 1, 1}, 1);
  EXPECT_TRUE(raw->isEqual(*delta));
  EXPECT_TRUE(delta->isEqual(*raw));
  // Equality compares the numbers, while the hash differs with the stored form, so unequal hashes
  // do not prove that two lists differ.
  EXPECT_NE(raw->hash(), delta->hash());
  // One number too few, then one too many: a shared beginning is not enough for equality.
  EXPECT_FALSE(raw->isEqual(*listOver({0, 0, 0, 1, 1}, 1)));
  EXPECT_FALSE(raw->isEqual(*listOver({0, 0, 0, 1, 1, 1, 1}, 1)));
}

TEST(PackageListEquality, ReferencesToDuplicates) {
  auto list = listOver({0, 0, 0, 1, 1, 1}, 1);
  DuplicatePackagesIndex index;
  EXPECT_FALSE(list->hasReferencesToDuplicates(index));
  // The first argument is the duplicate and the second the package that replaces it. 9 is not in
  // the list, so an index with entries alone must not give a match.
  index.addPackage(9, 4);
  EXPECT_FALSE(list->hasReferencesToDuplicates(index));
  index.addPackage(2, 1);
  EXPECT_TRUE(list->hasReferencesToDuplicates(index));
}

TEST(ClonedPackageListTest, UnchangedCopyKeepsTheSourceBytes) {
  auto archive = std::make_shared<FakeArchive>();
  // The count 2 is in numbers, as the list is raw. Encoding 4 and 5 afresh would give a delta
  // code, so getting these bytes back shows that the source form was kept.
  const Bytes rawBody = {0, 2, 0, 0, 0, 0, 0, 4, 0, 0, 0, 5};
  auto source = archive->read(rawBody);
  auto copy = newPackageListInContentPackage(source, archive.get(), 0);
  EXPECT_EQ(copy->assembledBytes(), rawBody);

  ListOfLists f;
  auto listCopy = newPackageListInContentPackage(f.list, f.archive.get(), 0);
  const Bytes body = listCopy->assembledBytes();
  // An untouched copy stays a list of lists, pointing at the same children, which works because it
  // is read from the archive that holds them.
  EXPECT_TRUE(f.archive->read(body)->listOfLists());
  EXPECT_EQ(decode(f.archive->read(body)), (Numbers{1, 2, 7, 8, 9}));
}

TEST(ClonedPackageListTest, ChangesReconstituteTheNumbers) {
  ListOfLists f;
  auto copy = newPackageListInContentPackage(f.list, f.archive.get(), 0);
  // A change cannot be made in the copied bytes, so the numbers are taken out of the child lists
  // first and 20 follows them.
  copy->append(20);
  EXPECT_EQ(decode(f.archive->read(copy->assembledBytes())), (Numbers{1, 2, 7, 8, 9, 20}));
  auto reconstituted = newPackageListInContentPackage(f.list, f.archive.get(), ClonedPackageList::kCopyReconstitute);
  EXPECT_EQ(reconstituted->sourcePackageList(), nullptr);
  DuplicatePackagesIndex index;
  index.addPackage(8, 2);
  // 8 becomes 2 in its place, giving 1, 2, 7, 2, 9. The order is kept and the second 2 is not
  // merged with the first.
  EXPECT_TRUE(reconstituted->replaceDuplicates(index));
  EXPECT_TRUE(reconstituted->remove(1));
  EXPECT_EQ(decode(f.archive->read(reconstituted->assembledBytes())), (Numbers{2, 7, 2, 9}));
}

TEST(NewPackageListEdits, RemoveDropsEmptyListsAndReportsMisses) {
  NewPackageList list(nullptr);
  // 131072 numbers of four bytes fill the first list completely, so the 3 and the last 77 go into
  // a second one.
  for (int i = 0; i < 131072; ++i) list.append(77);  // one full 512 KiB buffer
  list.append(3);
  list.append(77);
  ASSERT_EQ(list.packageLists().size(), 2u);
  EXPECT_FALSE(list.remove(5));
  // Removes every 77 across both lists. The first is left empty and is dropped, while the second
  // keeps its 3.
  EXPECT_TRUE(list.remove(77));
  EXPECT_EQ(list.packageLists().size(), 1u);
  EXPECT_EQ(list.count(), 1u);
  auto archive = std::make_shared<FakeArchive>();
  EXPECT_EQ(decode(archive->read(list.assembledBytes())), (Numbers{3}));
}

}  // namespace
}  // namespace kavrell
