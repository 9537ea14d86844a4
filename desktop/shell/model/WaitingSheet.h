// WaitingSheet: a sheet of the archive window that waits on another party for the
// archive, as its controller drives it: the command-waiting sheet (a countdown text and
// the buttons "Leave Open" and "Close Now") and the archive-waiting sheet (a spinner and
// "Close"). The views implement it with a window-modal dialog; the controllers' logic
// (desktop/app/model) drives it; tests use a scripted one.
//
// The sheet reports how it ended through the handler given to begin: the codes of its
// buttons (leave open 2, close now 0, the busy sheet's close kWaitingSheetStopCode) or the
// code given to end. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/shell/model/AlertRequest.h"

namespace kavrell {

// The sheet ended without a code of its own (the framework's stop response).
inline constexpr int kWaitingSheetStopCode = -1000;

class WaitingSheet {
 public:
  // Texts of the two layouts. The explanation holds one "%lu": the seconds left.
  static constexpr const char* kCommandWaitingExplanation =
      "An action is waiting to use this archive. So that it can go ahead, the archive will close in %lu seconds.";
  static constexpr const char* kLeaveOpenTitle = "Leave Open";
  static constexpr const char* kCloseNowTitle = "Close Now";
  static constexpr const char* kRepositoryBusyMessage =
      "This archive is in use by another action. It will open as soon as it is available.";
  static constexpr const char* kCloseTitle = "Close";
  // Codes of the command-waiting sheet's buttons.
  static constexpr int kCloseNowCode = 0;
  static constexpr int kCountdownEndedCode = 1;
  static constexpr int kLeaveOpenCode = 2;
  // The code of the archive-waiting sheet once the archive opened.
  static constexpr int kOpenedCode = 1;

  virtual ~WaitingSheet() = default;

  // Attaches the sheet to the window (none: shown on its own); ended runs once, with the
  // code, when the sheet goes.
  virtual void begin(AlertWindow window, std::function<void(int code)> ended) = 0;
  // Ends the sheet with the code; nothing when it is not attached.
  virtual void end(int code) = 0;
  virtual bool isAttached() const = 0;
  // The explanation as the layout gives it, and the text shown in its place.
  virtual std::string explanationFormat() const = 0;
  virtual void setExplanation(const std::string& text) = 0;
  virtual void setSpinning(bool spinning) = 0;

  // The format with its "%lu" (or "%llu") replaced by the number; the format is never
  // handed to printf.
  static std::string fillCount(const std::string& format, uint64_t count);
};

}  // namespace kavrell
