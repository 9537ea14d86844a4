// WBPersistentViewWindow: a window that remembers how the user left it. When ordered
// out it captures the state of itself, its delegate (when not the controller), its
// window controller, its content view controller and every view of its content view
// tree that takes part, in that order, as an archived array of WBRestorableViewData;
// the first time it is ordered in it restores the state it stored. Plain windows keep
// the state in the user defaults under persistentViewStateKey; document windows in a
// file (WBPersistentViewDocumentWindow).
//
// The views library derives its window adapter from this class and answers the
// window's parts; this class owns none of them. A window's own state is its frame.
// Unreadable state is reported to the system log ("window restoration data invalid:
// ...") and ignored. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/ViewStateRect.h"
#include "desktop/shell/model/VisualStatePreserving.h"
#include "desktop/shell/model/WBRestorableViewData.h"

namespace kavrell {

class WBUserPreferences;

class WBPersistentViewWindow : public KeyValueObservable, public WBVisualStatePreserving {
 public:
  static constexpr const char* kClassName = "WBPersistentViewWindow";
  // Identifiers of the records of the window's own objects.
  static constexpr const char* kWindowStateIdentifier = "_WBWindowState_";
  static constexpr const char* kDelegateStateIdentifier = "_WBWindowDelegateState_";
  static constexpr const char* kControllerStateIdentifier = "_WBWindowControllerState_";
  static constexpr const char* kContentControllerStateIdentifier = "_WBContentControllerState_";

  // defaults and domain: where plain windows keep their state (document windows pass none).
  WBPersistentViewWindow(std::shared_ptr<WBUserPreferences> defaults, std::string domain);
  ~WBPersistentViewWindow() override;

  // The window's parts, as the views know them; null when the window has none.
  virtual KeyValueObservable* windowDelegate() const = 0;
  virtual KeyValueObservable* windowController() const = 0;
  virtual KeyValueObservable* contentViewController() const = 0;
  virtual RestorableView* contentView() const = 0;
  virtual ViewStateRect frame() const = 0;
  // Sets the frame without display.
  virtual void setFrame(const ViewStateRect& frame) = 0;
  virtual std::optional<std::string> windowIdentifier() const { return std::nullopt; }
  // The interface file of the window controller; empty when none.
  virtual std::string interfaceFileName() const { return {}; }
  virtual std::string title() const { return {}; }

  bool stateRestored() const { return stateRestored_; }

  // The window's own state: {"frame": its frame}.
  PlistValue persistentViewState() const;
  void setPersistentViewState(const PlistValue& state);

  // The archived state of the window now.
  PlistData currentViewState() const;
  // Restores from such data; unreadable data is logged and changes nothing.
  void setCurrentViewState(const PlistData& data);

  // "WBViewState-" and the window identifier, else the interface file name, else the
  // class name (with the percent-encoded title for a window of exactly this class).
  virtual std::string persistentViewStateKey() const;
  virtual void preserveViewState(const PlistData& data);
  virtual std::optional<PlistData> preservedViewState() const;

  // Called by the views before the window is ordered in (true) or out (false): the first
  // ordering in restores the stored state; ordering out stores the current one.
  void orderWindow(bool orderingIn);

  // The snapshots of state data; raises on data that is not an archived array of them.
  static std::vector<WBRestorableViewDataRef> decodeViewState(const PlistData& data);
  static PlistData encodeViewState(const std::vector<WBRestorableViewDataRef>& records);

  static const KeyPathRegistry& windowKeyPathRegistry();
  const KeyPathRegistry& keyPathRegistry() const override { return windowKeyPathRegistry(); }

 private:
  void applyRecord(const WBRestorableViewData& record);

  std::shared_ptr<WBUserPreferences> defaults_;
  std::string domain_;
  bool stateRestored_ = false;
};

}  // namespace kavrell
