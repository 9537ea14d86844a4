// Passwords given to the built `kavrell` program: whatever way they are given (long or
// short option, value apart or attached, "-" for standard input) they never reach the log
// or the console; and a wrong password for an encrypted archive fails the command (status
// 2) and leaves every file of the archive as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commands/CreateRepositoryCommand.h"
#include "commands/EngineCommands.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

class KavrellProgramPasswordTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("work/archive.varnia"); }

  void succeed(const std::vector<std::string>& arguments) {
    const ProgramResult result = run_.run(arguments);
    ASSERT_TRUE(result.exitedWith(0)) << arguments[0] << "\n" << result.describe();
  }

  // An archive whose data is encrypted with `password`, made as the create command makes
  // one, with few key derivation rounds so that the program opens it quickly.
  void createEncryptedArchive(std::string password) {
    registerEngineCommands();  // as the program does: the archive gets its layer index
    ScopedEnvironment data("XDG_DATA_HOME", run_.dataHome());
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<NoKeychain>());
    auto package = CreateRepositoryCommand::createPackageAtPath(archive(), std::nullopt);
    package->security()->installEncryptionKeyWithLength(256, &password);
    package->finish();
    package->close();
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  // Every file of the archive with its bytes, but the status record, where a command
  // notes how its last run on the archive ended (a failed one included).
  std::map<std::string, std::string> archiveFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(archive())) {
      if (entry.is_regular_file() && entry.path().filename() != "status.plist") {
        files[entry.path().string()] = readFile(entry.path().string());
      }
    }
    return files;
  }

  // The paths that were added, removed or changed between two looks at the archive.
  static std::string changes(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    std::string text;
    for (const auto& [path, bytes] : before) {
      auto found = after.find(path);
      if (found == after.end()) text += "removed " + path + "\n";
      else if (found->second != bytes) text += "changed " + path + "\n";
    }
    for (const auto& [path, bytes] : after) {
      if (before.count(path) == 0) text += "added " + path + "\n";
    }
    return text;
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramPasswordTest, PasswordsNeverReachTheLogOrTheConsole) {
  succeed({"create", archive()});
  const std::vector<std::vector<std::string>> lines = {
      {"list", archive(), "layers", "--password", "sekrit-long-apart"},
      {"list", archive(), "layers", "--password=sekrit-long-attached"},
      {"list", archive(), "layers", "-p", "sekrit-short-apart"},
      {"list", archive(), "layers", "-psekrit-short-attached"},
  };
  for (const auto& line : lines) {
    const ProgramResult result = run_.run(line);
    EXPECT_EQ(result.all().find("sekrit"), std::string::npos) << result.describe();
  }
  const ProgramResult fromInput = run_.run({"list", archive(), "layers", "-p", "-"}, "sekrit-from-input\n");
  EXPECT_EQ(fromInput.all().find("sekrit"), std::string::npos) << fromInput.describe();

  const std::string log = run_.logText();
  EXPECT_NE(log.find("kavrell list"), std::string::npos) << log;
  EXPECT_NE(log.find("****"), std::string::npos) << log;
  EXPECT_EQ(log.find("sekrit"), std::string::npos) << log;
}

TEST_F(KavrellProgramPasswordTest, WrongPasswordFailsAndLeavesTheArchiveAsItWas) {
  createEncryptedArchive("the right one");
  std::filesystem::create_directories(run_.at("tree/folder"));
  writeFile(run_.at("tree/folder/file"), "secret contents");
  succeed({"capture", archive(), run_.at("tree"), "-p", "the right one"});

  const auto before = archiveFiles();
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {"capture", archive(), run_.at("tree"), "-p", "a wrong one"},
           {"list", archive(), "layers", "--password", "a wrong one"},
       }) {
    SCOPED_TRACE(line[0]);
    const ProgramResult result = run_.run(line);
    EXPECT_TRUE(result.exitedWith(2)) << result.describe();
    EXPECT_EQ(result.err, "* " + line[0] + " process failed: invalid password/passphrase\n");
  }
  // The wrong password read from standard input fails the same way.
  const ProgramResult fromInput = run_.run({"capture", archive(), run_.at("tree"), "-p", "-"}, "a wrong one\n");
  EXPECT_TRUE(fromInput.exitedWith(2)) << fromInput.describe();
  EXPECT_EQ(changes(before, archiveFiles()), "") << "a run with a wrong password changed the archive";
  EXPECT_EQ(run_.logText().find("a wrong one"), std::string::npos);
}

}  // namespace
}  // namespace kavrell::testing
