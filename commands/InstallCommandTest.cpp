// The install command: components run in order with one failure not stopping the rest,
// requests with a value of a wrong type refused before anything happens, and the ownership fix
// that never follows a link.
#include "commands/InstallCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KLException.h"
#include "foundation/Process.h"
#include "foundation/RotatingLogr.h"
#include "ipc/ActionPowerRequest.h"
#include "ipc/InstallComponentCoding.h"
#include "ipc/InstallItem.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Writes each call to a journal shared by several components, so that one vector shows the order
// in which the command ran them.
class ScriptedComponent : public InstallComponent {
 public:
  explicit ScriptedComponent(std::vector<std::string>& journal, std::string name, bool throws = false)
      : journal_(journal), throws_(throws) {
    setDisplayName(std::move(name));
  }
  bool update() override {
    // Recorded before the throw, so a failing update still shows up as attempted.
    journal_.push_back("update " + displayName());
    if (throws_) throw KLException("IO", "cannot create support folder");
    return true;
  }
  bool remove() override {
    journal_.push_back("remove " + displayName());
    return true;
  }

 private:
  // Held by reference: the test's vector must outlive each component that writes to it.
  std::vector<std::string>& journal_;
  bool throws_;
};

// The uninstall runs before the installs, and "b" is updated although "a" throws. The failure also
// stays inside execute(), since an exception leaving it would fail the test.
TEST(InstallCommandTest, RemovesThenUpdatesInOrderPastAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install command needs administrator privileges";
  std::vector<std::string> journal;
  InstallParameters parameters;
  parameters.uninstalls = std::vector<InstallComponentRef>{std::make_shared<ScriptedComponent>(journal, "old")};
  parameters.installs = std::vector<InstallComponentRef>{std::make_shared<ScriptedComponent>(journal, "a", true),
                                                         std::make_shared<ScriptedComponent>(journal, "b")};
  auto command = InstallCommand::make();
  command->setInstallParameters(parameters);
  EXPECT_EQ(command->functionalDescriptionBrief(true), "Install");
  command->execute();
  EXPECT_EQ(journal, (std::vector<std::string>{"remove old", "update a", "update b"}));
}

// Decodes values in their property list form and checks each field, then checks the brief
// description that follows from them. With no components to install, power requests decide that
// text.
TEST(InstallCommandTest, PowerAndSnapshotValuesDecodeToTheirSteps) {
  const PlistDictionary parameters{
      {"power", PlistValue(encodePowerRequests({*ActionPowerRequest::make(PlistDate{}, 1, "A")}))},
      {"snap_vols", PlistValue(PlistArray{PlistValue("/"), PlistValue("/home")})},
      {"snap_age", PlistValue(47.99)},
      {"snap_dirs", PlistValue(true)}};
  InstallParameters decoded = InstallCommand::parametersFromDictionary(parameters, Process::userID());
  ASSERT_TRUE(decoded.power);
  EXPECT_EQ(decoded.power->size(), 1u);
  EXPECT_EQ(decoded.snapshotVolumes, (std::vector<std::string>{"/", "/home"}));
  // The age is a fraction of hours: 47.99 must not be rounded to 48 or cut to 47.
  EXPECT_EQ(decoded.snapshotHours, 47.99);
  EXPECT_TRUE(decoded.snapshotDirectories);
  auto command = InstallCommand::make();
  command->setInstallParameters(decoded);
  EXPECT_EQ(command->functionalDescriptionBrief(true), "Power Management");

  auto empty = InstallCommand::make();
  // A component list that is present but empty counts as no installation work, so the description
  // falls back to the check.
  empty->setInstallParameters({std::vector<InstallComponentRef>{}, std::nullopt, nullptr, {}});
  EXPECT_EQ(empty->functionalDescriptionBrief(true), "Check Installation");
}

