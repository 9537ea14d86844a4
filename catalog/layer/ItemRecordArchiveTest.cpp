// Item records written through a real archive and read back from its data file: their
// lists spill into list records, large attribute values live in data records, copies
// keep their bytes, and a flipped byte anywhere in a stored record is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/ForkDataList.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/EnvelopeFormat.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/FilePackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LegacyDirectoryPackage.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewStrippedDataPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/package/DataPackage.h"
#include "repository/sets/DuplicatePackagesIndex.h"
#include "repository/package/NewContentPackage.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageList.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/ReencodePackageJob.h"
#include "repository/package/testing/ArchiveFixture.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

using Bytes = std::vector<uint8_t>;

// Flattens a list into its package numbers in list order. The iterator answers 0 at the end, so 0
// cannot stand for a member.
std::vector<uint32_t> numbersOf(const PackageList& list) {
  std::vector<uint32_t> numbers;
  auto iterator = list.packageListIterator();
  for (uint32_t n = iterator->next(); n != 0; n = iterator->next()) numbers.push_back(n);
  return numbers;
}

// Builds metadata with fixed owner, group and mode, so that records in these tests differ only in
// the type and attributes passed in.
std::shared_ptr<Metadata> metadataOf(uint8_t type, std::vector<std::shared_ptr<ExtendedAttribute>> attributes) {
  auto metadata = std::make_shared<Metadata>();
  metadata->setType(type);
  metadata->setUserID(501);
  metadata->setGroupID(20);
  metadata->setUserName("owner");
  metadata->setGroupName("staff");
  metadata->setAccessMode(0640);
  metadata->setExtendedAttributes(std::move(attributes));
  return metadata;
}

// A directory record of version 2 (the older form) for folder "old" holding file
// record 9, as an older version wrote it.
Bytes legacyDirectoryBytes(uint32_t number) {
  // The folder's name is the last path component, "old", which is what the record's name() has to
  // answer after decoding.
  const auto folder = std::make_shared<SimpleDirectoryIdentifier>(VolumeIdentifier::makeWithName("Vol"),
                                                                  std::vector<std::string>{"old"});
  const Bytes identifier = testing::assembled(*folder);
  // The first eight bytes are the record header: version, type, the number with its high byte
  // first, and two flag bytes. Number 0x0102 would be stored as 0, 0, 1, 2. The other eight are
  // the capture date, kept non-zero so that the record has one.
  const Bytes header = {2, 4, uint8_t(number >> 24), uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number), 0, 0,
                        0, 0, 0xE1, 0, 0, 0, 0, 0};  // version 2, no metadata or icon; capture date
  const Bytes rest = {0, 1, 0, 0, 0, 0, 0, 9, 0, 3, 0};  // file list {9}, empty salad
  // The buffer gets its full size up front because std::copy does not grow it; each copy returns
  // the position where the next part starts.
  Bytes legacy(header.size() + identifier.size() + rest.size());
  auto at = std::copy(header.begin(), header.end(), legacy.begin());
  at = std::copy(identifier.begin(), identifier.end(), at);
  std::copy(rest.begin(), rest.end(), at);
  return legacy;
}

class ItemRecordArchiveTest : public testing::ArchiveFixture {
 protected:
  void SetUp() override {
    // Registers the layer's record classes before an archive is opened, as the tests cast the
    // records they read to those classes.
    registerLayerCatalog();
    ArchiveFixture::SetUp();
  }

  // Opens the archive for reading and hands the block its source.
  template <class Block>
  void reading(Block block) {
    // Opens a fresh package on each call, so a block sees what is in the archive files at that
    // moment and nothing kept from an earlier call.
    auto package = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package->prepareWithMode(PreparationMode::kRestore);
    // The source and package are only lent to the block: the package is closed right after, so
    // results needed later must be copied out, as the flipped-byte test does with positions and
    // lengths.
    block(*package->packageStore()->packageSource(), *package);
    package->close();
  }
  template <class T>
  static std::shared_ptr<T> record(PackageSource& source, uint32_t number, uint8_t type) {
    // A record of another class gives null here. EXPECT is used because gtest's ASSERT macros need
    // a function returning void, and this one returns the record.
    auto read = std::dynamic_pointer_cast<T>(source.package(number, type));
    EXPECT_TRUE(read) << number;
    return read;
  }
};

