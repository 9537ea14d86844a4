/*
 * Exercises the launch path end to end with shell scripts that play the engine, and once with the
 * built program itself. A test writes a script whose reply it chooses, launches it, and then
 * compares the child or the exception with that reply, or reads back the files in which the script
 * recorded its hand-shake and environment. Other tests put programs, folders and links under
 * chosen modes and owners and ask the executable check about them directly. Cases that need
 * another owner run only as root, since they change ownership; the rest run for the effective
 * user.
 */
#include "ipc/HelperLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/KLException.h"
#include "ipc/ComponentProtocols.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using namespace std::chrono_literals;
using kavrell::testing::TemporaryFolder;

// A user id that is not root's, given to files in the root-only cases. kOtherUser - 1 serves there
// as a third user, one that owns none of the files made here.
constexpr uid_t kOtherUser = 65534;

// Beside the built programs, which stand where the tests' clone stands.
std::string programsFolder() { return std::filesystem::path(KAVRELL_PROGRAM_PATH).parent_path().string(); }

// Each test gets its own folder, in which the file names are fixed: "engine", "reply", "got" and
// "env". A second standIn() in the same test therefore overwrites the first, so an earlier child
// must have ended before the next one is written.
class HelperLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HelperExecutableIsValid(WBFileInfo::infoForPath(KAVRELL_PROGRAM_PATH), ::geteuid()))
      GTEST_SKIP() << "the build tree lies in a folder that others may write: no engine starts from it";
  }
  // A stand-in engine: records the hand-shake lines and its environment, then answers
  // the reply (or runs `tail` in its place).
  std::string standIn(const std::string& reply, const std::string& tail = "", mode_t mode = 0755) {
    // The reply goes through a file that the script copies out, so its bytes need no shell quoting
    // and a missing final newline stays missing; the two-byte case depends on that.
    std::ofstream(folder_.at("reply"), std::ios::binary) << reply;
    std::string path = folder_.at("engine");
    // The script records the hand-shake and environment before it replies, so both files are
    // complete once the launcher has seen an answer. An empty IFS and -r keep blanks and
    // backslashes of each line as sent. The stream is a temporary that closes at the end of this
    // statement, because a program still open for writing cannot be executed.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "IFS= read -r v; IFS= read -r i; IFS= read -r n; IFS= read -r f\n"
                        << "printf '%s|%s|%s|%s' \"$v\" \"$i\" \"$n\" \"$f\" > " << folder_.at("got") << "\n"
                        << "env > " << folder_.at("env") << "\n"
                        << "cat " << folder_.at("reply") << "\n"
                        << tail << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::string got() { return kavrell::testing::readFile(folder_.at("got")); }
  // Splits at the first "=" only, so a value that contains one stays whole.
  std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> variables;
    std::istringstream in(kavrell::testing::readFile(folder_.at("env")));
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) variables[line.substr(0, eq)] = line.substr(eq + 1);
    return variables;
  }
  // The exception a launch raised (none when it returned a child).
  std::optional<KLException> launchFailure(const std::string& program, uid_t user = ::geteuid()) {
    try {
      auto child = LaunchHelperProcess(WBFileInfo::infoForPath(program), "capture", {}, user);
      child->wait();
      return std::nullopt;
    } catch (const KLException& e) {
      return e;
    }
  }
  // Answers an empty list when the exception carries no "Response" array. A word that is not a
  // string becomes "?", so it shows up as a mismatch and is not silently dropped.
  static std::vector<std::string> response(const KLException& e) {
    std::vector<std::string> words;
    if (auto found = e.details().find("Response"); found != e.details().end() && found->second.array())
      for (const auto& word : *found->second.array()) words.push_back(word.string() ? *word.string() : "?");
    return words;
  }

  TemporaryFolder folder_{"launcher", programsFolder()};
};

