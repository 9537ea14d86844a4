// WBRestorableObjectIdentifier: identifies an interface object across runs by its class
// name and its user-interface identifier, to find a view of a rebuilt window again.
// Immutable once made: any thread may read it. Keyed-archived as "class" and "id".
#pragma once

#include <optional>
#include <string>

#include "desktop/shell/model/VisualStatePreserving.h"
#include "platform/KeyedArchiver.h"

namespace kavrell {

class WBRestorableObjectIdentifier : public PlistObject {
 public:
  static constexpr const char* kClassName = "WBRestorableObjectIdentifier";

  WBRestorableObjectIdentifier(std::string originalClass, std::optional<std::string> identifier)
      : originalClass_(std::move(originalClass)), identifier_(std::move(identifier)) {}
  // The object's class name and its user-interface identifier when it has one.
  explicit WBRestorableObjectIdentifier(const KeyValueObservable& object);

  const std::string& originalClass() const { return originalClass_; }
  const std::optional<std::string>& identifier() const { return identifier_; }

  // False for null; else the class names must be equal and, when the object has
  // user-interface identification, its identifier must equal this one (both none
  // counts as equal).
  bool matchesObject(const KeyValueObservable* object) const;

  bool operator==(const WBRestorableObjectIdentifier& other) const {
    return originalClass_ == other.originalClass_ && identifier_ == other.identifier_;
  }
  size_t hash() const;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  void encodeWithCoder(KeyedArchiver& coder) const override;
  bool isEqual(const PlistObject& other) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

  // Registers the class with the keyed unarchiver (once; any thread).
  static void registerArchivedClass();

 protected:
  // Reads "class" and "id"; raises "Data" when "class" is not a text.
  static std::pair<std::string, std::optional<std::string>> decodeBase(KeyedUnarchiver& coder);

 private:
  std::string originalClass_;
  std::optional<std::string> identifier_;
};

}  // namespace kavrell
