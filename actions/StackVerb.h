// StackVerb: the base of the verbs that work on one of the archive's stacks, chosen by
// its identifier; it runs no command of its own. CascadeVerb ("cascade") copies layers
// to the stack, VerifyStackVerb ("auditstack") audits it.
// Keyed form: "stack" and "stackName" (strings); CascadeVerb adds "verify" (boolean),
// VerifyStackVerb "lvl" (32-bit audit depth: 1 in a new verb, 0 when a document has none).
//
// From creation (or decoding) to destruction a stack verb follows the local notification
// "RepStackNameDidChange": one for its stack (identifier compared without regard to
// case) renames it. The identifier and name are locked: the notification may come on
// any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "actions/ActionVerb.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class StackVerb : public ActionVerb {
 public:
  static constexpr const char* kClassName = "StackVerb";
  static constexpr const char* kStackNameDidChange = "RepStackNameDidChange";
  // What a pop-up binding shows for no stack.
  static constexpr const char* kNoStackKey = "na";

  StackVerb();
  ~StackVerb() override;
  StackVerb(const StackVerb&) = delete;
  StackVerb& operator=(const StackVerb&) = delete;

  std::optional<std::string> stackID() const;
  void setStackID(std::optional<std::string> identifier);
  std::optional<std::string> stackDisplayName() const;
  void setStackDisplayName(std::optional<std::string> name);
  // The identifier, "na" for none; setting "na" clears it.
  std::string stackIDKey() const;
  void setStackIDKey(const std::string& key);

  bool isValid() const override { return stackID().has_value(); }
  // The stack and its display name when there is a stack; nothing otherwise.
  void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  bool sameFields(const ActionVerb& other) const override;
  // Reads the stack base's fields into the verb.
  void decodeStackFields(KeyedUnarchiver& coder);
  // The display name, or "stack" when none is known.
  std::string stackNameForDescription() const;

 private:
  void stackNameDidChange(const Notification& notification);

  mutable std::mutex lock_;
  std::optional<std::string> stackID_;           // under lock_
  std::optional<std::string> stackDisplayName_;  // under lock_
  NotificationCenter::Observer observer_ = 0;
};

class CascadeVerb : public StackVerb {
 public:
  static constexpr const char* kClassName = "CascadeVerb";

  bool postVerify() const { return postVerify_; }
  void setPostVerify(bool on) { postVerify_ = on; }

  std::optional<std::string> commandName() const override { return std::string("cascade"); }
  void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const override;
  std::string displayDescription() const override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  bool sameFields(const ActionVerb& other) const override;

 private:
  bool postVerify_ = false;
};

class VerifyStackVerb : public StackVerb {
 public:
  static constexpr const char* kClassName = "VerifyStackVerb";

  int32_t verificationLevel() const { return verificationLevel_; }
  void setVerificationLevel(int32_t level) { verificationLevel_ = level; }

  std::optional<std::string> commandName() const override { return std::string("auditstack"); }
  void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const override;
  std::string displayDescription() const override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  bool sameFields(const ActionVerb& other) const override;

 private:
  int32_t verificationLevel_ = 1;
};

}  // namespace kavrell
