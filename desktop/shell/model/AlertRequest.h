// AlertRequest: one alert as the model describes it (style, texts, buttons in order,
// an optional suppression check box and accessory text), presented through the
// process's AlertPresenter. Models build and run alerts without a window system; the
// views library installs a presenter of real dialogs, tests a scripted one.
//
// Responses: a button's response is its `response` number; buttons added with
// addButton(title) get 1000, 1001, 1002... in order (first, second, third button). The
// first button is the default one. An aborted modal run answers kAlertAbortResponse.
// Presenting happens on the main thread; runModal from another thread runs the alert
// there and waits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AlertInfo.h"

namespace kavrell {

inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;
inline constexpr long kAlertAbortResponse = -1000;

// A window that a sheet is attached to, as the views know it; opaque to models.
using AlertWindow = const void*;

struct AlertButton {
  std::string title;
  long response = 0;
};

class AlertRequest {
 public:
  AlertStyle style = kAlertStyleWarning;
  std::string messageText;
  std::string informativeText;
  std::vector<AlertButton> buttons;
  // A check box under the texts ("Do not show this message again" unless titled).
  bool showsSuppressionButton = false;
  std::string suppressionTitle;
  // Set by the presenter to the box's state when the alert ends.
  bool suppressionChecked = false;
  // Read-only text shown below the informative text (empty: none).
  std::string accessoryText;

  // Adds a button answering the next framework response (1000 + its position).
  AlertRequest& addButton(std::string title);
  // Adds a button answering the given number (action numbers of alert action sets).
  AlertRequest& addButton(std::string title, long response);

  // Runs the alert modally and returns the pressed button's response.
  long runModal();
  // Attaches the alert to the window as a sheet; the handler gets the response on the
  // main thread. Without a window the alert runs modally and then calls the handler.
  void beginSheet(AlertWindow window, std::function<void(long response)> handler);
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Called on the main thread. Fills request.suppressionChecked.
  virtual long runModal(AlertRequest& request) = 0;
  virtual void beginSheet(AlertWindow window, AlertRequest request, std::function<void(long)> handler) = 0;
  // Ends the modal run in progress with kAlertAbortResponse (any thread); nothing when none.
  virtual void abortModal() = 0;
};

// The process's presenter; until one is set, alerts answer their first button and the
// alert is logged, so a program without a window system never hangs on a question.
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
std::shared_ptr<AlertPresenter> alertPresenter();

}  // namespace kavrell
