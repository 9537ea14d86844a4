// Folder, client and placeholder details over records written into a real archive: what
// a directory record's details answer, the file list read once (also from many threads)
// and read again after a failure, placeholders that resolve on the first question that
// needs the record, folding back into placeholders, and nodes that stay usable when a
// record cannot be read.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/EnvelopeFormat.h"
#include "catalog/layer/CaptureStatistics.h"
#include "catalog/layer/ClientIdentifier.h"
#include "catalog/layer/DirectoryIdentifier.h"
#include "catalog/layer/DirectoryPackage.h"
#include "catalog/layer/LayerCatalogRegistration.h"
#include "catalog/layer/LayerClientDetails.h"
#include "catalog/layer/LayerClientNode.h"
#include "catalog/layer/LayerClientPlaceholderDetails.h"
#include "catalog/layer/LayerDirectoryNode.h"
#include "catalog/layer/LayerDirectoryPackageDetails.h"
#include "catalog/layer/LayerFileInfo.h"
#include "catalog/layer/LayerRoot.h"
#include "catalog/layer/LayerSession.h"
#include "catalog/layer/LayerSet.h"
#include "catalog/layer/NewDirectoryPackage.h"
#include "catalog/layer/NewFilePackage.h"
#include "catalog/layer/NewSessionPackage.h"
#include "catalog/layer/SessionPackage.h"
#include "catalog/layer/VolumeIdentifier.h"
#include "repository/package/PackageIndex.h"
#include "repository/sets/PackageNumberSet.h"
#include "repository/package/PackageSink.h"
#include "repository/package/PackageSource.h"
#include "repository/package/testing/ArchiveFixture.h"
#include "repository/package/testing/RecordTestSupport.h"

namespace kavrell {
namespace {

// Also sizes the latch and the per-thread result vectors, so every index passed to a block fits
// them.
constexpr int kThreads = 8;

// Counts the file and directory records decoded while it lives, by wrapping their
// reader classes (put back when it goes).
class RecordReads {
 public:
  // The reader registry is shared by the whole process, so just one of these should live at a
  // time, and it must be destroyed to bring the plain readers back.
  RecordReads() {
    wrap(kPackageTypeFile);
    wrap(kPackageTypeDirectory);
  }
  // Runs before counts_ is destroyed, so no registered reader is left holding a pointer into it.
  ~RecordReads() {
    for (const auto& [type, reader] : saved_) ContentPackage::registerReaderClass(type, reader);
  }
  uint64_t files() const { return counts_[kPackageTypeFile].load(); }
  uint64_t folders() const { return counts_[kPackageTypeDirectory].load(); }

 private:
  // The current reader is fetched before the wrapper is registered, as the wrapper calls it;
  // fetched afterwards, it would be the wrapper itself and recurse. The count goes up each time a
  // reader is asked for, whether or not the decoding then succeeds.
  void wrap(uint8_t type) {
    ContentPackage::ReaderClass reader = ContentPackage::readerClassForType(type);
    saved_.emplace_back(type, reader);
    std::atomic<uint64_t>* count = &counts_[type];
    ContentPackage::registerReaderClass(type, [reader, count] {
      count->fetch_add(1);
      return reader();
    });
  }