TEST_F(ItemRecordArchiveTest, RecordsReadBackAsWritten) {
  // Names have to come back byte for byte, so the file and the folder both use one that a UTF-8
  // conversion would reject or alter.
  const std::string name = "r\xE9sum\xE9 \xED\xB2\x80.txt";  // not UTF-8
  const Bytes large = randomBlock(70000, 3);
  std::vector<uint32_t> blocks;
  std::vector<uint32_t> scattered;  // every step too long for the delta code: spills
  // Odd entries are raised by 0x800000, so the list runs 1, 0x800002, 3, 0x800004 and each step
  // jumps more than eight million up or down. Counting from 1 keeps out 0, which would end the
  // walk in numbersOf.
  for (uint32_t i = 0; i < 10000; ++i) scattered.push_back(1 + (i % 2 ? 0x800000 : 0) + i);
  uint32_t fileNumber = 0, folderNumber = 0;
  std::shared_ptr<Metadata> fileMetadata, folderMetadata;
  {
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    for (uint32_t seed = 0; seed < 3; ++seed) {
      const Bytes block = randomBlock(32768, 100 + seed);
      blocks.push_back(package->writeData(block.data(), block.size()));
    }
    auto file = std::make_shared<NewFilePackage>(sink->envelopeSink());
    file->setName(name);
    // Kept in its own pointer because its value is stored further down, once the file record and
    // the metadata exist. The metadata shares this object and therefore sees the stored form.
    auto stored = std::make_shared<ExtendedAttribute>("user.large", large);
    fileMetadata = metadataOf(Metadata::kTypeRegular, {std::make_shared<ExtendedAttribute>("user.small", Bytes(10, 's')),
                                                        std::make_shared<ExtendedAttribute>("user.mid", Bytes(1500, 'm')),
                                                        stored});
    // Writes the 70000 bytes as data records on behalf of the file. This has to precede
    // writePackage, which stores the attribute as it then stands.
    stored->storeForPackage(file.get(), *package);
    // One of the three attributes, "user.large", now has its value in a separate list; the other
    // two were not stored that way.
    fileMetadata->setOverflowExtendedAttributesCount(1);
    file->setMetadata(fileMetadata);
    // createFork returns the index that appendDataPackage needs to pick the fork. The size is the
    // caller's statement and is not derived from the packages: the second fork declares 1 byte yet
    // lists 10000 numbers.
    const size_t data = file->createFork("", 3 * 32768);
    for (uint32_t n : blocks) file->appendDataPackage(n, data);
    const size_t resource = file->createFork("RESOURCE_FORK", 1);
    for (uint32_t n : scattered) file->appendDataPackage(n, resource);
    // The file is written before the folder because the folder's set refers to it by fileNumber,
    // which is still 0 until the line after this.
    sink->writePackage(*file);
    fileNumber = file->number();

    auto folder = std::make_shared<NewDirectoryPackage>(sink->envelopeSink());
    folder->setDirectory(std::make_shared<SimpleDirectoryIdentifier>(VolumeIdentifier::makeWithName("Vol"),
                                                                     std::vector<std::string>{"home", name}));
    folderMetadata = metadataOf(Metadata::kTypeDirectory, {});
    folder->setMetadata(folderMetadata);
    folder->fileSet()->addPackage(fileNumber);
    folder->setSessionNumber(4);
    sink->writePackage(*folder);
    folderNumber = folder->number();
    package->finish();
    package->close();
  }
  reading([&](PackageSource& source, RepositoryPackage&) {
    auto file = record<FilePackage>(source, fileNumber, kPackageTypeFile);
    EXPECT_EQ(file->name(), name);
    ASSERT_TRUE(file->metadata());
    EXPECT_TRUE(file->metadata()->isEqual(*fileMetadata));
    EXPECT_EQ(file->metadata()->extendedAttributeNamed("user.mid")->length(), 1500u);
    auto value = file->metadata()->extendedAttributeNamed("user.large");
    // The record holds only references to the large value, so the bytes must be fetched before
    // data() is asked for them. The call takes shared ownership of the source, which the block has
    // as a plain reference, hence the detour through weak_from_this.
    value->readFromStore(source.weak_from_this().lock());
    ASSERT_TRUE(value->data());
    EXPECT_EQ(*value->data(), large);
    ASSERT_EQ(file->forkCount(), 2u);
    EXPECT_EQ(numbersOf(*file->forkWithName("")->packageList()), blocks);
    const auto& spilled = file->forkWithName("RESOURCE_FORK")->packageList();
    // Proves that the list really spilled; the next check then shows that walking it passes
    // through the list records and still gives all 10000 numbers in their first order.
    EXPECT_TRUE(spilled->listOfLists());
    EXPECT_EQ(numbersOf(*spilled), scattered);
    // The sum of the declared fork sizes: 98304 for the data fork plus 1 for the resource fork.
    EXPECT_EQ(file->aggregateSize(), 3 * 32768 + 1);

    auto folder = record<DirectoryPackage>(source, folderNumber, kPackageTypeDirectory);
    EXPECT_EQ(folder->name(), name);
    EXPECT_TRUE(folder->metadata()->isEqual(*folderMetadata));
    EXPECT_EQ(folder->fileSet()->allPackages(), std::vector<uint32_t>{fileNumber});
    EXPECT_EQ(folder->sessionNumber(), 4u);
  });
}

