/*
 * Checks how filter definitions are edited, archived, described and turned into filters. Small
 * PlistObject classes write archives under a chosen class name, so that decoding can be tried on
 * older and incomplete forms. The standard exclusions run against a fake root: the fixture makes
 * the tree and installs a user list, then leftOut builds a definition, walks the root with its
 * filter and returns the files the walk did not report. The user list and the root's environment
 * variable are process-wide, so neither may outlast its test.
 */
#include "processing/FilterDefinition.h"

#include <gtest/gtest.h>

#include "foundation/testing/TestSupport.h"
#include "platform/PropertyList.h"
#include "processing/ExcludeALaCarteFilterDef.h"
#include "processing/MinimalItemArray.h"
#include "processing/PatternFilterDef.h"
#include "processing/UserInfo.h"
#include "processing/testing/WalkRecorder.h"

namespace kavrell {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryFolder;

std::vector<WBPathRef> paths(std::initializer_list<std::string> texts) {
  std::vector<WBPathRef> list;
  for (const auto& text : texts) list.push_back(WBPath::pathWithPath(text));
  return list;
}

TEST(MinimalItemArray, KeepsItemsSortedWithoutOnesInsideListedFolders) {
  TemporaryFolder folder;
  testing::makeTree(folder.path(), {"a/inner", "b", "c/"});
  MinimalItemArray array;
  int changes = 0;
  auto observer = array.addChangeObserver([&] { ++changes; });
  // One addPaths call counts as one change however many paths it brings. Adding `a` next swallows
  // `a/inner` and is the second change, which leaves `a` and `c`.
  array.addPaths(paths({folder.at("c"), folder.at("a/inner")}));
  array.addPath(WBPath::pathWithPath(folder.at("a")));
  EXPECT_EQ(array.stringPaths(), (std::vector<std::string>{folder.at("a"), folder.at("c")}));
  EXPECT_EQ(changes, 2);
  array.addPath(WBPath::pathWithPath(folder.at("c")));  // already listed: no change
  EXPECT_EQ(changes, 2);
  // Containment needs the same volume: /proc/... is not inside a listed "/p" prefix path.
  MinimalItemArray other;
  other.addPaths(paths({"/proc/self", "/pro"}));
  EXPECT_EQ(other.count(), 2u);
  MinimalItemArray unsorted(paths({"/z", "/z/y", "/a"}));
  EXPECT_EQ(unsorted.count(), 3u);  // kept as given until the next edit
  // Setting the same list again counts as an edit: `/z/y` drops out because `/z` is listed, and
  // the rest is sorted, so three paths become two.
  unsorted.setPaths(unsorted.paths());
  EXPECT_EQ(unsorted.stringPaths(), (std::vector<std::string>{"/a", "/z"}));
  array.removeItems({0});
  EXPECT_EQ(changes, 3);
  array.removeAllItems();
  // The array is already empty here, so this second call notifies nobody and the count goes from 3
  // to 4, not 5.
  array.removeAllItems();
  EXPECT_EQ(changes, 4);
  array.removeChangeObserver(observer);
}

// A legacy stored form written the way an older release wrote it.
class LegacyALaCarte : public PlistObject {
 public:
  // The archive records this name as the object's class, which is how decoding comes to take the
  // object for the older form.
  std::string className() const override { return "FilterALaCarte"; }
  std::string description() const override { return ""; }
  // The two nested classes are declared further down; this compiles because member function bodies
  // see the whole class.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encodeObject(PlistObjectRef(std::make_shared<LegacyItems>()), "items");
    coder.encodeObject(PlistObjectRef(std::make_shared<LegacySet>()), "filters");
  }
  class LegacySet : public PlistObject {
   public:
    std::string className() const override { return "NSSet"; }
    std::string description() const override { return ""; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
      coder.encodeObject(PlistArray{"cache", "trash"}, "NS.objects");
    }
  };
  class LegacyItems : public PlistObject {
   public:
    std::string className() const override { return "MinimalItemArray"; }
    std::string description() const override { return ""; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
      // Unsorted, with one file URL and one path inside another: decoding must give `/var/a` and
      // `/var/b`, so a stored list is converted, sorted and reduced as well.
      coder.encodeObject(PlistArray{"/var/b", "file:///var/a", "/var/b/c"}, "items");
    }
  };
};

