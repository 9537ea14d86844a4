// Coded install components: each kind comes back as it was coded, and the decoder a
// root engine runs on a client's request refuses what the root installer must never do.
#include "ipc/InstallComponentCoding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "ipc/InstallKLHoist.h"
#include "ipc/InstallLaunchService.h"
#include "ipc/PrivilegedPaths.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

constexpr uid_t kMember = 65534;  // nobody: member ids without an account are dropped

// An exception without a "key" detail gives an empty string, so the comparison with the expected
// key fails as an ordinary test failure.
std::string detailKey(const KLException& e) {
  auto found = e.details().find("key");
  return found == e.details().end() ? std::string() : found->second.stringValue();
}

// Gives each test a temporary system root and a separate folder to ship resources from, plus
// builders for valid components that a test can then change one field at a time.
class InstallComponentCodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(ship_.c_str(), 0755);
    // Only root's own resources pass the decoder; an absent one passes as well (removal).
    if (::geteuid() != 0) return;
    // Without root the function has already returned and the tool does not exist. The decoder lets
    // an absent resource pass, so the tests that do not skip still run for an ordinary user.
    testing::writeFile(ship_ + "/tool", "#!/bin/sh\n");
    ::chmod((ship_ + "/tool").c_str(), 0755);
  }

  std::string libexec() const { return root_ + "/opt/kavrell/libexec"; }

  std::shared_ptr<InstallExecutable> executable() const {
    auto tool = std::make_shared<InstallExecutable>(ship_, "tool", libexec());
    tool->setComponentName("kavrell-tool");
    tool->setDisplayName("Tool");
    return tool;
  }

  // Sets the optional fields as well, so the refusal cases have a worker, socket name, properties
  // and preamble to replace, and the round trip covers them.
  std::shared_ptr<InstallCommunalDaemonService> communal() const {
    auto service = std::make_shared<InstallCommunalDaemonService>("com.kavrell.switchboard");
    service->setComponent(executable());
    service->setMachServiceName("com.kavrell.switchboard");
    service->setInstallVersion("Switchboard-3.0.7.7");
    service->setProgramArgsPreamble({"--users"});
    service->setInstallProperties({{"KeepAlive", PlistValue(PlistDictionary{{"SuccessfulExit", PlistValue(false)}})},
                                   {"RunAtLoad", PlistValue(true)}});
    service->setMemberUID(kMember);
    return service;
  }

  // Decodes on behalf of kMember, the same member the builders set; any other id in a coded
  // component is therefore refused.
  static InstallComponentRef decode(const PlistDictionary& coded) {
    return decodeInstallComponent(PlistValue(coded), InstallComponentDecoding{kMember});
  }

  // The order of these members matters: root_ and ship_ are computed from folder_, and the
  // environment variable is set from root_. They are initialised in this order and destroyed in
  // reverse, so the variable is restored before the folder object goes.
  testing::TemporaryFolder folder_;
  std::string root_ = folder_.at("root");
  std::string ship_ = folder_.at("ship");
  // Moves the system folders beneath the temporary root, which is why install folders such as
  // root_/opt/kavrell/libexec are accepted here and why the tests look for installed files under
  // root_.
  testing::ScopedEnvironment localRoot_{"KAVRELL_LOCAL_ROOT", root_};
};

