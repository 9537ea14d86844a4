/*
 * Checks the wording of the closing line against a table of cases, then sends summaries through
 * their dictionary form and compares the lines they give afterwards. Comparing lines covers the
 * figures and their absence at once, since a figure that was not given leaves no text.
 */
#include "status/CommandSummary.h"

#include <gtest/gtest.h>

#include "status/testing/RecordingStatusMonitor.h"

namespace kavrell {
namespace {

// Leaves "replaced" empty; a test that needs it sets it afterwards.
CommandSummary summaryOf(std::string done, std::optional<std::string> name, std::optional<int64_t> items,
                         std::optional<int64_t> read, std::optional<int64_t> stored, std::optional<int64_t> written) {
  CommandSummary summary{std::move(done), std::move(name)};
  summary.items = items;
  summary.bytesRead = read;
  summary.bytesStored = stored;
  summary.bytesWritten = written;
  return summary;
}

TEST(CommandSummaryTest, LineShowsTheFiguresGivenAndTheDuration) {
  // Figures of 0 and figures not given are both covered: 0 items and 0 bytes still appear in the
  // line, while nullopt drops the phrase. The durations reach each form: 0.04 rounds to "0.0 s",
  // 125 is 2 min 5 s, and 3725 loses its last 5 seconds.
  const struct {
    CommandSummary summary;
    double seconds;
    std::string line;
  } cases[] = {
      {summaryOf("Captured", std::nullopt, 1234, 56700000, 12300000, std::nullopt), 4.2,
       "Captured 1,234 items, 56.7 MB read, 12.3 MB stored in 4.2 s"},
      {summaryOf("Recalled", std::nullopt, 1, std::nullopt, std::nullopt, 500), 0.04,
       "Recalled 1 item, 500 bytes written in 0.0 s"},
      {summaryOf("Captured", std::nullopt, 0, 0, 128, std::nullopt), 0.5,
       "Captured 0 items, Zero KB read, 128 bytes stored in 0.5 s"},
      {summaryOf("Created", "/b/home.varnia", std::nullopt, std::nullopt, std::nullopt, std::nullopt), 0.12,
       "Created /b/home.varnia in 0.1 s"},
      {summaryOf("Restored", std::nullopt, 2, std::nullopt, std::nullopt, 0), 125,
       "Restored 2 items, Zero KB written in 2 min 5 s"},
      {summaryOf("Restored", std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt), 3725,
       "Restored 2 items in 1 h 2 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.summary.line(c.seconds), c.line);
}

TEST(CommandSummaryTest, TravelsAsThePermanentValueAndComesBackWhole) {
  auto monitor = std::make_shared<RecordingStatusMonitor>();
  summaryOf("Captured", std::nullopt, 7, 70, 700, std::nullopt).publish(*monitor);
  // Reads back what publish stored with the monitor, under the key a listener would use.
  const auto back = CommandSummary::fromValue(monitor->permanentValues[CommandSummary::kStatusKey]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->line(1), "Captured 7 items, 70 bytes read, 700 bytes stored in 1.0 s");
  // Goes through value and fromValue without a monitor, this time with a name in place of the item
  // count.
  EXPECT_EQ(CommandSummary::fromValue(summaryOf("Created", "x", std::nullopt, 1, 2, 3).value())->line(0),
            "Created x, 1 byte read, 2 bytes stored, 3 bytes written in 0.0 s");

  // A recall's replaced items travel too and close the line.
  CommandSummary recalled = summaryOf("Recalled", std::nullopt, 12, std::nullopt, std::nullopt, 40000);
  recalled.replaced = 2;
  // Published under the same key as the first summary, so the line below must come from this one.
  recalled.publish(*monitor);
  EXPECT_EQ(CommandSummary::fromValue(monitor->permanentValues[CommandSummary::kStatusKey])->line(0.1),
            "Recalled 12 items, 40 KB written in 0.1 s, replaced 2 existing items");

  // Anything else is no summary.
  EXPECT_FALSE(CommandSummary::fromValue(PlistValue()));
  // The right word alone is not enough, as the value must be a dictionary; the next case is a
  // dictionary but lacks "done".
  EXPECT_FALSE(CommandSummary::fromValue(PlistValue(std::string("Captured"))));
  EXPECT_FALSE(CommandSummary::fromValue(PlistValue(PlistDictionary{{"items", PlistValue(int64_t(3))}})));
}

}  // namespace
}  // namespace kavrell
