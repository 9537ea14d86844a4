// RepositoryRepairOptionsDialog: the repair options sheet of a
// RepositoryRepairOptionsController: three tabs (reindex, repair in place, recover into a
// new archive; the tab index is the repair action) with the options of each, the
// explanation of the chosen in-place correction mode, Cancel and the action button
// titled after the selected tab (the default). It shows the controller's values when it
// opens and writes them back when it ends with the action button.
//
// RepositoryRepairOptionsDialogPresenter: the process's presenter for a program with
// windows: the dialog opens window-modal on the archive window, which owns it until it
// ends (then it is deleted). GUI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "desktop/app/model/RepositoryRepairOptionsController.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace kavrell {

class RepositoryRepairOptionsDialog : public QDialog {
  Q_OBJECT

 public:
  explicit RepositoryRepairOptionsDialog(const RepositoryRepairOptionsController::Values& values,
                                         QWidget* parent = nullptr);

  // The values as the dialog shows them now.
  RepositoryRepairOptionsController::Values values() const;

  QTabWidget* tabView() const { return tabs_; }
  QPushButton* actionButton() const { return action_; }
  QPushButton* cancelButton() const { return cancel_; }
  QComboBox* correctionModePopUp() const { return correctionMode_; }
  QLabel* correctionText() const { return correctionText_; }
  QCheckBox* ignoreCorrectionDataBox() const { return ignoreCorrectionData_; }

 private:
  void buildTabs();
  void retitle();

  QTabWidget* tabs_ = nullptr;
  QCheckBox* useAutoRepair_ = nullptr;
  QCheckBox* repairLostFiles_ = nullptr;
  QCheckBox* repairCorruptFiles_ = nullptr;
  QComboBox* correctionMode_ = nullptr;
  QLabel* correctionText_ = nullptr;
  QCheckBox* recoverLostFiles_ = nullptr;
  QCheckBox* recoverCorruptFiles_ = nullptr;
  QCheckBox* ignoreCorrectionData_ = nullptr;
  QPushButton* action_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

class RepositoryRepairOptionsDialogPresenter : public RepositoryRepairOptionsSheetPresenter {
 public:
  void beginSheet(AlertWindow window, RepositoryRepairOptionsController& controller,
                  std::function<void(long code)> done) override;
};

}  // namespace kavrell
