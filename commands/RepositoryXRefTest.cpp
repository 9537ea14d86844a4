// The cross-reference table, its records and batches, and its file: folding of texts,
// a table saved and read back, version-0 files, damaged files, chains of referrers.
#include "commands/RepositoryXRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "commands/IndexStringPair.h"
#include "commands/IndexStringPairBatch.h"
#include "foundation/KLException.h"
#include "foundation/WBFileContent.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/FileSink.h"
#include "repository/io/ObjectBatch.h"
#include "repository/sets/BigPackageSet.h"
#include "repository/sets/PackageNumberSet.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes into a buffer of fixed capacity (1,048,576 bytes unless the caller says otherwise) and
// then cuts it to the written length. The length is taken after close(), so whatever the writer
// does on closing is counted.
Bytes bytesOf(const std::function<void(ByteStreamWriter&)>& write, size_t capacity = 1 << 20) {
  Bytes buffer(capacity);
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  write(writer);
  writer.close();
  buffer.resize(writer.length());
  return buffer;
}

// Parsing happens inside the batch's constructor, so a record that cannot be read raises out of
// this call and no half-read batch is returned.
template <class Batch>
std::shared_ptr<Batch> batchFrom(const Bytes& bytes) {
  // The reader gets a raw pointer, so the bytes are copied into a shared buffer and its owner is
  // passed along with the pointer.
  auto keep = std::make_shared<Bytes>(bytes);
  ByteStreamReader reader(keep->data(), keep->size(), nullptr, keep);
  return std::make_shared<Batch>(reader);
}

std::vector<std::string> textsOf(const IndexStringPairBatch& batch) {
  std::vector<std::string> texts;
  for (const auto& pair : batch.pairs()) texts.push_back(pair->string().value_or("<none>"));
  return texts;
}

// The flag picks the class of the set, which matters wherever a test checks that the class
// survives writing and reading.
std::shared_ptr<PackageNumberSet> setOf(std::initializer_list<uint32_t> numbers, bool big = false) {
  std::shared_ptr<PackageNumberSet> set = big ? std::shared_ptr<PackageNumberSet>(BigPackageSet::make()) : PackageNumberSet::make();
  for (uint32_t n : numbers) set->addPackage(n);
  return set;
}

// A null set gives an empty list, so comparisons made through this helper do not tell an absent
// entry from an empty set.
std::vector<uint32_t> membersOf(const std::shared_ptr<PackageNumberSet>& set) {
  return set ? set->allPackages() : std::vector<uint32_t>();
}

// ---- Batches ----

