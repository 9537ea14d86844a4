// RepairVolumeDialog: the volume check sheet of a RepairVolumeController: its title and
// prose, then (once a checker ran) the checker's output, standard output in a fixed-pitch
// font and standard error in the same font in red, and the buttons Verify Volume, Repair
// Volume, Cancel and Continue (the default), enabled as the controller says. The buttons
// and Escape only send the controller's actions; the controller ends the sheet.
//
// RepairVolumeDialogPresenter: the process's RepairVolumeSheetPresenter for a program
// with windows: one dialog per controller, window-modal on the archive window and owned
// by it. The dialog refers to its controller weakly. GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <map>
#include <memory>

#include "desktop/shell/model/RepairVolumeController.h"

class QLabel;
class QPushButton;
class QTextEdit;

namespace kavrell {

class RepairVolumeDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RepairVolumeDialog(RepairVolumeController& controller, QWidget* parent = nullptr);
  ~RepairVolumeDialog() override;

  // Shows the controller's state again.
  void refresh();
  // The sheet ended: the dialog no longer follows nor drives the controller.
  void detach();

  QLabel* titleLabel() const { return title_; }
  QLabel* proseLabel() const { return prose_; }
  QTextEdit* outputView() const { return output_; }
  QPushButton* verifyButton() const { return verify_; }
  QPushButton* repairButton() const { return repair_; }
  QPushButton* continueButton() const { return continue_; }
  QPushButton* cancelButton() const { return cancel_; }

  void reject() override;

 private:
  template <typename Action>
  void send(Action action);

  std::weak_ptr<RepairVolumeController> controller_;
  QLabel* title_ = nullptr;
  QLabel* prose_ = nullptr;
  QTextEdit* output_ = nullptr;
  QPushButton* verify_ = nullptr;
  QPushButton* repair_ = nullptr;
  QPushButton* continue_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class RepairVolumeDialogPresenter : public RepairVolumeSheetPresenter {
 public:
  void beginSheet(AlertWindow window, RepairVolumeController& controller) override;
  void endSheet(RepairVolumeController& controller) override;
  // The open dialog of the controller, or null.
  RepairVolumeDialog* dialogOf(const RepairVolumeController& controller) const;

 private:
  std::map<const RepairVolumeController*, QPointer<RepairVolumeDialog>> dialogs_;
};

}  // namespace kavrell