// Components as a client sends them: coded in the parameter dictionary.
class InstallCommandFromMessageTest : public ::testing::Test {
 protected:
  // Builds the shipped tool in a folder apart from the root it is installed into, so source and
  // result can be compared later.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the install command needs administrator privileges";
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(ship_.c_str(), 0755);
    testing::writeFile(ship_ + "/tool", "#!/bin/sh\necho shipped\n");
    ::chmod((ship_ + "/tool").c_str(), 0755);
  }
  std::string libexec() const { return root_ + "/opt/kavrell/libexec"; }
  // Encodes the shipped tool as a component whose name becomes the file name in libexec:
  // coded("new") ends up as libexec/new. The set-UID flag serves to make a component that decoding
  // refuses.
  PlistValue coded(const std::string& component, bool setUID = false) const {
    InstallExecutable tool(ship_, "tool", libexec());
    tool.setComponentName(component);
    tool.setMakeSetUID(setUID);
    return PlistValue(encodeInstallComponent(tool));
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // The order of the fields matters: root_ and ship_ are built from folder_, and localRoot_ from
  // root_. On destruction the variable is restored before the folder goes.
  testing::TemporaryFolder folder_;
  std::string root_ = folder_.at("root");
  std::string ship_ = folder_.at("ship");
  // Sends the installation's paths below the temporary root instead of the machine's own folders.
  testing::ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", root_};
};

TEST_F(InstallCommandFromMessageTest, InstallsAndRemovesWhatTheDictionaryCarries) {
  // Planted so that the removal has something to take away; without it the later check would pass
  // even if nothing ran.
  testing::writeFile(libexec() + "/old", "left from before");
  LogLine installLog = LogLineIdent::make(LogLineIdent::make(nullptr, 7), 3);
  const PlistDictionary parameters{{"uninstalls", PlistValue(PlistArray{coded("old")})},
                                   {"installs", PlistValue(PlistArray{coded("new")})},
                                   {"install_log", PlistValue(installLog->archive())},
                                   {"removejob", PlistValue("com.kavrell.hoist")}};
  // Decoded once directly to look at the fields; the command below gets the raw dictionary and
  // decodes it on its own.
  InstallParameters decoded = InstallCommand::parametersFromDictionary(parameters, Process::userID());
  ASSERT_TRUE(decoded.uninstalls && decoded.installs);
  ASSERT_EQ(decoded.installs->size(), 1u);
  EXPECT_TRUE(decoded.installLog && decoded.installLog->isEqual(*installLog));
  // Nothing is left over in values, although the dictionary also carries "removejob".
  EXPECT_TRUE(decoded.values.empty());

  auto command = InstallCommand::make();
  command->setInstallParameters(parameters);
  EXPECT_EQ(command->functionalDescriptionBrief(true), "Install");
  command->execute();
  EXPECT_FALSE(exists(libexec() + "/old"));
  EXPECT_TRUE(InstallItem::sameFile(libexec() + "/new", ship_ + "/tool"));
  // From the start of the command on, the log no longer pauses for rotations.
  EXPECT_TRUE(RotatingLogr::logRotationIgnored());
  // The flag is static and would otherwise carry over into later tests of this process.
  RotatingLogr::setLogRotationIgnored(false);
}

