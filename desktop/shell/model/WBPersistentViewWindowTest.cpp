#include "desktop/shell/model/WBPersistentViewWindow.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "desktop/shell/model/testing/ViewStateFixtures.h"
#include "foundation/WBUserPreferences.h"
#include "platform/NotificationCenter.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

constexpr const char* kDomain = "com.kavrell.client";

using testing::StandInWindow;
using testing::StandInWindowOf;

// A window class of its own, as the archive and action windows are.
class NamedWindow : public StandInWindow {
 public:
  using StandInWindow::StandInWindow;
  std::optional<std::string> identifier;
  std::string interfaceFile;
  std::string windowTitle;
  std::optional<std::string> windowIdentifier() const override { return identifier; }
  std::string interfaceFileName() const override { return interfaceFile; }
  std::string title() const override { return windowTitle; }
  // Chained to the base registry so that "persistentViewState" is still found, while the class
  // goes by a name of its own.
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r("NamedWindow", &WBPersistentViewWindow::windowKeyPathRegistry());
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

// It has no registry of its own and so still counts as WBPersistentViewWindow, which is the case
// where the title becomes part of the key.
class TitledBaseWindow : public StandInWindow {
 public:
  using StandInWindow::StandInWindow;
  std::string windowTitle;
  std::string title() const override { return windowTitle; }
};

class ArchiveWindow : public StandInWindowOf<WBPersistentViewDocumentWindow> {
 public:
  std::string identifier = "archive-1";
  std::string documentIdentifier() const override { return identifier; }
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r("ArchiveWindow", &WBPersistentViewDocumentWindow::documentWindowKeyPathRegistry());
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

class PersistentWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = std::make_shared<PreferencesStore>(PreferencesStore::Roots{folder.at("user"), folder.at("local")});
    defaults = std::make_shared<WBUserPreferences>(store, DispatchQueue::serial("test.prefs"));
    // Set before a test makes its first document window, because a window's file is fixed at first
    // use.
    WBPersistentViewDocumentWindow::setViewStatesFolder(folder.at("ViewStates"));
    SystemLog::setSink([this](SystemLog::Type, const std::string& line) { logLines.push_back(line); });
  }
  // The sink captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { SystemLog::setSink(nullptr); }

  // Sets access and modification time alike, in whole seconds. It returns void because ASSERT_EQ
  // leaves the function with a plain return.
  static void setModified(const std::string& path, std::chrono::system_clock::time_point when) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static void touch(const std::string& path) { std::ofstream(path) << "x"; }

  // Declared first and so destroyed last, after the preferences that keep their files in it.
  kavrell::testing::TemporaryFolder folder;
  std::shared_ptr<WBUserPreferences> defaults;
  std::vector<std::string> logLines;
};

TEST_F(PersistentWindowTest, RestoresOnceOnTheFirstOrderingInAndStoresOnOrderingOut) {
  NamedWindow first(defaults, kDomain);
  first.identifier = "main";
  // Needed before the ordering out below: a window that was not ordered in first stores nothing.
  first.orderWindow(true);
  first.frame_ = {1, 2, 300, 400};
  first.orderWindow(false);

  NamedWindow second(defaults, kDomain);
  second.identifier = "main";
  // Ordered out twice before it was ever shown: the stored state is kept.
  second.orderWindow(false);
  second.orderWindow(false);
  // Ordering out does not count as being shown, so the restore is still to come.
  EXPECT_FALSE(second.stateRestored());
  second.orderWindow(true);
  EXPECT_TRUE(second.stateRestored());
  EXPECT_EQ(second.frame_, (ViewStateRect{1, 2, 300, 400}));
  // Stands for a move by the user, which a second ordering in must not undo.
  second.frame_ = {5, 5, 50, 50};
  second.orderWindow(true);  // no second restore
  EXPECT_EQ(second.frame_, (ViewStateRect{5, 5, 50, 50}));
}

TEST_F(PersistentWindowTest, DefaultsKeysNameTheWindow) {
  NamedWindow named(defaults, kDomain);
  // The names are added from the weakest to the strongest: class name, then interface file, then
  // identifier, each taking over the key from the one before.
  EXPECT_EQ(named.persistentViewStateKey(), "WBViewState-NamedWindow");
  named.interfaceFile = "Preferences";
  EXPECT_EQ(named.persistentViewStateKey(), "WBViewState-Preferences");
  named.identifier = "prefs";
  EXPECT_EQ(named.persistentViewStateKey(), "WBViewState-prefs");

  // Of a subclass, windows without identifiers share a key whatever their titles.
  NamedWindow other(defaults, kDomain);
  other.windowTitle = "Elsewhere";
  EXPECT_EQ(other.persistentViewStateKey(), "WBViewState-NamedWindow");

  // Of exactly the base class, titles tell them apart.
  TitledBaseWindow a(defaults, kDomain), b(defaults, kDomain);
  a.windowTitle = "Log: Home 1";
  b.windowTitle = "Log: Home 2";
  EXPECT_EQ(a.persistentViewStateKey(), "WBViewState-WBPersistentViewWindowLog%3A%20Home%201");
  EXPECT_NE(a.persistentViewStateKey(), b.persistentViewStateKey());
}

