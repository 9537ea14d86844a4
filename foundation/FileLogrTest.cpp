/*
 * Exercises FileLogr against real files: line format, appends shared with a second process,
 * rotation, and the failure paths. Records pass through the logger queue, so the tests call
 * flush() or close() before they read a file back. Tests that install a shared logger or a system
 * log sink undo it at the end, because both are global to the process.
 */
#include "foundation/FileLogr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/KLException.h"
#include "foundation/RedirectFileLogr.h"
#include "foundation/SwitchboardNotifications.h"
#include "foundation/testing/TestSupport.h"
#include "platform/SystemLog.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;
using namespace kavrell::testing;

// getline drops the line ends, so a missing final newline does not show in the result.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The blank in front and the " [" of the identifier behind pin the end of the message: "before
// rotation" does not match a record reading "before rotation 2 [".
bool containsMessage(const std::vector<std::string>& lines, const std::string& message) {
  for (const auto& line : lines)
    if (line.find(" " + message + " [") != std::string::npos) return true;
  return false;
}

class FileLogrTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder + "/" + name; }
  std::shared_ptr<FileLogr> makeLogger() {
    // The false turns off the reaction to rotation notifications, so tests that want it must start
    // observing themselves.
    auto logger = std::make_shared<FileLogr>(FileLogr::Private{}, folder, false);
    logger->open();
    return logger;
  }
  TemporaryFolder temporary{"kavrell-filelogr"};
  const std::string folder = temporary.path();
};

TEST_F(FileLogrTest, LogFilePathsInFolder) {
  EXPECT_EQ(FileLogr::logFilePaths(3, folder),
            (std::vector<std::string>{path("Kavrell.log"), path("Kavrell.log.1"), path("Kavrell.log.2")}));
  // A folder that already ends in a slash must not get a second one.
  EXPECT_EQ(FileLogr::logFilePaths(1, folder + "/"), (std::vector<std::string>{path("Kavrell.log")}));
  EXPECT_TRUE(FileLogr::logFilePaths(0, folder).empty());
}

