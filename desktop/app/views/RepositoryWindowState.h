// RepositoryWindowState: the archive window controller's part of the window's view
// state: the sidebar selections, the item browser controller, the view criteria and
// the stack last chosen, under the controller's class name. The window owns it and
// answers it as its window controller to the view-state machinery. GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/VisualStatePreserving.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class RepositoryWindow;

class RepositoryWindowState : public KeyValueObservable, public WBVisualStatePreserving {
 public:
  explicit RepositoryWindowState(RepositoryWindow& window) : window_(window) { registerValueClasses(); }

  // The value classes the window's state holds (the browser's root and snapshots),
  // allowed when a state file is read.
  static void registerValueClasses();

  // The item browser controller of the window (none before the browser is embedded).
  KeyValueObservable* browserState() const;
  KeyValueObservable* criteriaState() const;
  const std::string& defaultStackID() const { return defaultStackID_; }
  void setDefaultStackID(std::string identifier) { defaultStackID_ = std::move(identifier); }

  std::optional<std::vector<std::string>> persistantStateKeyPaths() const override;
  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  RepositoryWindow& window_;
  std::string defaultStackID_;
};

}  // namespace kavrell