TEST_F(PersistentWindowTest, DocumentWindowsKeepAFilePerDocument) {
  ArchiveWindow window;
  window.identifier = "../../escape/x";
  window.orderWindow(true);
  window.frame_ = {3, 4, 500, 300};
  window.orderWindow(false);
  // The slashes are encoded and the dots stay, so "../../escape/x" ends as a single name within
  // the folder.
  std::string expected = folder.at("ViewStates") + "/ArchiveWindow-..%2F..%2Fescape%2Fx.data";
  EXPECT_EQ(window.viewStateURL(), expected);
  EXPECT_TRUE(std::filesystem::exists(expected));
  // Exactly one entry shows that neither a subfolder nor a leftover temporary file was made beside
  // the state file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.at("ViewStates")),
                          std::filesystem::directory_iterator()),
            1);

  ArchiveWindow again;
  again.identifier = window.identifier;
  again.orderWindow(true);
  EXPECT_EQ(again.frame_, (ViewStateRect{3, 4, 500, 300}));

  // A damaged file is logged and ignored.
  std::ofstream(expected, std::ios::trunc) << "bplist00 damaged";
  ArchiveWindow damaged;
  damaged.identifier = window.identifier;
  damaged.orderWindow(true);
  EXPECT_EQ(damaged.frame_, (ViewStateRect{10, 20, 640, 480}));
  ASSERT_EQ(logLines.size(), 1u);
  // With position 0, rfind can match at the start alone, which makes this a prefix test; the rest
  // of the line depends on the decoding error.
  EXPECT_EQ(logLines[0].rfind("window restoration data invalid: ", 0), 0u);

  ArchiveWindow unknown;
  unknown.identifier = "never stored";
  unknown.orderWindow(true);
  // A document without a file keeps its starting frame too, and the log count checked above
  // concerns the damaged file alone.
  EXPECT_EQ(unknown.frame_, (ViewStateRect{10, 20, 640, 480}));
  // The space stays as it is: file names encode just '/' and '%', unlike titles in defaults keys.
  EXPECT_EQ(unknown.persistentViewStateKey(), "ArchiveWindow-never stored.data");
}

TEST_F(PersistentWindowTest, PruningRemovesOnlyOldStateFiles) {
  std::string states = folder.at("ViewStates");
  // A folder whose name ends like a state file, to show that pruning does not enter it.
  std::filesystem::create_directories(states + "/sub.data");
  // A fixed time makes the ages exact. The lifetime of 23587200 seconds is 273 days of 86400, so
  // the cases at 272 and 274 days lie one day to either side; the two old files without the
  // ".data" ending must stay whatever their age.
  auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  auto daysAgo = [&](int days) { return now - std::chrono::hours(24 * days); };
  struct Case {
    std::string name;
    int age;
    bool kept;
  } cases[] = {
      {"young.data", 272, true}, {"old.data", 274, false}, {"old.plist", 400, true}, {"old", 400, true},
  };
  for (const auto& c : cases) {
    touch(states + "/" + c.name);
    setModified(states + "/" + c.name, daysAgo(c.age));
  }
  touch(states + "/sub.data/inner.data");
  setModified(states + "/sub.data/inner.data", daysAgo(400));
  // Done last, because creating inner.data changes the modification time of its folder.
  setModified(states + "/sub.data", daysAgo(1));

  WBPersistentViewDocumentWindow::pruneViewStates(states, now);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(states + "/" + c.name), c.kept) << c.name;
  // At 400 days it is past the lifetime and has the right ending, so only its place in a subfolder
  // keeps it.
  EXPECT_TRUE(std::filesystem::exists(states + "/sub.data/inner.data"));
  WBPersistentViewDocumentWindow::pruneViewStates(folder.at("missing"), now);  // nothing to do, no failure
}

TEST_F(PersistentWindowTest, TheApplicationsTerminationPrunesOnceAWindowStoredItsState) {
  std::string states = folder.at("ViewStates");
  ArchiveWindow window;
  window.orderWindow(true);
  // Storing the state is what registers the pruning; without it the notification below would
  // remove nothing.
  window.orderWindow(false);
  std::string stale = states + "/Stale-1.data";
  touch(stale);
  // Measured from the real clock, since this test cannot pass a time of its own through the
  // notification.
  setModified(stale, std::chrono::system_clock::now() - std::chrono::hours(24 * 274));
  NotificationCenter::defaultCenter().post(kApplicationWillTerminateNotification);
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The window's own file was written moments ago and is far within the lifetime.
  EXPECT_TRUE(std::filesystem::exists(window.viewStateURL()));
}

}  // namespace
}  // namespace kavrell
