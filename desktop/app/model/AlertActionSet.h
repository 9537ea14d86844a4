// AlertActionSet: the follow-up actions an alert for a failed command or open offers
// (acknowledge, close, reindex, repair, open the log, recover or import the key), as a
// set of action numbers (AlertAction, 1-7; 0 is no action and never held). Everything
// that lists the actions lists them in ascending number.
//
// ClientAlertInfo: an alert description (texts and style of an AlertInfo kind) with the
// set of actions it offers; it turns into an alert request whose buttons are the actions
// (responses: the action numbers) and into an error whose recovery options are the
// actions, so an error presentation offers the same choices and an
// AlertRecoveryAttempter gets the chosen one back.
//
// Value-like objects used by one thread at a time; a ClientAlertInfo is shared
// (shared_ptr) because the errors it makes carry it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"
#include "foundation/AlertInfo.h"
#include "foundation/KLException.h"
#include "platform/PlistValue.h"

namespace kavrell {

class AlertActionSet {
 public:
  static constexpr const char* kClassName = "AlertActionSet";

  // A set of the listed actions; the list ends at its first 0.
  static AlertActionSet alertActionSetWithActions(std::initializer_list<uint32_t> actions) {
    return AlertActionSet(actions);
  }
  AlertActionSet() = default;
  // The listed actions; the list ends at its first 0.
  AlertActionSet(std::initializer_list<uint32_t> actions);
  // The count numbers of the array; zeros are skipped.
  AlertActionSet(const uint32_t* actions, size_t count);

  size_t count() const { return actionSet_.size(); }
  bool includesAction(uint32_t action) const { return actionSet_.count(action) != 0; }
  // The button title of an action: "OK", "Close", "Reindex", "Repair", "Open Log",
  // "Recover Key", "Import Key"; none for 0 and for numbers outside the table.
  static std::optional<std::string> descriptionForAction(uint32_t action);

  // 0 is ignored.
  void includeAction(uint32_t action);
  void includeSet(const AlertActionSet& other);
  void excludeAction(uint32_t action) { actionSet_.erase(action); }
  void excludeSet(const AlertActionSet& other);
  // Keeps only the actions the other set includes too.
  void limitToSet(const AlertActionSet& other);

  // The actions in ascending number.
  std::vector<uint32_t> actions() const { return {actionSet_.begin(), actionSet_.end()}; }
  // "AlertActionSet<address>{(n, n, ...)}".
  std::string description() const;
  bool operator==(const AlertActionSet& other) const { return actionSet_ == other.actionSet_; }

 private:
  std::set<uint32_t> actionSet_;
};

// Gets the option an error presentation's user chose among the recovery options of an
// error made by ClientAlertInfo (the document controller acts on it).
class AlertRecoveryAttempter : public PlistObject {
 public:
  static constexpr const char* kClassName = "AlertRecoveryAttempter";
  // optionIndex counts the error's recovery options; answers whether it recovered.
  virtual bool attemptRecoveryFromError(const ErrorValue& error, size_t optionIndex) = 0;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  // Not stored: the attempter lives only in errors of this process.
  void encodeWithCoder(KeyedArchiver&) const override {}
};

class ClientAlertInfo : public PlistObject, public std::enable_shared_from_this<ClientAlertInfo> {
 public:
  using Ref = std::shared_ptr<ClientAlertInfo>;
  static constexpr const char* kClassName = "AlertInfo";
  static constexpr const char* kErrorDomain = "KavrellErrorDomain";
  static constexpr const char* kRecoveryActionsKey = "KLRecoveryActions";
  static constexpr const char* kAlertInfoKey = "KLAlertInfo";
  static constexpr const char* kRecoveryAttempterKey = "NSRecoveryAttempter";
  static constexpr const char* kLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";
  static constexpr const char* kLocalizedRecoveryOptionsKey = "NSLocalizedRecoveryOptions";

  // The kind's texts and style with the actions its template names (none for a plain
  // AlertInfo). A missing kind is the plain one.
  static Ref make(std::shared_ptr<const AlertInfo> kind);
  // The kind's texts and style offering exactly the given actions.
  static Ref makeWithActionSet(AlertActionSet actionSet, std::shared_ptr<const AlertInfo> kind = nullptr);

  ClientAlertInfo(std::shared_ptr<const AlertInfo> kind, AlertActionSet actionSet);

  unsigned alertStyle() const { return kind_->alertStyle(); }
  std::string message() const { return kind_->message(); }
  std::string informativeText() const { return kind_->informativeText(); }
  std::optional<std::string> helpTag() const { return kind_->helpTag(); }
  // Callers change the offered actions here before they ask for the alert or the error.
  AlertActionSet& actionSet() { return actionSet_; }
  const AlertActionSet& actionSet() const { return actionSet_; }

  // An alert of the info's style and texts with one button per action, in ascending
  // number, each answering its action number; the first is the default one.
  AlertRequest alert() const;
  // An error of domain "KavrellErrorDomain", code 0: the extra information, then the
  // attempter, the message, the informative text, the action titles and numbers (when
  // any) and this info itself, later entries replacing earlier ones of the same key.
  ErrorValue errorWithRecoveryAttempter(std::shared_ptr<AlertRecoveryAttempter> attempter,
                                        const std::optional<PlistDictionary>& extraInfo) const;

  std::string className() const override { return kClassName; }
  std::string description() const override;
  // Not stored: alert infos live only in this process.
  void encodeWithCoder(KeyedArchiver&) const override {}

 private:
  std::shared_ptr<const AlertInfo> kind_;
  AlertActionSet actionSet_;
};

// The action number of the recovery option at the index of an error made by
// ClientAlertInfo; none when the error offers no such option.
std::optional<uint32_t> recoveryActionOfError(const ErrorValue& error, size_t optionIndex);

}  // namespace kavrell