TEST(XRefBatch, FoldsEachTextAgainstThePreviousOneAndUnfoldsIt) {
  struct Case {
    const char* name;
    std::string previous, text;
    uint16_t shared;
    std::string rest;
  };
  // Shared counts are in UTF-16 units, not bytes or characters: "日本" is 6 bytes in UTF-8 but
  // counts 2. Alpha and Alpine have "Alp" in common, which gives 3 and leaves "ine".
  const std::vector<Case> cases = {
      {"longer text", "Alpha", "Alpine", 3, "ine"},
      {"prefix of the previous", "Alpha", "Al", 2, ""},
      {"nothing shared", "Alpha", "Beta", 0, "Beta"},
      {"several-byte characters", "日本", "日本語", 2, "語"},
      // U+1F600 and U+1F601 share their high surrogate: the pair stays whole.
      {"surrogate pair", "a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x81", 1, "\xF0\x9F\x98\x81"},
      {"same text", "same", "same", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndexStringPairBatch::sharedCount(c.previous, c.text), c.shared);
    CustomDescriptionBatch batch;
    // The two records differ in index (1 and 2) and type (3 and 4), so the checks below can tell
    // whether a field came from the wrong record.
    batch.addPair(std::make_shared<CustomDescription>(1, c.previous, 3));
    batch.addPair(std::make_shared<CustomDescription>(2, c.text, 4));
    const Bytes bytes = bytesOf([&](ByteStreamWriter& w) { batch.assembleContents(w); });
    // The estimate is an upper bound: it may exceed the written size but must not fall below it,
    // also for texts that fold to nothing.
    EXPECT_LE(bytes.size(), batch.sizeEstimate());

    // u16 shared, u32 index, string, u32 type; the first record shares nothing.
    auto keep = std::make_shared<Bytes>(bytes);
    // The fields are first read by hand, because a writer and reader that agreed on a wrong layout
    // would still pass the round trip further down.
    ByteStreamReader raw(keep->data(), keep->size(), nullptr, keep);
    EXPECT_EQ(raw.readUInt16(), 0);
    raw.readUInt32();
    EXPECT_EQ(raw.readString(), c.previous);
    raw.readUInt32();
    EXPECT_EQ(raw.readUInt16(), c.shared);
    EXPECT_EQ(raw.readUInt32(), 2u);
    EXPECT_EQ(raw.readString(), c.rest);
    EXPECT_EQ(raw.readUInt32(), 4u);
    // No count precedes the records and nothing follows them, so the end of the bytes is what ends
    // a batch.
    EXPECT_EQ(raw.remaining(), 0u);

    // Now the batch class reads the same bytes and has to rebuild the second text from the first
    // one's shared beginning plus the stored rest.
    auto back = batchFrom<CustomDescriptionBatch>(bytes);
    EXPECT_EQ(textsOf(*back), (std::vector<std::string>{c.previous, c.text}));
    ASSERT_EQ(back->pairs().size(), 2u);
    auto second = std::dynamic_pointer_cast<CustomDescription>(back->pairs()[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type(), 4u);
    EXPECT_EQ(second->index(), 2u);
  }
}

// A set pair is written as a u32 index, a kind byte and the contents of the set; the kind byte
// decides which class is made on reading.
TEST(XRefBatch, SetPairsComeBackWithTheKindOfTheirSetAndEmptyBatchesWriteNothing) {
  IndexSetPairBatch batch;
  batch.addPair(std::make_shared<IndexSetPair>(7, setOf({1, 2, 3, 200}, true)));
  batch.addPair(std::make_shared<IndexSetPair>(9, setOf({5})));
  auto back = batchFrom<IndexSetPairBatch>(bytesOf([&](ByteStreamWriter& w) { batch.assembleContents(w); }));
  ASSERT_EQ(back->pairs().size(), 2u);
  auto big = std::dynamic_pointer_cast<IndexSetPair>(back->pairs()[0]);
  auto plain = std::dynamic_pointer_cast<IndexSetPair>(back->pairs()[1]);
  ASSERT_TRUE(big && plain);
  EXPECT_TRUE(std::dynamic_pointer_cast<BigPackageSet>(big->set()));
  EXPECT_FALSE(std::dynamic_pointer_cast<BigPackageSet>(plain->set()));
  EXPECT_EQ(big->index(), 7u);
  EXPECT_EQ(membersOf(big->set()), (std::vector<uint32_t>{1, 2, 3, 200}));
  EXPECT_EQ(membersOf(plain->set()), (std::vector<uint32_t>{5}));

  // Any nonzero kind byte is a big set.
  const Bytes kindSeven = bytesOf([](ByteStreamWriter& w) {
    w.writeUInt32(4);
    w.writeUInt8(7);
    // The contents come from a plain set and are still read into a big one, so the class follows
    // from the kind byte and not from the form of the contents.
    setOf({8})->assembleContents(w);
  });
  auto seven = batchFrom<IndexSetPairBatch>(kindSeven);
  ASSERT_EQ(seven->pairs().size(), 1u);
  EXPECT_TRUE(std::dynamic_pointer_cast<BigPackageSet>(std::dynamic_pointer_cast<IndexSetPair>(seven->pairs()[0])->set()));

  // With no count in front, an empty batch is zero bytes long, and zero bytes must read back as an
  // empty batch instead of raising.
  StringSetPairBatch empty;
  EXPECT_TRUE(bytesOf([&](ByteStreamWriter& w) { empty.assembleContents(w); }).empty());
  EXPECT_TRUE(batchFrom<StringSetPairBatch>(Bytes())->pairs().empty());
}

TEST(XRefBatch, FoldsThatDoNotUnfoldAreRefused) {
  // Writes one record with any shared count, including counts that a batch would not produce
  // itself. Index 1 and type 3 are fillers.
  auto record = [](ByteStreamWriter& w, uint16_t shared, const std::string& text) {
    w.writeUInt16(shared);
    w.writeUInt32(1);
    w.writeString(text);
    w.writeUInt32(3);
  };
  // Each text of the case that uses this is within the limit by itself; only the unfolded one,
  // 8,000 + 500 = 8,500 bytes, goes past 8,192.
  const std::string longText(8000, 'x');
  struct Case {
    const char* name;
    std::function<void(ByteStreamWriter&)> write;
  };
  // "Al" has 2 units, so 5 cannot be shared. The text with the emoji has 3 units (a, high
  // surrogate, low surrogate), so sharing 2 would cut the pair in half. The last case leaves 4
  // bytes after a whole record: 2 for the shared count and only 2 of the 4 index bytes.
  const std::vector<Case> cases = {
      {"first record shares", [&](ByteStreamWriter& w) { record(w, 1, "a"); }},
      {"shared count beyond the previous string", [&](ByteStreamWriter& w) { record(w, 0, "Al"), record(w, 5, "x"); }},
      {"shared count inside a surrogate pair",
       [&](ByteStreamWriter& w) { record(w, 0, "a\xF0\x9F\x98\x80"), record(w, 2, "b"); }},
      {"unfolds past 8,192 bytes", [&](ByteStreamWriter& w) { record(w, 0, longText), record(w, 8000, std::string(500, 'y')); }},
      {"record cut short", [&](ByteStreamWriter& w) { record(w, 0, "a"), w.writeUInt16(1), w.writeUInt16(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = bytesOf(c.write);
    try {
      batchFrom<CustomDescriptionBatch>(bytes);
      // Reached only when the damaged bytes were accepted. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "read";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data);
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
}

// ---- Table and file ----

class RepositoryXRefFileTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return folder_.at(name); }

  static void writeBytes(const std::string& path, const std::string& bytes) {
    // Several cases write to the same path, so the old content is dropped first; otherwise a
    // shorter file could keep the tail of a longer one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }

  // A file of the header's four or five counts followed by the objects.
  void writeFile(const std::string& path, const std::vector<uint32_t>& header,
                 const std::vector<std::shared_ptr<WritableContent>>& objects) {
    // These files are put together without saveToFile, so the classes are registered here before
    // any object is written.
    RepositoryXRef::registerObjectClasses();
    std::filesystem::remove(path);
    auto file = WBFileContent::contentOfPath(path);
    file->openForUpdating();
    auto sink = std::make_shared<FileSink>(file);
    Bytes bytes;
    // Each value is laid out big-endian by hand. Four values make the 16-byte header of version 0
    // and five make the 20-byte one, so the caller picks the form by the length of the list.
    for (uint32_t v : header) bytes.insert(bytes.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    sink->writeRawData(bytes.data(), bytes.size(), 0, "test write");
    // The objects start right behind the header, at offset 16 or 20, which is why the header's
    // length is passed on.
    writeSomeObjects(*sink, objects, bytes.size());
    file->close();
  }

  // A table of many records: texts with shared beginnings, characters outside the
  // basic plane, an over-long text, sets of both kinds, an empty layer set.
  static std::shared_ptr<RepositoryXRef> sampleTable() {
    auto table = std::make_shared<RepositoryXRef>();
    for (uint32_t n = 100; n < 3100; ++n) {
      // The name repeats every 700 numbers and the emoji every 3, so whole texts repeat every
      // 2,100: packages 100 and 2200 have equal texts. Sorted by text, such records can be
      // neighbours that fold to an empty rest.
      table->setDescriptionOfPackage(n, 3, "\"file-" + std::to_string(n % 700) + "-name \xF0\x9F\x98" + char(0x80 + n % 3) + "\"");
      // Each package refers to two consecutive numbers, so neighbours overlap: 10105 is referred
      // to by 105 (+10000) and by 104 (+10001).
      table->packageRefersToPackage(n, n + 10000);
      table->packageRefersToPackage(n, n + 10001);
    }
    // This is 9,001 bytes long, so clipping to 8,192 also removes the closing slash.
    table->setDescriptionOfPackage(5, 4, std::string(9000, 'd') + "/");
    table->setDescriptionOfPackage(6, 6, "2(1)");
    table->packageRefersToIndexSet(6, {5, 100, 101});
    table->packageRefersToIndexSet(5, {100, 102});
    auto data = BigPackageSet::make();
    // Covers 10000 to 14999, which includes all the numbers the loop above refers to (10100 to
    // 13100).
    data->addPackageRange(PackageRange{10000, 5000});
    table->setSimpleDescriptionOfPackages(*data, "Data");
    table->setDescriptionOfPackage(7, "List");
    table->packageRefersToPackage(7, 10105);
    table->setLayerRefs({setOf({5, 6, 7, 100}, true), PackageNumberSet::make()});
    return table;
  }

  ::kavrell::testing::TemporaryFolder folder_;
};

TEST_F(RepositoryXRefFileTest, SavedTableReadsBackWithTheSameDescriptionsAndReferences) {
  auto table = sampleTable();
  const std::string path = at("sample.klxref");
  // Something left at the temporary name is replaced, never written through.
  ::kavrell::testing::writeFile(at("victim"), "victim");
  std::filesystem::create_symlink(at("victim"), path + ".partial");
  // Saving comes before xref on purpose: the inverse references are not part of the file. The
  // table is inverted afterwards only so that its lookups can be compared with those of the copy.
  table->saveToFile(path);
  EXPECT_FALSE(std::filesystem::exists(path + ".partial"));
  EXPECT_EQ(::kavrell::testing::readFile(at("victim")), "victim");
  table->xref();

  // The header counts records: 3,002 custom descriptions, 2 types, 3,003 entries, 2 layers.
  const std::string bytes = ::kavrell::testing::readFile(path);
  ASSERT_GE(bytes.size(), 20u);
  auto field = [&](size_t at) {
    // Each char goes through uint8_t first, as a signed char of 0x80 or more would otherwise
    // spread its sign over the higher bytes.
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  EXPECT_EQ(field(0), 2u);
  // 3,000 from the loop plus packages 5 and 6. The reference entries come to one more, as package
  // 7 has references but only a simple description.
  EXPECT_EQ(field(4), 3002u);
  EXPECT_EQ(field(8), 2u);
  EXPECT_EQ(field(12), 3003u);
  EXPECT_EQ(field(16), 2u);

  auto back = RepositoryXRef::xrefFromFile(path);
  // The probes sit on both sides of the edges: 3099 and 3100 for the custom texts, 14999 and 15000
  // for the Data range. Others, such as 0, 8 and 99999, have no description at all and must have
  // none in the copy either.
  for (uint32_t n : {0u, 5u, 6u, 7u, 8u, 100u, 101u, 1234u, 3099u, 3100u, 10000u, 10005u, 14999u, 15000u, 99999u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(back->descriptionOfPackage(n), table->descriptionOfPackage(n));
    EXPECT_EQ(membersOf(back->referencesFromPackage(n)), membersOf(table->referencesFromPackage(n)));
    EXPECT_EQ(membersOf(back->referencesToPackage(n)), membersOf(table->referencesToPackage(n)));
  }
  // Every custom text is compared, since each one is rebuilt from the record before it in text
  // order and an error can show up far from its cause.
  for (uint32_t n = 100; n < 3100; ++n) {
    ASSERT_EQ(back->descriptionOfPackage(n), table->descriptionOfPackage(n)) << n;
  }
  // 101 % 700 is 101 and 101 % 3 is 2, hence the name and the last byte 0x82.
  EXPECT_EQ(back->descriptionOfPackage(101), "File.101 \"file-101-name \xF0\x9F\x98\x82\"");
  EXPECT_EQ(back->descriptionOfPackage(12345), "Data.12345");
  EXPECT_EQ(back->descriptionOfPackage(7), "List.7");
  // The over-long text is cut to what the string coding holds.
  EXPECT_EQ(back->descriptionOfPackage(5), "Directory.5 " + std::string(8192, 'd'));
  EXPECT_EQ(membersOf(back->referencesToPackage(100)), (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(membersOf(back->referencesToPackage(10105)), (std::vector<uint32_t>{7, 104, 105}));
  const auto layers = back->layerRefs();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(membersOf(layers[0]), (std::vector<uint32_t>{5, 6, 7, 100}));
  EXPECT_TRUE(membersOf(layers[1]).empty());

  // A table read back saves the same records again.
  back->saveToFile(at("again.klxref"));
  auto again = RepositoryXRef::xrefFromFile(at("again.klxref"));
  EXPECT_EQ(again->descriptionOfPackage(3099), table->descriptionOfPackage(3099));
  EXPECT_EQ(membersOf(again->referencesToPackage(10105)), (std::vector<uint32_t>{7, 104, 105}));
}

TEST_F(RepositoryXRefFileTest, DescriptionsPreferTheCustomTextAndUnknownPackagesHaveNone) {
  RepositoryXRef table;
  table.setSimpleDescriptionOfPackages(*setOf({1, 2, 3}), "Data");
  // Package 2 is now in the Data set and has a custom text too; the set still holds it, but the
  // lookup must return the custom text.
  table.setDescriptionOfPackage(2, 3, "\"custom\"");
  EXPECT_EQ(table.descriptionOfPackage(1), "Data.1");
  EXPECT_EQ(table.descriptionOfPackage(2), "File.2 \"custom\"");
  EXPECT_EQ(table.descriptionOfPackage(4), std::nullopt);
  EXPECT_EQ(RepositoryXRef::typeName(5), "Directory_legacy");
  EXPECT_EQ(RepositoryXRef::typeName(77), "<Invalid>");

  // No custom descriptions: a count of 0, and the stream starts with the simple ones.
  const std::string path = at("simple.klxref");
  table.setDescriptionOfPackage(2, "List");
  RepositoryXRef plain;
  plain.setSimpleDescriptionOfPackages(*setOf({1, 2, 3}), "Data");
  plain.saveToFile(path);
  auto back = RepositoryXRef::xrefFromFile(path);
  EXPECT_EQ(back->customDescriptionCount(), 0);
  EXPECT_EQ(back->descriptionOfPackage(3), "Data.3");
}

TEST_F(RepositoryXRefFileTest, ReadsVersionZeroFilesOfSingleRecords) {
  const std::string path = at("old.klxref");
  // The leading 0 is the version, followed by one record of each kind. There is no layer count, so
  // the table must end up with no layer sets.
  writeFile(path, {0, 1, 1, 1},
            {std::make_shared<CustomDescription>(3, "\"old\"", 3), std::make_shared<StringSetPair>("Data", setOf({9})),
             std::make_shared<IndexSetPair>(3, setOf({9}))});
  auto table = RepositoryXRef::xrefFromFile(path);
  EXPECT_EQ(table->descriptionOfPackage(3), "File.3 \"old\"");
  EXPECT_EQ(table->descriptionOfPackage(9), "Data.9");
  EXPECT_EQ(membersOf(table->referencesToPackage(9)), (std::vector<uint32_t>{3}));
  EXPECT_TRUE(table->layerRefs().empty());
}

TEST_F(RepositoryXRefFileTest, DamagedFilesAreInvalidCrossReferenceFiles) {
  const std::string good = at("good.klxref");
  sampleTable()->saveToFile(good);
  const std::string bytes = ::kavrell::testing::readFile(good);
  // Returns a copy of the good file with one big-endian header field replaced, so each case
  // differs from a readable file in a single count.
  auto withField = [&](size_t offset, uint32_t value) {
    std::string changed = bytes;
    for (int i = 0; i < 4; ++i) changed[offset + i] = char(value >> (24 - 8 * i));
    return changed;
  };
  auto flipped = [&](size_t offset) {
    std::string changed = bytes;
    // XOR with a nonzero value always changes the byte, whatever it held before.
    changed[offset] = char(changed[offset] ^ 0x5A);
    return changed;
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  // Counts are wrong in both directions: 3,003 custom descriptions where the stream has 3,002, and
  // 1 layer set where it has 2, which leaves an object over. In the cases built from objects the
  // counts fit, but the order or the class does not.
  const std::vector<Case> cases = {
      {"empty", [&](const std::string& p) { writeBytes(p, ""); }},
      {"shorter than its header", [&](const std::string& p) { writeBytes(p, bytes.substr(0, 18)); }},
      {"cut in the middle", [&](const std::string& p) { writeBytes(p, bytes.substr(0, bytes.size() / 2)); }},
      {"unknown version", [&](const std::string& p) { writeBytes(p, withField(0, 3)); }},
      {"more custom descriptions than the stream holds", [&](const std::string& p) { writeBytes(p, withField(4, 3003)); }},
      {"layer count beyond the stream", [&](const std::string& p) { writeBytes(p, withField(16, 0xFFFFFFFF)); }},
      {"fewer records than the stream holds", [&](const std::string& p) { writeBytes(p, withField(16, 1)); }},
      {"flipped byte in a batch", [&](const std::string& p) { writeBytes(p, flipped(bytes.size() / 2)); }},
      {"flipped byte in the class names", [&](const std::string& p) { writeBytes(p, flipped(40)); }},
      {"records out of place",
       [&](const std::string& p) {
         auto names = std::make_shared<StringSetPairBatch>();
         names->addPair(std::make_shared<StringSetPair>("Data", setOf({1})));
         auto customs = std::make_shared<CustomDescriptionBatch>();
         customs->addPair(std::make_shared<CustomDescription>(2, "\"x\"", 3));
         writeFile(p, {2, 1, 1, 0, 0}, {names, customs});
       }},
      {"a set where a record belongs",
       [&](const std::string& p) { writeFile(p, {2, 1, 0, 0, 0}, {PackageNumberSet::make()}); }},
      {"a name set among the reference entries",
       [&](const std::string& p) {
         writeFile(p, {0, 0, 0, 1}, {std::make_shared<StringSetPair>("Data", setOf({1}))});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = at("bad.klxref");
    c.make(path);
    try {
      RepositoryXRef::xrefFromFile(path);
      ADD_FAILURE() << "read";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), KLException::Data) << e.what();
      // The reason is checked besides the name, so a Data error from a lower layer with its own
      // wording does not pass; it has to be reported as an invalid cross-reference file.
      EXPECT_EQ(e.reason(), RepositoryXRef::kInvalidFile) << e.what();
    }
  }
}

TEST(RepositoryXRef, ChainsOfReferrersEndWhereNobodyRefersAndCyclesAreCut) {
  RepositoryXRef table;
  table.setDescriptionOfPackage(1, 1, "data");
  table.setDescriptionOfPackage(2, 3, "\"f\"");
  table.setDescriptionOfPackage(3, 4, "d/");
  table.setDescriptionOfPackage(4, 6, "1");
  table.setDescriptionOfPackage(5, 3, "\"g\"");
  // Builds the chains 1 <- 2 <- 3 <- 4 and 1 <- 5. Nobody refers to 4 or 5, so these two end the
  // lines, and the referrers of 1 are followed in ascending order.
  table.packageRefersToPackage(2, 1);
  table.packageRefersToPackage(5, 1);
  table.packageRefersToPackage(3, 2);
  table.packageRefersToPackage(4, 3);
  // A damaged archive: 7 and 8 refer to each other, and 8 to itself.
  table.packageRefersToPackage(7, 8);
  table.packageRefersToPackage(8, 7);
  table.packageRefersToPackage(8, 8);
  table.xref();

  EXPECT_EQ(table.linesFromPackage(1, {""}),
            (std::vector<std::string>{" <- File.2 \"f\" <- Directory.3 d/ <- Session.4 1", " <- File.5 \"g\""}));
  // Package 4 has no referrers, so each prefix comes back unchanged as a finished line.
  EXPECT_EQ(table.linesFromPackage(4, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  // The chain starts with 7, whose only referrer is 8. The referrers of 8 are 7 and 8, both
  // already in the chain, so each gives one line that is cut there. None of them has a
  // description, hence "<unknown>".
  EXPECT_EQ(table.linesFromPackage(7, {">"}),
            (std::vector<std::string>{"> <- <unknown>.8 <- <unknown>.7 (cycle)", "> <- <unknown>.8 <- <unknown>.8 (cycle)"}));
}

}  // namespace
}  // namespace kavrell
