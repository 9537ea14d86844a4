// The built `kavrell` program on a terminal and under signals: the status line of
// --monitor (only on a terminal, exactly as wide as the terminal allows), a capture
// interrupted with SIGINT (it ends cancelled, the archive stays usable).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/HumanReadableString.h"
#include "platform/testing/TestSupport.h"
#include "processing/testing/TreeComparison.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// Modification times come back exact to the archive's 1/65,536 of a second.
TreeComparison::Options storeTimes() {
  TreeComparison::Options options;
  options.timeSlackNanos = 1000000000 / 65536 + 1;
  return options;
}

class KavrellProgramConsoleTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("work/archive.varnia"); }
  std::string tree() const { return run_.at("tree"); }

  void succeed(const std::vector<std::string>& arguments, const std::string& input = std::string()) {
    const ProgramResult result = run_.run(arguments, input);
    ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
  }

  // A tree of `files` files of `bytes` random bytes each, in folders of 100.
  void makeTree(int files, size_t bytes) {
    std::mt19937_64 random(42);
    std::string data(bytes, '\0');
    for (int i = 0; i < files; ++i) {
      const std::string folder = tree() + "/folder-" + std::to_string(i / 100);
      std::filesystem::create_directories(folder);
      for (size_t at = 0; at + 8 <= data.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(&data[at], &word, 8);
      }
      writeFile(folder + "/file-" + std::to_string(i), data);
    }
  }

  ProgramRun run_;
};

// Every status line (ended by a carriage return) and the closing frame fill exactly the
// width the listener takes: the terminal's columns less 4, at least 16.
void expectStatusLines(const std::string& out, size_t width) {
  const std::string closing = "|- " + std::string(width - 6, ' ') + " -|\r\n";
  EXPECT_NE(out.find(closing), std::string::npos) << out;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.rfind("|- ", 0) == 0) {
      EXPECT_EQ(line.size(), width) << "[" << line << "]";
    }
    start = end + 1;
  }
}

TEST_F(KavrellProgramConsoleTest, MonitorPrintsTheStatusLineOnlyOnATerminal) {
  makeTree(50, 20000);
  succeed({"create", archive()});

  const ProgramResult wide = run_.runOnTerminal({"capture", archive(), tree(), "-m"}, 80);
  ASSERT_TRUE(wide.exitedWith(0)) << wide.describe();
  expectStatusLines(wide.out, 76);

  const ProgramResult narrow = run_.runOnTerminal({"capture", archive(), tree(), "--monitor"}, 10);
  ASSERT_TRUE(narrow.exitedWith(0)) << narrow.describe();
  expectStatusLines(narrow.out, 16);

  // On a pipe --monitor keeps no status line; it asks for the summary line only.
  const ProgramResult piped = run_.run({"capture", archive(), tree(), "-m"});
  ASSERT_TRUE(piped.exitedWith(0)) << piped.describe();
  EXPECT_EQ(piped.out.rfind("Captured ", 0), 0u) << piped.out;
  EXPECT_EQ(piped.out.find('\n'), piped.out.size() - 1) << piped.out;
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(run_.logText().find("stdout is not a special character device; --monitor option ignored"),
            std::string::npos);

  // Scripts reading a pipe without --monitor get nothing at all.
  const ProgramResult quiet = run_.run({"capture", archive(), tree()});
  ASSERT_TRUE(quiet.exitedWith(0)) << quiet.describe();
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  // Without --monitor a terminal shows no status line either.
  const ProgramResult plain = run_.runOnTerminal({"capture", archive(), tree()}, 80);
  ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
  EXPECT_EQ(plain.out.find("|- "), std::string::npos) << plain.out;
}

// The status lines of the output, in order (the closing frame left out).
std::vector<std::string> statusLinesOf(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find_first_of("\r\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.rfind("|- ", 0) == 0 && line.find_first_not_of(' ', 3) != line.size() - 2) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The percentage a status line shows; -1 for none.
int percentageOf(const std::string& line) {
  const size_t sign = line.rfind("% ");
  if (sign == std::string::npos) return -1;
  const size_t begin = line.rfind(' ', sign) + 1;
  return std::stoi(line.substr(begin, sign - begin));
}

// The line of the output that begins with the text; empty when none does.
std::string lineStartingWith(const std::string& out, const std::string& start) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(start, 0) == 0) return line;
  }
  return {};
}

