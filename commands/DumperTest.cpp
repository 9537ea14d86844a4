// The ordered text writer: order of places against order of filling, line and
// indentation rules, long texts across buffers, many threads at once.
#include "commands/Dumper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kavrell {
namespace {

// Runs the body with the dumpers writing to a temporary file and answers what reached it.
std::string written(const std::function<void()>& body) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  // The stream is process-wide, so bodies must not run side by side. Each body also has to commit
  // its dumpers, or finishOutput() would wait for their turns without end.
  Dumper::setOutputStream(file);
  body();
  // Must come before the stream is switched back: the writer thread looks up the stream only when
  // it writes a batch, so a late batch would otherwise land on stdout.
  Dumper::finishOutput();
  Dumper::setOutputStream(stdout);
  std::string text;
  std::rewind(file);
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

TEST(DumperTest, TextFollowsTheOrderOfPlacesNotTheOrderOfFilling) {
  const std::string text = written([] {
    auto first = Dumper::make();
    // Takes the place before the other thread exists, which fixes the order. The second dumper
    // takes its own place only with its first line.
    first->aquireOrder();
    auto second = Dumper::make();
    // The second is filled and committed first; its commit returns only once the first
    // has had its turn.
    std::thread other([second] {
      second->line("second");
      second->commit();
    });
    // Gives the second dumper time to commit before its turn has come. The expected text holds
    // even if the thread runs late, because the places are already in order.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first->line("first");
    first->commit();
    other.join();
  });
  EXPECT_EQ(text, "first\nsecond\n");
}

TEST(DumperTest, DumpersFilledOnManyThreadsComeOutWholeInTheirOrder) {
  constexpr int kDumpers = 12;
  const std::string text = written([] {
    auto root = Dumper::make();
    std::vector<std::shared_ptr<Dumper>> dumpers;
    // The root never writes, so its commit inside nextDumper() returns at once. Each new dumper
    // takes its place here, so places follow i whatever the threads do later.
    for (int i = 0; i < kDumpers; ++i) dumpers.push_back(root->nextDumper());
    root->commit();
    std::vector<std::thread> threads;
    // The last dumper is filled first.
    for (int i = kDumpers - 1; i >= 0; --i) {
      // Every dumper needs a thread of its own: commit() blocks until the dumper's turn is over,
      // so one thread going backwards would wait forever on the last dumper.
      threads.emplace_back([dumper = dumpers[size_t(i)], i] {
        for (int line = 0; line < 2000; ++line) dumper->formattedLine("dumper %d line %d", i, line);
        dumper->commit();
      });
    }
    for (auto& thread : threads) thread.join();
  });
  std::string expected;
  for (int i = 0; i < kDumpers; ++i) {
    for (int line = 0; line < 2000; ++line) expected += "dumper " + std::to_string(i) + " line " + std::to_string(line) + "\n";
  }
  EXPECT_EQ(text, expected);
}

TEST(DumperTest, LinesBlankLinesAndIndentation) {
  struct Case {
    const char* name;
    std::function<void(Dumper&)> write;
    std::string expected;
  };
  // An open line is one whose length is not 0. That is why an empty line without indentation
  // writes nothing, while two spaces of indentation are enough to earn a line end.
  const std::vector<Case> cases = {
      {"blank line ends an open line", [](Dumper& d) { d.tackMessage("open"); d.blankLine(); }, "open\n\n"},
      {"two blank lines", [](Dumper& d) { d.blankLine(); d.blankLine(); }, "\n\n"},
      {"new line on an empty line", [](Dumper& d) { d.newLine(); d.newLine(); d.line("x"); }, "x\n"},
      {"empty line without indent", [](Dumper& d) { d.line(""); }, ""},
      {"empty line with indent", [](Dumper& d) { d.setIndent(2); d.line(""); }, "  \n"},
      {"six spaces", [](Dumper& d) { d.setIndent(6); d.line("x"); }, "      x\n"},
      {"pattern units repeat",
       [](Dumper& d) {
         // The indent counts pattern units here, not spaces: units 0 to 3 modulo 3 give "1", "2",
         // "3", "1".
         d.setIndentPattern({"1", "2", "3"});
         d.setIndent(4);
         d.line("x");
       },
       "1231x\n"},
      {"tacked pieces share a line",
       [](Dumper& d) {
         d.setIndent(1);
         d.tackFormatted("%d", 7);
         d.tackChar(':');
         // A zero character makes an empty C string, so nothing is appended and the line goes on.
         d.tackChar('\0');
         d.tackMessage("z");
         d.newLine();
       },
       " 7:z\n"},
      {"indent applies to lines started later",
       [](Dumper& d) {
         d.tackMessage("a");
         // Indentation is written only when a line starts, so this change skips the open line and
         // first shows before "c".
         d.setIndent(3);
         d.tackMessage("b");
         d.newLine();
         d.line("c");
       },
       "ab\n   c\n"},
  };
  for (const auto& c : cases) {
    const std::string text = written([&] {
      auto dumper = Dumper::make();
      c.write(*dumper);
      dumper->commit();
    });
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

TEST(DumperTest, PosCountsTheCurrentLineAcrossBuffers) {
  const std::string text = written([] {
    auto dumper = Dumper::make();
    dumper->setIndent(2);
    const std::string piece(300, 'p');
    dumper->tackMessage(piece);
    // The first buffer holds 511 characters and its terminating zero. After 2 + 300 characters,
    // 209 of this piece still fit and the other 91 go to the next buffer.
    dumper->tackMessage(piece);  // crosses the end of the first buffer
    EXPECT_EQ(dumper->pos(), 602u);
    dumper->newLine();
    EXPECT_EQ(dumper->pos(), 0u);
    dumper->commit();
  });
  EXPECT_EQ(text, "  " + std::string(600, 'p') + "\n");
}

TEST(DumperTest, LongTextsAreWrittenWholeAndADumperIsReusableAfterItsCommit) {
  // Buffers double from 512 bytes, so this text and the small appends fit in 14 of them. That is
  // below the 64 at which streaming starts, so everything is handed over by the commit.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  const std::string text = written([&] {
    auto dumper = Dumper::make();
    for (int i = 0; i < 3000; ++i) dumper->tackMessage("0123456789");  // many small appends
    dumper->newLine();
    dumper->line(big);
    dumper->commit();
    dumper->commit();  // nothing written since: returns at once
    auto later = Dumper::make();
    later->aquireOrder();
    // Written again after its commit, the first dumper takes a place behind `later`.
    std::thread refill([dumper] {
      // The commit put the state back to kNoPlace, so this line takes a fresh place, queued after
      // the one `later` already holds.
      dumper->line("again");
      dumper->commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later->line("later");
    later->commit();
    refill.join();
  });
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "0123456789";
  expected += "\n" + big + "\nlater\nagain\n";
  ASSERT_EQ(text.size(), expected.size());
  // Compares without printing, so a mismatch does not put megabytes of text into the test log.
  EXPECT_TRUE(text == expected);
}

TEST(DumperTest, ADumperDroppedWithoutCommitDoesNotHoldUpTheOthers) {
  const std::string text = written([] {
    {
      auto dropped = Dumper::make();
      // The line is left open on purpose. The destructor's commit ends it, which is where the "\n"
      // after "dropped" comes from, and gives up the place.
      dropped->tackMessage("dropped");
    }
    auto next = Dumper::make();
    next->line("next");
    next->commit();
  });
  EXPECT_EQ(text, "dropped\nnext\n");
}

}  // namespace
}  // namespace kavrell
