/*
 * Runs the sequence file through temporary folders: its exact bytes, its handling of damage, what
 * it notes from controllers and what its checks accept. Expected files are built with entry() and
 * version() instead of encode(), so a mistake shared by encoder and decoder would still show.
 * Controllers with a known number come from indexWithSequence(), which writes, promotes and
 * reopens a real file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/ByteOrder.h"
#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "foundation/testing/TestSupport.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/RepositoryFileController.h"
#include "repository/package/RepositorySequence.h"

namespace kavrell {
namespace {

using namespace kavrell::testing;

// Adds nothing to the base class but a free choice of name and folder, so the tests see the base
// class's own sequence handling.
class NamedIndex : public RepositoryFileController {
 public:
  NamedIndex(const std::string& folder, const std::string& name)
      : RepositoryFileController(name, WBPath::pathWithPath(folder)) {}
};

// The file is read during this call, so a test has to put it in place beforehand and call again to
// see what was written since.
std::shared_ptr<RepositorySequence> sequenceIn(const TemporaryFolder& folder) {
  return RepositorySequence::makeInDirectory(WBPath::pathWithPath(folder.path()));
}

// Does not check the name's length, so it can build the entries with lengths 0 and 255 that
// encode() would leave out.
std::string entry(uint16_t sequence, const std::string& name) {
  std::string bytes(4, '\0');
  storeBigEndian16(reinterpret_cast<uint8_t*>(bytes.data()), sequence);
  storeBigEndian16(reinterpret_cast<uint8_t*>(bytes.data()) + 2, uint16_t(name.size()));
  return bytes + name;
}

std::string version(uint32_t value) {
  std::string bytes(4, '\0');
  storeBigEndian32(reinterpret_cast<uint8_t*>(bytes.data()), value);
  return bytes;
}

// lstat does not follow links, so a dangling link counts as present.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// An index file committed with the given sequence, then opened for reading.
std::shared_ptr<NamedIndex> indexWithSequence(const TemporaryFolder& folder, const std::string& name,
                                              uint16_t sequence) {
  auto writer = std::make_shared<NamedIndex>(folder.path(), name);
  writer->prepareWithMode(1);
  // commit() raises the number by one: for 6, the writer is set to 5 here.
  writer->setSequence(uint16_t(sequence - 1));
  writer->commit();
  writer->close();
  writer->promoteDeferringCleanup(nullptr);
  // A second controller, so that the number checked below comes from the promoted file and not
  // from the writer's memory.
  auto reader = std::make_shared<NamedIndex>(folder.path(), name);
  reader->prepareWithMode(2);
  EXPECT_EQ(reader->sequence(), sequence);
  return reader;
}

TEST(RepositorySequence, RecordedNumbersRoundTrip) {
  TemporaryFolder folder;
  // The longest name allowed; the damage cases below use 255.
  std::string longName(254, 'n');
  {
    auto sequence = sequenceIn(folder);
    EXPECT_FALSE(sequence->recordedSequences());
    sequence->sequences()["package.index"] = 4;
    sequence->sequences()[longName] = 65535;
    sequence->record();
  }
  // Entries follow the map's name order, not the order of insertion: the name of n's sorts before
  // "package.index".
  EXPECT_EQ(readFile(folder.at("sequence.index")),
            version(1) + entry(65535, longName) + entry(4, "package.index"));
  // The promotion has to leave no scribble file behind.
  EXPECT_FALSE(exists(folder.at("sequence_scribble.index")));
  auto reread = sequenceIn(folder);
  ASSERT_TRUE(reread->recordedSequences());
  EXPECT_EQ(*reread->recordedSequences(),
            (RepositorySequence::Sequences{{"package.index", 4}, {longName, 65535}}));
}

TEST(RepositorySequence, DamagedFilesAreLoggedAndTreatedAsAbsent) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case stops the decoder at a different check. The cut entry keeps its number and length
  // but two of its seven name bytes; the cut number leaves one byte after a complete entry, which
  // is discarded as well.
  std::vector<Case> cases = {
      {"version 2", version(2) + entry(4, "a.index")},
      {"cut inside an entry", version(1) + entry(4, "a.index").substr(0, 6)},
      {"cut inside a number", version(1) + entry(4, "a.index") + "\x01"},
      {"name length 0", version(1) + entry(4, "")},
      {"name length 255", version(1) + entry(4, std::string(255, 'x'))},
      {"empty", ""},
      {"cut version", version(1).substr(0, 3)},
  };
  for (const Case& c : cases) {
    TemporaryFolder folder;
    writeFile(folder.at("sequence.index"), c.bytes);
    // Must stand before sequenceIn(), which logs the warning while it reads.
    SharedCaptureLogr capture;
    auto sequence = sequenceIn(folder);
    EXPECT_FALSE(sequence->recordedSequences()) << c.what;
    EXPECT_TRUE(sequence->sequences().empty()) << c.what;
    std::string logged;
    for (const auto& line : capture.logger()->flushed()) logged += line;
    EXPECT_NE(logged.find("unreadable sequence file; using legacy sequence"), std::string::npos) << c.what;
  }
}

TEST(RepositorySequence, TooRecentVersionNamesTheFile) {
  // Four bytes are enough, as the version is refused before any entry is looked at.
  std::vector<uint8_t> bytes(4);
  storeBigEndian32(bytes.data(), 2);
  try {
    RepositorySequence::decode(bytes, "/x/sequence.index");
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "version of sequence file invalid or too recent to read");
    EXPECT_TRUE(e.hasFlag(".IndexBad"));
    EXPECT_EQ(e.details().at("Version").intValue(), 2);
    EXPECT_EQ(e.details().at("Expected").intValue(), 1);
  }
  // Version 1 in bytes 0-3, number 0 in 4-5 and length 255 in 6-7. decode() accepts the number 0,
  // so the length is what fails, at position 6.
  std::vector<uint8_t> badLength(8, 0);
  storeBigEndian32(badLength.data(), 1);
  storeBigEndian16(badLength.data() + 6, 255);
  try {
    RepositorySequence::decode(badLength, "/x/sequence.index");
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "invalid filename length");
    EXPECT_EQ(e.details().at("Position").intValue(), 6);
  }
}

TEST(RepositorySequence, CommitWritesOnlyChanges) {
  TemporaryFolder folder;
  writeFile(folder.at("sequence.index"), version(1) + entry(5, "a.index"));
  auto sequence = sequenceIn(folder);
  // Creates the working copy, without which commit() would return before comparing anything.
  sequence->sequences()["a.index"] = 5;  // the same value
  ::unlink(folder.at("sequence.index").c_str());
  // With the file deleted, a needless write would show by bringing it back.
  sequence->record();
  EXPECT_FALSE(exists(folder.at("sequence.index")));

  // The empty map differs from the recorded {a.index: 5}, so this time a file is written, holding
  // the version alone.
  sequence->forget();
  sequence->record();
  EXPECT_EQ(readFile(folder.at("sequence.index")), version(1));
}

TEST(RepositorySequence, RegisteredControllersRecordValidNumbersOnly) {
  TemporaryFolder folder;
  auto sequence = sequenceIn(folder);
  auto index = std::make_shared<NamedIndex>(folder.path(), "package.index");
  sequence->registerFileControllers({index});
  // 2 and 3 lie just below the lowest number that is noted, 4.
  index->setSequence(2);
  index->setSequence(3);
  EXPECT_EQ(sequence->sequences().count("package.index"), 0u);
  index->setSequence(4);
  EXPECT_EQ(sequence->sequences().at("package.index"), 4);
  index->prepareWithMode(1);  // a new header: 0, not recorded
  EXPECT_EQ(sequence->sequences().at("package.index"), 4);
  index->setSequence(8);
  // The commit moves 8 to 9, and the observer has to hear of that step as well as of direct calls
  // to setSequence().
  index->commit();
  EXPECT_EQ(sequence->sequences().at("package.index"), 9);
}

TEST(RepositorySequence, WithoutAFileAllComponentsMustAgree) {
  TemporaryFolder folder;
  auto a = indexWithSequence(folder, "a.index", 6);
  auto b = indexWithSequence(folder, "b.index", 6);
  auto sequence = sequenceIn(folder);
  sequence->verifySequenceOfFileControllers({a, b});
  auto c = indexWithSequence(folder, "c.index", 7);
  try {
    // The first controller sets the expected number, so c is the one that fails, with 7 against 6.
    // Listed first, c would pass and a would fail instead.
    sequence->verifySequenceOfFileControllers({a, b, c});
    FAIL();
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "archive file out of sequence");
    EXPECT_EQ(e.details().at("Sequence").intValue(), 7);
    EXPECT_EQ(e.details().at("Expected").intValue(), 6);
  }
}

TEST(RepositorySequence, RecordedNumbersAreCheckedPerComponent) {
  TemporaryFolder folder;
  writeFile(folder.at("sequence.index"), version(1) + entry(7, "a.index") + entry(9, "zero.index"));
  // One ahead of the 7 recorded for it, so its check has to throw.
  auto a = indexWithSequence(folder, "a.index", 8);
  auto unrecorded = indexWithSequence(folder, "b.index", 12);
  auto sequence = sequenceIn(folder);
  // b.index has no entry and is compared with its own 12, so it passes although the record holds
  // other numbers.
  sequence->verifySequenceOfFileControllers({unrecorded});
  EXPECT_THROW(sequence->verifySequenceOfFileControllers({a}), KLException);

  // A component changed in place (header 0) passes.
  auto zero = std::make_shared<NamedIndex>(folder.path(), "zero.index");
  // Closed and promoted without a commit, so the header on disk still carries 0.
  zero->prepareWithMode(1);
  zero->close();
  zero->promoteDeferringCleanup(nullptr);
  zero = std::make_shared<NamedIndex>(folder.path(), "zero.index");
  zero->prepareWithMode(2);
  EXPECT_EQ(zero->sequence(), 0);
  // The record expects 9 of zero.index, yet its 0 is accepted.
  sequence->verifySequenceOfFileControllers({zero, unrecorded});
}

}  // namespace
}  // namespace kavrell
