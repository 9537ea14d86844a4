// AlertDialog: the dialog of one AlertRequest: icon by style, the message in bold, the
// informative text, an optional read-only accessory text and suppression check box,
// and the request's buttons left to right in the request's order, the first one the
// default. A button ends the dialog with its response; Escape or closing the window
// answers a button titled "Cancel" when there is one and is ignored otherwise.
//
// AlertDialogPresenter: the process's AlertPresenter for a program with windows:
// runModal runs the dialog in a nested loop (exec), beginSheet opens it window-modal
// on the given window (a QWidget*) and calls the handler when it ends. GUI thread only,
// except abortModal.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/shell/model/AlertRequest.h"

class QCheckBox;
class QPushButton;

namespace kavrell {

class AlertDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AlertDialog(const AlertRequest& request, QWidget* parent = nullptr);

  // The response of the button that ended the dialog (kAlertAbortResponse until then).
  long response() const { return response_; }
  bool suppressionChecked() const;
  // Ends the dialog with the response (kAlertAbortResponse for an abort).
  void finishWith(long response);
  // The buttons in the request's order.
  const std::vector<QPushButton*>& buttons() const { return buttons_; }

  void reject() override;

 private:
  std::vector<QPushButton*> buttons_;
  std::vector<long> responses_;
  QCheckBox* suppression_ = nullptr;
  long response_ = kAlertAbortResponse;
};

class AlertDialogPresenter : public AlertPresenter {
 public:
  long runModal(AlertRequest& request) override;
  void beginSheet(AlertWindow window, AlertRequest request, std::function<void(long)> handler) override;
  void abortModal() override;

 private:
  // The dialogs of the modal runs in progress, innermost last (shared with aborts
  // still queued).
  std::shared_ptr<std::vector<QPointer<AlertDialog>>> modal_ = std::make_shared<std::vector<QPointer<AlertDialog>>>();
};

// The window a sheet attaches to, as models pass it around.
inline AlertWindow alertWindowOf(const QWidget* widget) { return widget; }

}  // namespace kavrell
