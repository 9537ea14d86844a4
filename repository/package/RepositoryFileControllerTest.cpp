/*
 * Exercises the header envelope, sequence numbers, version limits and commit-to-promotion cycle of
 * RepositoryFileController on real files in temporary folders. Two small subclasses stand for an
 * index file and the data file, which differ only in file name and in isIndex. The usual test
 * commits and promotes a file through one controller, then opens it through a fresh one, so that
 * what is checked comes from the disk and not from the writer's memory. Expected numbers build on
 * two facts: a bare header fills 40 bytes, and the first commit gives sequence 4.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/EnvelopeFormat.h"
#include "repository/package/RepositoryFileController.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// An index file: the base controller alone.
class TestIndex : public RepositoryFileController {
 public:
  // Uses the directory constructor without a package, so repository() is null and the controller
  // runs on its own.
  TestIndex(const std::string& folder, const std::string& name = "test.index")
      : RepositoryFileController(name, WBPath::pathWithPath(folder)) {}
};

// The data file: exempt from the length check, ".DataBad" on damage.
class TestData : public TestIndex {
 public:
  explicit TestData(const std::string& folder) : TestIndex(folder, "repository.data") {}
  bool isIndex() const override { return false; }
};

// Keeps perilous mode on for a scope, also when an exception leaves it. The destructor switches
// the mode off instead of restoring an earlier value, so an inner scope would end the mode for an
// outer one.
struct PerilousMode {
  PerilousMode() { setPerilousExceptionsMode(true); }
  ~PerilousMode() { setPerilousExceptionsMode(false); }
};

// Creates the file through a controller, commits and promotes it; `adjust` runs before the commit.
template <class Controller = TestIndex>
void createFile(const TemporaryFolder& folder,
                const std::type_identity_t<std::function<void(Controller&)>>& adjust = nullptr) {
  // The type_identity_t in the signature keeps Controller out of deduction: a plain lambda
  // converts to the function, and the type comes from the explicit argument or the TestIndex
  // default.
  auto controller = std::make_shared<Controller>(folder.path());
  controller->prepareWithMode(1);
  if (adjust) adjust(*controller);
  // The order matters: finish, commit, close, then promote. Until the last call nothing exists
  // under the file's own name.
  controller->willShutdownFinish(true);
  controller->commit();
  controller->close();
  controller->promoteDeferringCleanup(nullptr);
}

// Exceptions from prepareWithMode reach the caller, which lets failureOf(opened(...)) style checks
// test refused opens.
template <class Controller = TestIndex>
std::shared_ptr<Controller> opened(const TemporaryFolder& folder, uint64_t mode) {
  auto controller = std::make_shared<Controller>(folder.path());
  controller->prepareWithMode(mode);
  return controller;
}

std::vector<uint8_t> bytesOf(const std::string& path) {
  std::string text = readFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Other exception types pass through and fail the test. When the body raises nothing, the failure
// is recorded and a placeholder is returned, so the caller's own checks still have an object to
// look at.
KLException failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const KLException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return KLException("none", "none");
}

TEST(RepositoryFileController, CreatedFileIsItsHeaderAndAppearsOnlyAtPromotion) {
  TemporaryFolder folder;
  auto controller = std::make_shared<TestIndex>(folder.path());
  controller->prepareWithMode(1);
  // 4 bytes of envelope length, 32 of content and 4 of checksum make 40, and the content begins
  // right behind them.
  EXPECT_EQ(controller->positionOfContent(), 40);
  EXPECT_TRUE(controller->isEmpty());
  EXPECT_FALSE(WBPath::pathWithPath(folder.at("test.index"))->exists());
  controller->commit();
  controller->close();
  EXPECT_FALSE(WBPath::pathWithPath(folder.at("test.index"))->exists());
  controller->promoteDeferringCleanup(nullptr);
  EXPECT_FALSE(WBPath::pathWithPath(folder.at("test_scribble.index"))->exists());

  std::vector<uint8_t> bytes = bytesOf(folder.at("test.index"));
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(loadBigEndian32(bytes.data()), 32u);  // data envelope of 32 content bytes
  const uint8_t* content = bytes.data() + 4;
  EXPECT_EQ(loadBigEndian64(content), 40u);          // recorded length
  EXPECT_EQ(loadBigEndian64(content + 8), 40u);      // content position
  // The new file starts at sequence 0, and the commit advances that to 4, not 1.
  EXPECT_EQ(loadBigEndian16(content + 16), 4u);      // first commit
  EXPECT_EQ(loadBigEndian16(content + 18), 2u);      // format version
  EXPECT_EQ(loadBigEndian32(content + 20), 198407u);
  EXPECT_EQ(loadBigEndian32(content + 24), 196708u);
  EXPECT_EQ(loadBigEndian32(content + 28), 196708u);
  // The checksum covers the 32 content bytes but not the length word before them, and sits at 4 +
  // 32 = 36.
  EXPECT_EQ(loadBigEndian32(bytes.data() + 36), EnvelopeAdler32(content, 32));

  auto reread = opened(folder, 2);
  EXPECT_EQ(reread->sequence(), 4);
  EXPECT_EQ(reread->positionOfContent(), 40);
  EXPECT_EQ(reread->recordedFileLength(), 40);
  EXPECT_EQ(reread->headerLength(), 40);
  EXPECT_TRUE(reread->isEmpty());
}

TEST(RepositoryFileController, SequenceAdvancesPastTheReservedValues) {
  struct Case {
    uint16_t before;
    uint16_t saved;
    uint16_t after;
  };
  // After 65535 the number wraps to 4, since 0 to 3 are skipped. The last case continues from a
  // saved 9 to 10, although the current sequence is 0 by then.
  for (const Case& c : {Case{0, 0, 4}, Case{3, 0, 4}, Case{4, 0, 5}, Case{65534, 0, 65535}, Case{65535, 0, 4},
                        Case{0, 9, 10}}) {
    TemporaryFolder folder;
    TestIndex controller(folder.path());
    // The number to be saved must be the current sequence first: invalidateSequence moves it to
    // saveSequence and leaves 0.
    controller.setSequence(c.saved);
    if (c.saved) {
      controller.scribbleController()->setNoCopy(false);
      controller.invalidateSequence();
    }
    if (!c.saved) controller.setSequence(c.before);
    controller.incrementSequence();
    EXPECT_EQ(controller.sequence(), c.after) << c.before << " saved " << c.saved;
    // The saved number is used up by one increment; left in place, it would also steer the next
    // one.
    EXPECT_EQ(controller.saveSequence(), 0);
  }
}

TEST(RepositoryFileController, CommitOfTheLastSequenceWritesFour) {
  TemporaryFolder folder;
  // The adjustment runs after the preparation and before the commit, so 65535 is the number the
  // commit advances. A wrap to 0 would look like a file still being changed in place.
  createFile(folder, [](TestIndex& c) { c.setSequence(65535); });
  EXPECT_EQ(opened(folder, 2)->sequence(), 4);
}

TEST(RepositoryFileController, ChangeThroughAScribbleLeavesThePrimaryUntilPromotion) {
  TemporaryFolder folder;
  createFile(folder);
  std::vector<uint8_t> before = bytesOf(folder.at("test.index"));
  auto controller = opened(folder, 4);
  controller->beginUpdating();
  controller->content()->writeAtPosition(40, "more", 4);
  controller->commit();
  // The commit has written its new header to the scribble copy only, so the primary keeps every
  // byte until the promotion.
  EXPECT_EQ(bytesOf(folder.at("test.index")), before);
  controller->close();
  controller->promoteDeferringCleanup(nullptr);
  auto reread = opened(folder, 2);
  EXPECT_EQ(reread->sequence(), 5);
  // The header's 40 bytes plus the 4 written behind it.
  EXPECT_EQ(reread->recordedFileLength(), 44);
  EXPECT_FALSE(reread->isEmpty());
}

TEST(RepositoryFileController, InPlaceChangeShowsZeroUntilCommitted) {
  TemporaryFolder folder;
  createFile<TestData>(folder, [](TestData& c) { c.setSequence(6); });  // committed as 7
  {
    auto controller = std::make_shared<TestData>(folder.path());
    controller->scribbleController()->setBudget(0);  // no copy is cheap enough: change in place
    controller->prepareWithMode(4);
    // On a volume that clones files a copy is made even with a budget of 0, and the in-place path
    // cannot be reached there.
    if (controller->scribbleController()->scribbling()) GTEST_SKIP() << "volume clones files";
    controller->beginUpdating();
    EXPECT_EQ(controller->sequence(), 0);
    controller->content()->writeAtPosition(40, "in place", 8);
    controller->close();  // killed before the commit, as far as the file knows
  }
  auto reread = std::make_shared<TestData>(folder.path());
  reread->scribbleController()->setBudget(0);
  reread->prepareWithMode(4);
  // The 0 was read from the disk: beginUpdating had written it to the header before any content
  // changed.
  EXPECT_EQ(reread->sequence(), 0);
  reread->verifySequenceNumber(7);  // a file changed in place passes

  // The same controller that invalidated commits on top of the saved number.
  auto writer = std::make_shared<TestData>(folder.path());
  writer->scribbleController()->setBudget(0);
  // Replaces the file left at 0 by one committed as 7. The writer has not been prepared yet, so it
  // reads the new header.
  createFile<TestData>(folder, [](TestData& c) { c.setSequence(6); });
  writer->prepareWithMode(4);
  writer->beginUpdating();
  EXPECT_EQ(writer->saveSequence(), 7);
  writer->commit();
  // Counted from the saved 7. Counting from the 0 shown during the change would give 4 and break
  // the match with the other component files.
  EXPECT_EQ(writer->sequence(), 8);
  writer->close();
  EXPECT_EQ(opened<TestData>(folder, 2)->sequence(), 8);
}

TEST(RepositoryFileController, VersionsNeverFallBelowTheFloorOrBackwards) {
  TemporaryFolder folder;
  createFile(folder, [](TestIndex& c) {
    // The plain setters take low values as given, yet the file reads back with format 2 and read
    // version 196708: the floors hold whatever a caller sets.
    c.setFormatVersion(1);
    c.setEarliestCompatibleReadVersion(100);
    c.requireChangeVersion(197000);
    c.requireChangeVersion(196800);  // lower: ignored
    c.requireReadVersion(5);
  });
  auto reread = opened(folder, 2);
  EXPECT_EQ(reread->formatVersion(), 2);
  EXPECT_EQ(reread->earliestCompatibleReadVersion(), 196708u);
  EXPECT_EQ(reread->earliestCompatibleChangeVersion(), 197000u);
  EXPECT_EQ(reread->lastClientVersion(), 198407u);
}

TEST(RepositoryFileController, FileTooRecentToChangeIsReadButNeverWritten) {
  TemporaryFolder folder;
  // One above 198407, the program's own version, so the lowest value that counts as too recent.
  // Setting it during creation does not stop that first commit; the refusal applies once the file
  // is opened again.
  createFile(folder, [](TestIndex& c) { c.requireChangeVersion(198408); });
  std::vector<uint8_t> before = bytesOf(folder.at("test.index"));

  auto reader = opened(folder, 2);
  EXPECT_EQ(reader->sequence(), 4);

  KLException refused = failureOf([&] { opened(folder, 4); });
  EXPECT_EQ(refused.reason(), "version of file too recent to change");
  EXPECT_TRUE(refused.hasFlag(".IndexBad"));
  EXPECT_EQ(*refused.details().at("Expected").string(), "3.0.7 (8)");

  {
    PerilousMode perilous;
    auto controller = opened(folder, 4);  // logged, the open goes on
    EXPECT_FALSE(controller->content()->isWritable());
    EXPECT_EQ(failureOf([&] { controller->beginUpdating(); }).reason(), "version of file too recent to change");
    // Being dirty is enough for needsCommit to be true, yet commit and promotion must leave the
    // file alone because its content is not writable.
    controller->setDirty(true);
    controller->commit();
    controller->close();
    controller->promoteDeferringCleanup(nullptr);
    // In mode 6 an update starts a new file from scratch, so the refusal has to come before that
    // file could take the old one's place.
    auto noCopy = opened(folder, 6);
    EXPECT_EQ(failureOf([&] { noCopy->beginUpdating(); }).reason(), "version of file too recent to change");
    noCopy->close();
    noCopy->promoteDeferringCleanup(nullptr);
  }
  EXPECT_EQ(bytesOf(folder.at("test.index")), before);
}

TEST(RepositoryFileController, FileTooRecentToReadIsRefused) {
  TemporaryFolder folder;
  // 0x40000 is 262144, above the program's 198407, so even a read-only open is refused.
  createFile<TestData>(folder, [](TestData& c) { c.requireReadVersion(0x40000); });
  KLException e = failureOf([&] { opened<TestData>(folder, 2); });
  EXPECT_EQ(e.name(), "Data");
  EXPECT_EQ(e.reason(), "version of file too recent to read");
  EXPECT_TRUE(e.hasFlag(".DataBad"));
  EXPECT_EQ(*e.details().at("Expected").string(), "4.0.0");
}

TEST(RepositoryFileController, BytesAppendedToAnIndexMakeItsLengthInvalid) {
  TemporaryFolder folder;
  createFile(folder);
  writeFile(folder.at("test.index"), readFile(folder.at("test.index")) + "x");
  KLException e = failureOf([&] { opened(folder, 2); });
  EXPECT_EQ(e.reason(), "header file length invalid");
  EXPECT_TRUE(e.hasFlag(".IndexBad"));
  EXPECT_EQ(e.details().at("EOF").intValue(), 41);
  EXPECT_EQ(e.details().at("Expected").intValue(), 40);

  TemporaryFolder dataFolder;
  createFile<TestData>(dataFolder);
  // The file now has 48 bytes against a recorded 40 and still opens, where a single extra byte
  // stopped the index.
  writeFile(dataFolder.at("repository.data"), readFile(dataFolder.at("repository.data")) + "appended");
  EXPECT_EQ(opened<TestData>(dataFolder, 2)->sequence(), 4);
}

TEST(RepositoryFileController, DamagedHeadersAreReportedAgainstTheirFile) {
  TemporaryFolder folder;
  createFile(folder);
  std::vector<uint8_t> good = bytesOf(folder.at("test.index"));
  for (bool index : {true, false}) {
    std::string path = folder.at(index ? "test.index" : "repository.data");
    size_t cases = 0;
    // The same 40 good bytes serve both file kinds, since the header does not say which kind it
    // belongs to; only the controller's isIndex decides the flag.
    forEachDamagedCopy(good, 0, {0x80}, [&](const std::vector<uint8_t>& damaged) {
      writeBytes(path, damaged);
      try {
        if (index) {
          opened(folder, 2);
        } else {
          opened<TestData>(folder, 2);
        }
        ADD_FAILURE() << "damage not noticed, " << damaged.size() << " bytes";
      } catch (const KLException& e) {
        ++cases;
        EXPECT_TRUE(e.hasFlag(index ? ".IndexBad" : ".DataBad")) << e.what();
        EXPECT_EQ(e.hasFlag(".IndexBad"), index) << e.what();
        EXPECT_EQ(e.details().count("Path"), 1u) << e.what();
      }
    });
    // Two damaged copies for each of the 40 bytes. Without this count, a loop that ran too few
    // cases would pass unnoticed.
    EXPECT_EQ(cases, 80u);
  }
}

TEST(RepositoryFileController, MissingFileIsMarkedAsDamage) {
  TemporaryFolder folder;
  KLException index = failureOf([&] { opened(folder, 4); });
  EXPECT_EQ(posixErr(index), ENOENT);
  EXPECT_TRUE(index.hasFlag(".IndexBad"));
  KLException data = failureOf([&] { opened<TestData>(folder, 2); });
  EXPECT_TRUE(data.hasFlag(".DataBad"));
  EXPECT_FALSE(data.hasFlag(".IndexBad"));
}

TEST(RepositoryFileController, SequenceCheckPassesClosedZeroAndEqualFiles) {
  TemporaryFolder folder;
  createFile(folder, [](TestIndex& c) { c.setSequence(6); });
  TestIndex closed(folder.path());
  // This controller was never prepared, so it has no open file to compare and accepts any number.
  closed.verifySequenceNumber(99);
  auto controller = opened(folder, 2);
  controller->verifySequenceNumber(7);
  KLException e = failureOf([&] { controller->verifySequenceNumber(8); });
  EXPECT_EQ(e.reason(), "archive file out of sequence");
  EXPECT_EQ(e.details().at("Sequence").intValue(), 7);
  EXPECT_EQ(e.details().at("Expected").intValue(), 8);
  EXPECT_TRUE(e.hasFlag(".IndexBad"));
}

TEST(RepositoryFileController, ObserversSeeEverySequenceChange) {
  TemporaryFolder folder;
  createFile(folder);
  auto controller = std::make_shared<TestIndex>(folder.path());
  std::vector<uint16_t> seen;
  // Added before the preparation, because reading the header already sets the sequence and reports
  // it.
  controller->addSequenceObserver([&](RepositoryFileController& c, uint16_t s) {
    EXPECT_EQ(c.sequenceKey(), "test.index");
    seen.push_back(s);
  });
  controller->prepareWithMode(4);
  controller->beginUpdating();
  controller->commit();
  // 4 comes from the header and 5 from the commit. A change in place would report a 0 between
  // them.
  EXPECT_EQ(seen, (std::vector<uint16_t>{4, 5}));
}

TEST(RepositoryFileController, AdHocFinalizeCommitsOrAbandons) {
  TemporaryFolder folder;
  createFile(folder);
  auto changed = opened(folder, 4);
  changed->beginUpdating();
  // Commits because an update had begun: 4 becomes 5 and the scribble is promoted.
  changed->adHocFinalize();
  EXPECT_EQ(opened(folder, 2)->sequence(), 5);
  EXPECT_FALSE(WBPath::pathWithPath(folder.at("test_scribble.index"))->exists());

  auto unchanged = opened(folder, 4);
  // Nothing was updated, so the controller abandons its work and the sequence stays at 5.
  unchanged->adHocFinalize();
  EXPECT_EQ(opened(folder, 2)->sequence(), 5);
  EXPECT_FALSE(WBPath::pathWithPath(folder.at("test_scribble.index"))->exists());
}

TEST(RepositoryFileController, AfterAdvancingTheControllerReadsThePromotedFile) {
  TemporaryFolder folder;
  createFile(folder);
  auto controller = opened(folder, 4);
  controller->beginUpdating();
  controller->content()->writeAtPosition(40, "grown", 5);
  // The block is fetched while the update is still open and run only after the promotion, when the
  // file it continues on has its final name.
  auto advance = controller->willAdvance();
  controller->commit();
  controller->close();
  controller->promoteDeferringCleanup(nullptr);
  advance();
  ASSERT_TRUE(controller->open());
  EXPECT_EQ(controller->content()->path(), folder.at("test.index"));
  EXPECT_EQ(controller->content()->eof(), 45u);
  EXPECT_FALSE(controller->scribbleController()->scribbleCopyStarted());  // lazy: no copy until an update
  controller->beginUpdating();
  controller->commit();
  // 4 at creation, 5 in the first round and 6 here, so the reopened controller carries on from the
  // number it committed itself.
  EXPECT_EQ(controller->sequence(), 6);
}

}  // namespace
}  // namespace kavrell