TEST(FilterDefinition, ArchivesRoundTripAndLegacyFormsBecomeCurrentOnes) {
  auto definition = ExcludeALaCarteFilterDef::defaultFilterDef();
  definition->setFilter("trash", true);
  definition->setFilter("cache", false);
  // The byte 0xFF never occurs in valid UTF-8, so a conversion that insists on UTF-8 would damage
  // this path. The hex escape ends at `o`; a name going on with a hex digit would change the byte.
  definition->itemArray()->addPaths(paths({"/srv/data", "/opt/\xFFodd"}));
  definition->setPatterns(PatternFilterDef::filterDefsFromStrings({"//*.o/+", "/tmp//x/:re"},
                                                                  PatternFilterDef::repositoryEnvironment()));
  definition->setDescriptionVerb("Skip");
  PlistData archive = FilterDefinition::archivedData(*definition);
  auto decoded = FilterDefinition::definitionFromData(archive);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->className(), "ExcludeALaCarteFilterDef");
  EXPECT_TRUE(decoded->isEqual(*definition));
  EXPECT_TRUE(definition->isEqual(*decoded->copy()));
  auto alacarte = std::dynamic_pointer_cast<ExcludeALaCarteFilterDef>(decoded);
  EXPECT_EQ(alacarte->descriptionVerb(), "Skip");
  // The array is sorted, so `/opt` comes before `/srv` although it was added second.
  EXPECT_EQ(alacarte->itemArray()->pathAtIndex(0)->path(), "/opt/\xFFodd");  // raw bytes survive

  FilterDefinition::registerArchivedClasses();
  PlistData legacy = KeyedArchiver::archivedData(PlistValue(PlistObjectRef(std::make_shared<LegacyALaCarte>())), true);
  auto replaced = std::dynamic_pointer_cast<ExcludeALaCarteFilterDef>(FilterDefinition::definitionFromData(legacy));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->filters(), (std::set<std::string>{"cache", "trash"}));
  EXPECT_EQ(replaced->itemArray()->stringPaths(), (std::vector<std::string>{"/var/a", "/var/b"}));
  // The older form stores neither patterns nor a verb: patterns stay unset and the verb takes its
  // default.
  EXPECT_FALSE(replaced->patterns());
  EXPECT_EQ(replaced->descriptionVerb(), "Exclude");
}

// The current standard form without its choice set.
class ChoicelessALaCarte : public PlistObject {
 public:
  std::string className() const override { return "ExcludeALaCarteFilterDef"; }
  std::string description() const override { return ""; }
  // Only the verb is written, under the current class name, so decoding gets as far as the missing
  // `filters` entry.
  void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject("Exclude", "verb"); }
};

TEST(FilterDefinition, DecodingRefusesWhatItCannotTrust) {
  FilterDefinition::registerArchivedClasses();
  PlistData choiceless =
      KeyedArchiver::archivedData(PlistValue(PlistObjectRef(std::make_shared<ChoicelessALaCarte>())), true);
  KLException refused = testing::raised([&] { FilterDefinition::definitionFromData(choiceless); });
  // The message is checked too, so an archive refused for some other cause does not pass.
  EXPECT_NE(std::string(refused.what()).find("filters is nil"), std::string::npos) << refused.what();
  // Another class than a definition is refused.
  PlistData exception = dataForException(KLException(KLException::IO, "x"));
  EXPECT_THROW(FilterDefinition::definitionFromData(exception), KLException);
  // Damaged archives raise or decode, never crash.
  auto definition = ExcludeALaCarteFilterDef::defaultFilterDef();
  definition->itemArray()->addPath(WBPath::pathWithPath("/srv"));
  definition->setPatterns(PatternFilterDef::filterDefsFromStrings({"//*.o"}, std::nullopt));
  PlistData archive = FilterDefinition::archivedData(*definition);
  testing::forEachDamagedCopy(archive, 0, {0x01, 0x80}, [](const std::vector<uint8_t>& damaged) {
    try {
      // The filter is built as well, because a damaged copy may still decode and its values must
      // not break filter(). An exception other than KLException escapes the lambda and fails the
      // test.
      FilterDefinition::definitionFromData(damaged)->filter();
    } catch (const KLException&) {
    }
  });
}