TEST_F(InstallComponentCodingTest, EachKindComesBackAsCoded) {
  auto item = std::make_shared<InstallItem>(ship_, "tool", root_ + "/var/lib/kavrell");
  item->setUninstallOnly(true);
  auto launch = std::make_shared<InstallLaunchService>("com.kavrell.scheduler");
  launch->setDomain("user");
  launch->setComponent(executable());
  launch->setSwitchboardName("com.kavrell.scheduler.service");
  auto hoist = std::make_shared<InstallKLHoist>(ship_);
  hoist->setMemberUID(kMember);
  // One component of each of the five kinds the encoder knows. A new kind belongs in this list
  // too.
  const std::vector<InstallComponentRef> components{item, executable(), launch, communal(), hoist};
  for (const auto& component : components) {
    PlistDictionary coded = encodeInstallComponent(*component);
    InstallComponentRef decoded = decode(coded);
    ASSERT_TRUE(decoded);
    // References give typeid the dynamic type behind the shared pointers, so an executable that
    // came back as a plain InstallItem would be noticed.
    const InstallComponent& made = *decoded;
    const InstallComponent& original = *component;
    EXPECT_EQ(typeid(made), typeid(original)) << PlistValue(coded).description();
    // Compares the coded forms, not the objects. A field that the encoder forgets would be missing
    // on both sides and go unnoticed, hence the direct checks after the loop.
    EXPECT_EQ(PlistValue(encodeInstallComponent(*decoded)), PlistValue(coded)) << PlistValue(coded).description();
  }

  // What the decoded copies do rests on these fields.
  auto copy = std::dynamic_pointer_cast<InstallCommunalDaemonService>(decode(encodeInstallComponent(*communal())));
  ASSERT_TRUE(copy && copy->component());
  EXPECT_EQ(copy->component()->installedPath(), libexec() + "/kavrell-tool");
  EXPECT_EQ(copy->component()->resourcePath(), ship_ + "/tool");
  // The worker's installed path comes first, then the preamble, then the member id as text: 65534
  // ends up as the last argument.
  EXPECT_EQ(copy->programArguments(), (std::vector<std::string>{libexec() + "/kavrell-tool", "--users", "65534"}));
  EXPECT_EQ(copy->serviceUnitText(), communal()->serviceUnitText());
  EXPECT_TRUE(decode(encodeInstallComponent(*item))->uninstallOnly());
  EXPECT_EQ(decode(encodeInstallComponent(*launch))->installPath(), launch->installPath());
  auto service = std::dynamic_pointer_cast<InstallLaunchService>(decode(encodeInstallComponent(*launch)));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->switchboardName(), "com.kavrell.scheduler.service");
}

