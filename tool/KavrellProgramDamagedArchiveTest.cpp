// The built `kavrell` program on archives that a kill or damage left behind: a commit
// killed while its files were renamed into place is finished by the next reading
// command; missing page-checksum files are read around with a notice; damaged files are
// refused with a message that names the file and what was found in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "catalog/layer/LayerCatalogRegistration.h"
#include "platform/FileCalls.h"
#include "platform/testing/TestSupport.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

constexpr int kKilled = 128 + SIGKILL;

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class KavrellProgramDamagedArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  std::string archive() const { return run_.at("work/archive.varnia"); }
  std::string archiveFile(const std::string& name) const { return archive() + "/" + name; }
  std::string tree() const { return run_.at("tree"); }
  bool archiveHas(const std::string& name) const { return ::access(archiveFile(name).c_str(), F_OK) == 0; }

  ProgramResult succeed(const std::vector<std::string>& arguments) {
    ProgramResult result = run_.run(arguments);
    EXPECT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
    return result;
  }

  // A small tree captured once. With a correction level the archive is made with it
  // through the package (its data file then has page-checksum and code files), else
  // by the program's create.
  void makeCapturedArchive(int64_t correctionLevel = 0) {
    std::filesystem::create_directories(tree() + "/sub");
    writeFile(tree() + "/a.txt", "hello");
    std::mt19937 random(7);
    std::string bytes(100000, '\0');
    for (auto& byte : bytes) byte = char(random());
    writeFile(tree() + "/sub/b.bin", bytes);
    if (correctionLevel == 0) {
      succeed({"create", archive()});
    } else {
      auto package = RepositoryPackage::makeCreatingRepository("archive.varnia", run_.at("work"));
      package->setSetting(PlistValue(correctionLevel), RepositoryPackage::kCorrectionCodeLevelKey);
      package->prepareWithMode(PreparationMode::kCreateArchive);
      package->finish();
      package->close();
    }
    succeed({"capture", archive(), tree()});
  }

  // A writer killed while it renames its written copies into place leaves the archive
  // with an unfinished commit (its promotion journal).
  void leaveUnfinishedCommit() {
    const int status = runInChild([&] {
      try {
        auto package = RepositoryPackage::makeWithRepositoryPath(archive());
        package->prepareWithMode(PreparationMode::captureWithDataHash());
        const std::string block(40000, 'k');
        package->writeData(reinterpret_cast<const uint8_t*>(block.data()), block.size());
        FaultyFileCalls calls;
        ScopedFileCalls scoped(calls);
        calls.stopAt("scribble.promote.file", FaultyFileCalls::StopAction::Kill);
        package->finish();
        package->close();
        return 0;
      } catch (...) {
        return 1;
      }
    });
    ASSERT_EQ(status, kKilled);
    ASSERT_TRUE(archiveHas("promotion.journal"));
  }

  // Recalls the tree into a new folder; answers the result.
  ProgramResult recall(const std::string& folder) {
    std::filesystem::create_directories(run_.at(folder));
    return run_.run({"recall", archive(), run_.at(folder), ProgramRun::itemSpecifier(tree())});
  }

  void expectRecalledTree(const std::string& folder) {
    const std::string top = run_.at(folder) + "/" + std::filesystem::path(tree()).filename().string();
    EXPECT_EQ(readFile(top + "/a.txt"), readFile(tree() + "/a.txt"));
    EXPECT_EQ(readFile(top + "/sub/b.bin"), readFile(tree() + "/sub/b.bin"));
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramDamagedArchiveTest, AReadingCommandFinishesAnUnfinishedCommit) {
  makeCapturedArchive();
  const std::vector<std::vector<std::string>> commands = {
      {"list", archive(), "layers"},
      {"recall", archive(), run_.at("out"), ProgramRun::itemSpecifier(tree())},
      {"restore", archive(), ProgramRun::itemSpecifier(tree())},
  };
  std::filesystem::create_directories(run_.at("out"));
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    leaveUnfinishedCommit();
    const ProgramResult result = succeed(command);
    EXPECT_EQ(result.all().find("unfinished commit"), std::string::npos) << result.describe();
    EXPECT_FALSE(archiveHas("promotion.journal"));
  }
  EXPECT_NE(succeed({"list", archive(), "layers"}).out.find("1 layers"), std::string::npos);
  ASSERT_TRUE(recall("again").exitedWith(0));
  expectRecalledTree("again");
  succeed({"capture", archive(), tree()});
}

// A user who may read the archive and not change it cannot finish the commit: the
// command fails, says what finishes it, and leaves the archive as it was.
TEST_F(KavrellProgramDamagedArchiveTest, AReaderThatCannotWriteIsToldWhatFinishesTheCommit) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  makeCapturedArchive();
  leaveUnfinishedCommit();
  // The run's folders are the super-user's; the other user gets a home of its own.
  for (const std::string& folder : {run_.folder(), run_.at("work"), run_.at("local")}) ::chmod(folder.c_str(), 0755);
  const std::string home = run_.at("nobody");
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  run_.setEnvironment("XDG_DATA_HOME", home);
  run_.setEnvironment("HOME", home);
  run_.setWorkingFolder(home);
  run_.setProgram("/usr/bin/setpriv");
  const ProgramResult refused = run_.run({"--reuid=65534", "--regid=65534", "--clear-groups",
                                          ProgramRun::programPath(), "list", archive(), "layers"});
  EXPECT_TRUE(refused.exitedWith(2)) << refused.describe();
  EXPECT_NE(refused.err.find("archive has an unfinished commit"), std::string::npos) << refused.describe();
  EXPECT_NE(refused.err.find("capture"), std::string::npos) << refused.describe();
  EXPECT_TRUE(archiveHas("promotion.journal"));
}

