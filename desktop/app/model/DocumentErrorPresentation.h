// DocumentErrorPresentation: shows an error made by an alert info (its recovery options
// as buttons, ClientAlertInfo::errorWithRecoveryAttempter) and hands the chosen option
// to the error's recovery attempter, modally or as a sheet on a window. An error without
// recovery options shows one "OK" button and recovers nothing. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "desktop/shell/model/AlertRequest.h"
#include "foundation/KLException.h"

namespace kavrell {

class DocumentErrorPresentation {
 public:
  // The alert of the error: the alert info's style, the error's description and
  // recovery suggestion, one button per recovery option (responses 1000, 1001... in
  // option order).
  static AlertRequest alertForError(const ErrorValue& error);
  // The option index of an alert response; none for a response that is no option.
  static std::optional<size_t> optionIndexOfResponse(const ErrorValue& error, long response);
  // Passes the option to the error's attempter; false without one.
  static bool recover(const ErrorValue& error, size_t optionIndex);

  // The error of a failure nothing else handled (an archive that raised while a window
  // browsed it): its alert explains the exception and offers "OK".
  static ErrorValue errorForFailure(const std::exception& failure);

  // Runs the alert modally and recovers with the chosen option.
  static void presentModally(const ErrorValue& error);
  // Shows the alert as a sheet on the window and recovers when it ends; then done.
  static void presentAsSheet(const ErrorValue& error, AlertWindow window, std::function<void()> done = nullptr);
};

}  // namespace kavrell