  // Indexed directly by package type without a range check, so a type wrapped here must be below
  // 8. The atomics make the object immovable, which keeps the pointers held by the wrappers valid.
  std::array<std::atomic<uint64_t>, 8> counts_{};
  std::vector<std::pair<uint8_t, ContentPackage::ReaderClass>> saved_;
};

// Alphabetical order makes the result independent of the order in which records were read; an
// entry without a name appears as "-".
std::vector<std::string> namesOf(const LayerSubnodeListRef& list) {
  std::vector<std::string> names;
  for (const auto& node : list->alphabeticalNodes()) names.push_back(node->name().value_or("-"));
  return names;
}

// Runs the block on kThreads threads released together.
template <class Block>
void onManyThreads(Block block) {
  // The latch opens only once kThreads threads have arrived, so its count must equal the number of
  // threads started below, or they would wait forever.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads start. The block is
    // captured by reference, which holds because all threads are joined before returning. An
    // exception leaving the block would terminate the process.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      block(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

class LayerDetailsTest : public testing::ArchiveFixture {
 protected:
  // The three differ so that sums tell which files were counted: 100 + 250 + 7 = 357 for all, 100
  // + 7 = 107 without the deleted b.
  static constexpr int64_t kLengthA = 100, kLengthB = 250, kLengthC = 7;
  // Differs from kGenericFolderIcon, so a match proves that the icon came from the record and not
  // from the default answer.
  static constexpr uint32_t kIcon = 0xFFFFFF02;
  static constexpr uint32_t kUnassigned = 0x00FFFFF0;
  // A whole number of seconds, so that comparing for equality after the round trip through the
  // record does not depend on fractions.
  const PlistDate kCaptured = std::chrono::system_clock::from_time_t(1700000000);

  // The records written: files a (100 bytes), b (250, deleted), c (7); folder "docs"
  // with metadata, icon, capture date and the three files; "plain" without metadata and
  // with an all-zero capture date; "skipped" excluded and incomplete; "gone" deleted.
  struct Numbers {
    uint32_t a = 0, b = 0, c = 0, docs = 0, plain = 0, skipped = 0, gone = 0;
  };

  // Records are written and their package closed before the archive is opened again for reading.
  // The counters are installed last, so that whatever opening the archive decodes stays out of the
  // counts and the tests can expect them to start at zero.
  void SetUp() override {
    registerLayerCatalog();  // before the archive is made, so that it has its layer index
    ArchiveFixture::SetUp();
    writeRecords();
    package_ = RepositoryPackage::makeWithRepositoryPath(archivePath());
    package_->prepareWithMode(PreparationMode::kRestore);
    source_ = package_->packageStore()->packageSource();
    reads_ = std::make_unique<RecordReads>();
  }
  // The plain readers go back first, then the layer is dropped while the package that owns its
  // layer set is still open.
  void TearDown() override {
    reads_.reset();
    layer_.reset();
    package_->close();
  }

  // Files are written before the folders because "docs" lists them by package number, which is
  // known only from writeFile.
  void writeRecords() {
    auto package = openForCapture();
    auto sink = package->packageStore()->packageSink();
    n_.a = writeFile(*sink, "a.txt", kLengthA, false);
    n_.b = writeFile(*sink, "b.txt", kLengthB, true);
    n_.c = writeFile(*sink, "c.txt", kLengthC, false);
    metadata_ = std::make_shared<Metadata>();
    metadata_->setType(Metadata::kTypeDirectory);
    metadata_->setUserID(501);
    metadata_->setAccessMode(0755);
    n_.docs = writeFolder(*sink, "docs", [&](NewDirectoryPackage& folder) {
      folder.setMetadata(metadata_);
      folder.setIconPackageNumber(kIcon);
      folder.setCaptureDate(kCaptured);
      folder.setAggregateSize(uint64_t(kLengthA + kLengthB + kLengthC));
      for (uint32_t n : {n_.a, n_.b, n_.c}) folder.fileSet()->addPackage(n);
      // Only a is listed as inherited, so the test can tell this set from the full file set.
      folder.inheritedFileSet()->addPackage(n_.a);
      // The number need not belong to a record, as the test compares the set's contents and does
      // not follow them.
      folder.inheritedDirectorySet()->addPackage(77);
    });
    n_.plain = writeFolder(*sink, "plain", [](NewDirectoryPackage& folder) {
      // A stored date of zero reads back as no capture date, unlike the folders whose date is left
      // alone, which do have one.
      folder.setCaptureDate(std::chrono::system_clock::from_time_t(-kUTCDateTimeEpochOffset));  // all zero
    });
    n_.skipped = writeFolder(*sink, "skipped", [](NewDirectoryPackage& folder) {
      folder.setExcluded(true);
      // Set after the excluded mark, and the test expects both to hold, so setting these flags
      // must not clear that mark.
      folder.setFlags(LayerPackageFlags::kIncomplete);
    });
    n_.gone = writeFolder(*sink, "gone", [](NewDirectoryPackage& folder) { folder.setFlags(LayerPackageFlags::kDeleted); });
    package->finish();
    package->close();
  }
  static uint32_t writeFile(PackageSink& sink, const std::string& name, int64_t length, bool deleted) {
    NewFilePackage file(sink.envelopeSink());
    file.setName(name);
    file.createFork("", length);
    if (deleted) file.setFlags(LayerPackageFlags::kDeleted);
    sink.writePackage(file);
    return file.number();
  }
  template <class Fill>
  static uint32_t writeFolder(PackageSink& sink, const std::string& name, Fill fill) {
    NewDirectoryPackage folder(sink.envelopeSink());
    // The last path component becomes the folder's name: {"home", "docs"} answers "docs".
    folder.setDirectory(std::make_shared<SimpleDirectoryIdentifier>(VolumeIdentifier::makeWithName("Vol"),
                                                                     std::vector<std::string>{"home", name}));
    // The caller's settings go in before the record is written, as later changes would not reach
    // the archive.
    fill(folder);
    sink.writePackage(folder);
    return folder.number();
  }

  std::shared_ptr<DirectoryPackage> folderRecord(uint32_t number) {
    auto record = std::dynamic_pointer_cast<DirectoryPackage>(source_->package(number, kPackageTypeDirectory));
    EXPECT_TRUE(record) << number;
    return record;
  }
  // Details of a folder record held by a new folder node.
  std::shared_ptr<LayerDirectoryPackageDetails> detailsOf(uint32_t number,
                                                          std::shared_ptr<LayerDirectoryNode>& node) {
    // The node is handed back through the parameter so that the caller keeps it alive; the entries
    // of the file list have it as their owner.
    node = LayerDirectoryNode::makeWithPackageNumber(number);
    auto details = LayerDirectoryPackageDetails::make(*folderRecord(number), node);
    node->setDetails(details);
    return details;
  }

  // A layer of the archive (its record source is the archive's) whose root holds the node.
  void addToLayer(const LayerContainerNodeRef& node) {
    // The layer is made on first use and shared by later calls in the same test. ASSERT_TRUE
    // leaves only this helper, not the calling test. The owner is set before any node is added,
    // because placeholders reach their records through the layer.
    if (!layer_) {
      ASSERT_TRUE(package_->layerSet());
      layer_ = LayerSession::make();
      layer_->setOwner(package_->layerSet());
    }
    layer_->layerRoot()->addNode(node);
  }

  Numbers n_;
  std::shared_ptr<Metadata> metadata_;
  RepositoryPackage::Ref package_;
  std::shared_ptr<PackageSource> source_;
  std::unique_ptr<RecordReads> reads_;
  std::shared_ptr<LayerSession> layer_;
};

TEST_F(LayerDetailsTest, FolderDetailsAnswerWhatTheRecordHolds) {
  std::shared_ptr<LayerDirectoryNode> node;
  auto docs = detailsOf(n_.docs, node);
  EXPECT_EQ(docs->name(), "docs");
  ASSERT_TRUE(docs->metadata());
  // Compared by content, since the metadata was decoded from the archive and is a different object
  // from the one written.
  EXPECT_TRUE(docs->metadata()->isEqual(*metadata_));
  EXPECT_EQ(docs->iconPackageNumber(), kIcon);
  EXPECT_EQ(docs->captureDate(), kCaptured);
  EXPECT_TRUE(docs->knowsAggregateSize());
  // The size stored in the folder record, 357 with the deleted file included; aggregateSizeOfFiles
  // adds up the entries instead and gives 107.
  EXPECT_EQ(docs->aggregateSize(), kLengthA + kLengthB + kLengthC);
  EXPECT_EQ(docs->sourcePackageNumber(), n_.docs);
  EXPECT_TRUE(docs->isFromPackage());
  ASSERT_TRUE(docs->inheritedFileSet() && docs->inheritedDirectorySet());
  EXPECT_EQ(docs->inheritedFileSet()->allPackages(), std::vector<uint32_t>{n_.a});
  EXPECT_EQ(docs->inheritedDirectorySet()->allPackages(), std::vector<uint32_t>{77});
  EXPECT_EQ(reads_->files(), 0u) << "nothing but the folder record is read until the files are asked for";

  struct Case {
    uint32_t number;
    bool transparent, excluded, deleted, dated, incompleteOrDamaged;
  };
  // A folder is transparent when it has neither metadata nor the excluded mark: "docs" fails on
  // the first, "skipped" on the second. A deleted mark does not matter, as "gone" shows.
  const Case cases[] = {
      {n_.docs, false, false, false, true, false},
      {n_.plain, true, false, false, false, false},
      {n_.skipped, false, true, false, true, true},  // excluded without metadata is not transparent
      {n_.gone, true, false, true, true, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<LayerDirectoryNode> folder;
    auto details = detailsOf(c.number, folder);
    SCOPED_TRACE(*details->name());
    EXPECT_EQ(details->isTransparent(), c.transparent);
    EXPECT_EQ(details->excluded(), c.excluded);
    EXPECT_EQ(details->isDeleted(), c.deleted);
    EXPECT_EQ(details->captureDate().has_value(), c.dated);
    // One matching bit is enough. The mask is 0x0400 | 0x0002 = 0x0402, and "skipped" carries just
    // 0x0400, so the result is nonzero and the answer true.
    EXPECT_EQ(details->hasPackageFlags(LayerPackageFlags::kIncomplete | LayerPackageFlags::kDamaged),
              c.incompleteOrDamaged);
    EXPECT_FALSE(details->wasDeletedByComposite());
    if (c.number != n_.docs) {
      EXPECT_FALSE(details->hasFiles());
      // A folder without files answers the shared empty list, compared by pointer, and not the
      // nullptr of kinds that have no file list.
      EXPECT_EQ(details->fileList(), LayerSubnodeList::emptyList());
      EXPECT_EQ(details->aggregateSizeOfFiles(), 0);
    }
  }
  EXPECT_EQ(reads_->files(), 0u) << "folders without files read no file record";
}

TEST_F(LayerDetailsTest, FileListIsReadOnceEvenFromManyThreads) {
  std::shared_ptr<LayerDirectoryNode> node;
  auto docs = detailsOf(n_.docs, node);
  std::vector<LayerSubnodeListRef> lists(kThreads);
  std::vector<int64_t> sizes(kThreads);
  // Not vector<bool>, which packs several elements into one byte, so that threads writing
  // neighbouring elements would race.
  std::vector<char> hasFiles(kThreads);
  // Any of the three calls may be the one that starts the read, depending on which thread comes
  // first. Each thread writes only its own slot, and the checks wait until all are joined.
  onManyThreads([&](int i) {
    hasFiles[i] = docs->hasFiles();
    sizes[i] = docs->aggregateSizeOfFiles();
    lists[i] = docs->fileList();
  });
  // Eight threads with three calls each make 24 questions, yet each of the three records is
  // decoded once.
  EXPECT_EQ(reads_->files(), 3u) << "one pass over the three file records";
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(hasFiles[i]);
    EXPECT_EQ(lists[i], lists[0]) << "every thread gets the one list read";
    EXPECT_EQ(sizes[i], kLengthA + kLengthC) << "the deleted file does not count";
  }
  ASSERT_TRUE(lists[0]);
  // The deleted file stays in the list and is only left out of the size, so callers have to ask
  // each entry whether it is deleted.
  EXPECT_EQ(namesOf(lists[0]), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  for (const auto& entry : lists[0]->unorderedNodes()) {
    EXPECT_EQ(entry->owner(), node) << "entries belong to the folder node";
    EXPECT_EQ(entry->isDeleted(), entry->packageNumber() == n_.b);
  }
  // The node's answer comes from the details it holds and uses the list already read, so the count
  // below stays at 3.
  EXPECT_EQ(node->hasFiles(), true);
  EXPECT_EQ(reads_->files(), 3u);
}

TEST_F(LayerDetailsTest, DamagedFileRecordFailsEveryCallUntilMended) {
  std::shared_ptr<LayerDirectoryNode> node;
  auto docs = detailsOf(n_.docs, node);
  // Skips the envelope header and lands in the record's data, so the record is still found by its
  // number and fails only when it is read.
  const uint64_t at = package_->packageIndex()->positionOfPackage(n_.b) + kEnvelopeHeaderLength + 8;
  flipDataByte(at);
  // The second round shows that the failure leaves nothing behind: neither an empty nor a partly
  // filled list is kept, and each call tries the read again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const KLException e = testing::raised([&] { docs->fileList(); });
    // Stops the test when the entry is absent, because at() on the next line would throw.
    ASSERT_TRUE(e.details().count("PkgNumber")) << e.what();
    EXPECT_EQ(e.details().at("PkgNumber").unsignedValue(), n_.b);
    EXPECT_THROW(docs->hasFiles(), KLException) << "a failed read is never taken for a folder without files";
    EXPECT_THROW(docs->aggregateSizeOfFiles(), KLException);
  }
  // Flipping the same byte a second time restores its original value.
  flipDataByte(at);
  ASSERT_EQ(docs->fileList()->count(), 3u) << "the next call after the record is mended reads it";
  EXPECT_EQ(docs->aggregateSizeOfFiles(), kLengthA + kLengthC);
}

TEST_F(LayerDetailsTest, PlaceholdersResolveOnceOnTheFirstQuestionThatNeedsTheRecord) {
  auto unnamed = LayerDirectoryNode::makeWithPackageNumber(n_.docs);
  auto named = LayerDirectoryNode::makeWithPackageNumber(n_.plain, "plain");
  addToLayer(unnamed);
  addToLayer(named);
  // Taken after the nodes joined the layer, and kept so that the old placeholder can still be
  // asked once its node holds resolved details.
  const LayerDetailsRef unnamedPlaceholder = unnamed->details();
  const LayerDetailsRef namedPlaceholder = named->details();
  ASSERT_FALSE(unnamedPlaceholder->isResolved());
  ASSERT_FALSE(namedPlaceholder->isResolved());
  EXPECT_EQ(unnamedPlaceholder->sourcePackageNumber(), n_.docs);
  EXPECT_EQ(namedPlaceholder->name(), "plain");
  EXPECT_EQ(named->name(), "plain");
  EXPECT_EQ(reads_->folders(), 0u) << "the package number and a known name need no read";

  // Many threads asking at once: one read, one resolved details object.
  std::vector<LayerDetailsRef> resolved(kThreads);
  // Each thread asks both the placeholder and the node. The two ways in must share one resolution,
  // or the folder count would go above 1.
  onManyThreads([&](int i) {
    EXPECT_EQ(unnamedPlaceholder->iconPackageNumber(), kIcon);
    resolved[i] = unnamed->resolvedDetails();
  });
  EXPECT_EQ(reads_->folders(), 1u);
  for (const auto& details : resolved) EXPECT_EQ(details, resolved[0]);
  EXPECT_EQ(unnamed->details(), resolved[0]) << "the node keeps the resolved details";
  EXPECT_EQ(unnamed->details()->className(), "LayerDirectoryPackageDetails");
  EXPECT_EQ(unnamedPlaceholder->name(), "docs") << "later questions go to the resolved details";
  EXPECT_EQ(reads_->files(), 0u);
  // Goes through the old placeholder to the resolved details: the folder is not read again, and
  // the three file records are read now for the first time.
  EXPECT_TRUE(unnamedPlaceholder->hasFiles());
  EXPECT_EQ(reads_->folders(), 1u);
  EXPECT_EQ(reads_->files(), 3u);

  EXPECT_TRUE(namedPlaceholder->isTransparent());
  EXPECT_EQ(reads_->folders(), 2u);

  // Folding gives a named placeholder back; the record is read again when needed.
  unnamed->collapseDetails();
  const LayerDetailsRef folded = unnamed->details();
  EXPECT_EQ(folded->className(), "LayerNamedPackagePlaceholderDetails");
  EXPECT_EQ(folded->name(), "docs");
  EXPECT_EQ(folded->sourcePackageNumber(), n_.docs);
  EXPECT_EQ(reads_->folders(), 2u);
  // The capture date is not kept in the placeholder, so the record is read again, and the node
  // ends up holding resolved details once more.
  EXPECT_EQ(folded->captureDate(), kCaptured);
  EXPECT_EQ(reads_->folders(), 3u);
  EXPECT_TRUE(unnamed->details()->isResolved());

  // Details without a record number cannot be folded.
  DirectoryPackage unnumbered;
  auto plain = LayerDirectoryNode::makeWithPackageNumber(0);
  auto kept = LayerDirectoryPackageDetails::make(unnumbered, plain);
  // Without a number there would be no way to find the record again, so folding answers the same
  // object.
  EXPECT_EQ(kept->placeholderForContainerNode(plain), kept);
}

TEST_F(LayerDetailsTest, FailedResolutionLeavesTheNodeUsable) {
  struct Case {
    uint32_t number;
    const char* reason;
  };
  // Covers a number with no record behind it and a number whose record is of the wrong kind. The 0
  // in the second case is a marker that the next line replaces with the number of file a.
  for (const Case& c : {Case{kUnassigned, "unassigned package number"}, Case{0, "unexpected package type"}}) {
    const uint32_t number = c.number ? c.number : n_.a;  // a file record where a folder record is expected
    SCOPED_TRACE(c.reason);
    auto folder = LayerDirectoryNode::makeWithPackageNumber(number, "broken");
    addToLayer(folder);
    const LayerDetailsRef placeholder = folder->details();
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Asked once through the node and once through the placeholder, twice over: each attempt
      // must raise the same reason, so a failure is not remembered as an answer.
      EXPECT_EQ(testing::raised([&] { folder->resolvedDetails(); }).reason(), c.reason);
      EXPECT_EQ(testing::raised([&] { placeholder->metadata(); }).reason(), c.reason);
      EXPECT_EQ(folder->details(), placeholder) << "the node keeps its placeholder";
      // The name and number given at creation live in the placeholder, so they are answered even
      // though the record cannot be read.
      EXPECT_EQ(folder->name(), "broken");
      EXPECT_EQ(folder->packageNumber(), number);
    }
  }
}

TEST_F(LayerDetailsTest, PlaceholderOfAGoneNodeAnswersNothing) {
  LayerDetailsRef placeholder;
  {
    auto folder = LayerDirectoryNode::makeWithPackageNumber(n_.docs);
    addToLayer(folder);
    placeholder = folder->details();
    // The layer's root also holds the node, so it has to be removed there; the last reference then
    // goes at the closing brace. The placeholder outlives it, which shows that it does not keep
    // its node alive.
    layer_->layerRoot()->removeNode(folder);
  }
  EXPECT_FALSE(placeholder->name());
  EXPECT_FALSE(placeholder->metadata());
  // Zero, not the generic folder icon of the base class; likewise the file list below is null and
  // not the shared empty list.
  EXPECT_EQ(placeholder->iconPackageNumber(), 0u);
  EXPECT_FALSE(placeholder->captureDate());
  EXPECT_FALSE(placeholder->isTransparent());
  EXPECT_FALSE(placeholder->hasFiles());
  EXPECT_FALSE(placeholder->fileList());
  EXPECT_EQ(reads_->folders(), 0u);
  // A direct request to resolve raises, while the questions above fall back to an empty answer.
  EXPECT_THROW(placeholder->resolve(), KLException);
}

TEST_F(LayerDetailsTest, ClientDetailsTakeTheirIconFromTheSessionRecord) {
  // No sink is involved: the record is assembled in memory and decoded again below, so its number
  // and session ID have to be set by hand.
  NewSessionPackage written(nullptr);
  written.setNumber(7);
  written.setSessionID(SessionIdentifier(3));
  written.setSessionStats(std::make_shared<CaptureStatistics>(kCaptured));
  written.appendUniqueClient(ClientIdentifier::make("host", 12), 0x77);
  written.appendUniqueClient(ClientIdentifier::make("alice", 501), 0);
  auto record = std::dynamic_pointer_cast<SessionPackage>(testing::decode(testing::assembled(written)));
  ASSERT_TRUE(record);
  auto layer = LayerSession::makeWithSessionInfo(record);
  auto root = layer->layerRoot();

  struct Case {
    const char* name;
    uint32_t serial, icon;
  };
  // "host" has an icon in the session record, "alice" is recorded with 0, and "bob" is not in the
  // record at all, which also gives 0 and not an error.
  for (const Case& c : {Case{"host", 12, 0x77}, Case{"alice", 501, 0}, Case{"bob", 502, 0}}) {
    SCOPED_TRACE(c.name);
    auto client = root->nodeForClient(ClientIdentifier::make(c.name, c.serial), true);
    client->setDetails(LayerClientPlaceholderDetails::make(client));
    // This question is what resolves the placeholder, so the details have to be fetched again
    // after it to get the resolved kind.
    EXPECT_EQ(client->details()->iconPackageNumber(), c.icon);
    const LayerDetailsRef resolved = client->details();
    EXPECT_EQ(resolved->className(), "LayerClientDetails");
    EXPECT_EQ(resolved->name(), c.name);
    EXPECT_TRUE(resolved->isTransparent());
    EXPECT_FALSE(resolved->hasFiles());

    client->collapseDetails();
    EXPECT_EQ(client->details()->className(), "LayerClientPlaceholderDetails");
    EXPECT_EQ(client->details()->iconPackageNumber(), c.icon) << "resolved again after folding";
  }

  // Client details fold only for a client node.
  auto client = root->nodeForClient(ClientIdentifier::make("host", 12), false);
  auto details = LayerClientDetails::make(record, client);
  auto folder = LayerDirectoryNode::makeWithPackageNumber(n_.docs);
  // Folding builds a placeholder for a client node, so a directory node is refused with a Bug
  // exception rather than given details of the wrong kind.
  const KLException e = testing::raised([&] { details->placeholderForContainerNode(folder); });
  EXPECT_EQ(e.name(), KLException::Bug);
  // Searches for part of the reason, so the rest of the text may change without breaking the test.
  EXPECT_NE(e.reason().find("expected LayerClientNode"), std::string::npos) << e.reason();
}

// Needs no archive, so it does not use the fixture. The details start out with the shared empty
// list, and the first adoption must give them a list of their own. All threads compete for that
// step; if two of them each made a list, entries would be lost and the total would fall below 8 *
// 64 = 512.
TEST(LayerTransparentDetailsTest, AdoptionsFromManyThreadsAreAllKept) {
  constexpr int kPerThread = 64;
  auto folder = LayerDirectoryNode::makeWithPackageNumber(0);
  auto details = LayerTransparentDetails::make("new");
  EXPECT_EQ(details->fileList(), LayerSubnodeList::emptyList());
  EXPECT_FALSE(details->hasFiles());
  onManyThreads([&](int) {
    for (int i = 0; i < kPerThread; ++i) details->adoptFileInfo(LayerFileInfo::make(nullptr, folder));
  });
  EXPECT_EQ(details->fileList()->count(), uint64_t(kThreads * kPerThread));
  EXPECT_TRUE(details->hasFiles());
  EXPECT_EQ(LayerSubnodeList::emptyList()->count(), 0u) << "the shared empty list is never changed";
  // A details object on the stack will do here, because the icon question does not call
  // shared_from_this.
  EXPECT_EQ(LayerDetails().iconPackageNumber(), LayerDetails::kGenericFolderIcon);
}

}  // namespace
}  // namespace kavrell
