/*
 * Turns the user info of an error into an alert, and the alert's response back into a recovery.
 * Both presenters take the same path: build the request, wait for the response, map it to an
 * option index, and call recover only when there is an index. Buttons and index are read from the
 * same options array in the error, so their orders agree. No state is kept between the steps; what
 * they need travels in the error itself.
 */
#include "desktop/app/model/DocumentErrorPresentation.h"

#include "desktop/app/model/AlertActionSet.h"
#include "foundation/AlertInfo.h"

namespace kavrell {

namespace {

// The result points into the error's own user info, so it is valid only while that error lives. A
// missing key and a value that is not an array both give null.
const PlistArray* recoveryOptions(const ErrorValue& error) {
  auto found = error.userInfo.find(ClientAlertInfo::kLocalizedRecoveryOptionsKey);
  return found == error.userInfo.end() ? nullptr : found->second.array();
}

std::shared_ptr<const ClientAlertInfo> alertInfoOf(const ErrorValue& error) {
  auto found = error.userInfo.find(ClientAlertInfo::kAlertInfoKey);
  if (found == error.userInfo.end() || !found->second.object()) return nullptr;
  return std::dynamic_pointer_cast<const ClientAlertInfo>(*found->second.object());
}

}  // namespace

AlertRequest DocumentErrorPresentation::alertForError(const ErrorValue& error) {
  AlertRequest alert;
  if (auto info = alertInfoOf(error)) alert.style = AlertStyle(info->alertStyle());
  alert.messageText = error.localizedDescription().value_or("");
  if (auto found = error.userInfo.find(ClientAlertInfo::kLocalizedRecoverySuggestionKey);
      found != error.userInfo.end() && found->second.string()) {
    alert.informativeText = *found->second.string();
  }
  if (const PlistArray* options = recoveryOptions(error); options && !options->empty()) {
    for (const PlistValue& option : *options) alert.addButton(option.stringValue());
  } else {
    // This button stands for no option: with the options missing or empty, optionIndexOfResponse
    // finds no index for its response and nothing is recovered.
    alert.addButton("OK");
  }
  return alert;
}

std::optional<size_t> DocumentErrorPresentation::optionIndexOfResponse(const ErrorValue& error, long response) {
  const PlistArray* options = recoveryOptions(error);
  if (!options || response < kAlertFirstButtonReturn) return std::nullopt;
  // The check above keeps the subtraction from going negative before the cast to an unsigned type.
  // With two options, response 1001 gives index 1, while 1002 gives index 2, which is past the end
  // and so no option.
  size_t index = size_t(response - kAlertFirstButtonReturn);
  if (index >= options->size()) return std::nullopt;
  return index;
}

bool DocumentErrorPresentation::recover(const ErrorValue& error, size_t optionIndex) {
  auto found = error.userInfo.find(ClientAlertInfo::kRecoveryAttempterKey);
  if (found == error.userInfo.end() || !found->second.object()) return false;
  auto attempter = std::dynamic_pointer_cast<const AlertRecoveryAttempter>(*found->second.object());
  if (!attempter) return false;
  // The attempter acts on the documents it keeps; the error only refers to it.
  return std::const_pointer_cast<AlertRecoveryAttempter>(attempter)->attemptRecoveryFromError(error, optionIndex);
}

ErrorValue DocumentErrorPresentation::errorForFailure(const std::exception& failure) {
  // Nothing here could carry out a repair or a close: the alert only explains.
  auto info = ClientAlertInfo::makeWithActionSet(AlertActionSet({kAlertActionOK}), AlertInfoForAnyCommand(&failure));
  return info->errorWithRecoveryAttempter(nullptr, {});
}

void DocumentErrorPresentation::presentModally(const ErrorValue& error) {
  AlertRequest alert = alertForError(error);
  long response = alert.runModal();
  if (auto index = optionIndexOfResponse(error, response)) recover(error, *index);
}

void DocumentErrorPresentation::presentAsSheet(const ErrorValue& error, AlertWindow window,
                                               std::function<void()> done) {
  AlertRequest alert = alertForError(error);
  // The closure holds its own copy of the error because the sheet can end after the caller's
  // reference is gone. The done callback runs after the recovery, and also when the response was
  // no option.
  alert.beginSheet(window, [error, done = std::move(done)](long response) {
    if (auto index = optionIndexOfResponse(error, response)) recover(error, *index);
    if (done) done();
  });
}

}  // namespace kavrell
