#include "tool/ToolStatusListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "foundation/KLException.h"

namespace kavrell {
namespace {

// A listener that prints, on a status line of the given width.
std::shared_ptr<ToolStatusListener> printingListener(uint64_t width) {
  auto listener = std::make_shared<ToolStatusListener>();
  listener->setOutputStatusToConsole(true);
  listener->setTtyColumns(width);
  return listener;
}

// The line's columns: its length without the closing "\r" or "\n".
size_t lineWidth(const std::string& line) { return line.empty() ? 0 : line.size() - 1; }

// A terminal that does not tell its width (0 columns) counts as 80 columns wide, so
// the task is not cut to its first letters.
TEST(ToolStatusListenerTest, StatusWidthFollowsTheTerminalWithAFloor) {
  const struct {
    uint64_t columns;
    uint64_t width;
  } cases[] = {{80, 76}, {24, 20}, {23, 16}, {10, 16}, {0, 76}, {200, 196}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToolStatusListener::statusWidthForColumns(c.columns), c.width) << c.columns;
  }
}

TEST(ToolStatusListenerTest, LineShowsMessagePercentageAndTimeInExactlyTheWidth) {
  auto listener = printingListener(76);
  listener->takeProgress({{"task", "Copying files"}, {"time", 3725}, {"max", 200.0}, {"value", 50.0}});
  const std::string line = listener->statusLine();
  EXPECT_EQ(line.substr(0, 17), "|- Copying files ");
  EXPECT_EQ(line.substr(line.size() - 17), "  25% 1:02:05 -|\r");
  EXPECT_EQ(lineWidth(line), 76u);
}

TEST(ToolStatusListenerTest, TimeAndPercentageTexts) {
  const struct {
    PlistDictionary update;
    std::string tail;
  } cases[] = {
      {{{"time", 42}}, " 00:42 -|\r"},                                              // no range: one blank
      {{{"paws", 90}, {"time", 5}}, " -01:30 -|\r"},                                // paused wins over time
      {{{"time", 3725}}, " 1:02:05 -|\r"},                                          // from one hour on
      {{{"wait", true}, {"time", 7}}, " waiting -|\r"},                             // a hold
      {{{"max", 0.0}, {"value", 3.0}}, "      00:00 -|\r"},                          // range 0 to 0: none
      {{{"min", 10.0}, {"max", 20.0}, {"value", 5.0}}, " 0% 00:00 -|\r"},          // below the minimum
      {{{"min", 10.0}, {"max", 20.0}, {"value", 20.0}}, " 100% 00:00 -|\r"},       // at the maximum
      {{{"max", 200.0}, {"value", 1.0}}, " 1% 00:00 -|\r"},                         // 0.5 rounds away from 0
      {{{"max", 3.0}, {"value", 1.0}}, " 33% 00:00 -|\r"},
  };
  for (const auto& c : cases) {
    auto listener = printingListener(40);
    listener->takeProgress({{"task", "t"}});
    listener->takeProgress(c.update);
    const std::string line = listener->statusLine();
    EXPECT_EQ(lineWidth(line), 40u) << line;
    EXPECT_EQ(line.substr(line.size() - c.tail.size()), c.tail) << line;
  }
  // No range at all: the message is followed by one blank, then the time.
  auto listener = printingListener(20);
  listener->takeProgress({{"task", "abc"}, {"time", 61}});
  EXPECT_EQ(listener->statusLine(), "|- abc      01:01 -|\r");
}

TEST(ToolStatusListenerTest, MessageIsCleanedAndCutToTheRoom) {
  auto listener = printingListener(30);
  listener->takeProgress({{"task", "line\none\ttab\x7f!"}, {"time", 0}});
  EXPECT_EQ(listener->statusLine(), "|- lineonetab!        00:00 -|\r");

  // 30 - 6 (frame) - 1 (no percentage) - 5 (time) = 18 characters of room.
  listener->takeProgress({{"task", std::string(50, 'x')}});
  EXPECT_EQ(listener->statusLine(), "|- " + std::string(18, 'x') + " 00:00 -|\r");

  // A cut never splits a character: 17 bytes of "é" pairs hold 8 of them.
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "\xc3\xa9";
  listener->takeProgress({{"task", accents}});
  const std::string line = listener->statusLine();
  EXPECT_EQ(line.substr(3, 18), accents.substr(0, 18));
  EXPECT_LE(lineWidth(line), 30u);
}

TEST(ToolStatusListenerTest, NarrowTerminalNeverRunsPastTheWidth) {
  auto listener = printingListener(16);
  listener->takeProgress({{"task", "Copying"}, {"wait", true}, {"max", 1.0}, {"value", 1.0}});
  const std::string line = listener->statusLine();
  EXPECT_EQ(lineWidth(line), 16u) << line;
  EXPECT_EQ(line.substr(0, 3), "|- ");
  EXPECT_EQ(line.substr(line.size() - 4), " -|\r");
}

TEST(ToolStatusListenerTest, ItemMessageAndItsEnd) {
  auto listener = printingListener(40);
  EXPECT_TRUE(listener->takeProgress({{"task", "Capturing"}, {"time", 1}}));
  EXPECT_TRUE(listener->takeProgress({{"alt", true}, {"verb", "Copying"}, {"item", "notes.txt"}}));
  EXPECT_EQ(listener->statusLine().substr(0, 25), "|- Copying notes.txt     ");

  // A null item alone changes nothing on the line by itself...
  EXPECT_FALSE(listener->takeProgress({{"item", PlistValue()}}));
  EXPECT_FALSE(listener->showAlternateMessage());
  EXPECT_FALSE(listener->altVerb().has_value());
  // ...the next change shows the task message again.
  EXPECT_TRUE(listener->takeProgress({{"time", 2}}));
  EXPECT_EQ(listener->statusLine().substr(0, 13), "|- Capturing ");

  // Unchanged texts do not ask for a reprint; a null task counts as absent.
  EXPECT_FALSE(listener->takeProgress({{"task", "Capturing"}, {"value", 3.0}}));
  EXPECT_FALSE(listener->takeProgress({{"task", PlistValue()}}));
  EXPECT_EQ(listener->primaryMessage(), "Capturing");
}

TEST(ToolStatusListenerTest, NothingIsTakenOrPrintedWhilePrintingIsOff) {
  auto listener = std::make_shared<ToolStatusListener>();
  listener->setTtyColumns(40);
  EXPECT_FALSE(listener->takeProgress({{"task", "Capturing"}, {"time", 1}}));
  EXPECT_FALSE(listener->primaryMessage().has_value());

  auto silent = printingListener(0);  // width unknown: printing stays off
  silent->takeProgress({{"task", "Capturing"}});
  EXPECT_EQ(silent->statusLine(), "");
}

TEST(ToolStatusListenerTest, ReprintsShowTheLastStateAndTheEndPrintsAnEmptyFrame) {
  std::FILE* output = std::tmpfile();
  ASSERT_NE(output, nullptr);
  auto listener = printingListener(24);
  listener->setOutputFile(output);
  // A burst of changes: reprints coalesce, and the last one shows the last change.
  for (int second = 0; second < 200; ++second) {
    listener->commandProgressDidUpdate({{"task", "Copying"}, {"time", second}});
  }
  listener->waitForPendingReprint();
  listener->commandDidStopWithException(std::nullopt);
  listener->waitForPendingReprint();

  std::fseek(output, 0, SEEK_SET);
  std::string printed;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, output)) printed.append(chunk, n);
  std::fclose(output);

  const std::string closing = "|- " + std::string(18, ' ') + " -|\n";
  ASSERT_GE(printed.size(), closing.size() + 25);
  EXPECT_EQ(printed.substr(printed.size() - closing.size()), closing);
  const std::string lastStatus = printed.substr(printed.size() - closing.size() - 25, 25);
  EXPECT_EQ(lastStatus, "|- Copying      03:19 -|\r");
  // Every printed status line fills the width exactly.
  EXPECT_EQ((printed.size() - closing.size()) % 25, 0u);
}

