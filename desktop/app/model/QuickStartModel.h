// QuickStartModel: what the quick-start window shows and does, without a window
// system. The window opens when the client starts without a document and the
// KLAutoShowQuickStart preference is set; it offers the recent archives in a pop-up
// menu, buttons for a new archive, opening an archive and a new action, and a check
// box for that preference.
//
// The recent archives come from an injected provider (absolute paths, most recent
// first); the buttons' and the menu's work is done through injected callbacks that the
// launch code fills. The window view owns one model and calls it on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavrell {

class PreferencesStore;

// One entry of the recent-archives menu. Its tag is its index in the list taken when
// the window was opened.
struct QuickStartRecentItem {
  int tag = 0;
  std::string path;
  // The archive's display name (its file name).
  std::string displayName;
  // Set only when another entry has the same display name: the folder that holds
  // this archive, and that folder's display name.
  std::string folderPath;
  std::string folderDisplayName;

  // The menu item's text: the display name, followed by " — " and the folder's name
  // when the name alone is ambiguous.
  std::string title() const;
};

struct QuickStartActions {
  // Opens the archive with its window; false when it failed (the callee presents the error).
  std::function<bool(const std::string& path)> openArchive;
  std::function<void()> newArchive;
  std::function<void()> openArchivePanel;
  std::function<void()> newAction;
  // Reads and writes KLAutoShowQuickStart.
  std::function<bool()> autoShow;
  std::function<void(bool)> setAutoShow;
};

class QuickStartModel {
 public:
  // Texts of the window.
  static constexpr const char* kWindowTitle = "Welcome to Kavrell";
  static constexpr const char* kRecentTitle = "Open Recent Archive";
  static constexpr const char* kNewArchiveTitle = "New Archive\u2026";
  static constexpr const char* kOpenArchiveTitle = "Open Archive\u2026";
  static constexpr const char* kNewActionTitle = "New Action\u2026";
  static constexpr const char* kAutoShowTitle = "Show this window when Kavrell starts";
  // The path extension of archives.
  static constexpr const char* kArchiveExtension = ".varnia";

  using RecentPathsProvider = std::function<std::vector<std::string>()>;

  QuickStartModel(RecentPathsProvider recentPaths, QuickStartActions actions);

  // Takes the recent archives anew (each time the window opens). Entries that are not
  // absolute archive paths are left out.
  void reload();
  const std::vector<QuickStartRecentItem>& recentItems() const { return recentItems_; }
  bool recentMenuEnabled() const { return !recentItems_.empty(); }

  // A recent item was chosen: opens it; true when the window should close (the open
  // succeeded). A tag outside the list does nothing.
  bool openRecent(int tag);
  void newArchive() const;
  void openArchivePanel() const;
  void newAction() const;
  // A button is enabled only when the launch code gave it its work.
  bool newArchiveEnabled() const { return bool(actions_.newArchive); }
  bool openArchiveEnabled() const { return bool(actions_.openArchivePanel); }
  bool newActionEnabled() const { return bool(actions_.newAction); }
  bool autoShow() const;
  void setAutoShow(bool show) const;

  // Another window became the main window: the quick-start window closes then.
  static bool closesWhenMainWindowChanges(bool quickStartIsMain) { return !quickStartIsMain; }

  // The autoshow preference in the client's domain of the store, its registered value
  // (YES) when unset or not a boolean.
  static bool readAutoShow(PreferencesStore& store);
  static void writeAutoShow(PreferencesStore& store, bool show);

 private:
  RecentPathsProvider recentPaths_;
  QuickStartActions actions_;
  std::vector<QuickStartRecentItem> recentItems_;
};

}  // namespace kavrell
