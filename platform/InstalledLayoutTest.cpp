// The installed layout: where an installation puts each program and resource, and the
// lookup beside the running program first, then in the installed place, on a build
// tree's folder and on an installed tree made by hand.
#include "platform/InstalledLayout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Gives each test its own temporary tree with an install prefix "usr" and a build folder
// "build/programs", neither of which exists until put() creates something in it.
class InstalledLayoutTest : public ::testing::Test {
 protected:
  // Creates the missing parent folders too. The content is of no matter to the lookup, which asks
  // only whether the path is a regular file.
  void put(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testing::writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
  }

  // Must stay the first member: the two paths below are initialized from it, in order of
  // declaration.
  testing::TemporaryFolder folder_;
  std::string prefix_ = folder_.at("usr");
  std::string build_ = folder_.at("build/programs");
};

TEST_F(InstalledLayoutTest, AnInstallationPutsEachNameInItsFolder) {
  // installedPath() does not touch the disk, so these folders need not exist. The prefix is given
  // with a trailing slash to show that the constructor strips it.
  const InstalledLayout layout("/anywhere", "/opt/k/");
  EXPECT_EQ(layout.prefix(), "/opt/k");
  EXPECT_EQ(layout.helpFolder(), "/opt/k/share/kavrell/help");
  const struct {
    const char* name;
    const char* installed;
  } cases[] = {
      {"kavrell", "/opt/k/bin/kavrell"},
      {"kavrell-client", "/opt/k/bin/kavrell-client"},
      {"kavrell-switchboard", "/opt/k/bin/kavrell-switchboard"},
      {"kavrell-scheduler", "/opt/k/bin/kavrell-scheduler"},
      {"kavrell-kickstart", "/opt/k/bin/kavrell-kickstart"},
      {"kavrell-monitor", "/opt/k/bin/kavrell-monitor"},
      {"kavrell-setup", "/opt/k/sbin/kavrell-setup"},
      {"kavrell-hoist", "/opt/k/sbin/kavrell-hoist"},
      {"kavrell.1", "/opt/k/share/man/man1/kavrell.1"},
  };
  // The name is printed with a mismatch, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(layout.installedPath(c.name), c.installed) << c.name;
  // The prefix "/" gives no double slashes.
  EXPECT_EQ(InstalledLayout("/x", "/").installedPath("kavrell-hoist"), "/sbin/kavrell-hoist");
}

TEST_F(InstalledLayoutTest, TheOwnFolderComesFirstThenTheInstalledPlace) {
  // The same name is put in both places, so that the first lookup below shows which one wins.
  put(build_ + "/kavrell");
  put(prefix_ + "/bin/kavrell");
  put(prefix_ + "/sbin/kavrell-hoist");
  put(prefix_ + "/share/man/man1/kavrell.1");
  std::filesystem::create_directories(build_ + "/kavrell-switchboard");  // a folder is no program
  put(prefix_ + "/bin/kavrell-switchboard");
  const InstalledLayout layout(build_, prefix_);

  EXPECT_EQ(layout.find("kavrell"), build_ + "/kavrell");
  EXPECT_EQ(layout.find("kavrell-hoist"), prefix_ + "/sbin/kavrell-hoist");
  EXPECT_EQ(layout.find("kavrell.1"), prefix_ + "/share/man/man1/kavrell.1");
  // The own folder holds a folder of this name, which is not a regular file, so the search goes on
  // to bin.
  EXPECT_EQ(layout.find("kavrell-switchboard"), prefix_ + "/bin/kavrell-switchboard");
  EXPECT_EQ(layout.folderOf("kavrell-hoist"), prefix_ + "/sbin");

  // Missing everywhere: none, and the path names the own folder.
  EXPECT_EQ(layout.find("kavrell-monitor"), std::nullopt);
  // With nothing found, path() falls back to the own folder, and folderOf() then cuts the name off
  // that answer.
  EXPECT_EQ(layout.path("kavrell-monitor"), build_ + "/kavrell-monitor");
  EXPECT_EQ(layout.folderOf("kavrell-monitor"), build_);

  // Names are items of a folder, never paths.
  put(folder_.at("build/outside"));
  // "../outside" would lead from build/programs to the file just created, so only the check of the
  // name can turn it away; the other three would name folders.
  for (const char* name : {"../outside", "", ".", ".."}) EXPECT_EQ(layout.find(name), std::nullopt) << name;
}

// Plays the part of a program in sbin and then of one in bin, each looking for peers in both
// folders.
TEST_F(InstalledLayoutTest, InstalledProgramsFindEachOtherAcrossBinAndSbin) {
  for (const char* name : {"kavrell", "kavrell-switchboard", "kavrell-scheduler", "kavrell-kickstart"})
    put(prefix_ + "/bin/" + name);
  for (const char* name : {"kavrell-setup", "kavrell-hoist"}) put(prefix_ + "/sbin/" + name);

  // With sbin as the own folder, the first candidate already matches kavrell-hoist, while
  // kavrell-switchboard is missing there and is found through installedPath() in bin.
  const InstalledLayout setup(prefix_ + "/sbin", prefix_);
  EXPECT_EQ(setup.find("kavrell-hoist"), prefix_ + "/sbin/kavrell-hoist");
  EXPECT_EQ(setup.find("kavrell-switchboard"), prefix_ + "/bin/kavrell-switchboard");
  EXPECT_EQ(setup.folderOf("kavrell"), prefix_ + "/bin");

  // The mirror case: kavrell-setup is not in bin, and its installed place leads to sbin.
  const InstalledLayout client(prefix_ + "/bin", prefix_);
  EXPECT_EQ(client.find("kavrell-setup"), prefix_ + "/sbin/kavrell-setup");
  EXPECT_EQ(client.find("kavrell-kickstart"), prefix_ + "/bin/kavrell-kickstart");
}

TEST_F(InstalledLayoutTest, HelpPagesComeFromTheOwnFoldersHelpThenTheInstalledOnes) {
  // Only index.html exists in both help folders, so it shows the order of the search, and new.html
  // shows the step to the installed folder.
  put(prefix_ + "/share/kavrell/help/new.html");
  put(prefix_ + "/share/kavrell/help/index.html");
  put(build_ + "/help/index.html");
  const InstalledLayout layout(build_, prefix_);
  EXPECT_EQ(layout.findHelpPage("index.html"), build_ + "/help/index.html");
  EXPECT_EQ(layout.findHelpPage("new.html"), prefix_ + "/share/kavrell/help/new.html");
  EXPECT_EQ(layout.findHelpPage("missing.html"), std::nullopt);
  // In the installed help folder this path would lead back to the existing new.html, so the empty
  // answer comes from the check of the name and not from a missing file.
  EXPECT_EQ(layout.findHelpPage("../help/new.html"), std::nullopt);
}

TEST_F(InstalledLayoutTest, TheCurrentLayoutIsTheRunningProgramsFolderWithTheConfiguredPrefix) {
  // canonical resolves links just as the layout's own realpath does, so the two can be compared as
  // text.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(InstalledLayout::current().ownFolder(), self.parent_path().string());
  EXPECT_EQ(InstalledLayout::current().prefix(), InstalledLayout::configuredPrefix());
  // The test program lies in its own folder, so the first candidate is the program itself.
  EXPECT_EQ(InstalledLayout::current().find(self.filename().string()), self.string());
  // The constructor without a prefix takes the configured one as well, whatever the own folder is.
  EXPECT_EQ(InstalledLayout(build_).prefix(), InstalledLayout::configuredPrefix());
}

}  // namespace
}  // namespace kavrell
