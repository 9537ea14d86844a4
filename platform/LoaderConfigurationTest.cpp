#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/LoaderConfiguration.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

using testing::TemporaryFolder;
using testing::writeFile;
using Strings = std::vector<std::string>;

// A system tree under a temporary folder, with a folder beside it that the tree
// must never make us read.
class LoaderTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = folder_.at("root");
    outside_ = folder_.at("outside");
    for (const char* path : {"", "/etc", "/etc/ld.so.conf.d", "/usr", "/usr/lib", "/usr/local", "/usr/local/lib"})
      ::mkdir((root_ + path).c_str(), 0755);
    ::mkdir(outside_.c_str(), 0755);
    writeFile(outside_ + "/leak.conf", "/leaked/lib\n");
  }
  void put(const std::string& path, const std::string& text) { writeFile(root_ + path, text); }
  void link(const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + path).c_str()), 0) << path;
  }
  // The folders the configuration lists, without the default ones.
  Strings listed() {
    Strings folders = LoaderConfiguration::libraryFolders(root_);
    Strings defaults = LoaderConfiguration::defaultLibraryFolders();
    folders.erase(std::remove_if(folders.begin(), folders.end(),
                                 [&](const std::string& f) {
                                   return std::find(defaults.begin(), defaults.end(), f) != defaults.end();
                                 }),
                  folders.end());
    return folders;
  }

  TemporaryFolder folder_{"kavrell-loader"};
  std::string root_;
  std::string outside_;
};

TEST(LoaderConfigurationText, LinesTable) {
  // Entries as text: an include pattern with "+" before it.
  struct Case {
    const char* text;
    Strings entries;
  } cases[] = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"/usr/local/lib\n/opt/lib   # a trailing comment\n", {"/usr/local/lib", "/opt/lib"}},
      {"\t/spaced/lib \r\n", {"/spaced/lib"}},
      {"/one\ninclude /etc/ld.so.conf.d/*.conf\n/two", {"/one", "+/etc/ld.so.conf.d/*.conf", "/two"}},
      {"include\ta.conf  b/*.conf\n", {"+a.conf", "+b/*.conf"}},
      {"include\n", {"include"}},            // no pattern: not an include line
      {"includes/lib\n", {"includes/lib"}},  // a folder whose name begins like the keyword
      {"hwcap 0 nosegneg\n/last", {"/last"}},
  };
  for (const auto& c : cases) {
    Strings entries;
    for (const auto& entry : LoaderConfiguration::parseText(c.text))
      entries.push_back((entry.include ? "+" : "") + entry.text);
    EXPECT_EQ(entries, c.entries) << c.text;
  }
}

TEST(LoaderConfigurationText, PathsAndHolding) {
  EXPECT_EQ(LoaderConfiguration::normalizedPath("//usr/./lib//"), "/usr/lib");
  EXPECT_EQ(LoaderConfiguration::normalizedPath("/../../etc/../usr"), "/usr");
  EXPECT_EQ(LoaderConfiguration::normalizedPath(""), "/");

  struct Case {
    const char* item;
    const char* folder;
    bool holds;
  } cases[] = {
      {"/", "/usr/lib", true},           {"", "/lib", true},
      {"/usr", "/usr/lib", true},        {"/usr/lib", "/usr/lib", true},
      {"/usr/lib/", "/usr/lib", true},   {"/usr/li", "/usr/lib", false},
      {"/usr/lib/x", "/usr/lib", false}, {"/home", "/usr/lib", false},
      {"/lib", "/lib64", false},         {"/usr", "/usr/lib/x86_64-linux-gnu", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoaderConfiguration::itemHoldsFolder(c.item, c.folder), c.holds) << c.item << " / " << c.folder;
  }
}

TEST(LoaderConfigurationDefaults, StandardFolders) {
  const Strings folders = LoaderConfiguration::defaultLibraryFolders();
  for (const char* folder : {"/lib", "/usr/lib", "/lib64", "/usr/lib64"}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end()) << folder;
  }
#if defined(__x86_64__) && !defined(__ILP32__)
  EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/lib/x86_64-linux-gnu"), folders.end());
#endif
}

TEST_F(LoaderTree, MissingConfigurationGivesTheDefaults) {
  EXPECT_EQ(LoaderConfiguration::libraryFolders(root_), LoaderConfiguration::defaultLibraryFolders());
  EXPECT_EQ(LoaderConfiguration::libraryFolders(folder_.at("no-such-root")),
            LoaderConfiguration::defaultLibraryFolders());
}

