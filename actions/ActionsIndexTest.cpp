// The actions index on a real Actions folder: reading, refused documents, duplicate
// identifiers, changes of one document, documents that go, and the announcements.
#include "actions/ActionsIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "actions/ActionDailySchedule.h"
#include "actions/testing/ActionsFolder.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/testing/FifoInPlace.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Overlapping matches count, since the search resumes one character further on: "aa" occurs twice
// in "aaa", at 0 and at 1.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Sorted because the index collects refreshed identifiers in a std::set, so the announced array is
// in that order.
PlistArray identifiers(std::initializer_list<std::string> uuids) {
  std::vector<std::string> sorted(uuids);
  std::sort(sorted.begin(), sorted.end());
  return PlistArray(sorted.begin(), sorted.end());
}

// Gives each test its own actions folder and captured log. log_ is declared first, so it is
// constructed before folder_ and destroyed after it.
class ActionsIndexTest : public ::testing::Test {
 protected:
  // An item with a daily schedule, for tests that need a next execution date or scheduling state.
  ActionItem::Ref daily() {
    return folder_.item([](ActionItem& item) {
      auto schedule = std::make_shared<ActionDailySchedule>();
      schedule->setHour(3);
      item.setSchedule(schedule);
    });
  }
  std::string logText() { return log_.logger()->text(); }

  testing::SharedCaptureLogr log_;
  testing::ActionsFolder folder_;
};

// Of the nine entries two are valid. upper.KLACTION, .klaction and notes.txt fail the name test
// and are passed over without a warning; the other four have a proper name but unusable content,
// and each gives one warning.
TEST_F(ActionsIndexTest, ReadingLeavesOutUnreadableDocumentsWithOneWarningEachPerReading) {
  auto first = daily();
  auto second = folder_.item();
  folder_.write("first.klaction", *first);
  folder_.write("second.klaction", *second);
  folder_.write("upper.KLACTION", *folder_.item());
  folder_.write(".klaction", *folder_.item());
  testing::writeFile(folder_.at("text.klaction"), "not a keyed archive");
  folder_.write("cut.klaction", *folder_.item());
  // Half a document still has the right name and a valid beginning, but can no longer be decoded
  // as a whole.
  fs::resize_file(folder_.at("cut.klaction"), fs::file_size(folder_.at("cut.klaction")) / 2);
  fs::create_directory(folder_.at("folder.klaction"));
  // A well-formed archive whose root is an array, so decoding succeeds up to the check for an
  // action.
  const PlistData otherRoot = KeyedArchiver::archivedData(PlistValue(PlistArray{"not an action"}));
  testing::writeFile(folder_.at("array.klaction"), std::string(otherRoot.begin(), otherRoot.end()));
  testing::writeFile(folder_.at("notes.txt"), "x");

  auto index = ActionsIndex::make();
  auto summaries = index->actionSummaries();
  EXPECT_EQ(summaries.size(), 2u);
  EXPECT_EQ(index->summaryForUUID(*first->uuid())->fileName(), "first.klaction");
  EXPECT_EQ(index->summaryForFileName("second.klaction")->uuid(), second->uuid());
  EXPECT_EQ(index->summaryForFileName("SECOND.klaction"), nullptr);
  EXPECT_EQ(index->summaryForActionURL("file://" + folder_.at("first.klaction"))->uuid(), first->uuid());
  // Both items refer to the folder's archive; the same path with one more character must match
  // neither.
  EXPECT_EQ(index->summariesForRepositoryAtURL("file://" + folder_.archive()).size(), 2u);
  EXPECT_TRUE(index->summariesForRepositoryAtURL("file://" + folder_.archive() + "x").empty());

  std::string text = logText();
  EXPECT_EQ(occurrences(text, "Warning Invalid action file"), 4u) << text;
  for (const char* name : {"text.klaction", "cut.klaction", "folder.klaction", "array.klaction"})
    EXPECT_NE(text.find("path: " + folder_.at(name)), std::string::npos) << name << "\n" << text;
  index->reload();
  // Refused documents are not kept in the index, so a second reading tries them again and adds
  // four more warnings.
  EXPECT_EQ(occurrences(logText(), "Warning Invalid action file"), 8u);
}

