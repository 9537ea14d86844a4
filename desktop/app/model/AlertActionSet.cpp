/*
 * Keeps sets of alert action numbers and turns an alert kind together with its set into either a
 * request with buttons or an error value. The error's user info carries the option titles and the
 * action numbers as two parallel arrays. recoveryActionOfError() later uses the index of the
 * chosen option to find the action number again, so both arrays must be filled in step.
 */
#include "desktop/app/model/AlertActionSet.h"

#include <cstdio>

namespace kavrell {
namespace {

// The form of %p depends on the C library, so the result is for reading, not for parsing.
std::string addressOf(const void* object) {
  char text[32];
  snprintf(text, sizeof text, "%p", object);
  return text;
}

}  // namespace

// kAlertActionNone ends the list here: {1, kAlertActionNone, 2} keeps only 1. The array
// constructor below skips that value and reads on, so the same input would keep 1 and 2.
AlertActionSet::AlertActionSet(std::initializer_list<uint32_t> actions) {
  for (uint32_t action : actions) {
    if (action == kAlertActionNone) break;
    actionSet_.insert(action);
  }
}

// A null array gives an empty set, whatever the count says.
AlertActionSet::AlertActionSet(const uint32_t* actions, size_t count) {
  for (size_t i = 0; actions && i < count; ++i) includeAction(actions[i]);
}

// The action number is the index into the table: 1 gives "OK", 7 gives "Import Key", while 0 and
// anything from 8 up give nullopt. A new title must therefore stand at the position of its number.
std::optional<std::string> AlertActionSet::descriptionForAction(uint32_t action) {
  static const char* const kTitles[] = {nullptr, "OK", "Close", "Reindex", "Repair", "Open Log", "Recover Key",
                                        "Import Key"};
  // Numbers outside the table have no title rather than reading past it.
  if (action >= std::size(kTitles) || !kTitles[action]) return std::nullopt;
  return std::string(kTitles[action]);
}

void AlertActionSet::includeAction(uint32_t action) {
  if (action != kAlertActionNone) actionSet_.insert(action);
}

void AlertActionSet::includeSet(const AlertActionSet& other) {
  actionSet_.insert(other.actionSet_.begin(), other.actionSet_.end());
}

void AlertActionSet::excludeSet(const AlertActionSet& other) {
  for (uint32_t action : other.actionSet_) actionSet_.erase(action);
}

// Keeps the intersection: {1, 2, 3} limited to {2, 3, 4} leaves {2, 3}.
void AlertActionSet::limitToSet(const AlertActionSet& other) {
  std::erase_if(actionSet_, [&](uint32_t action) { return !other.includesAction(action); });
}

std::string AlertActionSet::description() const {
  std::string numbers;
  for (uint32_t action : actionSet_) numbers += (numbers.empty() ? "" : ", ") + std::to_string(action);
  return std::string(kClassName) + "<" + addressOf(this) + ">{(" + numbers + ")}";
}

std::string AlertRecoveryAttempter::description() const {
  return className() + "<" + addressOf(this) + ">";
}

// A null kind yields an empty action set. The codes are read before the kind is moved into the
// next call, after which it could no longer be used here.
ClientAlertInfo::Ref ClientAlertInfo::make(std::shared_ptr<const AlertInfo> kind) {
  AlertActionSet actions;
  if (kind)
    for (uint32_t action : kind->actionCodes()) actions.includeAction(action);
  return makeWithActionSet(std::move(actions), std::move(kind));
}

ClientAlertInfo::Ref ClientAlertInfo::makeWithActionSet(AlertActionSet actionSet,
                                                        std::shared_ptr<const AlertInfo> kind) {
  return std::make_shared<ClientAlertInfo>(std::move(kind), std::move(actionSet));
}

// A null kind is replaced by a default AlertInfo, so kind_ is never null once the object is built.
ClientAlertInfo::ClientAlertInfo(std::shared_ptr<const AlertInfo> kind, AlertActionSet actionSet)
    : kind_(kind ? std::move(kind) : std::make_shared<AlertInfo>()), actionSet_(std::move(actionSet)) {}

// Each button carries its action number, so an answer can be mapped back without comparing titles.
// Actions without a title get no button.
AlertRequest ClientAlertInfo::alert() const {
  AlertRequest request;
  request.style = AlertStyle(alertStyle());
  request.messageText = message();
  request.informativeText = informativeText();
  for (uint32_t action : actionSet_.actions())
    if (auto title = AlertActionSet::descriptionForAction(action)) request.addButton(*title, long(action));
  return request;
}

// The caller's extra info is copied in first, so the alert's own description and suggestion
// replace entries under the same keys.
ErrorValue ClientAlertInfo::errorWithRecoveryAttempter(std::shared_ptr<AlertRecoveryAttempter> attempter,
                                                       const std::optional<PlistDictionary>& extraInfo) const {
  ErrorValue error;
  error.domain = kErrorDomain;
  error.code = 0;
  PlistDictionary& info = error.userInfo;
  if (extraInfo) info = *extraInfo;
  if (attempter) info[kRecoveryAttempterKey] = PlistObjectRef(std::move(attempter));
  info[ErrorValue::kLocalizedDescriptionKey] = message();
  info[kLocalizedRecoverySuggestionKey] = informativeText();
  PlistArray titles;
  PlistArray numbers;
  // With actions 1 and 4 and an untitled 9, both arrays end up with two entries, "OK" and "Repair"
  // beside 1 and 4.
  for (uint32_t action : actionSet_.actions()) {
    auto title = AlertActionSet::descriptionForAction(action);
    if (!title) continue;  // the option list and the numbers must stay index for index
    titles.emplace_back(*title);
    numbers.emplace_back(unsigned(action));
  }
  if (!titles.empty()) {
    info[kLocalizedRecoveryOptionsKey] = std::move(titles);
    info[kRecoveryActionsKey] = std::move(numbers);
  }
  // The error shares ownership of this object, which must therefore already be held by a
  // shared_ptr, as the make functions ensure.
  info[kAlertInfoKey] = PlistObjectRef(shared_from_this());
  return error;
}

std::string ClientAlertInfo::description() const {
  return className() + "<" + addressOf(this) + ">(" + message() + ", " + actionSet_.description() + ")";
}

// Gives nullopt when the array is absent or of another type, when the index lies past its end, or
// when the entry is not a number.
std::optional<uint32_t> recoveryActionOfError(const ErrorValue& error, size_t optionIndex) {
  auto found = error.userInfo.find(ClientAlertInfo::kRecoveryActionsKey);
  if (found == error.userInfo.end() || !found->second.array()) return std::nullopt;
  const PlistArray& numbers = *found->second.array();
  if (optionIndex >= numbers.size() || !numbers[optionIndex].isNumber()) return std::nullopt;
  // Read in 64 bits so that an oversized number is refused, not cut short: 4294967297 would
  // otherwise turn into action 1.
  uint64_t action = numbers[optionIndex].unsignedValue();
  if (action == kAlertActionNone || action > UINT32_MAX) return std::nullopt;
  return uint32_t(action);
}

}  // namespace kavrell