TEST_F(FileLogrTest, AppendsOneLinePerRecord) {
  writeFile(path("Kavrell.log"), "earlier line\n");
  auto logger = FileLogr::makeInFolder(folder);
  LogLine first = logger->log(kLogWarning, nullptr, "disk slow", true);
  logger->log(kLogDetails, first, "caf\xc3\xa9\\", true);
  logger->flush();

  auto lines = readLines(path("Kavrell.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(startsWithLogDate(lines[1])) << lines[1];
  // The date takes the first 29 characters, so the rest of the line can be compared exactly.
  EXPECT_EQ(lines[1].substr(29), " Warning disk slow [" + first->description() + "]");
  EXPECT_NE(lines[2].find(" Details caf\\u00e9\\\\ [" + first->description() + ".1]"), std::string::npos) << lines[2];
  // Checked on the raw content, since readLines() hides whether the last line was ended.
  EXPECT_EQ(readFile(path("Kavrell.log")).back(), '\n');
}

TEST_F(FileLogrTest, ConcurrentProcessesNeverInterleaveLines) {
  constexpr int kLines = 3000;
  std::string padding(200, 'x');
  // Runs while the parent logs, so both processes append to the same file at once.
  ChildProcess child([&] {
    // The child writes with plain appends, as another program of the system would.
    int fd = ::open(path("Kavrell.log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0664);
    for (int i = 0; i < kLines && fd >= 0; ++i) {
      std::string line = "child line " + std::to_string(i) + " " + padding + "\n";
      // A short write would split a line by the child's own doing, so it ends the child with its
      // own exit code.
      if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) return 2;
    }
    return fd >= 0 ? 0 : 1;
  });
  auto logger = makeLogger();
  for (int i = 0; i < kLines; ++i) logger->log(kLogPlain, nullptr, "parent line " + padding, true);
  logger->flush();
  // The child must have finished before the lines are counted.
  ASSERT_EQ(child.wait(), 0);

  auto lines = readLines(path("Kavrell.log"));
  // The total shows that no line was lost or split; the patterns below show that none was mixed
  // with another.
  ASSERT_EQ(lines.size(), size_t(2 * kLines));
  auto isParentLine = [&](const std::string& line) {
    // Nine blanks fill the width that " Warning " takes in a classified record.
    std::string middle = "         parent line " + padding + " [";
    // The middle part has 9 + 12 + 200 + 2 = 223 characters, so the identifier starts at 252 and
    // ends before the closing bracket. A line of 260 characters thus has an identifier of 260 -
    // 253 = 7. The earlier conditions guarantee at least 253 characters, so the subtraction cannot
    // wrap.
    return startsWithLogDate(line) && line.compare(29, middle.size(), middle) == 0 && line.back() == ']' &&
           isIdentifier(line.substr(29 + middle.size(), line.size() - 30 - middle.size()));
  };
  auto isChildLine = [&](const std::string& line) {
    size_t blank = line.find(' ', 11);
    return line.rfind("child line ", 0) == 0 && blank != std::string::npos &&
           line.substr(11, blank - 11).find_first_not_of("0123456789") == std::string::npos &&
           line.substr(blank + 1) == padding;
  };
  for (const auto& line : lines) ASSERT_TRUE(isParentLine(line) || isChildLine(line)) << line;
}

TEST_F(FileLogrTest, RotationKeepsNumberedCopies) {
  struct Case {
    unsigned keep;
    std::vector<std::string> expected;  // content of Kavrell.log, .1 ... .9 ("" = missing)
  } cases[] = {
      {3, {"", "current", "one", "two", "", "", "", "", "", ""}},
      {0, {"current", "", "", "", "", "", "", "", "", ""}},
      {9, {"", "current", "one", "two", "three", "four", "five", "six", "seven", "eight"}},
  };
  const char* names[] = {"current", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  // Covers a middle value and both ends: 0 moves nothing and leaves the current file in place, 9
  // moves every file up one number so that only "nine" is lost.
  for (const auto& c : cases) {
    auto paths = FileLogr::logFilePaths(10, folder);
    for (size_t i = 0; i < 10; ++i) writeFile(paths[i], names[i]);
    // Opening appends to the existing file, so its content is still "current" when the rotation
    // begins.
    auto logger = makeLogger();
    logger->rotateLogKeeping(c.keep);
    for (size_t i = 0; i < 10; ++i) {
      bool exists = fs::exists(paths[i]);
      // An empty string can stand for a missing file because every file was written with some
      // content.
      EXPECT_EQ(exists ? readFile(paths[i]) : "", c.expected[i]) << "keep " << c.keep << " file " << i;
      // Clears the folder, so leftovers of one case cannot satisfy the next.
      fs::remove(paths[i]);
    }
  }
}

TEST_F(FileLogrTest, LogFilesLeaveOutMissingFilesAndFolders) {
  auto paths = FileLogr::logFilePaths(10, folder);
  writeFile(paths[2], "two");
  fs::create_directory(paths[3]);
  writeFile(paths[5], "five");
  auto logger = makeLogger();
  // paths[0] is expected although the test never wrote it: makeLogger() creates it by opening the
  // log. The folder at paths[3] exists but is not a file.
  EXPECT_EQ(logger->logFiles(), (std::vector<std::string>{paths[0], paths[2], paths[5]}));
}

TEST_F(FileLogrTest, PausesWhileAnotherProcessRotates) {
  auto logger = makeLogger();
  logger->startObservingRotationNotifications();
  auto switchboard = SwitchboardNotifications::shared();
  logger->log(kLogPlain, nullptr, "before rotation", true);
  switchboard->postNotification("LogRotationDidBegin", "LogRotator", {});
  // Logged between the two notifications, so it has to wait and end up in the new file, not in the
  // renamed one.
  logger->log(kLogPlain, nullptr, "during rotation", true);

  {
    // The rotating program only renames the files, which this thread does as well. (Not in
    // a forked child: the child's copy of the logger queue would write the waiting lines
    // a second time, into the file before its rename.)
    auto rotator = std::make_shared<FileLogr>(FileLogr::Private{}, folder, false);
    // The rotator was never opened and has no descriptor to close; it only moves the files under
    // the paused logger.
    rotator->rotateLogKeeping(3);
  }
  switchboard->postNotification("LogRotationDidFinish", "LogRotator", {});
  logger->log(kLogPlain, nullptr, "after rotation", true);
  // Returns once the lines held back by the pause are written, so both files can be read.
  logger->flush();

  auto rotated = readLines(path("Kavrell.log.1"));
  auto current = readLines(path("Kavrell.log"));
  EXPECT_TRUE(containsMessage(rotated, "before rotation"));
  EXPECT_FALSE(containsMessage(rotated, "during rotation"));
  EXPECT_TRUE(containsMessage(current, "during rotation"));
  EXPECT_TRUE(containsMessage(current, "after rotation"));
  EXPECT_FALSE(containsMessage(current, "before rotation"));
  logger->close();
  EXPECT_FALSE(logger->observingRotationNotifications());
}

TEST_F(FileLogrTest, UnfinishedRotationTimesOutWithNotice) {
  auto logger = makeLogger();
  // Short enough for a test, yet long enough to be measured below.
  logger->setRotationWaitLimit(std::chrono::milliseconds(300));
  // Makes this logger the shared one, so that records logged through Logr also reach the file read
  // below.
  Logr::setSharedLogger(logger);
  // A finish that comes before the pause has started does not end that pause.
  logger->didFinishLogRotation();
  // Taken before the pause begins, so the measured time cannot come out shorter than the pause.
  // The steady clock is not moved by changes of the system time.
  auto start = std::chrono::steady_clock::now();
  logger->willBeginLogRotation();
  logger->log(kLogPlain, nullptr, "queued behind the pause", true);
  logger->flush();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The timeout notice may be queued behind the first flush; a second one waits for it too.
  logger->flush();
  auto lines = readLines(path("Kavrell.log"));
  EXPECT_TRUE(containsMessage(lines, "queued behind the pause"));
  bool notice = false;
  for (const auto& line : lines)
    notice |= line.find(" Curious timed out waiting for log files to rotate [") != std::string::npos;
  EXPECT_TRUE(notice);
  Logr::closeSharedLogger();
}

TEST_F(FileLogrTest, OpenFailureRaisesWithPath) {
  // A folder in the place of the log file cannot be opened for writing, whatever rights the test
  // runs with.
  fs::create_directory(path("Kavrell.log"));
  try {
    FileLogr::makeInFolder(folder);
    FAIL() << "opened a folder as the log file";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "IO");
    EXPECT_EQ(e.reason(), "cannot open log file");
    EXPECT_EQ(e.details().at("Path").stringValue(), path("Kavrell.log"));
  }
}

TEST_F(FileLogrTest, RedirectedLogWritesToItsDescriptorAndClosesIt) {
  int fd = ::open(path("redirect.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  auto logger = RedirectFileLogr::makeWithFileDescriptor(fd);
  logger->log(kLogFailure, nullptr, "to the redirect", true);
  logger->flush();
  logger->willBeginLogRotation();
  // No finish is ever announced, so this line shows that a redirected log does not pause for
  // rotations.
  logger->log(kLogFailure, nullptr, "still there", true);
  // Without a flush in front, so close() itself has to get the waiting line written.
  logger->close();
  auto lines = readLines(path("redirect.txt"));
  EXPECT_TRUE(containsMessage(lines, "to the redirect"));
  EXPECT_TRUE(containsMessage(lines, "still there"));
  EXPECT_FALSE(fs::exists(path("Kavrell.log")));
  // fcntl() fails on a closed descriptor, which shows that the logger took ownership of the one it
  // was given.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(FileLogrTest, WriteFailureReleasesSharedLogger) {
  std::vector<std::string> systemLog;
  // The sink can be called from the logger queue while the test thread goes on.
  std::mutex mutex;
  SystemLog::setSink([&](SystemLog::Type, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    systemLog.push_back(message);
  });
  // Opened for reading only: the descriptor is valid, but each write to it fails with EBADF.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  auto logger = RedirectFileLogr::makeWithFileDescriptor(fd);
  Logr::setSharedLogger(logger);
  Logr::log(kLogPlain, "cannot be written");
  logger->flush();
  EXPECT_NE(Logr::shared(), logger);
  // The sink refers to local variables of this test and must be gone before they are.
  SystemLog::setSink(nullptr);
  Logr::closeSharedLogger();
  std::lock_guard<std::mutex> lock(mutex);
  // A redirected logger names its descriptor number as the destination, not a path.
  std::string expected = "write('descriptor " + std::to_string(fd) + "') errno=" + std::to_string(EBADF);
  EXPECT_NE(std::find(systemLog.begin(), systemLog.end(), expected), systemLog.end());
}

}  // namespace
}  // namespace kavrell
