/*
 * Tests the reader with real child processes, with direct writes into its pipe, and through
 * linesFromBytes alone. Wherever lines() is called on a started reader, the writing end has been
 * closed first, by runInto or by the test, because the wait ends only after end of file.
 */
#include "foundation/TextPipeReader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kavrell {
namespace {

using Lines = std::vector<std::string>;

// Runs the program with its standard output on the reader's pipe and reaps it.
int runInto(TextPipeReader& reader, const std::vector<std::string>& argv) {
  // The pointers refer to the strings in argv, which outlive the spawn call; the null entry ends
  // the list.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not inherit close-on-exec, so it survives the exec while
  // the original pipe ends are closed in the child.
  posix_spawn_file_actions_adddup2(&actions, reader.pipe().fileDescriptorForWriting(), STDOUT_FILENO);
  pid_t child = -1;
  int err = posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Done even when the launch failed: while the parent holds a writing end, the reader never sees
  // end of file.
  reader.pipe().closeWritingEnd();
  if (err != 0) return -1;
  int status = 0;
  // Repeats a wait that was interrupted by a signal.
  while (waitpid(child, &status, 0) < 0) {
  }
  // A child killed by a signal gives -1, the same as a failed launch.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TextPipeReaderTest, ReadsChildOutputLargerThanAPipeHolds) {
  auto reader = TextPipeReader::make();
  // The numbers take 588,895 bytes with their newlines. runInto waits for the child to exit, so
  // without a reader already running the child would block on the full pipe and neither would
  // finish.
  reader->startReading();  // before the launch
  ASSERT_EQ(runInto(*reader, {"/usr/bin/seq", "1", "100000"}), 0);
  auto lines = reader->lines();
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 100000u);
  EXPECT_EQ(lines->front(), "1");
  EXPECT_EQ(lines->back(), "100000");
}

TEST(TextPipeReaderTest, DropsBlankLinesAndTrimsOnlyWhenAsked) {
  const std::string output = "  first \n\n \t \r\nsecond\r\n\tthird\t\nlast without newline";
  struct Case {
    bool trim;
    Lines expected;
  };
  for (const Case& c : {Case{false, {"  first ", "second", "\tthird\t", "last without newline"}},
                        Case{true, {"first", "second", "third", "last without newline"}}}) {
    auto reader = TextPipeReader::make();
    ASSERT_EQ(runInto(*reader, {"/usr/bin/printf", "%s", output}), 0);
    // Here the child has already exited; its few bytes wait in the pipe until reading starts.
    reader->startReadingWithTrimming(c.trim);  // right after the launch
    auto lines = reader->lines();
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, c.expected) << "trim=" << c.trim;
  }
}

TEST(TextPipeReaderTest, LimitKeepsTheChunkThatReachesItAndDropsLaterOutput) {
  // One write of 100 bytes with a limit of 10 is kept whole.
  auto reader = TextPipeReader::make();
  reader->setLimit(10);
  EXPECT_EQ(reader->limit(), 10u);
  reader->startReading();
  std::string hundred(99, 'x');
  hundred += "\n";
  ASSERT_EQ(write(reader->pipe().fileDescriptorForWriting(), hundred.data(), hundred.size()), 100);
  // Once the limit has been reached, later output is read but dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause lets the first 100 bytes be read by themselves. If one read returned all 105, "more"
  // would be kept as part of the chunk that reaches the limit.
  ASSERT_EQ(write(reader->pipe().fileDescriptorForWriting(), "more\n", 5), 5);
  reader->pipe().closeWritingEnd();
  auto lines = reader->lines();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, Lines{std::string(99, 'x')});
}

TEST(TextPipeReaderTest, InvalidTextGivesNoLinesAndUnstartedReaderAnswersNone) {
  auto reader = TextPipeReader::make();
  reader->startReading();
  // The byte 0xFF cannot occur in UTF-8, so the whole output is refused, including the valid line
  // "ok".
  ASSERT_EQ(write(reader->pipe().fileDescriptorForWriting(), "ok\n\xff\xfe\n", 6), 6);
  reader->pipe().closeWritingEnd();
  EXPECT_FALSE(reader->lines().has_value());

  // No reading was started, so this returns without blocking.
  EXPECT_FALSE(TextPipeReader::make()->lines().has_value());
}

TEST(TextPipeReaderTest, DecodesByEncodingAndSplitsAtEveryLineBreak) {
  struct Case {
    std::string bytes;
    uint64_t encoding;
    std::optional<Lines> expected;
  };
  // An expected nullopt means the bytes were refused, while an empty Lines means valid text with
  // nothing to keep. The first literal is split after \x0b because the "f" of "fourth" would
  // otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"caf\xc3\xa9\xe2\x80\xa8next\xc2\x85third\x0b" "fourth", 0, Lines{"caf\xc3\xa9", "next", "third", "fourth"}},
      {"caf\xe9\n", TextPipeReader::kEncodingLatin1, Lines{"caf\xc3\xa9"}},
      {"caf\xe9\n", TextPipeReader::kEncodingASCII, std::nullopt},
      {"\xc0\xaf", TextPipeReader::kEncodingUTF8, std::nullopt},        // overlong form
      {"\xed\xa0\x80", TextPipeReader::kEncodingUTF8, std::nullopt},    // lone surrogate
      {"\xc2\xa0\xe3\x80\x80\n", TextPipeReader::kEncodingUTF8, Lines{}},  // only space separators
      {"", 0, Lines{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextPipeReader::linesFromBytes(c.bytes, c.encoding, false), c.expected) << c.bytes;
  }
}

TEST(TextPipeReaderTest, PipeEndsAreCloseOnExec) {
  auto reader = TextPipeReader::make();
  // Without these flags, programs started elsewhere in the process could inherit a writing end and
  // hold back end of file.
  EXPECT_TRUE(fcntl(reader->pipe().fileDescriptorForReading(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(reader->pipe().fileDescriptorForWriting(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace kavrell