TEST_F(HelperLauncherTest, EngineRepliesBecomeTheirExceptions) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::string> name;  // none: the launch succeeds
    std::string reason;
    std::vector<std::string> response;
    bool wrongVersion;
  };
  // The replies sit on both sides of the three-byte limit: "OK\n" has three bytes and succeeds,
  // "OK" has two and counts as no response. A marker loses its "---" and is split at blanks, so
  // the start failure yields five words, beginning with "ERROR:".
  const Case cases[] = {
      {"OK", "OK\n", std::nullopt, "", {}, false},
      {"other version", "---BADVER\n", "Process", "helper did not start", {"BADVER"}, true},
      {"still root", "---BADEUID\n", "Process", "helper did not start", {"BADEUID"}, false},
      {"bad arguments", "---BADARGS\n", "Process", "helper did not start", {"BADARGS"}, false},
      {"start failure", "---ERROR: <Bug> unrecognized command name\n", "Process", "helper did not start",
       {"ERROR:", "<Bug>", "unrecognized", "command", "name"}, false},
      {"nothing", "", "Bug", "NULL response from helper", {}, false},
      {"two bytes", "OK", "Bug", "NULL response from helper", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto failure = launchFailure(standIn(c.reply));
    // Stops here on a mismatch, since the comparisons below dereference both the failure and the
    // expected name.
    ASSERT_EQ(failure.has_value(), c.name.has_value()) << (failure ? failure->description() : "");
    if (!failure) continue;
    EXPECT_EQ(failure->name(), *c.name);
    EXPECT_EQ(failure->reason(), c.reason);
    EXPECT_EQ(response(*failure), c.response);
    EXPECT_EQ(failure->hasFlag(".WrongVersion"), c.wrongVersion);
    EXPECT_EQ(failure->details().count("Version"), c.wrongVersion ? 1u : 0u);
  }
}

TEST_F(HelperLauncherTest, HandshakeAndACleanEnvironmentReachTheEngine) {
  for (const auto& [flags, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, ""}, {{"a", "b"}, "a,b"}}) {
    std::string identifier;
    // Starts out set, so finding it null after the launch proves that the launcher cleared it.
    std::shared_ptr<ComponentEndpoint> endpoint = std::make_shared<ComponentEndpoint>();
    auto child = LaunchHelperProcess(WBFileInfo::infoForPath(standIn("OK\n")), "capture", flags, ::geteuid(),
                                     &identifier, &endpoint);
    EXPECT_TRUE(child->wait().succeeded());
    EXPECT_EQ(identifier, "helper.capture." + std::to_string(child->processIdentifier()));
    EXPECT_EQ(got(), "Helper-3.0.7.7|" + identifier + "|capture|" + line);
    EXPECT_EQ(endpoint, nullptr);  // no coupling service in this version
  }
  // Reads what the last launch of the loop left behind.
  auto variables = environment();
  EXPECT_EQ(variables["KLHELPER_CMD_TOOL"], "no");  // the program is an engine whatever its name
  // Uses count, because operator[] would insert the name it asks about.
  EXPECT_EQ(variables.count("KLHELPER_EUID"), 0u);
  const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "KLHELPER_CMD_TOOL",
                                         "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "KAVRELL_LOCAL_ROOT", "PWD",
                                         "SHLVL", "_", "OLDPWD"};
  for (const auto& [name, value] : variables) EXPECT_TRUE(allowed.count(name)) << name << " was passed on";
}

