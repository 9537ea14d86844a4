// Alert texts: what the user is told when a command ends with an exception. Failure
// sites only name an explanation key (".Explain"); the texts come from the constant
// template tables here, chosen by that key, by the stopped command's name, by the
// system error code, by the exception's flags or by its name, in that order.
// Placeholders such as "{Command}" and "{Expected}" are filled from the exception.
//
// Templates and lists are constants with static storage; an alert info refers to its
// template and owns its context. Alert infos are immutable once their context is set
// and may then be read from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

enum AlertStyle : unsigned { kAlertStyleWarning = 0, kAlertStyleInformational = 1, kAlertStyleCritical = 2 };

// Recovery action codes, shown by the client as buttons; 0 is none.
enum AlertAction : uint32_t {
  kAlertActionNone = 0,
  kAlertActionOK = 1,
  kAlertActionClose = 2,
  kAlertActionReindex = 3,
  kAlertActionRepair = 4,
  kAlertActionOpenLog = 5,
  kAlertActionRecoverKey = 6,
  kAlertActionImportKey = 7,
};

struct AlertTemplate {
  unsigned style;
  const char* message;
  const char* informativeText;
  const char* helpTag;  // nullptr: none
  uint32_t actions[3];
};

// One row of a template list; a list ends with a row whose key is nullptr.
struct AlertTemplateEntry {
  const char* key;
  const AlertTemplate* info;
};

// The template tables.
extern const AlertTemplateEntry kFileCommandAlerts[];      // ".Explain" of archive commands
extern const AlertTemplateEntry kStackCommandAlerts[];     // ".Explain" of stack commands
extern const AlertTemplateEntry kCanceledCommandAlerts[];  // ".Command" of stopped commands
extern const AlertTemplateEntry kAnyCommandAlerts[];       // ".Explain" of any command
extern const AlertTemplateEntry kPOSIXErrAlerts[];         // POSIXErr of "Data" exceptions
extern const AlertTemplateEntry kOSErrAlerts[];            // OSErr of "Data" exceptions
extern const AlertTemplateEntry kExceptionNameAlerts[];    // exception name
extern const AlertTemplate kSliceBadAlert;
extern const AlertTemplate kDataBadAlert;
extern const AlertTemplate kIndexBadAlert;
extern const AlertTemplate kGenericAlert;

// The template of the first row whose key equals key; nullptr when none does or key is
// missing. A missing list is an assertion failure ("alertList!=NULL").
const AlertTemplate* FindAlertTemplate(const AlertTemplateEntry* alertList, const std::string* key);

class AlertInfo {
 public:
  virtual ~AlertInfo() = default;
  virtual unsigned alertStyle() const;
  virtual std::string message() const;
  virtual std::string informativeText() const;
  virtual std::optional<std::string> helpTag() const;
  // The recovery action codes, without the empty ones (the client makes its buttons from them).
  virtual std::vector<uint32_t> actionCodes() const { return {}; }
};

class CannedAlertInfo : public AlertInfo {
 public:
  explicit CannedAlertInfo(const AlertTemplate& info) : info_(&info) {}
  const AlertTemplate& info() const { return *info_; }
  unsigned alertStyle() const override { return info_->style; }
  std::string message() const override { return info_->message; }
  std::string informativeText() const override { return info_->informativeText; }
  std::optional<std::string> helpTag() const override;
  std::vector<uint32_t> actionCodes() const override;

 private:
  const AlertTemplate* info_;
};

class ContextualAlertInfo : public CannedAlertInfo {
 public:
  explicit ContextualAlertInfo(const AlertTemplate& info) : CannedAlertInfo(info) {}

  // nullptr for a missing template.
  static std::shared_ptr<ContextualAlertInfo> withTemplate(const AlertTemplate* info);
  // The template of the row matching key (FindAlertTemplate), or nullptr.
  static std::shared_ptr<ContextualAlertInfo> withTemplateIn(const AlertTemplateEntry* alertList,
                                                             const std::string* key);

  ContextualAlertInfo& setContext(PlistDictionary context);
  ContextualAlertInfo& setContextUsingException(const std::exception& e);
  const PlistDictionary& context() const { return infoContext_; }

  std::string message() const override;
  std::string informativeText() const override;

  // The exception's details with "Command", "ExceptionName", "ExceptionReason" and "OSErr" added.
  static PlistDictionary contextDictionaryFromException(const std::exception& e);

 private:
  PlistDictionary infoContext_;
};

// The text with the first "{key}" of each context key replaced by the value's description.
// A missing text is an assertion failure ("message!=nil").
std::string sStringReplacingContextPlaceholdersFromDictionary(const char* text, const PlistDictionary* context);

// Alert infos for a command's final exception; nullptr when no row applies (the last
// always answers one). A missing exception is an assertion failure.
std::shared_ptr<ContextualAlertInfo> AlertInfoForFileException(const std::exception* whatHappened);
std::shared_ptr<ContextualAlertInfo> AlertInfoForStackException(const std::exception* whatHappened);
std::shared_ptr<ContextualAlertInfo> AlertInfoForCanceledCommand(const std::exception* cancelException);
std::shared_ptr<ContextualAlertInfo> AlertInfoForAnyCommand(const std::exception* whatHappened);

}  // namespace kavrell