// Starts each case from a valid communal service and spoils one field. Both the exception kind and
// the key are compared, so a case cannot pass because some other field was refused first.
TEST_F(InstallComponentCodingTest, RefusesWhatRootMustNotDo) {
  using Change = std::function<void(PlistDictionary&)>;
  // Returns a change that holds its own copy of the value; the key is kept as a pointer, which is
  // fine for the string literals used here.
  auto set = [](const char* key, PlistValue value) -> Change {
    return [key, value](PlistDictionary& coded) { coded[key] = value; };
  };
  // Applies a change to the nested worker dictionary, so the executable's fields are tested the
  // way they arrive inside a service.
  auto inWorker = [](Change change) -> Change {
    return [change](PlistDictionary& coded) { change(*coded["worker"].dictionary()); };
  };
  struct Case {
    const char* name;
    Change change;
    const char* exception;
    const char* key;
  };
  const PlistDictionary stderrPath{{"StandardErrorPath", PlistValue("/var/log/x")}};
  // "Security" stands for a well-formed value that is not allowed, "IPC" for one of the wrong
  // shape. Pairs such as suid true and suid 1, or member 0 and member -1, hold that line between
  // the two.
  const Case cases[] = {
      {"unknown kind", set("class", PlistValue("InstallPackage")), "Security", "class"},
      {"no kind", set("class", PlistValue(7)), "IPC", "class"},
      {"unknown key", set("ExecStartPre", PlistValue("/bin/sh")), "Security", "ExecStartPre"},
      {"set-user-ID", inWorker(set("suid", PlistValue(true))), "Security", "suid"},
      {"set-user-ID as a number", inWorker(set("suid", PlistValue(1))), "IPC", "suid"},
      {"into /usr/local/bin", inWorker(set("path_abs", PlistValue("/usr/local/bin"))), "Security", "path_abs"},
      {"out through ..", inWorker(set("path_abs", PlistValue(root_ + "/opt/kavrell/../../usr"))), "Security",
       "path_abs"},
      {"archived folder object", inWorker(set("path", PlistValue(PlistData{1, 2}))), "Security", "path"},
      {"resource name with a slash", inWorker(set("rsrcName", PlistValue("../tool"))), "Security", "rsrcName"},
      {"component name ..", inWorker(set("component", PlistValue(".."))), "Security", "component"},
      {"resource folder as a number", inWorker(set("bundle", PlistValue(7))), "IPC", "bundle"},
      {"relative resource folder", inWorker(set("bundle", PlistValue("ship"))), "Security", "bundle"},
      {"resource folder through ..", inWorker(set("bundle", PlistValue(ship_ + "/../ship"))), "Security", "bundle"},
      {"display name adding a unit line", set("display", PlistValue("x\nExecStartPre=/tmp/evil")), "Security",
       "display"},
      {"identifier leaving the unit folder", set("service", PlistValue("../../evil")), "Security", "service"},
      {"socket name with a slash", set("machService", PlistValue("a/b")), "Security", "machService"},
      {"unknown domain", set("lsdomain", PlistValue("root")), "Security", "lsdomain"},
      {"a property units cannot carry", set("installProps", PlistValue(stderrPath)), "Security", "installProps"},
      {"KeepAlive as text", set("installProps", PlistValue(PlistDictionary{{"KeepAlive", PlistValue("yes")}})),
       "Security", "installProps"},
      {"another user as member", set("memberID", PlistValue(0)), "Security", "memberID"},
      {"negative member", set("memberID", PlistValue(-1)), "IPC", "memberID"},
      {"member as text", set("memberID", PlistValue("501")), "IPC", "memberID"},
      {"no member", [](PlistDictionary& coded) { coded.erase("memberID"); }, "IPC", "memberID"},
      {"preamble adding member 0", set("programArgsPreamble", PlistValue(PlistArray{PlistValue("0")})), "Security",
       "programArgsPreamble"},
      {"preamble adding member 1234", set("programArgsPreamble", PlistValue(PlistArray{PlistValue("1234")})),
       "Security", "programArgsPreamble"},
      {"worker of another kind", inWorker(set("class", PlistValue("InstallItem"))), "IPC", "worker"},
  };
  for (const auto& c : cases) {
    // Coded afresh for each case, so the changes do not add up.
    PlistDictionary coded = encodeInstallComponent(*communal());
    c.change(coded);
    try {
      decode(coded);
      // Records the failure without leaving the loop, so one run reports each case that was
      // wrongly accepted.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), c.exception) << c.name << ": " << e.what();
      EXPECT_EQ(detailKey(e), c.key) << c.name;
    }
  }

  // The hoist's description is fixed: nothing but its member travels.
  PlistDictionary hoist{{"class", PlistValue("InstallKLHoist")},
                        {"memberID", PlistValue(kMember)},
                        {"service", PlistValue("com.kavrell.other")}};
  // "service" is a valid key for the launch kinds but not for a hoist, so the key check of
  // decodeHoist has to stop it.
  EXPECT_THROW(decode(hoist), KLException);
  // A dictionary, even an empty one, does not stand in for the array of components.
  EXPECT_THROW(decodeInstallComponents(PlistValue(PlistDictionary{}), InstallComponentDecoding{kMember}), KLException);
}