// On a terminal that does not tell its width (0 columns): the status line takes 80
// columns, so its task reads whole; the percentage of a capture of many small files
// rises with the work and, once shown, stands at 100 when it is done; and create,
// capture, recall and restore each end with one summary line, with or without --monitor.
TEST_F(KavrellProgramConsoleTest, CommandsShowTheirWorkDoneAndEndWithASummaryLine) {
  makeTree(3000, 8);
  const ProgramResult created = run_.runOnTerminal({"create", archive()}, 0);
  ASSERT_TRUE(created.exitedWith(0)) << created.describe();
  EXPECT_NE(created.out.find("Created " + archive() + " in "), std::string::npos) << created.out;

  const ProgramResult captured = run_.runOnTerminal({"capture", archive(), tree(), "-m"}, 0);
  ASSERT_TRUE(captured.exitedWith(0)) << captured.describe();
  expectStatusLines(captured.out, 76);
  const std::vector<std::string> lines = statusLinesOf(captured.out);
  ASSERT_FALSE(lines.empty()) << captured.out;
  int capturing = 0;
  bool showedPercentage = false;
  for (const std::string& line : lines) {
    showedPercentage = showedPercentage || percentageOf(line) != -1;
    if (line.rfind("|- Capturing ", 0) != 0 || percentageOf(line) == -1) continue;
    EXPECT_GE(percentageOf(line), capturing) << captured.out;
    capturing = percentageOf(line);
  }
  // A capture done before its first report with a range shows no percentage at all.
  if (showedPercentage) {
    EXPECT_EQ(percentageOf(lines.back()), 100) << captured.out;
  }
  const std::string summary = lineStartingWith(captured.out, "Captured ");
  EXPECT_NE(summary.find(" items, "), std::string::npos) << captured.out;
  EXPECT_NE(summary.find(" read, "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" stored in "), std::string::npos) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 2), " s") << summary;

  std::filesystem::create_directory(run_.at("recalled"));
  const ProgramResult recalled =
      run_.runOnTerminal({"recall", archive(), run_.at("recalled"), ProgramRun::itemSpecifier(tree())}, 0);
  ASSERT_TRUE(recalled.exitedWith(0)) << recalled.describe();
  EXPECT_NE(lineStartingWith(recalled.out, "Recalled ").find(" items, "), std::string::npos) << recalled.out;
  EXPECT_EQ(recalled.out.find("|- "), std::string::npos) << recalled.out;

  const ProgramResult restored = run_.runOnTerminal({"restore", archive(), ProgramRun::itemSpecifier(tree())}, 0);
  ASSERT_TRUE(restored.exitedWith(0)) << restored.describe();
  EXPECT_NE(lineStartingWith(restored.out, "Restored ").find(" written in "), std::string::npos) << restored.out;
  // The tree was as captured: the restore compared every file and wrote none.
  EXPECT_NE(lineStartingWith(restored.out, "Restored ").find(", " + stringWithReadableSize(0) + " written in "),
            std::string::npos)
      << restored.out;
}

// The maintenance verbs, which publish no figures, end on a terminal with one line that
// says what they did to the archive; from a pipe they print nothing.
TEST_F(KavrellProgramConsoleTest, MaintenanceVerbsEndWithASummaryLineOnATerminal) {
  makeTree(3, 8);
  succeed({"create", archive()});
  succeed({"capture", archive(), tree()});
  succeed({"capture", archive(), tree()});
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"verify", archive()}, "Verified "},
      {{"reindex", archive()}, "Reindexed "},
      {{"merge", archive(), "--layers", "1-2"}, "Merged layers of "},
      {{"compact", archive()}, "Compacted "},
  };
  for (const auto& [line, done] : runs) {
    SCOPED_TRACE(line[0]);
    const ProgramResult result = run_.runOnTerminal(line, 0);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    const std::string summary = lineStartingWith(result.out, done);
    EXPECT_EQ(summary.rfind(done + archive() + " in ", 0), 0u) << result.out;
  }
  const ProgramResult piped = run_.run({"verify", archive()});
  ASSERT_TRUE(piped.exitedWith(0)) << piped.describe();
  EXPECT_EQ(piped.out, "");
}

// The count of "list layers" ("N layers" on a line of its own).
size_t countOfLayers(const std::string& listing) {
  std::istringstream lines(listing);
  std::string line;
  const std::string suffix = " layers";
  while (std::getline(lines, line)) {
    if (line.size() <= suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string number = line.substr(0, line.size() - suffix.size());
    if (number.find_first_not_of("0123456789") == std::string::npos) return std::stoul(number);
  }
  ADD_FAILURE() << "no layer count in: " << listing;
  return 0;
}

// SIGINT at moments spread over the walk of a capture (counted from its first progress
// line): the capture ends cancelled with "process incomplete" (status 0) and keeps an
// incomplete layer. After every interrupt the archive opens, and at the end a full
// capture brings the tree back.
TEST_F(KavrellProgramConsoleTest, InterruptedCapturesEndCancelledAndTheArchiveStaysUsable) {
  makeTree(2000, 64 * 1024);
  succeed({"create", archive()});

  bool sawIncomplete = false;
  size_t layersBefore = 0;
  for (int delay = 0; delay <= 600 && !sawIncomplete; delay += 40) {
    SCOPED_TRACE("SIGINT " + std::to_string(delay) + " ms into the walk");
    SignalPlan plan;
    plan.waitFor = "Capturing ";
    plan.delay = std::chrono::milliseconds(delay);
    const ProgramResult interrupted = run_.runAndSignal({"capture", archive(), tree(), "-m"}, plan, true, 100);
    EXPECT_TRUE(interrupted.exitedWith(0)) << interrupted.describe();
    const bool cancelled = interrupted.out.find("* capture process incomplete: ") != std::string::npos;

    const ProgramResult layers = run_.run({"list", archive(), "layers"});
    ASSERT_TRUE(layers.exitedWith(0)) << layers.describe();
    // A cancel that lands before the first volume is in the layer keeps no layer at all
    // (a slow machine reaches that point late); one that lands in the walk keeps an
    // incomplete layer.
    const size_t layerCount = countOfLayers(layers.out);
    const bool keptALayer = layerCount > layersBefore;
    layersBefore = layerCount;
    if (cancelled && keptALayer) {
      EXPECT_NE(layers.out.find("incomplete"), std::string::npos) << layers.out;
      sawIncomplete = true;
    }
  }
  EXPECT_TRUE(sawIncomplete) << "no interrupt reached the capture while it walked the tree";

  succeed({"capture", archive(), tree()});
  std::filesystem::create_directory(run_.at("recalled"));
  succeed({"recall", archive(), run_.at("recalled"), ProgramRun::itemSpecifier(tree())});
  const auto differences = TreeComparison::compare(tree(), run_.at("recalled/tree"), storeTimes());
  EXPECT_TRUE(differences.empty()) << TreeComparison::describe(differences);
}

}  // namespace
}  // namespace kavrell::testing
