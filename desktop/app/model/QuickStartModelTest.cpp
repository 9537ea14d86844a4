/*
 * Runs the quick-start model without a window: recent paths come from lambdas, and actions are
 * recorded in local variables. The menu tests compare tag and title of each entry as one text.
 * Only the preference test touches files, in a temporary folder, and it opens new stores so that
 * values have to come from disk.
 */
#include "desktop/app/model/QuickStartModel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app/model/ClientPreferences.h"
#include "platform/PreferencesStore.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

namespace fs = std::filesystem;

// Joins tag and title, as in "0 Work.varnia", so one comparison catches a wrong order, tag or
// folder.
std::vector<std::string> titles(const QuickStartModel& model) {
  std::vector<std::string> out;
  for (const auto& item : model.recentItems()) out.push_back(std::to_string(item.tag) + " " + item.title());
  return out;
}

TEST(QuickStartModelTest, RecentArchivesAreTaggedInOrderAndAmbiguousNamesShowTheirFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> recent;
    std::vector<std::string> titles;
  };
  // In the third case only the two Work.varnia entries gain a folder; Photos.varnia is unique and
  // stays plain. In the last, the relative Work.varnia is dropped before names are counted, so the
  // remaining one is not ambiguous and gets tag 0 although it came fourth.
  const Case cases[] = {
      {"none", {}, {}},
      {"single names show no folder", {"/home/a/Work.varnia", "/home/a/Photos.varnia"}, {"0 Work.varnia", "1 Photos.varnia"}},
      {"equal names show their folders",
       {"/home/a/Work.varnia", "/mnt/disk/Work.varnia", "/home/a/Photos.varnia"},
       {"0 Work.varnia \u2014 a", "1 Work.varnia \u2014 disk", "2 Photos.varnia"}},
      {"other files and relative paths are left out",
       {"/home/a/notes.txt", "Work.varnia", "/home/a/Daily.action", "/home/a/Work.varnia"},
       {"0 Work.varnia"}},
  };
  for (const Case& c : cases) {
    QuickStartModel model([&] { return c.recent; }, {});
    model.reload();
    EXPECT_EQ(titles(model), c.titles) << c.name;
    EXPECT_EQ(model.recentMenuEnabled(), !c.titles.empty()) << c.name;
  }
}

TEST(QuickStartModelTest, ReloadTakesTheRecentListAnew) {
  std::vector<std::string> recent{"/a/One.varnia"};
  QuickStartModel model([&] { return recent; }, {});
  model.reload();
  recent = {"/a/Two.varnia", "/b/Two.varnia"};
  // The provider's list has already changed, but the model keeps the old entries until it is
  // reloaded.
  EXPECT_EQ(titles(model), (std::vector<std::string>{"0 One.varnia"}));
  model.reload();
  // The folder path is kept whole, while the title shows only its last part, "b".
  EXPECT_EQ(model.recentItems()[1].folderPath, "/b");
  EXPECT_EQ(titles(model), (std::vector<std::string>{"0 Two.varnia \u2014 a", "1 Two.varnia \u2014 b"}));
}

TEST(QuickStartModelTest, ChoosingARecentArchiveOpensItAndClosesOnlyOnSuccess) {
  std::vector<std::string> opened;
  bool succeed = true;
  QuickStartActions actions;
  actions.openArchive = [&](const std::string& path) {
    opened.push_back(path);
    return succeed;
  };
  QuickStartModel model([] { return std::vector<std::string>{"/a/One.varnia", "/a/Two.varnia"}; }, actions);
  model.reload();
  EXPECT_TRUE(model.openRecent(1));
  // The callback holds this variable by reference, so the change reaches the model's stored
  // actions.
  succeed = false;
  EXPECT_FALSE(model.openRecent(0));
  // Tags outside the list taken at opening do nothing.
  EXPECT_FALSE(model.openRecent(2));
  EXPECT_FALSE(model.openRecent(-1));
  // The failed open is listed too, because its callback did run; the two tags outside the list add
  // nothing.
  EXPECT_EQ(opened, (std::vector<std::string>{"/a/Two.varnia", "/a/One.varnia"}));
  EXPECT_TRUE(QuickStartModel::closesWhenMainWindowChanges(false));
  EXPECT_FALSE(QuickStartModel::closesWhenMainWindowChanges(true));
}

TEST(QuickStartModelTest, ButtonsCallTheirActions) {
  std::vector<std::string> calls;
  bool shown = true;
  QuickStartActions actions;
  actions.newArchive = [&] { calls.push_back("new archive"); };
  actions.openArchivePanel = [&] { calls.push_back("open"); };
  actions.newAction = [&] { calls.push_back("new action"); };
  // Getter and setter share one variable, so the value set through the model can be read back
  // through it.
  actions.autoShow = [&] { return shown; };
  actions.setAutoShow = [&](bool show) { shown = show; };
  QuickStartModel model([] { return std::vector<std::string>{}; }, actions);
  model.newArchive();
  model.openArchivePanel();
  model.newAction();
  model.setAutoShow(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"new archive", "open", "new action"}));
  EXPECT_FALSE(model.autoShow());
  // Without callbacks nothing happens and the window shows at launch.
  QuickStartModel bare(nullptr, {});
  bare.newArchive();
  // This model was never reloaded, so its list is empty and even tag 0 is outside it.
  EXPECT_FALSE(bare.openRecent(0));
  EXPECT_TRUE(bare.autoShow());
}

TEST(QuickStartModelTest, AutoShowPreferenceDefaultsToYesAndSurvivesADamagedFile) {
  testing::TemporaryFolder folder{"quickstart"};
  PreferencesStore::Roots roots{(fs::path(folder.path()) / "user/Library").string(),
                                (fs::path(folder.path()) / "local/Library").string()};
  {
    // The scope ends this store before the next one reads, so the false below must have reached
    // the file.
    PreferencesStore store(roots);
    EXPECT_TRUE(QuickStartModel::readAutoShow(store));
    QuickStartModel::writeAutoShow(store, false);
  }
  PreferencesStore reread(roots);
  EXPECT_FALSE(QuickStartModel::readAutoShow(reread));

  std::string file = reread.userFile(ClientPreferences::kClientDomain);
  std::ofstream(file, std::ios::trunc) << "not a property list";
  // A new store is used because the earlier one may still hold the value it read before the file
  // was overwritten.
  PreferencesStore damaged(roots);
  EXPECT_TRUE(QuickStartModel::readAutoShow(damaged));
}

}  // namespace
}  // namespace kavrell