TEST_F(HelperLauncherTest, RootLauncherHandsTheUserOverInItsOwnVariable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string engine = standIn("OK\n");
  ASSERT_EQ(::chown(engine.c_str(), kOtherUser, gid_t(-1)), 0);
  // Both variables are set in the launcher's own environment, so that one arriving and the other
  // staying away each says something about the launch.
  kavrell::testing::ScopedEnvironment localRoot("KAVRELL_LOCAL_ROOT", folder_.path());
  kavrell::testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", folder_.path());
  auto child = LaunchHelperProcess(WBFileInfo::infoForPath(engine), "capture", {}, kOtherUser);
  EXPECT_TRUE(child->wait().succeeded());
  auto variables = environment();
  EXPECT_EQ(variables["KLHELPER_EUID"], std::to_string(kOtherUser));
  // The other user's library and runtime folder are not this one's; the local root is shared.
  EXPECT_EQ(variables.count("XDG_DATA_HOME"), 0u);
  EXPECT_EQ(variables.count("XDG_RUNTIME_DIR"), 0u);
  EXPECT_EQ(variables["KAVRELL_LOCAL_ROOT"], folder_.path());
}

TEST_F(HelperLauncherTest, ExecutableThatFailsTheCheckIsNeverStarted) {
  // Functions, not ready paths: the cases share one engine file, so each must be made just before
  // its launch.
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"missing", [this] { return folder_.at("nothing"); }},
      {"a folder", [this] { return folder_.path(); }},
      {"not executable", [this] { return standIn("OK\n", "", 0644); }},
      {"writable by its group", [this] { return standIn("OK\n", "", 0775); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // Clears any earlier record, so that its absence after the launch shows the script never ran.
    std::filesystem::remove(folder_.at("got"));
    auto failure = launchFailure(make());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->name(), "Security");
    EXPECT_EQ(failure->reason(), "helper not correctly installed");
    EXPECT_FALSE(std::filesystem::exists(folder_.at("got")));
  }
  // The same script with mode 0755 starts, so the refusals above come from the mode or kind of
  // item.
  EXPECT_FALSE(launchFailure(standIn("OK\n")));
}

// Who may change the program or a folder on its way decides: the user and root only.
TEST_F(HelperLauncherTest, OnlyTheUserAndRootCanChangeTheProgramOrItsFolders) {
  const uid_t me = ::geteuid();
  // Sets the mode of the last folder only; for "open/inner" the outer folder is opened up
  // separately, after the table is built.
  auto folder = [this](const std::string& name, mode_t mode) {
    std::filesystem::create_directories(folder_.at(name));
    ::chmod(folder_.at(name).c_str(), mode);
    return folder_.at(name);
  };
  auto program = [](const std::string& inFolder, mode_t mode = 0755) {
    const std::string path = inFolder + "/engine";
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
    return path;
  };
  // The target is stored as given, so the relative "open/inner" is resolved from the folder that
  // holds the link.
  auto linked = [this](const std::string& name, const std::string& target) {
    std::filesystem::create_directory_symlink(target, folder_.at(name));
    return folder_.at(name);
  };
  TemporaryFolder underTmp("launcher-sticky");
  struct Case {
    const char* what;
    std::string path;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"the user's, in the user's folders", program(folder("plain", 0755)), true},
      {"writable by others", program(folder("loose", 0755), 0757), false},
      {"in a folder its group may write", program(folder("group", 0775)), false},
      {"the user's, in a sticky folder that all may write", program(folder("sticky", 01777)), true},
      {"below a folder that all may write", program(folder("open/inner", 0755)), false},
      {"below /tmp, in the user's own folder", program(underTmp.path()), true},
      {"through a link to a guarded folder", linked("toPlain", folder_.at("plain")) + "/engine", true},
      {"through a link to a sticky folder", linked("toSticky", folder_.at("sticky")) + "/engine", true},
      {"through a relative link", linked("toInner", "open/inner") + "/engine", false},
  };
  ::chmod(folder_.at("open").c_str(), 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HelperExecutableIsValid(WBFileInfo::infoForPath(c.path), me), c.admitted) << c.path;
  }
  // The installed program belongs to root: it starts engines for everyone.
  if (const auto shell = WBFileInfo::infoForPath("/usr/bin/env"); shell && shell->exists() && shell->ownerID() == 0) {
    // When the test runs as root it asks for another user, so that root's ownership and not the
    // user's own is what admits the program.
    EXPECT_TRUE(HelperExecutableIsValid(shell, me == 0 ? kOtherUser : me));
  }

  if (me != 0) return;
  // A third user's program or folder is refused, as a user's own is for root.
  const std::string others = program(folder("others", 0755));
  ASSERT_EQ(::chown(others.c_str(), kOtherUser, gid_t(-1)), 0);
  EXPECT_TRUE(HelperExecutableIsValid(WBFileInfo::infoForPath(others), kOtherUser));
  EXPECT_FALSE(HelperExecutableIsValid(WBFileInfo::infoForPath(others), kOtherUser - 1));
  EXPECT_FALSE(HelperExecutableIsValid(WBFileInfo::infoForPath(others), 0));
  // Here the program stays root's and only its folder changes hands, so the folder's owner alone
  // decides.
  const std::string inOthersFolder = program(folder("othersFolder", 0755));
  ASSERT_EQ(::chown(folder_.at("othersFolder").c_str(), kOtherUser, gid_t(-1)), 0);
  EXPECT_TRUE(HelperExecutableIsValid(WBFileInfo::infoForPath(inOthersFolder), kOtherUser));
  EXPECT_FALSE(HelperExecutableIsValid(WBFileInfo::infoForPath(inOthersFolder), kOtherUser - 1));
  // In a sticky folder only the user's and root's entries count: another user's program,
  // or a link another user planted there, is refused.
  const std::string planted = folder_.at("sticky") + "/planted";
  std::filesystem::copy_file(others, planted);
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, gid_t(-1)), 0);
  EXPECT_FALSE(HelperExecutableIsValid(WBFileInfo::infoForPath(planted), kOtherUser - 1));
  const std::string plantedLink = folder_.at("sticky") + "/plantedLink";
  std::filesystem::create_symlink(folder_.at("plain") + "/engine", plantedLink);
  // lchown changes the link itself; chown would follow it and give away the engine in "plain". The
  // target stays root's, so the refusal comes from the link's owner.
  ASSERT_EQ(::lchown(plantedLink.c_str(), kOtherUser, gid_t(-1)), 0);
  EXPECT_FALSE(HelperExecutableIsValid(WBFileInfo::infoForPath(plantedLink), kOtherUser - 1));
}

