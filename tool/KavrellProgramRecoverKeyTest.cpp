// The recoverkey verb of the built `kavrell` program: the recovery passphrase gives an
// archive whose key file was lost a new key file under a new password; a wrong
// passphrase leaves the key file as it was; a missing or empty passphrase ends the run
// before anything is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/CreateRepositoryCommand.h"
#include "commands/EngineCommands.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell::testing {
namespace {

// Each test builds its encrypted archive inside the test process, through the library's own
// classes, and then starts the program on it with `run_`. Setup and program share the data home
// `run_` provides. The tests then judge the exit status, the exact error text and the key file on
// disk.
class KavrellProgramRecoverKeyTest : public ::testing::Test {
 protected:
  std::string archive() const { return run_.at("work/archive.varnia"); }

  // An encrypted archive whose key is wrapped with `password` and has a recovery copy
  // wrapped with `passphrase`; answers its key file's path.
  std::string createArchiveWithRecovery(std::string password, const std::string& passphrase) {
    registerEngineCommands();
    ScopedEnvironment data("XDG_DATA_HOME", run_.dataHome());
    // The iteration count and the default keychain are static state that outlives this function,
    // so both are set again before it returns: the count to kMinimumIterations, the keychain to
    // null.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<NoKeychain>());
    // The order counts: the key is installed first, and the recovery passphrase is then set with
    // the same password that wraps it.
    auto package = CreateRepositoryCommand::createPackageAtPath(archive(), std::nullopt);
    package->security()->installEncryptionKeyWithLength(256, &password);
    package->security()->setKeyRecoveryPassphrase(passphrase, &password);
    package->finish();
    package->close();
    const std::string keyFile = package->securityInfo()->encryptKeyFilePath();
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
    return keyFile;
  }

  ProgramRun run_;
};

TEST_F(KavrellProgramRecoverKeyTest, PassphraseRecoversALostKeyUnderANewPassword) {
  const std::string keyFile = createArchiveWithRecovery("forgotten", "recovery words");
  // remove() answers false when nothing was there, so this also proves that the setup wrote a key
  // file at that path.
  ASSERT_TRUE(std::filesystem::remove(keyFile));
  std::filesystem::create_directories(run_.at("tree"));
  writeFile(run_.at("tree/file"), "contents");

  // With "-" the passphrase comes from standard input; its line end must not count as part of it,
  // or the recovery would fail.
  const ProgramResult recovered =
      run_.run({"recoverkey", archive(), "--passphrase", "-", "-p", "new password"}, "recovery words\n");
  ASSERT_TRUE(recovered.exitedWith(0)) << recovered.describe();
  EXPECT_TRUE(std::filesystem::exists(keyFile));
  // An existing key file proves little; a capture that succeeds shows that the new password opens
  // it.
  const ProgramResult captured = run_.run({"capture", archive(), run_.at("tree"), "-p", "new password"});
  EXPECT_TRUE(captured.exitedWith(0)) << captured.describe();
  EXPECT_EQ(run_.logText().find("recovery words"), std::string::npos);
}

TEST_F(KavrellProgramRecoverKeyTest, WrongPassphraseLeavesTheKeyFileAsItWas) {
  const std::string keyFile = createArchiveWithRecovery("the password", "recovery words");
  const std::string before = readFile(keyFile);
  const ProgramResult result = run_.run({"recoverkey", archive(), "--passphrase", "wrong words", "-p", "other"});
  EXPECT_TRUE(result.exitedWith(2)) << result.describe();
  EXPECT_EQ(result.err, "* recoverkey process failed: invalid password/passphrase\n");
  EXPECT_EQ(readFile(keyFile), before);
}

TEST_F(KavrellProgramRecoverKeyTest, MissingOrEmptyPassphraseIsRefused) {
  // The archive is sound, so a refusal can only come from the options.
  createArchiveWithRecovery("the password", "recovery words");
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string err;
  };
  const std::string empty =
      "* Invalid argument '--passphrase': empty passphrase; passphrase must contain at least one character\n";
  // A bare line end counts as empty both when typed and when given as the argument.
  for (const Case& c : {Case{{}, "", "* Missing argument: --passphrase required\n"},
                        Case{{"--passphrase", "-"}, "\n", empty},
                        Case{{"--passphrase", "\r\n"}, "", empty}}) {
    std::vector<std::string> line = {"recoverkey", archive()};
    line.insert(line.end(), c.options.begin(), c.options.end());
    // The trace reads 2 for the first case and 4 for both others, which differ in their input.
    SCOPED_TRACE(line.size());
    const ProgramResult result = run_.run(line, c.input);
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    // Only the start is compared, so more text may follow; an output shorter than expected still
    // fails.
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
  }
}

}  // namespace
}  // namespace kavrell::testing
