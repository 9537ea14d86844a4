// The promotion journal: its file form, damage, and finishing a promotion that stopped
// after any step.
#include "repository/package/PromotionJournal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/testing/TestSupport.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using Kind = PromotionStep::Kind;

// Gives every test a folder of its own. journal() builds a new object on each call, so what one
// call leaves for the next is on disk alone, as it would be after a restart.
class PromotionJournalTest : public ::testing::Test {
 protected:
  bool exists(const std::string& name) const { return ::access(folder_.at(name).c_str(), F_OK) == 0; }
  std::string read(const std::string& name) const { return testing::readFile(folder_.at(name)); }
  void write(const std::string& name, const std::string& text) const { testing::writeFile(folder_.at(name), text); }
  PromotionJournal journal() const { return PromotionJournal(WBPath::pathWithPath(folder_.path())); }
  // Two files with new scribbles and an adjunct whose primary goes.
  void writeFiles() const {
    write("a.index", "old a");
    write("a_scribble.index", "new a");
    write("b.index", "old b");
    write("b_scribble.index", "new b");
    write("a_adjunct.index", "old adjunct");
  }
  // The removal names a scribble that writeFiles() does not create; encode() still demands a plain
  // name there.
  static std::vector<PromotionStep> steps() {
    return {{Kind::MoveScribble, "a.index", "a_scribble.index"},
            {Kind::MoveScribble, "b.index", "b_scribble.index"},
            {Kind::RemovePrimary, "a_adjunct.index", "a_adjunct_scribble.index"}};
  }
  void expectPromoted() const {
    EXPECT_EQ(read("a.index"), "new a");
    EXPECT_EQ(read("b.index"), "new b");
    for (const char* name : {"a_scribble.index", "b_scribble.index", "a_adjunct.index", PromotionJournal::kFileName})
      EXPECT_FALSE(exists(name)) << name;
  }

  testing::TemporaryFolder folder_;
};

TEST_F(PromotionJournalTest, EncodingRoundTripsAndEveryDamageIsReported) {
  const auto bytes = PromotionJournal::encode(steps());
  EXPECT_EQ(PromotionJournal::decode(bytes, "j"), steps());
  // Flipping one bit of a covered byte shifts Adler-32's first sum by 16, far less than its
  // modulus of 65521, so the checksum cannot match. A flip in the last four bytes alters the
  // stored checksum itself.
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto damaged = bytes;
    damaged[i] ^= 0x10;
    try {
      PromotionJournal::decode(damaged, "j");
      ADD_FAILURE() << "flipped byte " << i << " accepted";
    } catch (const KLException& e) {
      EXPECT_TRUE(e.hasFlag(".IndexBad")) << i;
    }
  }
  // Prefixes under 12 bytes fail the length check. Longer ones have their last four remaining
  // bytes read as the checksum.
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_THROW(PromotionJournal::decode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + length), "j"),
                 KLException)
        << length;
  }
}