// Everything written to a temporary file, read back.
std::string printedInto(std::FILE* output) {
  std::fflush(output);
  std::fseek(output, 0, SEEK_SET);
  std::string printed;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, output)) printed.append(chunk, n);
  std::fclose(output);
  return printed;
}

const PlistDictionary kSummaryUpdate = {
    {"summary", PlistValue(PlistDictionary{{"done", PlistValue(std::string("Captured"))},
                                           {"items", PlistValue(int64_t(3))},
                                           {"read", PlistValue(int64_t(300))},
                                           {"stored", PlistValue(int64_t(100))}})}};

// The end of a command that showed a percentage: when its work is done the line shows
// 100% once more before the closing frame, whatever the last report said; then comes
// the summary line. A failed or cancelled command shows no such line.
TEST(ToolStatusListenerTest, EndShowsTheWorkDoneAndTheSummary) {
  const struct {
    std::optional<KLException> end;
    bool done;
  } cases[] = {
      {std::nullopt, true},
      {KLException(KLException::Info, "problems encountered").setFlag(".Complete").setSoft(true), true},
      {KLException(KLException::Cancel, "canceled").setFlag(".Complete").setSoft(true), false},
      {KLException(KLException::IO, "disk gone"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end ? c.end->reason() : "success");
    std::FILE* output = std::tmpfile();
    ASSERT_NE(output, nullptr);
    auto listener = printingListener(40);
    listener->setPrintsSummary(true);
    listener->setOutputFile(output);
    listener->commandProgressDidUpdate({{"task", "Capturing"}, {"time", 2}, {"max", 200.0}, {"value", 87.0}});
    listener->commandProgressDidUpdate({{"task", "Closing archive"}, {"max", 0.0}});
    listener->commandProgressDidUpdate(kSummaryUpdate);
    listener->waitForPendingReprint();
    listener->commandDidStopWithException(c.end);
    listener->waitForPendingReprint();
    const std::string printed = printedInto(output);

    const std::string done = "|- Closing archive         100% 00:02 -|\r";
    const std::string closing = "|- " + std::string(34, ' ') + " -|\n";
    const std::string summary = "Captured 3 items, 300 bytes read, 100 bytes stored in ";
    const size_t end = printed.rfind(closing);
    ASSERT_NE(end, std::string::npos) << printed;
    EXPECT_EQ(printed.substr(end + closing.size(), summary.size()), summary) << printed;
    EXPECT_EQ(printed.substr(printed.size() - 3), " s\n");
    const bool showsDone = end >= done.size() && printed.compare(end - done.size(), done.size(), done) == 0;
    EXPECT_EQ(showsDone, c.done) << printed;
  }
}

// Without a status line the summary is printed alone, and only when summaries are on
// (a terminal, or --monitor); a listener without a summary prints nothing.
TEST(ToolStatusListenerTest, SummaryWithoutAStatusLine) {
  for (bool on : {true, false}) {
    std::FILE* output = std::tmpfile();
    ASSERT_NE(output, nullptr);
    auto listener = std::make_shared<ToolStatusListener>();
    listener->setPrintsSummary(on);
    listener->setOutputFile(output);
    listener->commandProgressDidUpdate({{"task", "Capturing"}, {"max", 10.0}, {"value", 5.0}});
    listener->commandProgressDidUpdate(kSummaryUpdate);
    listener->commandDidStopWithException(std::nullopt);
    listener->waitForPendingReprint();
    const std::string printed = printedInto(output);
    if (on) {
      EXPECT_EQ(printed.rfind("Captured 3 items, 300 bytes read, 100 bytes stored in ", 0), 0u) << printed;
      EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    } else {
      EXPECT_EQ(printed, "");
    }
  }
  std::FILE* output = std::tmpfile();
  auto silent = std::make_shared<ToolStatusListener>();
  silent->setPrintsSummary(true);
  silent->setOutputFile(output);
  silent->commandDidStopWithException(std::nullopt);
  silent->printSummary(std::nullopt, 1);
  EXPECT_EQ(printedInto(output), "");
}

// A terminal that takes its time does not hold up the listener: while a reprint is
// stuck writing, the hooks still take new progress, and the change gets a reprint of its
// own once the write is done.
TEST(ToolStatusListenerTest, SlowTerminalDoesNotHoldUpTheHooks) {
  struct Terminal {
    std::promise<void> writing;
    std::shared_future<void> released;
    std::string text;
    bool first = true;
  };
  std::promise<void> release;
  Terminal terminal;
  terminal.released = release.get_future().share();
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* data, size_t size) -> ssize_t {
    auto* t = static_cast<Terminal*>(cookie);
    if (std::exchange(t->first, false)) {
      t->writing.set_value();
      t->released.wait();
    }
    t->text.append(data, size);
    return ssize_t(size);
  };
  std::FILE* output = ::fopencookie(&terminal, "w", functions);
  ASSERT_NE(output, nullptr);
  auto listener = printingListener(24);
  listener->setOutputFile(output);
  listener->commandProgressDidUpdate({{"task", "Copying"}, {"time", 1}});
  terminal.writing.get_future().wait();

  auto hook = std::async(std::launch::async, [&] {
    listener->commandProgressDidUpdate({{"task", "Copying"}, {"time", 2}});
  });
  // A bound only for the fault: a hook waiting for the terminal would wait forever.
  const bool tookIt = hook.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  hook.wait();
  listener->waitForPendingReprint();
  std::fclose(output);
  EXPECT_TRUE(tookIt) << "the hook waited for the terminal";
  EXPECT_EQ(terminal.text, "|- Copying      00:01 -|\r|- Copying      00:02 -|\r");
}

}  // namespace
}  // namespace kavrell