TEST_F(ItemRecordArchiveTest, CopiesAndOlderFormsCarryOverIntoAnotherRecord) {
  // A legacy directory record copied whole (as records move between archives), then a
  // copy of a file record made for a new record: both read back equal.
  uint32_t legacyNumber = 0, fileNumber = 0, copyNumber = 0;
  {
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    // The legacy bytes contain their own record number, so it has to be known before they are
    // built. The clone is also the first record written in this session.
    legacyNumber = package->packageIndex()->nextPackageNumber();
    NewClonedPackage clone(*testing::sourceEnvelopeOf(legacyDirectoryBytes(legacyNumber)), sink->envelopeSink());
    sink->writePackage(clone);
    NewFilePackage file(sink->envelopeSink());
    file.setName("f");
    // A generic-icon number rather than the number of an icon record, so it must pass through
    // writing and copying unchanged.
    file.setIconPackageNumber(0xFFFFFF02);
    file.createFork("", 10);
    file.appendDataPackage(9, 0);
    sink->writePackage(file);
    fileNumber = file.number();
    package->finish();
    package->close();
  }
  {
    // A second session, so that the copy is made from a record read out of the finished archive
    // and not from the writer object above.
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    auto source = package->packageStore()->packageSource();
    auto read = record<FilePackage>(*source, fileNumber, kPackageTypeFile);
    // The mask sets every copying bit but the one for the number, so the new record gets a number
    // of its own. The inequality check below depends on this.
    NewFilePackage copy(*read, ~uint32_t(kCopyPackageNumber), sink->envelopeSink());
    sink->writePackage(copy);
    copyNumber = copy.number();
    package->finish();
    package->close();
  }
  reading([&](PackageSource& source, RepositoryPackage&) {
    // Asked for with the same type as a current directory record; the version 2 in its header is
    // what sets the older form apart, and the cast checks that the legacy class was chosen.
    auto old = record<LegacyDirectoryPackage>(source, legacyNumber, kPackageTypeDirectory);
    EXPECT_EQ(old->name(), "old");
    EXPECT_EQ(old->fileSet()->allPackages(), std::vector<uint32_t>{9});
    auto original = record<FilePackage>(source, fileNumber, kPackageTypeFile);
    auto copy = record<FilePackage>(source, copyNumber, kPackageTypeFile);
    EXPECT_NE(copyNumber, fileNumber);
    EXPECT_EQ(copy->name(), "f");
    EXPECT_EQ(copy->iconPackageNumber(), 0xFFFFFF02u);
    EXPECT_EQ(copy->captureDateTime(), original->captureDateTime());
    EXPECT_TRUE(copy->forkAtIndex(0)->packageList()->isEqual(*original->forkAtIndex(0)->packageList()));
  });
}

