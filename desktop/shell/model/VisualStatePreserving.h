// The parts of interface objects that view-state persistence works with, as models see
// them: an object that takes part (WBVisualStatePreserving) names the key paths of its
// visual state, read and set through its key-path registry (KeyValueObserving); an
// object with a user-interface identifier answers it; a view knows its superview and
// subviews. A class is known by its registry's class name, which must be unique per
// class: view states record it and are restored only into objects of that class or of
// a class derived from it. The views library adapts its widgets to these interfaces.
// Main thread only, like the objects they describe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/KeyValueObserving.h"

namespace kavrell {

class WBVisualStatePreserving {
 public:
  virtual ~WBVisualStatePreserving() = default;
  // The key paths whose values are the object's visual state; none when the class
  // names none (then restorableStateKeyPaths is asked). The same for every object of
  // the class: they are read once per class name.
  virtual std::optional<std::vector<std::string>> persistantStateKeyPaths() const { return std::nullopt; }
  // The key paths the platform's own window restoration would keep.
  virtual std::optional<std::vector<std::string>> restorableStateKeyPaths() const { return std::nullopt; }
};

// An object with a user-interface identifier (none: it has none set).
class UserInterfaceItemIdentification {
 public:
  virtual ~UserInterfaceItemIdentification() = default;
  virtual std::optional<std::string> userInterfaceIdentifier() const = 0;
};

// A view of a window's view tree; subviews in their order.
class RestorableView : public KeyValueObservable {
 public:
  virtual RestorableView* superview() const = 0;
  virtual std::vector<RestorableView*> subviews() const = 0;
};

// The class name the view states record for an object.
inline const std::string& restorableClassName(const KeyValueObservable& object) {
  return object.keyPathRegistry().className();
}

// Whether the object takes part (adopts WBVisualStatePreserving).
inline const WBVisualStatePreserving* visualStatePreserving(const KeyValueObservable* object) {
  return dynamic_cast<const WBVisualStatePreserving*>(object);
}

}  // namespace kavrell