TEST(FilterDefinition, DescriptionsNameChoicesAndItems) {
  ExcludeSpecificItemsFilterDef items;
  EXPECT_EQ(items.description(), "");
  items.itemArray()->addPath(WBPath::pathWithPath("/srv/photos"));
  EXPECT_EQ(items.description(), "Exclude photos");
  items.itemArray()->addPaths(paths({"/a", "/b"}));
  EXPECT_EQ(items.description(), "Exclude 3 items");
  auto standard = ExcludeALaCarteFilterDef::defaultFilterDef();
  EXPECT_EQ(standard->description(), "Exclude Cache, Spotlight, and Excluded by system backup rules");
  ExcludeALaCarteFilterDef two;
  two.setFilter("trash", true);
  two.itemArray()->addPath(WBPath::pathWithPath("/srv/photos"));
  // Choices come before items in one list. Two entries are joined by `and` alone, while three take
  // commas and a final `, and`, as in the default description above.
  EXPECT_EQ(two.description(), "Exclude Items in Trash and photos");
  EXPECT_EQ(ExcludeALaCarteFilterDef().description(), "");
  // An exclusion list whose only pattern is unusable excludes nothing.
  ExcludePatternsFilterDef unusable;
  auto bad = std::make_shared<PatternFilterDef>("a///b");
  unusable.setPatterns(std::vector<PatternFilterDefRef>{bad});
  EXPECT_EQ(unusable.filter()->description(), "Everything");
  EXPECT_EQ(unusable.description(), ", 1 patterns");
}

// The standard exclusions against a fake root holding the Linux places.
class StandardExclusions : public ::testing::Test {
 protected:
  // Only alice has a uid that isRegularUser accepts; the other accounts show whom the per-user
  // places pass over. The homes lie inside the fake root, so the walk meets them.
  void SetUp() override {
    testing::makeTree(root_.path(), tree());
    UserInfo::setUserInfo(std::make_shared<UserInfo>(std::vector<UserInfo::User>{
        {"root", 0, 0, root_.at("root")},
        {"old", 999, 999, root_.at("home/old")},
        {"alice", 1000, 1000, root_.at("home/alice")},
        {"nobody", 65534, 65534, root_.at("nonexistent")},
    }));
  }
  // The list is process-wide and names homes in a folder about to be deleted.
  void TearDown() override { UserInfo::setUserInfo(nullptr); }

  // Some entries are there to stay: `.Trash-999`, the caches of root and old, and `Caches/kept`
  // resemble excluded places but must survive each choice.
  static std::vector<std::string> tree() {
    return {"etc/hostname",
            "var/cache/apt/pkgcache.bin",
            "var/tmp/t1",
            "var/log/syslog",
            "var/log/old/syslog.1",
            "var/spool/cups/job",
            "tmp/t2",
            "proc/p",
            "lost+found/l",
            ".Trash-1000/files/gone",
            ".Trash-999/files/kept",
            "root/.cache/r",
            "home/old/.cache/o",
            "home/alice/doc.txt",
            "home/alice/.cache/c",
            "home/alice/.cache/tracker3/meta.db",
            "home/alice/.local/share/baloo/index",
            "home/alice/.local/share/Trash/files/t",
            "home/alice/.thumbnails/x.png",
            "home/alice/.xsession-errors",
            "home/alice/Caches/kept"};
  }

  // Switches on just the given choices and returns the tree's files that the walk did not report;
  // folders are not compared. A list file, when given, is written before filter() is called and
  // removed after the walk, so the next call starts without it.
  std::set<std::string> leftOut(const std::set<std::string>& choices, const std::string& listFile = "") {
    ScopedEnvironment local("KAVRELL_LOCAL_ROOT", root_.path());
    if (!listFile.empty()) {
      std::filesystem::create_directories(root_.at("etc/kavrell"));
      testing::writeFile(root_.at("etc/kavrell/StdExclusions.plist"), listFile);
    }
    ExcludeALaCarteFilterDef definition;
    for (const auto& choice : choices) definition.setFilter(choice, true);
    auto record = testing::walk(root_.path(), definition.filter());
    std::set<std::string> missing;
    for (const auto& item : tree()) {
      if (!record->files.count(item)) missing.insert(item);
    }
    if (!listFile.empty()) std::filesystem::remove(root_.at("etc/kavrell/StdExclusions.plist"));
    return missing;
  }

  TemporaryFolder root_;
};