TEST_F(ItemRecordArchiveTest, FlippedByteInAnyStoredRecordIsDataBad) {
  uint32_t file = 0, folder = 0, legacy = 0;
  {
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    // The legacy record goes in first, under the number placed in its bytes, then a file and a
    // folder holding that file, so that each of the three record classes is damaged in turn.
    legacy = package->packageIndex()->nextPackageNumber();
    NewClonedPackage clone(*testing::sourceEnvelopeOf(legacyDirectoryBytes(legacy)), sink->envelopeSink());
    sink->writePackage(clone);
    NewFilePackage newFile(sink->envelopeSink());
    newFile.setName("flipped");
    newFile.setMetadata(metadataOf(Metadata::kTypeRegular, {}));
    newFile.createFork("", 3);
    newFile.appendDataPackage(2, 0);
    sink->writePackage(newFile);
    file = newFile.number();
    NewDirectoryPackage newFolder(sink->envelopeSink());
    newFolder.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(VolumeIdentifier::makeWithName("V"),
                                                                       std::vector<std::string>{"d"}));
    newFolder.fileSet()->addPackage(file);
    sink->writePackage(newFolder);
    folder = newFolder.number();
    package->finish();
    package->close();
  }
  struct Target {
    uint32_t number;
    uint8_t type;
  };
  const Target targets[] = {{file, kPackageTypeFile}, {folder, kPackageTypeDirectory}, {legacy, kPackageTypeDirectory}};
  // Sizes the arrays below and bounds the loops, so it has to grow with the targets list.
  constexpr int kTargets = 3;
  uint64_t position[kTargets] = {};
  uint64_t length[kTargets] = {};
  // Positions and lengths are gathered in one pass while the archive is still intact, because a
  // damaged record could not be asked for its length.
  reading([&](PackageSource& source, RepositoryPackage& package) {
    for (int i = 0; i < kTargets; ++i) {
      position[i] = package.packageIndex()->positionOfPackage(targets[i].number);
      length[i] = source.envelopeNumber(targets[i].number)->contentLength();
    }
  });
  // Offsets into the content: version, type, number, flags, body start, middle, last.
  for (int i = 0; i < kTargets; ++i) {
    // Offset 5 is the low byte of the number and 7 the low byte of the flags. The casts give all
    // the entries one type, which a braced list in a range loop needs. Seven offsets for three
    // records make 21 rounds.
    for (uint64_t offset : {uint64_t(0), uint64_t(1), uint64_t(5), uint64_t(7), uint64_t(8), length[i] / 2,
                            length[i] - 1}) {
      // The indexed position is where the envelope starts, so its header is skipped to reach the
      // content: offset 0 lands on the version byte.
      const uint64_t at = position[i] + kEnvelopeHeaderLength + offset;
      // Done while no package is open, since reading() closes its own before it returns; the next
      // call then meets the changed byte in the file.
      flipDataByte(at);
      reading([&](PackageSource& source, RepositoryPackage&) {
        KLException e = testing::raised([&] { source.package(targets[i].number, targets[i].type); });
        EXPECT_TRUE(e.hasFlag(".DataBad")) << "record " << i << " offset " << offset << ": " << e.reason();
        // The error must name the package even when the damage hits the number or type bytes.
        EXPECT_TRUE(e.details().count("PkgNumber")) << "record " << i << " offset " << offset << e.what();
      });
      // The second flip restores the byte, so that each round tests exactly one damaged byte.
      flipDataByte(at);
    }
  }
  // Reads all three once more. A flip that had not been undone would fail here, and so would a
  // record that was unreadable for some reason other than the flips.
  reading([&](PackageSource& source, RepositoryPackage&) {
    EXPECT_TRUE(record<FilePackage>(source, file, kPackageTypeFile));
    EXPECT_TRUE(record<DirectoryPackage>(source, folder, kPackageTypeDirectory));
    EXPECT_TRUE(record<LegacyDirectoryPackage>(source, legacy, kPackageTypeDirectory));
  });
}