TEST_F(LoaderTree, IncludesGlobsAndCycles) {
  put("/etc/ld.so.conf",
      "include /etc/ld.so.conf.d/*.conf\n"
      "/first/lib\n"
      "include extra.conf missing.conf\n"  // relative to /etc; the missing one
                                           // is passed over
      "/usr/lib\n");                       // a default folder: listed once, in its place
  put("/etc/ld.so.conf.d/b.conf", "/b/lib\n");
  put("/etc/ld.so.conf.d/a.conf",
      "/a/lib\ninclude /etc/ld.so.conf\n");  // a cycle
  put("/etc/ld.so.conf.d/.hidden.conf", "/hidden/lib\n");
  put("/etc/ld.so.conf.d/notes.txt", "/notes/lib\n");
  put("/etc/extra.conf", "//extra/./lib/\nrelative/lib\n");
  EXPECT_EQ(listed(), (Strings{"/a/lib", "/b/lib", "/first/lib", "/extra/lib"}));  // in reading order
  const Strings all = LoaderConfiguration::libraryFolders(root_);
  EXPECT_EQ(std::count(all.begin(), all.end(), "/usr/lib"), 1);
  EXPECT_LT(std::find(all.begin(), all.end(), "/usr/lib") - all.begin(),
            std::find(all.begin(), all.end(), "/lib") - all.begin());
}

TEST_F(LoaderTree, LinksStayBeneathTheRoot) {
  // An absolute link names a place of the tree, and ".." stops at its root:
  // neither reaches the folder beside the tree.
  ::mkdir((root_ + "/etc/real.d").c_str(), 0755);
  put("/etc/real.d/r.conf", "/real/lib\n");
  link("/etc/real.d", "/etc/linked.d");
  link(outside_ + "/leak.conf", "/etc/ld.so.conf.d/absolute.conf");
  link("../../../../../../../../" + outside_ + "/leak.conf", "/etc/ld.so.conf.d/climbing.conf");
  link("self.conf", "/etc/ld.so.conf.d/self.conf");
  put("/etc/ld.so.conf",
      "include /etc/linked.d/*.conf /etc/ld.so.conf.d/*\n"
      "include /../../../" +
          outside_ + "/*.conf\n");
  EXPECT_EQ(listed(), Strings{"/real/lib"});

  // The same tree with the outside file planted inside it, where the links
  // lead.
  std::filesystem::create_directories(root_ + outside_);
  put(outside_ + "/leak.conf", "/inside/lib\n");
  EXPECT_EQ(listed(), (Strings{"/real/lib", "/inside/lib"}));
}

// The restored tree is read as root: an item under a configuration's name that is no
// plain file (a pipe here; a device would act as it is opened) is passed over unopened.
TEST_F(LoaderTree, ItemsThatAreNoPlainFileAreNeverOpened) {
  put("/etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
  put("/etc/ld.so.conf.d/a.conf", "/a/lib\n");
  const std::string pipe = root_ + "/etc/ld.so.conf.d/b.conf";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  link("ld.so.conf.d/b.conf", "/etc/pipe.conf");
  put("/etc/ld.so.conf.d/c.conf", "include /etc/pipe.conf\n/c/lib\n");

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, pipe.c_str(), IN_OPEN), 0);
  EXPECT_EQ(listed(), (Strings{"/a/lib", "/c/lib"}));
  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_LT(got, 0) << "the pipe was opened";
}

TEST_F(LoaderTree, HeldLibraryFolder) {
  put("/etc/ld.so.conf", "/opt/vendor/lib\n/usr/local/lib\n");
  ::mkdir((root_ + "/home").c_str(), 0755);
  ::mkdir((root_ + "/usr/li").c_str(), 0755);
  link(outside_, "/lib64");  // no folder of the tree: it leads outside
  ::mkdir((root_ + "/lib").c_str(), 0755);
  ASSERT_EQ(::symlink(root_.c_str(), folder_.at("tree-link").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/nothing").c_str(), folder_.at("dangling").c_str()), 0);

  struct Case {
    Strings items;
    const char* folder;  // null: none held
  } cases[] = {
      {{root_ + "/usr"}, "/usr/local/lib"},
      {{root_}, "/usr/local/lib"},  // /opt/vendor/lib is listed but missing
      {{root_ + "/usr/lib"}, "/usr/lib"},
      {{root_ + "/home", root_ + "/usr/li"}, nullptr},
      {{root_ + "/lib64"}, nullptr},
      {{root_ + "/opt"}, nullptr},            // the item does not exist
      {{folder_.path(), outside_}, nullptr},  // items outside the tree
      {{root_ + "/home", root_ + "/lib"}, "/lib"},
      {{folder_.at("tree-link") + "/usr"}, "/usr/local/lib"},  // the tree reached through a link
      {{folder_.at("dangling")}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    const auto held = LoaderConfiguration::heldLibraryFolder(root_, c.items);
    const std::string label = c.items.empty() ? "(none)" : c.items.back();
    if (!c.folder) {
      EXPECT_FALSE(held) << label << " holds " << held->folder;
      continue;
    }
    ASSERT_TRUE(held) << label;
    EXPECT_EQ(held->folder, c.folder) << label;
  }
  EXPECT_TRUE(LoaderConfiguration::isFolderBeneathRoot(root_, "/usr/local/lib"));
  EXPECT_FALSE(LoaderConfiguration::isFolderBeneathRoot(root_, "/lib64"));
}

}  // namespace
}  // namespace kavrell
