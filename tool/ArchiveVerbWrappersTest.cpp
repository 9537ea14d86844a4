// The create, capture, recall and restore verbs, run through the built program as a user
// runs them: a folder taken into a new archive twice and brought back by recall and by
// restore in place, the creation settings as the archive stores them, every argument
// error of the four verbs with its text and exit status, and a wrong password that leaves
// an encrypted archive as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/testing/CommandRoundTrip.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/ChildProcess.h"
#include "platform/Keychain.h"
#include "platform/testing/NoKeychain.h"
#include "processing/testing/SampleTree.h"
#include "processing/testing/TreeComparison.h"
#include "repository/io/RepositorySecurity.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/layer/LayerCatalogRegistration.h"
#include "repository/package/PreparationMode.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/RestoreCommandWrapper.h"

namespace kavrell {
namespace {

using testing::RoundTripFolder;
using testing::SampleTree;
using testing::TreeComparison;

struct ProgramResult {
  ChildExit exit;
  std::string out;
  std::string err;
};

std::string describe(const ProgramResult& result) {
  return "status " + std::to_string(result.exit.code) + (result.exit.signaled ? " (signal)" : "") + "\nstdout:\n" +
         result.out + "\nstderr:\n" + result.err;
}

// The tool's own lines of standard error (those after "* "); the base layer may say
// something there of its own, such as a logger that discards a run's first lines.
std::string toolLines(const std::string& err) {
  std::string lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    if (err.compare(start, 2, "* ") == 0) lines += err.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return lines;
}

std::map<std::string, std::vector<uint8_t>> filesOf(const std::string& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().lexically_relative(folder).string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

class ArchiveVerbWrappersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerLayerCatalog(); }

  void SetUp() override {
    std::filesystem::create_directories(place_.at("home"));
    std::filesystem::create_directories(place_.at("local"));
    std::filesystem::create_directories(source());
  }

  // Runs the program with the arguments after its name, in the test's folder.
  ProgramResult kavrell(const std::vector<std::string>& arguments) {
    ChildLaunch launch;
    launch.program = KAVRELL_PROGRAM_PATH;
    launch.arguments = arguments;
    launch.environment = ChildProcess::standardEnvironment(::getuid());
    launch.environment["XDG_DATA_HOME"] = place_.at("home");
    launch.environment["KAVRELL_LOCAL_ROOT"] = place_.at("local");
    launch.standardOutput = ChildOutput::pipe();
    launch.standardError = ChildOutput::pipe();
    launch.workingDirectory = place_.path();
    ChildProcess child(launch);
    ChildOutputText text = child.collectOutput(std::chrono::seconds(240));
    if (!text.complete) child.kill();
    EXPECT_TRUE(text.complete) << "the program did not end in time";
    return {child.wait(), text.standardOutput, text.standardError};
  }

  std::string archive() const { return place_.at("archive.varnia"); }
  std::string source() const { return place_.at("source"); }
  std::string at(const std::string& relative) const { return source() + "/" + relative; }

  // The item specifier of a path: any owner, any volume, then the path inside its mount.
  static std::string item(const std::string& path) {
    auto volume = WBVolumeInfo::volumeInfoForPath(path);
    const auto relative = std::filesystem::path(path).lexically_relative(volume ? volume->path() : "/");
    return ":/" + relative.string();
  }

  // The differences of two trees; the archive keeps times in steps of 1/65536 s.
  static void expectSameTree(const std::string& expected, const std::string& actual, const std::string& what) {
    TreeComparison::Options options;
    options.timeSlackNanos = 1000000000 / 65536 + 1;
    const auto lines = TreeComparison::compare(expected, actual, options);
    EXPECT_TRUE(lines.empty()) << what << " differs:\n" << TreeComparison::describe(lines);
  }

