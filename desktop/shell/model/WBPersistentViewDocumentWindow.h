// WBPersistentViewDocumentWindow: a persistent window of a document (archive, action
// and stack windows) that keeps its state in a file of its own, "<kind>-<identifier>.data"
// in the "ViewStates" folder of the user's preferences. The folder is chosen once per
// process; the first window that stores a state registers, once per process, the
// pruning of files older than 273 days when the application will terminate
// (kApplicationWillTerminateNotification on the default notification center).
// Main thread only; pruneViewStates from any thread.
#pragma once

#include <chrono>

#include "desktop/shell/model/WBPersistentViewWindow.h"

namespace kavrell {

// Posted by the application when it is about to quit.
inline constexpr const char* kApplicationWillTerminateNotification = "ApplicationWillTerminate";

class WBPersistentViewDocumentWindow : public WBPersistentViewWindow {
 public:
  static constexpr const char* kClassName = "WBPersistentViewDocumentWindow";
  // State files unchanged for longer than this are pruned.
  static constexpr std::chrono::seconds kViewStateLifetime{23587200};

  WBPersistentViewDocumentWindow();

  // The window's class name.
  virtual std::string documentKind() const;
  // The window's address; subclasses answer an identifier that lasts across runs.
  virtual std::string documentIdentifier() const;

  // "<kind>-<identifier>.data"; '/' and '%' of either part percent-encoded so that the
  // name stays one file of the folder whatever an archive names itself.
  std::string persistentViewStateKey() const override;
  // The state file (fixed at first use).
  std::string viewStateURL() const;
  void preserveViewState(const PlistData& data) override;
  std::optional<PlistData> preservedViewState() const override;

  // The "ViewStates" folder; set it before the first window uses it (tests).
  static std::string viewStatesFolder();
  static void setViewStatesFolder(const std::string& folder);
  // Removes the folder's entries named "*.data" last modified more than
  // kViewStateLifetime before now (subfolders are not entered); failures are ignored.
  static void pruneViewStates(const std::string& folder, std::chrono::system_clock::time_point now);

  static const KeyPathRegistry& documentWindowKeyPathRegistry();
  const KeyPathRegistry& keyPathRegistry() const override { return documentWindowKeyPathRegistry(); }

 private:
  mutable std::string stateURL_;
};

}  // namespace kavrell
