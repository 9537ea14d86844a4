// ActionVerb: the "what" of an action: the engine command that runs it, whether the
// action is complete enough to run, its description, and the options it sets on the
// command before the run. One class per kind of operation, each stored in an action
// document under its own class name (CaptureVerb.h, MergeVerb.h, RepairVerb.h,
// StackVerb.h); the maintenance verbs without fields of their own are here.
//
// Verbs are shared (shared_ptr); decoded ones come out of the unarchiver as const objects
// (mutableVerb takes one back for editing). Used on one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/KeyedArchiver.h"
#include "platform/PlistValue.h"

namespace kavrell {

class ArchiveCommandSettings;
class URLResourceChaparone;

class ActionVerb : public PlistObject, public std::enable_shared_from_this<ActionVerb> {
 public:
  using Ref = std::shared_ptr<ActionVerb>;
  static constexpr const char* kClassName = "ActionVerb";
  static bool supportsSecureCoding() { return true; }

  ActionVerb() = default;

  // None for the base and the stack base: they run no command of their own.
  virtual std::optional<std::string> commandName() const { return std::nullopt; }
  virtual bool isValid() const { return false; }
  // Sets the verb's own options; the chaperone (or null) collects the URLs whose access
  // must stay open while the command runs.
  virtual void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const;
  virtual std::string displayDescription() const { return "Action"; }
  // "<class>.<address>(<displayDescription>)", for logs.
  std::string description() const override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver&) const override {}
  // Same class and same stored fields.
  bool isEqual(const PlistObject& other) const override;

  // Registers the decoders of every verb class (idempotent).
  static void registerForKeyedCoding();
  // Every verb class name.
  static KeyedUnarchiver::ClassSet verbClasses();

 protected:
  // The stored fields compared by isEqual; the base has none.
  virtual bool sameFields(const ActionVerb&) const { return true; }
};

// An editable verb from a decoded value; null when the value holds none.
ActionVerb::Ref mutableVerb(const PlistValue& value);

class CompactVerb : public ActionVerb {
 public:
  static constexpr const char* kClassName = "CompactVerb";
  std::optional<std::string> commandName() const override { return std::string("compact"); }
  bool isValid() const override { return true; }
  std::string displayDescription() const override { return "Compact"; }
  std::string className() const override { return kClassName; }
};

class VerifyVerb : public ActionVerb {
 public:
  static constexpr const char* kClassName = "VerifyVerb";
  std::optional<std::string> commandName() const override { return std::string("verify"); }
  bool isValid() const override { return true; }
  std::string displayDescription() const override { return "Verify"; }
  std::string className() const override { return kClassName; }
};

}  // namespace kavrell