TEST_F(ActionsIndexTest, OfTwoDocumentsWithOneIdentifierTheNewestWinsAndThenTheFirstName) {
  auto action = daily();
  // The times are the modification times given to the two documents, which hold the same action.
  struct Case {
    int64_t aTime, bTime;
    std::string winner, ignored;
  };
  // Names are read in sorted order, so a.klaction is entered first: in the first case b must
  // replace it, in the second a stays because it is newer, and in the third the equal times leave
  // the choice to the name.
  const Case cases[] = {
      {1000, 2000, "b.klaction", "a.klaction"},
      {3000, 2000, "a.klaction", "b.klaction"},
      {2000, 2000, "a.klaction", "b.klaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.winner);
    folder_.write("a.klaction", *action, c.aTime);
    folder_.write("b.klaction", *action, c.bTime);
    // The log keeps growing over the cases, so the new warning is counted against this starting
    // value.
    const size_t before = occurrences(logText(), "Action document with duplicate ID ignored");
    auto index = ActionsIndex::make();
    ASSERT_EQ(index->actionSummaries().size(), 1u);
    EXPECT_EQ(index->summaryForUUID(*action->uuid())->fileName(), c.winner);
    std::string text = logText();
    EXPECT_EQ(occurrences(text, "Action document with duplicate ID ignored"), before + 1);
    // The search starts at the last duplicate warning, so a file name logged in an earlier case
    // cannot satisfy it.
    EXPECT_NE(text.find("file: " + c.ignored, text.rfind("duplicate ID ignored")), std::string::npos) << text;
    fs::remove(folder_.at("a.klaction"));
    fs::remove(folder_.at("b.klaction"));
  }
}

TEST_F(ActionsIndexTest, ChangesAreReadAndAnnounced) {
  auto kept = daily();
  const std::string keptPath = folder_.write("kept.klaction", *kept);
  auto index = ActionsIndex::make();
  // Created after the index, so the announcement of the first reading is not among those counted.
  testing::IndexAnnouncements heard;

  // Saving a known document: one announcement of that action, heard locally and through
  // the (in-process) switchboard alike.
  kept->setCustomDescription("Renamed");
  kept->writeToFile(keptPath);
  ActionItem::fireActionDidChangeNotification(keptPath);
  // The announcement of a single change is only queued, so nothing has been heard until the main
  // queue is drained.
  drainMainQueue();
  ASSERT_EQ(heard.posted.size(), 1u);
  // Comparing the whole dictionary also proves that the set-changed key is absent after a single
  // refresh.
  EXPECT_EQ(heard.posted[0], (PlistDictionary{{"ActionsIndexRefreshed", identifiers({*kept->uuid()})}}));
  EXPECT_EQ(index->summaryForUUID(*kept->uuid())->actionTitle(), "Renamed");

  // A new document: a full reading.
  auto added = folder_.item();
  const std::string addedPath = folder_.write("added.klaction", *added);
  // The index holds no summary of this name, so the call falls back to a reload.
  index->didChangeActionWithPath(addedPath);
  drainMainQueue();
  ASSERT_EQ(heard.posted.size(), 2u);
  EXPECT_EQ(heard.posted[1].at("ActionsIndexSetChanged"), PlistValue(true));
  EXPECT_NE(index->summaryForUUID(*added->uuid()), nullptr);

  // Nothing changed: nothing posted.
  index->reload();
  index->didChangeActionWithPath(std::nullopt);
  drainMainQueue();
  EXPECT_EQ(heard.posted.size(), 2u);

  // A document deleted before its refresh leaves the index, and the set change is announced.
  fs::remove(addedPath);
  // The file name is still known here, so the change takes the single-document path: the refresh
  // finds no file and the summary is dropped without a reload.
  index->didChangeActionWithPath(addedPath);
  drainMainQueue();
  ASSERT_EQ(heard.posted.size(), 3u);
  EXPECT_EQ(heard.posted[2].at("ActionsIndexSetChanged"), PlistValue(true));
  EXPECT_EQ(index->summaryForUUID(*added->uuid()), nullptr);
  EXPECT_EQ(index->actionSummaries().size(), 1u);

  // One that became unreadable likewise, with its warning.
  testing::writeFile(keptPath, "damaged");
  index->didChangeActionWithPath(keptPath);
  drainMainQueue();
  ASSERT_EQ(heard.posted.size(), 4u);
  EXPECT_EQ(heard.posted[3].at("ActionsIndexSetChanged"), PlistValue(true));
  EXPECT_TRUE(index->actionSummaries().empty());
  EXPECT_EQ(occurrences(logText(), "Invalid action file"), 1u);
}

TEST_F(ActionsIndexTest, AnActionUnderANewFileNameKeepsItsSchedulingState) {
  auto action = daily();
  folder_.write("old.klaction", *action);
  auto index = ActionsIndex::make();
  // Holding the old summary keeps its address in use, so the inequality check below cannot fail
  // through a reused allocation.
  auto summary = index->summaryForUUID(*action->uuid());
  // Saved as seconds in a double: a whole second survives exactly.
  const PlistDate once = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 1h);
  summary->setSuspended(true);
  summary->setOnceExecution(once);

  fs::rename(folder_.at("old.klaction"), folder_.at("new.klaction"));
  // With no path given the whole folder is read. No summary is held for new.klaction, so a new
  // object is made and must receive the old one's state by identifier.
  index->didChangeActionWithPath(std::nullopt);
  auto renamed = index->summaryForUUID(*action->uuid());
  ASSERT_NE(renamed, nullptr);
  EXPECT_NE(renamed, summary);
  EXPECT_EQ(renamed->fileName(), "new.klaction");
  EXPECT_TRUE(renamed->isSuspended());
  EXPECT_EQ(renamed->onceExecution(), once);
}