// The data file's page checksums, or a code file's, are gone: reading commands go on
// (each record still checks its own envelope) with one warning in the log and one line
// on the console naming the file; a capture is refused, naming the file.
TEST_F(KavrellProgramDamagedArchiveTest, MissingPageChecksumFilesAreReadAround) {
  makeCapturedArchive(4);
  std::vector<std::string> dataChecksums, codeChecksums;
  for (const auto& entry : std::filesystem::directory_iterator(archive())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("repository_", 0) != 0 || entry.path().extension() != ".checksum32") continue;
    (countOf(name, "_") == 1 ? dataChecksums : codeChecksums).push_back(name);
  }
  ASSERT_EQ(dataChecksums.size(), 1u);
  ASSERT_FALSE(codeChecksums.empty());
  const std::string saved = run_.at("saved.varnia");
  std::filesystem::copy(archive(), saved);
  int round = 0;
  for (const std::string& missing : {dataChecksums.front(), codeChecksums.front()}) {
    SCOPED_TRACE(missing);
    std::filesystem::remove_all(archive());
    std::filesystem::copy(saved, archive());
    std::filesystem::remove(archiveFile(missing));
    const size_t warningsBefore = countOf(run_.logText(), "Page checksum files are missing");

    const ProgramResult listed = succeed({"list", archive(), "layers"});
    EXPECT_NE(listed.out.find("1 layers"), std::string::npos) << listed.describe();
    EXPECT_EQ(countOf(listed.err, "\n"), 1u) << listed.describe();
    EXPECT_NE(listed.err.find("page checksum file missing"), std::string::npos) << listed.describe();
    EXPECT_NE(listed.err.find(archiveFile(missing)), std::string::npos) << listed.describe();
    EXPECT_EQ(countOf(run_.logText(), "Page checksum files are missing"), warningsBefore + 1);

    const std::string folder = "out" + std::to_string(++round);
    const ProgramResult recalled = recall(folder);
    EXPECT_TRUE(recalled.exitedWith(0)) << recalled.describe();
    EXPECT_EQ(countOf(recalled.err, archiveFile(missing)), 1u) << recalled.describe();
    expectRecalledTree(folder);

    const ProgramResult captured = run_.run({"capture", archive(), tree()});
    EXPECT_TRUE(captured.exitedWith(2)) << captured.describe();
    EXPECT_NE(captured.err.find("page checksum file missing: " + archiveFile(missing)), std::string::npos)
        << captured.describe();
    EXPECT_FALSE(archiveHas(missing));
  }
}

// Damaged files of the archive: each reading and writing command is refused with a
// message that names the file and what was found in it.
TEST_F(KavrellProgramDamagedArchiveTest, DamageIsReportedWithTheFileAndWhatWasFound) {
  makeCapturedArchive(4);
  const std::string saved = run_.at("saved.varnia");
  std::filesystem::copy(archive(), saved);
  const uint64_t dataLength = std::filesystem::file_size(archiveFile("repository.data"));
  struct Case {
    const char* name;
    const char* file;
    bool zeroed;       // else cut to `length`
    uint64_t length;
    std::vector<std::string> commands;  // each refused
    std::string expected;
  };
  const Case cases[] = {
      {"data file cut short", "repository.data", false, dataLength - 20000, {"list", "recall", "capture"},
       "repository.data is cut short: " + std::to_string(dataLength - 20000) + " bytes, its header records " +
           std::to_string(dataLength)},
      {"data file emptied", "repository.data", false, 0, {"list", "capture"},
       "cannot read envelope content length: " + archiveFile("repository.data")},
      {"adjunct hash file zeroed", "hash_adjunct.index", true, 0, {"capture"}, "hash_adjunct.index is zeroed"},
      {"adjunct hash file emptied", "hash_adjunct.index", false, 0, {"capture"},
       "adjunct hash file cut short: " + archiveFile("hash_adjunct.index")},
      {"page checksums emptied", "repository_8k.checksum32", false, 0, {"capture"},
       "checksum file length incorrect: " + archiveFile("repository_8k.checksum32") + ", 0 bytes, "},
      {"layer index missing", "layer.index", false, uint64_t(-1), {"list", "capture"},
       "cannot open file: " + archiveFile("layer.index") + " (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(archive());
    std::filesystem::copy(saved, archive());
    const std::string path = archiveFile(c.file);
    ASSERT_TRUE(std::filesystem::exists(path));
    if (c.zeroed) {
      writeFile(path, std::string(std::filesystem::file_size(path), '\0'));
    } else if (c.length == uint64_t(-1)) {
      std::filesystem::remove(path);
    } else {
      std::filesystem::resize_file(path, c.length);
    }
    for (const std::string& command : c.commands) {
      SCOPED_TRACE(command);
      ProgramResult result;
      if (command == "list") result = run_.run({"list", archive(), "layers"});
      if (command == "recall") result = recall("out-" + std::string(c.name));
      if (command == "capture") result = run_.run({"capture", archive(), tree()});
      EXPECT_TRUE(result.exitedWith(2)) << result.describe();
      EXPECT_NE(result.err.find(command + " process failed: " + c.expected), std::string::npos) << result.describe();
    }
  }
}

}  // namespace
}  // namespace kavrell::testing
