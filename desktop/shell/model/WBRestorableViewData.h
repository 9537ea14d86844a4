// WBRestorableViewData: a snapshot of the visual state of one interface object (a
// window, its delegate or controller, a view controller or a view): the values of the
// key paths its class names, objects that take part themselves as nested snapshots,
// and for a view the identifiers of its ancestors from the window's content view down
// to its superview, by which the view is found again in a rebuilt window.
//
// Archived form (keyed): "class" and "id" (the identifier), "prop_cls" (the names of
// the classes of the values beyond the plain property-list kinds, absent when none),
// "props" (key path to value, none stored as null) and "path". Decoding admits under
// "prop_cls" only this program's view-state classes (viewStateValueClasses); any other
// name makes the data unreadable, so a state file can never name the classes it is
// decoded with.
//
// Immutable once made: any thread may read a snapshot; capturing and restoring touch
// interface objects and run on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/model/WBRestorableObjectIdentifier.h"

namespace kavrell {

class WBRestorableViewData;
using WBRestorableViewDataRef = std::shared_ptr<const WBRestorableViewData>;

class WBRestorableViewData : public WBRestorableObjectIdentifier {
 public:
  static constexpr const char* kClassName = "WBRestorableViewData";

  WBRestorableViewData(std::string originalClass, std::optional<std::string> identifier, PlistDictionary properties,
                       std::optional<std::vector<WBRestorableObjectIdentifier>> path);

  // The key paths of the object: its class's persistantStateKeyPaths, else its
  // restorableStateKeyPaths, plus "persistentViewState" when the object can read and
  // set it. Kept per class name for the life of the process.
  static std::vector<std::string> persistantStateKeyPathsForObject(const KeyValueObservable& object);

  // A snapshot of the object; null when it does not take part or names no key path.
  static WBRestorableViewDataRef makeWithObject(const KeyValueObservable& object,
                                                std::optional<std::string> identifier);
  // A snapshot of a view under its user-interface identifier, with the path that
  // locates it below contentView (the window's content view).
  static WBRestorableViewDataRef makeWithView(const RestorableView& view, const RestorableView& contentView);

  // Puts the captured values back into an object of the recorded class (or a class
  // derived from it); anything else is left alone.
  void restoreObject(KeyValueObservable& object) const;
  // The view of the window (given by its content view) that the snapshot was taken
  // from; null when the window has no such view now.
  RestorableView* viewInWindow(RestorableView& contentView) const;

  const PlistDictionary& restorableProperties() const { return properties_; }
  const std::optional<std::vector<WBRestorableObjectIdentifier>>& path() const { return path_; }

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

  // Registers this class and WBRestorableObjectIdentifier with the keyed unarchiver.
  static void registerArchivedClasses();

  // The class names "prop_cls" may hold: this class, WBRestorableObjectIdentifier and
  // those added by registerViewStateValueClass (value objects of the program's views).
  static std::set<std::string> viewStateValueClasses();
  static void registerViewStateValueClass(const std::string& className);

  // The names "prop_cls" records for the properties: classes of every key and value,
  // collections walked, the plain property-list kinds left out.
  static std::set<std::string> propertyClassNames(const PlistDictionary& properties);

 private:
  PlistDictionary properties_;
  std::optional<std::vector<WBRestorableObjectIdentifier>> path_;
};

}  // namespace kavrell
