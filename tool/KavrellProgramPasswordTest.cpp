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

// The process list (/proc/PID/cmdline, readable by every user) no longer shows a password
// or passphrase once the program has read it: looked at while the program waits at the
// prompt of the other one.
TEST_F(KavrellProgramPasswordTest, SecretsLeaveTheProcessListOnceRead) {
  succeed({"create", archive()});
  struct Case {
    std::vector<std::string> options;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {{"--passphrase", "sekrit-phrase", "-p", "-"}, "Password: "},
      {{"--passphrase=sekrit-phrase", "--password", "-"}, "Password: "},
      {{"--password", "sekrit-word", "--passphrase", "-"}, "Passphrase: "},
      {{"-p", "sekrit-word", "--passphrase", "-"}, "Passphrase: "},
      {{"-psekrit-word", "--passphrase", "-"}, "Passphrase: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> line = {"recoverkey", archive()};
    line.insert(line.end(), c.options.begin(), c.options.end());
    std::string shown;
    PromptPlan plan{c.prompt, [&shown](pid_t pid) { shown = readFile("/proc/" + std::to_string(pid) + "/cmdline"); }};
    const ProgramResult result = run_.runAtPrompt(line, plan, "typed-secret\n");
    EXPECT_FALSE(result.timedOut) << result.describe();
    ASSERT_NE(shown.find("recoverkey"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("sekrit"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string("\0-", 2)), std::string::npos) << "the \"-\" stays: " << shown;
  }
}

// "-p -" on a terminal asks with one prompt on the terminal and reads with echo off;
// from a pipe it asks nothing.
TEST_F(KavrellProgramPasswordTest, APasswordTypedAtATerminalIsNotEchoed) {
  succeed({"create", archive()});
  const ProgramResult typed =
      run_.runAtPrompt({"list", archive(), "layers", "-p", "-"}, PromptPlan{"Password: ", {}}, "sekrit-typed\n");
  EXPECT_TRUE(typed.exitedWith(0)) << typed.describe();
  EXPECT_EQ(typed.out.find("sekrit"), std::string::npos) << typed.describe();
  EXPECT_EQ(typed.out.rfind("Password: \r\n", 0), 0u) << typed.describe();

  const ProgramResult piped = run_.run({"list", archive(), "layers", "-p", "-"}, "sekrit-piped\n");
  EXPECT_TRUE(piped.exitedWith(0)) << piped.describe();
  EXPECT_EQ(piped.err.find("Password"), std::string::npos) << piped.describe();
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

// A password or key file given for an archive that is not encrypted is named once on
// the console, and the command goes on without it; for an encrypted archive nothing is said.
TEST_F(KavrellProgramPasswordTest, PasswordForAPlainArchiveIsNotedOnceAndTheRunGoesOn) {
  std::filesystem::create_directories(run_.at("tree"));
  writeFile(run_.at("tree/file"), "plain contents");
  writeFile(run_.at("key.plist"), "not read");
  succeed({"create", archive()});
  const std::string password = "* the archive is not encrypted; the password is not used\n";
  const std::string keyFile = "* the archive is not encrypted; the key file is not used\n";
  const std::string both = "* the archive is not encrypted; the password and the key file are not used\n";
  struct Case {
    std::vector<std::string> line;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {{"capture", archive(), run_.at("tree"), "--password", "sekrit"}, password},
      {{"capture", archive(), run_.at("tree"), "-psekrit"}, password},
      {{"capture", archive(), run_.at("tree"), "--keyfile", run_.at("key.plist")}, keyFile},
      {{"recall", archive(), run_.at("recalled"), ProgramRun::itemSpecifier(run_.at("tree")), "-p", "sekrit"}, password},
      {{"recall", archive(), run_.at("recalled"), ProgramRun::itemSpecifier(run_.at("tree")), "-p", "sekrit", "-k",
        run_.at("key.plist")},
       both},
      {{"capture", archive(), run_.at("tree")}, ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.line[0] + " " + item.line.back());
    std::filesystem::remove_all(run_.at("recalled"));
    std::filesystem::create_directory(run_.at("recalled"));
    const ProgramResult result = run_.run(item.line);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.err, item.notice);
    if (item.line[0] == "recall") {
      EXPECT_EQ(readFile(run_.at("recalled/tree/file")), "plain contents");
    }
  }
  EXPECT_EQ(run_.logText().find("sekrit"), std::string::npos);

  std::filesystem::remove_all(archive());
  createEncryptedArchive("the right one");
  const ProgramResult encrypted = run_.run({"capture", archive(), run_.at("tree"), "-p", "the right one"});
  EXPECT_TRUE(encrypted.exitedWith(0)) << encrypted.describe();
  EXPECT_EQ(encrypted.err, "");
}

}  // namespace
}  // namespace kavrell::testing
