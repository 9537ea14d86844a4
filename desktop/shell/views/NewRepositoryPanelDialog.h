// NewRepositoryPanelDialog: the new-archive panel on Linux: a dialog with the archive's
// location (a path field and "Browse…", which opens a save file dialog), the redundancy
// picker under it, and Cancel and the panel's prompt button ("Create"), enabled once a
// location is typed. It shows a PanelRequest and fills its paths; replacing an existing
// item is asked by NewRepositoryPanel once the dialog is confirmed, not here.
//
// NewRepositoryPanelDialogPresenter: the process's NewRepositoryPanelPresenter for a
// program with windows (install with setNewRepositoryPanelPresenter): a sheet on the
// given window (a QWidget*), else a free dialog. GUI thread only.
#pragma once

#include <QDialog>

#include "desktop/shell/model/NewRepositoryPanel.h"

class QLineEdit;
class QPushButton;

namespace kavrell {

class RepositoryPickRedundancyViewController;

class NewRepositoryPanelDialog : public QDialog {
  Q_OBJECT

 public:
  NewRepositoryPanelDialog(const PanelRequest& request, RedundancyPicker& picker, QWidget* parent = nullptr);

  // The chosen location as typed (made absolute by the request's finish()).
  std::string location() const;
  // Browse…: a save file dialog starting at the typed place.
  void browse();

  QLineEdit* locationField = nullptr;
  QPushButton* browseButton = nullptr;
  QPushButton* createButton = nullptr;
  RepositoryPickRedundancyViewController* accessory = nullptr;

 private:
  void updateCreateButton();
  PanelRequest request_;
};

class NewRepositoryPanelDialogPresenter : public NewRepositoryPanelPresenter {
 public:
  void beginPanel(AlertWindow window, PanelRequest& request, RedundancyPicker& picker,
                  std::function<void(long response)> done) override;
};

}  // namespace kavrell