// Covers three ways a present resource can fail: another owner, a symbolic link, and a file others
// may write. The link points to a good file, so it shows that the link itself is judged and not
// its target.
TEST_F(InstallComponentCodingTest, ResourcesMustBeRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership is set as root";
  testing::writeFile(ship_ + "/users", "x");
  ASSERT_EQ(::chown((ship_ + "/users").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink((ship_ + "/tool").c_str(), (ship_ + "/soft").c_str()), 0);
  testing::writeFile(ship_ + "/open", "x");
  ::chmod((ship_ + "/open").c_str(), 0666);
  for (const char* name : {"users", "soft", "open"}) {
    PlistDictionary coded = encodeInstallComponent(*executable());
    // Only the resource name changes. The expected key is nevertheless "bundle", because the
    // ownership check reports under the folder's key.
    coded["rsrcName"] = PlistValue(name);
    try {
      decode(coded);
      ADD_FAILURE() << name << ": decoded";
    } catch (const KLException& e) {
      EXPECT_EQ(detailKey(e), "bundle") << name;
    }
  }
  // A folder on the way that others may change.
  ::chmod(ship_.c_str(), 0777);
  // The tool itself is unchanged and passed before; only the mode of its folder makes the decoder
  // refuse it. The mode is put back so that the next check does not fail for the same reason.
  EXPECT_THROW(decode(encodeInstallComponent(*executable())), KLException);
  ::chmod(ship_.c_str(), 0755);
  // An absent resource is fine for a removal; installing it fails later anyway.
  PlistDictionary absent = encodeInstallComponent(*executable());
  absent["rsrcName"] = PlistValue("gone");
  // The name is plain and the folder valid, so the decoder returns at the failed lstat without an
  // ownership check.
  EXPECT_TRUE(decode(absent));
}

TEST_F(InstallComponentCodingTest, ADecodedHoistIsNeverInstalled) {
  // An ordinary user could not install the hoist in any case, so a false result would prove
  // nothing.
  if (::geteuid() != 0) GTEST_SKIP() << "only root could install it";
  auto hoist = std::make_shared<InstallKLHoist>(ship_);
  hoist->setMemberUID(kMember);
  InstallComponentRef copy = decode(encodeInstallComponent(*hoist));
  // The return value alone is not enough: the two lookups below make sure that neither the engine
  // copy nor the socket unit was written before the refusal.
  EXPECT_FALSE(copy->install());
  struct stat st {};
  EXPECT_NE(::lstat(engineCopyPath().c_str(), &st), 0);
  EXPECT_NE(::lstat((root_ + "/etc/systemd/system/com.kavrell.hoist.socket").c_str(), &st), 0);
}

// The removal request has two forms, chosen by the build number of the running hoist: a coded
// component under "uninstalls", or just the job name under "removejob". The test checks that
// exactly one is present and that the log line travels with both.
TEST_F(InstallComponentCodingTest, AHoistRemovalTakesTheFormTheRunningHoistReads) {
  InstallKLHoist hoist(ship_);
  hoist.setMemberUID(kMember);
  // The registered line is shared by the whole process, so the old one is kept here and put back
  // at the end for the tests that follow.
  const LogLine before = Logr::logLineForKey(InstallComponent::kLogLineKey);
  const LogLine line = LogLineIdent::make(LogLineIdent::make(nullptr, 9), 2);
  Logr::setLogLine(line, InstallComponent::kLogLineKey);
  struct Case {
    uint32_t build;
    bool coded;
  };
  // 0x20400 and 0x20401 sit on either side of the switch between the two forms; build 0 takes the
  // older job-name form as well.
  for (const Case& c : {Case{0x20401, true}, Case{0x30707, true}, Case{0x20400, false}, Case{0, false}}) {
    SCOPED_TRACE(c.build);
    PlistDictionary parameters = hoist.removalParameters(c.build);
    EXPECT_EQ(parameters.count("uninstalls"), c.coded ? 1u : 0u);
    EXPECT_EQ(parameters.count("removejob"), c.coded ? 0u : 1u);
    // Compared after unarchiving, because the line travels as a dictionary and comes back as a new
    // object.
    EXPECT_TRUE(LogLineIdent::unarchive(*parameters["install_log"].dictionary())->isEqual(*line));
    if (!c.coded) {
      EXPECT_EQ(parameters["removejob"].stringValue(), "com.kavrell.hoist");
      continue;
    }
    // Reads the parameters with the real decoder, so a key that removalParameters adds but
    // decodeHoist does not allow would fail here.
    auto copies = decodeInstallComponents(parameters["uninstalls"], InstallComponentDecoding{kMember});
    ASSERT_EQ(copies.size(), 1u);
    auto copy = std::dynamic_pointer_cast<InstallKLHoist>(copies[0]);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->memberUID(), kMember);
    // A decoded copy must still answer true for removal, even though install() on such a copy
    // answers false.
    EXPECT_TRUE(copy->privilegedRemove());
  }
  Logr::setLogLine(before, InstallComponent::kLogLineKey);
}

}  // namespace
}  // namespace kavrell