// "first" is acceptable on its own and comes before the refused "second". Its absence afterwards
// shows that the whole list is judged before any component is installed.
TEST_F(InstallCommandFromMessageTest, OneRefusedComponentRefusesTheWholeRequest) {
  const PlistDictionary parameters{{"installs", PlistValue(PlistArray{coded("first"), coded("second", true)})}};
  auto command = InstallCommand::make();
  // Handing over the dictionary does not throw; the refusal comes from execute(), which is why
  // only that call stands in the try block.
  command->setInstallParameters(parameters);
  try {
    command->execute();
    // Reached only if execute() returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE() << "not refused";
  } catch (const KLException& e) {
    EXPECT_EQ(e.name(), "Security") << e.what();
  }
  EXPECT_FALSE(exists(libexec() + "/first"));
  EXPECT_FALSE(exists(libexec() + "/second"));

  // A value of the wrong type is refused the same way, the components with it.
  const std::pair<const char*, PlistValue> wrong[] = {
      {"fix3", PlistValue("yes")},
      {"power", PlistValue("now")},
      {"power", PlistValue(PlistArray{PlistValue(1)})},
      {"power", PlistValue(PlistArray{PlistValue(PlistDictionary{{"when", PlistValue(1.0)}})})},
      {"power_log", PlistValue(3)},
      {"snap_vols", PlistValue("/")},
      {"snap_vols", PlistValue(PlistArray{PlistValue("relative")})},
      {"snap_age", PlistValue("1")},
      {"snap_age", PlistValue(-1.0)},
      {"snap_dirs", PlistValue(1)},
  };
  // Each bad value travels with a valid component, so a missing "third" proves that the refusal
  // came before any installation. Some values have the right type but a bad content, such as a
  // relative volume path or an age of -1.0. An integer 1 does not pass for the boolean snap_dirs.
  for (const auto& [key, value] : wrong) {
    SCOPED_TRACE(key);
    auto refused = InstallCommand::make();
    refused->setInstallParameters(
        PlistDictionary{{key, value}, {"installs", PlistValue(PlistArray{coded("third")})}});
    EXPECT_THROW(refused->execute(), KLException);
    EXPECT_FALSE(exists(libexec() + "/third"));
  }
  RotatingLogr::setLogRotationIgnored(false);
}

TEST(InstallCommandTest, OwnershipFixLeavesLinksToSecretsUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership is changed as root";
  testing::TemporaryFolder folder;
  const std::string library = folder.at("Library");
  const std::string recent = library + "/Preferences/Kavrell/Recent Captures";
  std::filesystem::create_directories(recent);
  // A stand-in for /etc/shadow on this file system (a hard link cannot cross file
  // systems), and a soft link to the real one.
  const std::string secret = folder.at("shadow");
  testing::writeFile(secret, "root:x:1:\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
  // A hard link is the same inode under a second name: changing the owner through "hard" would
  // change it for the file outside the folder as well.
  ASSERT_EQ(::link(secret.c_str(), (recent + "/hard").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/shadow", (recent + "/soft").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (recent + "/soft-standin").c_str()), 0);
  testing::writeFile(recent + "/plain", "mine");
  // The real file's owner and group differ between systems, so they are noted first and compared
  // afterwards instead of being assumed.
  struct stat shadowBefore {};
  ASSERT_EQ(::stat("/etc/shadow", &shadowBefore), 0);

  // Gives the tree to 65534, an id unlike root's, so that a changed owner can be told from an
  // untouched one.
  InstallCommand::fixOwnership(library, recent, 65534, 65534);

  struct stat st {};
  // The folder and its plain file must change hands; otherwise a fix that did nothing would pass
  // the checks below.
  ASSERT_EQ(::stat(recent.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((recent + "/plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Checked through its own path, this covers the hard link and the soft link "soft-standin" at
  // once, since both lead to this inode.
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // Here lstat looks at the link itself, which must keep its owner too; the stat of /etc/shadow
  // below looks at the target.
  ASSERT_EQ(::lstat((recent + "/soft").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat("/etc/shadow", &st), 0);
  EXPECT_EQ(st.st_uid, shadowBefore.st_uid);
  EXPECT_EQ(st.st_gid, shadowBefore.st_gid);

  // A folder on the way swapped for a link: nothing beneath it is touched.
  const std::string elsewhere = folder.at("elsewhere");
  // The same last folder name exists in the other place, so the unchanged path in recent still
  // resolves once the link is planted. A change of owner by plain path would then land here.
  std::filesystem::create_directories(elsewhere + "/Recent Captures");
  std::filesystem::remove_all(library + "/Preferences/Kavrell");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (library + "/Preferences/Kavrell").c_str()), 0);
  InstallCommand::fixOwnership(library, recent, 65534, 65534);
  ASSERT_EQ(::stat((elsewhere + "/Recent Captures").c_str(), &st), 0);
  // Still root's, as the test created it.
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace kavrell