TEST_F(ItemRecordArchiveTest, StrippedDataRecordKeepsLengthAndChecksum) {
  uint32_t large = 0, small = 0;
  {
    auto package = openForCapture();
    const Bytes block = randomBlock(4096, 7), tiny = randomBlock(11, 8);
    large = package->writeData(block.data(), block.size());
    small = package->writeData(tiny.data(), tiny.size());
    package->finish();
    package->close();
  }
  // The stripped forms are built in memory and never enter the archive, so they can keep the
  // number of their original without clashing with it.
  auto sink = std::make_shared<testing::MemorySink>();
  reading([&](PackageSource& source, RepositoryPackage&) {
    // Includes the number bit, unlike the mask used for the file copy above, which is why the
    // decoded record must answer the original's number.
    constexpr uint32_t kCopy = kCopyPackageNumber | kCopyPackageFlags | kCopyPackageContents;
    auto original = record<DataPackage>(source, large, kPackageTypeData);
    NewStrippedDataPackage stripped(*original, kCopy, sink);
    const Bytes bytes = testing::contentOf(*stripped.theEnvelopePlease());
    // An eight-byte header and twelve bytes for length and checksum, 20 in all, take the place of
    // the 4096 data bytes.
    EXPECT_EQ(bytes.size(), 8u + 4 + 8);
    EXPECT_EQ(bytes[7] & kDataFlagZeros, kDataFlagZeros);
    auto back = std::dynamic_pointer_cast<DataPackage>(testing::decode(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->number(), large);
    // The length is that of the original data, although the record no longer holds those bytes.
    EXPECT_EQ(back->length(), 4096u);
    EXPECT_EQ(back->checksum(), original->checksum());

    // Eleven bytes are fewer than the twelve that length and checksum would take. This record
    // keeps its data, and the comparison below checks every byte.
    auto tiny = record<DataPackage>(source, small, kPackageTypeData);
    NewStrippedDataPackage kept(*tiny, kCopy, sink);
    auto tinyBack = std::dynamic_pointer_cast<DataPackage>(testing::decode(testing::contentOf(*kept.theEnvelopePlease())));
    ASSERT_TRUE(tinyBack);
    EXPECT_EQ(Bytes(tinyBack->data(), tinyBack->data() + tinyBack->length()),
              Bytes(tiny->data(), tiny->data() + tiny->length()));
  });
}

TEST_F(ItemRecordArchiveTest, DuplicateReferencesAreFoundAndReplaced) {
  auto sink = std::make_shared<testing::MemorySink>();
  NewFilePackage file(sink);
  // No archive assigns numbers here, so the test sets one itself. It lies apart from the numbers
  // used as references: 50, 60, 61, 70 and 71.
  file.setNumber(90);
  file.setName("dup");
  file.setIconPackageNumber(50);
  file.createFork("", 2);
  file.appendDataPackage(60, 0);
  file.appendDataPackage(61, 0);
  auto attribute = std::make_shared<ExtendedAttribute>("user.big", Bytes(40000, 'b'));
  uint32_t piece = 70;
  // The block plays the part of the store: it writes nothing and hands out the numbers 70, 71 and
  // so on. The value takes two pieces, as the list checked at the end shows.
  attribute->storeForPackage(&file, [&](const uint8_t*, size_t, uint64_t* written) {
    *written = 0;
    return piece++;
  });
  file.setMetadata(metadataOf(Metadata::kTypeRegular, {attribute}));
  auto read = std::dynamic_pointer_cast<FilePackage>(testing::decode(testing::contentOf(*file.theEnvelopePlease())));
  ASSERT_TRUE(read);

  DuplicatePackagesIndex none;
  EXPECT_FALSE(read->hasReferencesToDuplicates(none));
  struct Case {
    const char* what;
    uint32_t duplicate;
  };
  // One case for each place that can hold a reference. Numbers 61 and 71 are second in their
  // lists, so a search that looked only at the first entry would fail.
  for (const Case& c : {Case{"icon", 50}, Case{"fork data", 61}, Case{"attribute data", 71}}) {
    DuplicatePackagesIndex index;
    // The duplicate comes first, then its original: package 5 stands in for the number under test.
    index.addPackage(c.duplicate, 5);
    EXPECT_TRUE(read->hasReferencesToDuplicates(index)) << c.what;
    index.removePackage(c.duplicate);
    // The index is again not empty but lists only a number the record does not use, so the answer
    // must come from matching numbers and not from the index having entries.
    index.addPackage(999, 5);
    EXPECT_FALSE(read->hasReferencesToDuplicates(index)) << c.what;
  }

  DuplicatePackagesIndex index;
  index.addPackage(50, 30);
  index.addPackage(61, 41);
  index.addPackage(71, 51);
  // A record that was read stays unchanged; replacing works on a writable copy, whose fork and
  // attribute lists are its own.
  NewFilePackage copy(*read, 0x3FF, sink);
  EXPECT_TRUE(copy.replaceDuplicates(index));
  // The first call put in 30, 41 and 51, none of which is a duplicate in this index, so a second
  // call finds nothing to change.
  EXPECT_FALSE(copy.replaceDuplicates(index));
  auto replaced = std::dynamic_pointer_cast<FilePackage>(testing::decode(testing::contentOf(*copy.theEnvelopePlease())));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->iconPackageNumber(), 30u);
  // Only 61 has an original in the index; 60 stays, and the replacement takes the same place in
  // the list.
  EXPECT_EQ(numbersOf(*replaced->forkAtIndex(0)->packageList()), (std::vector<uint32_t>{60, 41}));
  EXPECT_EQ(numbersOf(*replaced->metadata()->extendedAttributeNamed("user.big")->packageList()),
            (std::vector<uint32_t>{70, 51}));
  EXPECT_FALSE(replaced->hasReferencesToDuplicates(index));
}

}  // namespace
}  // namespace kavrell