TEST_F(HelperLauncherTest, BuiltEngineAnswersAMarkerAndNeverOk) {
  // The built program is named "kavrell", which alone would make it the tool; KLHELPER_CMD_TOOL=no
  // from the launcher makes it read the hand-shake as an engine.
  auto failure = launchFailure(KAVRELL_PROGRAM_PATH, 0);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "helper did not start");
  auto words = response(*failure);
  ASSERT_FALSE(words.empty());
  // A root launcher that hands over no user gets a root engine, which refuses.
  EXPECT_EQ(words[0], ::geteuid() == 0 ? "BADEUID" : "ERROR:");

  if (::geteuid() == 0) {
    // Handed a user, the engine starts and fails for want of a switchboard: root's
    // program starts engines for other users.
    failure = launchFailure(KAVRELL_PROGRAM_PATH, kOtherUser);
    ASSERT_TRUE(failure);
    words = response(*failure);
    ASSERT_GE(words.size(), 2u);
    // The engine writes "---ERROR: " followed by the exception's description, so the second word
    // is the exception's name in angle brackets.
    EXPECT_EQ(words[0], "ERROR:");
    EXPECT_EQ(words[1], "<IPC>");
  }
}

TEST_F(HelperLauncherTest, ExecutableInfoNamesTheProgramWhenItExists) {
  auto info = HelperExecutableInfo();
  if (!info) GTEST_SKIP() << "no installed program and this test program is not the engine";
  EXPECT_TRUE(info->isRegularFile());
  EXPECT_EQ(std::filesystem::path(info->path()).filename(), "kavrell");
  EXPECT_EQ(HelperExecutableInfo(), info);  // kept while it exists
}

}  // namespace
}  // namespace kavrell
