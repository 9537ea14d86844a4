// The sweep of temporary files that killed writers left: only recognised names of
// writers that no longer run, only regular files; and the preferences store sweeps its
// folder before it writes.
#include "platform/WriterTemporaries.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/PreferencesStore.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and been reaped).
pid_t goneProcess() {
  // The child leaves by _exit, so it runs none of the test program's exit handlers. Without the
  // waitpid it would stay a zombie, which kill with signal 0 still finds, and isRunning would call
  // it running.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A directory iterator gives no fixed order, so the names are sorted to compare as a list.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriterTemporaries, OnlyTheFilesOfWritersThatAreGoneAreRemoved) {
  testing::TemporaryFolder folder("temporaries");
  const std::string gone = std::to_string(goneProcess());
  const std::string running = std::to_string(::getpid());
  // With 4711 as the gone id, only t.4711 qualifies: u.4711 lacks the prefix, t.04711 has a
  // leading zero and t.x has no digits.
  for (const std::string& name : {"t." + gone, "t." + running, "u." + gone, "t.0" + gone, std::string("t.x")})
    testing::writeFile(folder.at(name), "x");
  // A folder under a well-formed name, here t.14711: it is kept even if no such process runs,
  // because it is not a regular file.
  fs::create_directory(folder.at("t.1" + gone));
  // The link's target is a regular file, so a check that followed links would take the link for a
  // leftover.
  fs::create_symlink(folder.at("u." + gone), folder.at("t.2" + gone));
  const auto writerOf = [](std::string_view name) -> std::optional<pid_t> {
    if (!name.starts_with("t.")) return std::nullopt;
    return WriterTemporaries::processID(name.substr(2));
  };

  const auto removed = WriterTemporaries::removeGoneWriters(folder.path(), writerOf);
  EXPECT_EQ(removed, std::vector<std::string>{"t." + gone});
  std::vector<std::string> kept{"t." + running, "u." + gone, "t.0" + gone, "t.x", "t.1" + gone, "t.2" + gone};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(namesIn(folder.path()), kept);
  EXPECT_TRUE(WriterTemporaries::removeGoneWriters(folder.at("missing"), writerOf).empty());
}

TEST(WriterTemporaries, ProcessIDsAreDecimalNumbersOfProcesses) {
  EXPECT_EQ(WriterTemporaries::processID("4711"), 4711);
  // The last two fail for different reasons: 99999999999 has eleven digits, while 2147483648 has
  // the allowed ten but is one above INT_MAX.
  for (const char* text : {"", "0", "012", "-5", "+5", "5x", "99999999999", "2147483648"})
    EXPECT_FALSE(WriterTemporaries::processID(text)) << text;
}

TEST(WriterTemporaries, APreferencesWriteRemovesWhatKilledWritersLeft) {
  testing::TemporaryFolder root("temporaries-prefs");
  PreferencesStore store({root.at("user/Library"), root.at("local/Library")});
  const std::string file = store.userFile("d");
  // The leftovers must lie there before the store's first write, so the test makes the folder
  // itself.
  fs::create_directories(fs::path(file).parent_path());
  const std::string left = file + ".tmp." + std::to_string(goneProcess());
  const std::string running = file + ".tmp.1";  // the first process runs as long as the machine
  testing::writeFile(left, "cut");
  testing::writeFile(running, "x");
  store.setValue("K", "d", PlistValue(1));
  store.synchronize("d");
  EXPECT_FALSE(fs::exists(left));
  // For an ordinary user, signalling process 1 fails with EPERM, which isRunning counts as
  // running.
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace kavrell