TEST_F(StandardExclusions, EachChoiceLeavesOutItsPlaces) {
  EXPECT_EQ(leftOut({}), std::set<std::string>{});
  // Root and old keep their `.cache`, since uids 0 and 999 are not regular users.
  EXPECT_EQ(leftOut({"cache"}), (std::set<std::string>{"var/cache/apt/pkgcache.bin", "home/alice/.cache/c",
                                                       "home/alice/.cache/tracker3/meta.db"}));
  EXPECT_EQ(leftOut({"spotlight"}),
            (std::set<std::string>{"home/alice/.cache/tracker3/meta.db", "home/alice/.local/share/baloo/index"}));
  // `.Trash-1000` carries alice's uid and is emptied; `.Trash-999` stays because 999 is not a
  // regular user's uid.
  EXPECT_EQ(leftOut({"trash"}),
            (std::set<std::string>{".Trash-1000/files/gone", "home/alice/.local/share/Trash/files/t"}));
  // The built-in system list overlaps the cache and trash choices but does not contain them:
  // `.Trash-1000` and the baloo index stay.
  EXPECT_EQ(leftOut({"timemachine"}),
            (std::set<std::string>{"var/cache/apt/pkgcache.bin", "var/tmp/t1", "var/log/syslog",
                                   "var/log/old/syslog.1", "var/spool/cups/job", "tmp/t2", "proc/p", "lost+found/l",
                                   "home/alice/.cache/c", "home/alice/.cache/tracker3/meta.db",
                                   "home/alice/.local/share/Trash/files/t", "home/alice/.thumbnails/x.png",
                                   "home/alice/.xsession-errors"}));
}

TEST_F(StandardExclusions, KeepsTheFoldersARestoredSystemNeeds) {
  ScopedEnvironment local("KAVRELL_LOCAL_ROOT", root_.path());
  auto definition = ExcludeALaCarteFilterDef::defaultFilterDef();
  definition->setFilter("trash", true);
  auto record = testing::walk(root_.path(), definition->filter());
  for (const char* folder : {"tmp", "proc", "var/tmp", "var/log", "var/log/old", "var/cache", ".Trash-1000"}) {
    EXPECT_TRUE(record->folders.count(folder)) << folder;  // entered: its contents are left out, not it
  }
  // A refused item is recorded as a placeholder, a folder with a trailing slash. `lost+found` is
  // refused as a whole, while `tmp` is entered and its `t2` refused.
  EXPECT_TRUE(record->placeholders.count("lost+found/"));
  EXPECT_TRUE(record->placeholders.count("tmp/t2"));
  EXPECT_TRUE(record->placeholders.count("home/alice/.local/share/Trash/"));  // a per-user item of the system list
}

TEST_F(StandardExclusions, TheSystemListFileReplacesTheBuiltInCopy) {
  PlistDictionary list;
  list["ContentsExcluded"] = PlistArray{"/etc", "relative/ignored"};
  list["UserPathsExcluded"] = PlistArray{"doc.txt", "../../etc/hostname"};
  PlistData data = dataFromPropertyList(list, PropertyListFormat::XML);
  std::string text(data.begin(), data.end());
  // The list file replaces the built-in entries, so `proc/p` and `tmp/t2` come back, but the cache
  // places stay left out though the file does not name them. `/etc` accounts for `etc/hostname`,
  // and `doc.txt` is looked up in alice's home.
  EXPECT_EQ(leftOut({"timemachine"}, text),
            (std::set<std::string>{"etc/hostname", "var/cache/apt/pkgcache.bin", "home/alice/doc.txt",
                                   "home/alice/.cache/c", "home/alice/.cache/tracker3/meta.db"}));
  // A file that gives no entries falls back to the built-in copy.
  EXPECT_TRUE(leftOut({"timemachine"}, "not a property list").count("proc/p"));
}

TEST(UserInfo, RegularUsersFollowTheLinuxConvention) {
  // 999 is one below the first accepted uid, 65534 is the usual nobody, and 4294967295 is -1 as an
  // unsigned 32-bit number.
  for (uint32_t uid : {0u, 999u, 65534u, 4294967295u}) EXPECT_FALSE(UserInfo::isRegularUser(uid)) << uid;
  for (uint32_t uid : {1000u, 1001u, 60000u}) EXPECT_TRUE(UserInfo::isRegularUser(uid)) << uid;
  auto current = UserInfo::currentUserInfo();
  ASSERT_FALSE(current->users().empty());
  EXPECT_EQ(current->users().front().user, "root");
  UserInfo::setUserInfo(nullptr);
}

}  // namespace
}  // namespace kavrell
