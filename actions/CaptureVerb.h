// CaptureVerb: captures a list of items into the action's archive ("capture").
// Keyed form: "urls" (MinimalItemArray), "nodedup", "revisionist", "verify" (booleans).
// Read only: the older item list "items" (path texts and file URLs, used when "urls" is
// absent) and the older exclusion definitions "filter" and "ignore", kept for the client
// to convert and never written back.
#pragma once

#include <memory>

#include "actions/ActionVerb.h"
#include "processing/MinimalItemArray.h"

namespace kavrell {

class CaptureVerb : public ActionVerb {
 public:
  static constexpr const char* kClassName = "CaptureVerb";

  // The item list, made empty on first use.
  std::shared_ptr<MinimalItemArray> captureSet() const;
  bool ignoreHistory() const { return ignoreHistory_; }
  void setIgnoreHistory(bool on) { ignoreHistory_ = on; }
  bool disableDeDup() const { return disableDeDup_; }
  void setDisableDeDup(bool on) { disableDeDup_ = on; }
  bool postVerify() const { return postVerify_; }
  void setPostVerify(bool on) { postVerify_ = on; }
  const PlistObjectRef& legacyExcludeDef() const { return legacyExcludeDef_; }
  const PlistObjectRef& legacyIgnoreDef() const { return legacyIgnoreDef_; }

  std::optional<std::string> commandName() const override { return std::string("capture"); }
  bool isValid() const override;
  // Each item's hardened path becomes a target (and its URL goes to the chaperone), then
  // the history, deferred de-duplication and verification switches.
  void setupCommand(ArchiveCommandSettings& command, URLResourceChaparone* chaparone) const override;
  std::string displayDescription() const override;

  std::string className() const override { return kClassName; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static PlistObjectRef decode(KeyedUnarchiver& coder);

 protected:
  bool sameFields(const ActionVerb& other) const override;

 private:
  mutable std::shared_ptr<MinimalItemArray> captureItems_;
  bool ignoreHistory_ = false;
  bool disableDeDup_ = false;
  bool postVerify_ = false;
  PlistObjectRef legacyExcludeDef_;
  PlistObjectRef legacyIgnoreDef_;
};

}  // namespace kavrell