TEST_F(PromotionJournalTest, NamesOutsideTheFolderAreRefused) {
  // The scribble name stays plain, so the refusal must come from the primary. The kind is Bug, not
  // Data, because the caller built the list.
  for (const char* name : {"../x", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(testing::raised([&] { PromotionJournal::encode({{Kind::MoveScribble, name, "s"}}); }).name(),
              KLException::Bug);
  }
}

TEST_F(PromotionJournalTest, RunPromotesAndLeavesNoJournal) {
  writeFiles();
  journal().run(steps());
  expectPromoted();
}

TEST_F(PromotionJournalTest, JournalLeftAfterAnyStepIsFinished) {
  // A journal in force, with none, some or all of its steps done before the process died.
  for (size_t done = 0; done <= steps().size(); ++done) {
    SCOPED_TRACE(done);
    // Rewrites the files in each round, since the round before has promoted them.
    writeFiles();
    const auto bytes = PromotionJournal::encode(steps());
    write(PromotionJournal::kFileName, std::string(bytes.begin(), bytes.end()));
    // Plain system calls stand in for the killed run, so the state does not depend on the code
    // under test.
    if (done >= 1) ::rename(folder_.at("a_scribble.index").c_str(), folder_.at("a.index").c_str());
    if (done >= 2) ::rename(folder_.at("b_scribble.index").c_str(), folder_.at("b.index").c_str());
    if (done >= 3) ::unlink(folder_.at("a_adjunct.index").c_str());
    EXPECT_TRUE(journal().pending());
    EXPECT_TRUE(journal().completeInterrupted());
    expectPromoted();
    // The first call removed the journal, so a second finds nothing to finish.
    EXPECT_FALSE(journal().completeInterrupted());
  }
}

TEST_F(PromotionJournalTest, JournalStillBeingWrittenWasNeverInForce) {
  writeFiles();
  // Not a valid journal, which shows that the leftover is deleted without being decoded.
  write(PromotionJournal::kWritingName, "partial");
  EXPECT_FALSE(journal().completeInterrupted());
  EXPECT_FALSE(exists(PromotionJournal::kWritingName));
  EXPECT_EQ(read("a.index"), "old a");
  EXPECT_EQ(read("a_scribble.index"), "new a");
}

TEST_F(PromotionJournalTest, DamagedJournalIsReportedAndNothingMoves) {
  writeFiles();
  auto bytes = PromotionJournal::encode(steps());
  // One flipped bit in the middle breaks the checksum, so decode() throws before apply() is
  // reached.
  bytes[bytes.size() / 2] ^= 1;
  write(PromotionJournal::kFileName, std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(testing::raised([&] { journal().completeInterrupted(); }).hasFlag(".IndexBad"));
  EXPECT_EQ(read("a.index"), "old a");
  // The damaged journal stays where it is, so a later attempt reports it again instead of passing
  // over the unfinished promotion.
  EXPECT_TRUE(exists(PromotionJournal::kFileName));
}

// A journal that cannot be written says which file and why, and nothing is promoted.
TEST_F(PromotionJournalTest, WriteFailuresNameTheFileAndTheSystemsReason) {
  writeFiles();
  {
    // The failing calls are installed for this block only.
    FaultyFileCalls faults;
    ScopedFileCalls installed(faults);
    faults.failWritesFrom(1, ENOSPC);
    try {
      journal().run(steps());
      ADD_FAILURE() << "the journal was written on a full volume";
    } catch (const KLException& e) {
      EXPECT_EQ(e.reason(), "cannot write promotion journal: " + folder_.at(PromotionJournal::kWritingName) +
                                " (No space left on device)");
    }
  }
  EXPECT_EQ(read("a.index"), "old a");
  EXPECT_FALSE(exists(PromotionJournal::kFileName));
  // The failed write unlinks its temporary file, and the rename that would create the final name
  // is never reached.
  EXPECT_FALSE(exists(PromotionJournal::kWritingName));
}

// A pipe where the journal is written is refused at once, never waited on.
TEST_F(PromotionJournalTest, PipeAtTheJournalIsRefusedWithoutWaiting) {
  writeFiles();
  // Nobody reads this pipe, so an ordinary open for writing would block. O_NONBLOCK makes it fail
  // with ENXIO instead, which has to surface as the reason expected below.
  ASSERT_EQ(::mkfifo(folder_.at(PromotionJournal::kWritingName).c_str(), 0666), 0);
  try {
    journal().run(steps());
    ADD_FAILURE() << "the journal was written into a pipe";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "not a regular file") << e.what();
    EXPECT_NE(std::string(e.what()).find(PromotionJournal::kWritingName), std::string::npos) << e.what();
  }
  EXPECT_EQ(read("a.index"), "old a");
}

// A hard link planted where the journal is written (its twin outside the archive) is
// refused before anything is cut: the outside file keeps its bytes.
TEST_F(PromotionJournalTest, HardLinkAtTheJournalIsRefusedAndItsTwinKept) {
  writeFiles();
  testing::TemporaryFolder outside;
  testing::writeFile(outside.at("twin"), "outside bytes");
  // Both names now share one file with a link count of 2, which write() must notice before it
  // truncates.
  ASSERT_EQ(::link(outside.at("twin").c_str(), folder_.at(PromotionJournal::kWritingName).c_str()), 0);
  try {
    journal().run(steps());
    ADD_FAILURE() << "the journal was written through a hard link";
  } catch (const KLException& e) {
    EXPECT_EQ(e.reason(), "not a regular file (it has other hard links)") << e.what();
  }
  EXPECT_EQ(testing::readFile(outside.at("twin")), "outside bytes");
  EXPECT_EQ(read("a.index"), "old a");
}

}  // namespace
}  // namespace kavrell