  void keepCopy(const std::string& folder, const std::string& name) {
    std::filesystem::remove_all(place_.at(name));
    const std::string command = "cp -a '" + folder + "' '" + place_.at(name) + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  void createArchive() {
    const ProgramResult made = kavrell({"create", archive()});
    ASSERT_TRUE(made.exit.succeeded()) << describe(made);
  }

  RoundTripFolder place_;
};

TEST_F(ArchiveVerbWrappersTest, AFolderCapturedTwiceComesBackByRecallOfEachLayerAndByRestoreInPlace) {
  // The archive is named without its extension, as a user may type it.
  ProgramResult result = kavrell({"create", place_.at("archive")});
  ASSERT_TRUE(result.exit.succeeded()) << describe(result);
  ASSERT_TRUE(std::filesystem::is_directory(archive()));

  std::filesystem::create_directories(at("inner/deeper"));
  SampleTree::writeFile(at("changed"), SampleTree::patternBytes(70000, 1));
  SampleTree::writeFile(at("inner/kept"), SampleTree::patternBytes(5000, 2));
  SampleTree::writeFile(at("inner/deeper/small"), "small");
  SampleTree::writeFile(at("private"), SampleTree::patternBytes(300, 3), 0600);
  for (const char* name : {"changed", "inner/kept", "inner/deeper/small", "private", "inner/deeper", "inner"})
    SampleTree::setTimes(at(name), 1500000000, 123456789);
  result = kavrell({"capture", archive(), source(), "--nosnapshots"});
  ASSERT_TRUE(result.exit.succeeded()) << describe(result);
  ASSERT_NO_FATAL_FAILURE(keepCopy(source(), "state-1"));

  // The second capture names the folder relative to the working directory, with the
  // options after it.
  SampleTree::writeFile(at("changed"), SampleTree::patternBytes(71000, 4));
  SampleTree::writeFile(at("inner/added"), SampleTree::patternBytes(20000, 5));
  result = kavrell({"capture", archive(), "source", "--nosnapshots", "--deep", "--verify"});
  ASSERT_TRUE(result.exit.succeeded()) << describe(result);
  ASSERT_NO_FATAL_FAILURE(keepCopy(source(), "state-2"));

  std::filesystem::create_directories(place_.at("first"));
  result = kavrell({"recall", archive(), "first", item(source()), "--layers", "1-1"});
  ASSERT_TRUE(result.exit.succeeded()) << describe(result);
  expectSameTree(place_.at("state-1"), place_.at("first/source"), "layer 1 recalled");

  // Restore in place after damage: an item added, one removed, one changed. The items
  // come from a list file.
  SampleTree::writeFile(at("inner/extra"), "not in the archive");
  std::filesystem::remove(at("inner/kept"));
  SampleTree::writeFile(at("changed"), "other bytes");
  {
    std::ofstream list(place_.at("items"));
    list << item(source()) << "\n\n";
  }
  result = kavrell({"restore", archive(), "-i", place_.at("items")});
  ASSERT_TRUE(result.exit.succeeded()) << describe(result);
  EXPECT_FALSE(std::filesystem::exists(at("inner/extra")));
  expectSameTree(place_.at("state-2"), source(), "the folder restored in place");
}

TEST_F(ArchiveVerbWrappersTest, CreationSettingsReachTheArchiveTypedAndTheLaterOptionWins) {
  const ProgramResult made =
      kavrell({"create", archive(), "--settings", "CaptureCompressionLevel=3, IgnoreExcludedItems=yes",
               "--ratio", "2:16", "-s", "CaptureCompressionLevel=5,RetainDeletedItemsDuration=2.5"});
  ASSERT_TRUE(made.exit.succeeded()) << describe(made);

  auto package = RepositoryPackage::makeWithRepositoryPath(archive());
  package->prepareWithMode(PreparationMode::kRestore);
  const PlistDictionary settings = package->allSettings();
  package->close();
  auto setting = [&](const std::string& key) {
    auto found = settings.find(key);
    return found == settings.end() ? PlistValue() : found->second;
  };
  EXPECT_EQ(setting("CaptureCompressionLevel"), PlistValue(int64_t(5)));
  EXPECT_EQ(setting("IgnoreExcludedItems"), PlistValue(true));
  EXPECT_EQ(setting("RetainDeletedItemsDuration"), PlistValue(2.5));
  // 2:16 is the configuration of two code blocks for sixteen data blocks.
  EXPECT_EQ(setting("CorrectionCodeScheme"), PlistValue(int64_t(0)));
  EXPECT_EQ(setting("CorrectionCodeLevel"), PlistValue(int64_t(4)));
}

TEST_F(ArchiveVerbWrappersTest, ArgumentErrorsEndBeforeTheCommandRunsWithTheirTextsAndStatus) {
  ASSERT_NO_FATAL_FAILURE(createArchive());
  std::filesystem::create_directories(place_.at("dest"));
  {
    // Read during option parsing, the list's first line is the destination; the folder
    // on the command line is then taken as an item.
    std::ofstream list(place_.at("recall-list"));
    list << place_.at("dest") << "\n";
  }
  const std::string missing = place_.at("no-such-folder");
  const std::string notMount = place_.at("dest");
  const std::string ownership = RestoreCommandWrapper::kOwnershipConflict;
  struct Case {
    std::vector<std::string> arguments;
    std::string message;  // the line after "* " on standard error
    std::string syntax;   // the syntax line that follows, when one does
  };
  const std::vector<Case> cases = {
      {{"capture", archive()}, "No capture items were specified", ""},
      {{"capture", archive(), source(), "-r", "1-2"},
       "Invalid argument '1-2': This command does not use the --layers option.",
       "capture <archive> <path> ..."},
      {{"restore", archive()}, "Missing argument: Must specify one or more items to recall", "restore <archive> <item> ..."},
      {{"restore", archive(), "owner"},
       "Invalid argument 'owner': The minimum item specifier is <owner>:<volume>",
       "restore <archive> <item> ..."},
      {{"restore", archive(), "--tovolume", notMount, "a:b"},
       "Invalid argument '" + notMount + "': --tovolume path must be the root directory of a mounted volume.",
       "restore <archive> <item> ..."},
      {{"restore", archive(), "--tovolume", "/", "a:b/c"},
       "--tovolume option can only be used when restoring a single volume item.", ""},
      {{"restore", archive(), "--tovolume", "/", "a:b", "c:d"},
       "--tovolume option can only be used when restoring a single volume item.", ""},
      {{"restore", archive(), "--restore-ownership", "--restore-ownership", "a:b"},
       "Invalid argument '--restore-ownership': " + ownership, "restore <archive> <item> ..."},
      {{"restore", archive(), "--restore-ownership", "--disregard-ownership", "a:b"},
       "Invalid argument '--disregard-ownership': " + ownership, "restore <archive> <item> ..."},
      {{"recall", archive()}, "Missing argument: destination directory path required",
       "recall <archive> <directory> <item> ..."},
      {{"recall", archive(), place_.at("dest")}, "Missing argument: Must specify one or more items to recall",
       "recall <archive> <directory> <item> ..."},
      {{"recall", archive(), missing, "a:b"},
       "Invalid argument '" + missing + "': path must be an existing directory",
       "recall <archive> <directory> <item> ..."},
      {{"recall", archive(), place_.at("dest"), "--tovolume", "/", "a:b"},
       "Invalid argument '--tovolume': To recall an entire volume, use the 'restore -tovolume ...' command.",
       "recall <archive> <directory> <item> ..."},
      {{"recall", archive(), place_.at("dest"), "-i", place_.at("recall-list")},
       "Invalid argument '" + place_.at("dest") + "': The minimum item specifier is <owner>:<volume>",
       "recall <archive> <directory> <item> ..."},
      {{"create", archive()}, "Tool will not overwrite existing archive " + archive(), ""},
      {{"create", place_.at("new-1"), "--settings", "Foo=1"},
       "Invalid argument 'Foo=1': unrecognzied key 'Foo'", "create <archive> [ --settings <values> ]"},
      {{"create", place_.at("new-2"), "--ratio", "1:3"}, "Invalid argument '1:3': ratio 1:3 is not supported",
       "create <archive> [ --settings <values> ]"},
  };
  const auto before = filesOf(archive());
  for (const Case& c : cases) {
    std::string line;
    for (const auto& argument : c.arguments) line += argument + " ";
    SCOPED_TRACE(line);
    const ProgramResult result = kavrell(c.arguments);
    EXPECT_EQ(result.exit, (ChildExit{false, 1})) << describe(result);
    std::string expected = "* " + c.message + "\n";
    if (!c.syntax.empty()) expected += "* Syntax: " + c.syntax + "\n";
    EXPECT_EQ(toolLines(result.err), expected) << describe(result);
  }
  EXPECT_FALSE(std::filesystem::exists(place_.at("new-1.varnia")));
  EXPECT_FALSE(std::filesystem::exists(place_.at("new-2.varnia")));
  EXPECT_TRUE(std::filesystem::is_empty(place_.at("dest")));
  EXPECT_EQ(filesOf(archive()), before) << "a refused run changed the archive";
}

// An encrypted archive made in this process: its key material goes to the library of
// the data home the program is given; few key iterations keep the test fast (the
// material records them).
class EncryptedArchive {
 public:
  EncryptedArchive(const std::string& path, const std::string& dataHome, std::string password)
      : dataHome_("XDG_DATA_HOME", dataHome) {
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(std::make_shared<testing::NoKeychain>());
    const auto split = std::filesystem::path(path);
    auto package = RepositoryPackage::makeCreatingRepository(split.filename().string(), split.parent_path().string());
    package->prepareWithMode(PreparationMode::kCreateArchive);
    package->security()->installEncryptionKeyWithLength(256, &password);
    package->finish();
    package->close();
  }
  ~EncryptedArchive() {
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

 private:
  testing::ScopedEnvironment dataHome_;
};

TEST_F(ArchiveVerbWrappersTest, AWrongPasswordFailsTheCaptureAndLeavesTheEncryptedArchiveAsItWas) {
  EncryptedArchive encrypted(archive(), place_.at("home"), "the password");
  SampleTree::writeFile(at("file"), SampleTree::patternBytes(9000, 9));
  const auto before = filesOf(archive());

  const ProgramResult refused = kavrell({"capture", archive(), source(), "--nosnapshots", "-p", "not the password"});
  EXPECT_EQ(refused.exit, (ChildExit{false, 2})) << describe(refused);
  EXPECT_EQ(toolLines(refused.err), "* capture process failed: invalid password/passphrase\n") << describe(refused);
  auto after = filesOf(archive());
  for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;

  // The right password opens it: the refusal was the password's.
  const ProgramResult accepted = kavrell({"capture", archive(), source(), "--nosnapshots", "--password", "the password"});
  EXPECT_TRUE(accepted.exit.succeeded()) << describe(accepted);
}

}  // namespace
}  // namespace kavrell