TEST_F(ActionsIndexTest, EarliestInterestingDate) {
  auto index = ActionsIndex::make();
  // Neither a hold nor an action exists yet.
  EXPECT_EQ(index->earliestInterestingDate(), std::nullopt);
  const PlistDate tomorrow = std::chrono::system_clock::now() + 24h;
  {
    // The index is still empty, so the date can come only from the hold, which ends with this
    // block.
    testing::ScopedScheduleHold hold(tomorrow);
    EXPECT_EQ(index->earliestInterestingDate(), tomorrow);
  }
  folder_.write("a.klaction", *daily());
  index->reload();
  auto next = index->actionSummaries().at(0)->nextExecution();
  ASSERT_TRUE(next);
  EXPECT_EQ(index->earliestInterestingDate(), next);
}

// The path exists but is a regular file, so opening the directory iterator reports an error and
// the loop over entries does not run.
TEST_F(ActionsIndexTest, AFolderThatCannotBeListedGivesAnEmptyIndex) {
  fs::remove_all(ActionSummary::documentPath());
  testing::writeFile(ActionSummary::documentPath(), "a file in the folder's place");
  EXPECT_TRUE(ActionsIndex::make()->actionSummaries().empty());
}

// A FIFO named like a document would hold every reader of the folder in open() for ever:
// the document read and the index both refuse it at once, naming it.
TEST_F(ActionsIndexTest, AFifoNamedLikeADocumentIsRefusedAtOnce) {
  // A valid neighbour shows that refusing the FIFO does not end the reading of the folder.
  folder_.write("good.klaction", *folder_.item());
  const testing::FifoInPlace fifo(folder_.at("fifo.klaction"));
  // Stays empty if nothing is thrown, which makes the two searches below fail.
  std::string refusal;
  EXPECT_TRUE(fifo.finishesAtOnce([&] {
    try {
      ActionItem::actionItemFromFile(fifo.path());
    } catch (const KLException& e) {
      refusal = e.description();
    }
  }));
  EXPECT_NE(refusal.find("not a regular file"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(fifo.path()), std::string::npos) << refusal;

  std::shared_ptr<ActionsIndex> index;
  EXPECT_TRUE(fifo.finishesAtOnce([&] { index = ActionsIndex::make(); }));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->actionSummaries().size(), 1u);
  EXPECT_NE(logText().find("path: " + fifo.path()), std::string::npos) << logText();
}

}  // namespace
}  // namespace kavrell
