// WaitingSheetDialog: the dialog of a waiting sheet, opened window-modal on the archive
// window (QDialog::open). Two layouts: the command-waiting sheet ("CommandWaiting": the
// countdown text, "Leave Open" answering 2 and "Close Now" answering 0) and the
// archive-waiting sheet ("RepositoryBusy": a busy indicator, the message and "Close"
// answering the stop code). Escape answers as "Leave Open" / "Close" do. It is reused:
// each begin opens it again. GUI thread only.
#pragma once

#include <QDialog>
#include <functional>

#include "desktop/shell/model/WaitingSheet.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kavrell {

class WaitingSheetDialog : public QDialog, public WaitingSheet {
  Q_OBJECT

 public:
  enum class Layout { CommandWaiting, RepositoryBusy };

  explicit WaitingSheetDialog(Layout layout, QWidget* parent = nullptr);

  // WaitingSheet: window is the archive window (a QWidget*), or none.
  void begin(AlertWindow window, std::function<void(int code)> ended) override;
  void end(int code) override;
  bool isAttached() const override { return attached_; }
  std::string explanationFormat() const override { return format_; }
  void setExplanation(const std::string& text) override;
  void setSpinning(bool spinning) override;

  Layout layout() const { return layout_; }
  QLabel* explanationLabel() const { return explanation_; }
  QProgressBar* spinner() const { return spinner_; }
  // Leave Open and Close Now, or Close alone.
  QPushButton* firstButton() const { return first_; }
  QPushButton* secondButton() const { return second_; }

  void reject() override;

 private:
  Layout layout_;
  std::string format_;
  QLabel* explanation_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QPushButton* first_ = nullptr;
  QPushButton* second_ = nullptr;
  bool attached_ = false;
  std::function<void(int)> ended_;
};

}  // namespace kavrell
