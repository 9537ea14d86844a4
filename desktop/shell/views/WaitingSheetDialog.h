// WaitingSheetDialog: the dialog of a waiting sheet. Two layouts: the command-waiting
// sheet ("CommandWaiting": the countdown text, "Leave Open" answering 2 and "Close Now"
// answering 0) and the archive-waiting sheet ("RepositoryBusy": a busy indicator, the
// message and "Close" answering the stop code). Escape answers as "Leave Open" / "Close"
// do. Its buttons only report their code to the end handler.
//
// DialogWaitingSheet: the WaitingSheet the controllers drive. It opens a dialog
// window-modal on the archive window (QDialog::open), parented to that window, so the
// window owns and deletes it; the sheet keeps only a guarded pointer and tolerates the
// window (and its dialog) going first. A sheet still holding its dialog when it goes
// has the dialog deleted later. GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>

#include "desktop/shell/model/WaitingSheet.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavrell {

class WaitingSheetDialog : public QDialog {
  Q_OBJECT

 public:
  enum class Layout { CommandWaiting, RepositoryBusy };

  explicit WaitingSheetDialog(Layout layout, QWidget* parent = nullptr);

  // Gets the code of the button (or Escape) that ends the sheet.
  void setEndHandler(std::function<void(int code)> handler) { endHandler_ = std::move(handler); }

  Layout layout() const { return layout_; }
  QLabel* explanationLabel() const { return explanation_; }
  QProgressBar* spinner() const { return spinner_; }
  // Leave Open and Close Now, or Close alone.
  QPushButton* firstButton() const { return first_; }
  QPushButton* secondButton() const { return second_; }

  void reject() override;

 private:
  void report(int code);

  Layout layout_;
  QLabel* explanation_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QPushButton* first_ = nullptr;
  QPushButton* second_ = nullptr;
  std::function<void(int)> endHandler_;
};

class DialogWaitingSheet : public WaitingSheet {
 public:
  explicit DialogWaitingSheet(WaitingSheetDialog::Layout layout) : layout_(layout) {}
  ~DialogWaitingSheet() override;
  DialogWaitingSheet(const DialogWaitingSheet&) = delete;
  DialogWaitingSheet& operator=(const DialogWaitingSheet&) = delete;

  // window: the archive window (a QWidget*), or none.
  void begin(AlertWindow window, std::function<void(int code)> ended) override;
  void end(int code) override;
  bool isAttached() const override { return attached_; }
  std::string explanationFormat() const override;
  void setExplanation(const std::string& text) override;
  void setSpinning(bool spinning) override;

  // The dialog of the last begin (null before, or once its window deleted it).
  WaitingSheetDialog* dialog() const { return dialog_.data(); }

 private:
  WaitingSheetDialog::Layout layout_;
  QPointer<WaitingSheetDialog> dialog_;
  bool attached_ = false;
  std::function<void(int)> ended_;
};

}  // namespace kavrell
