// AuxiliaryEditHeaderRowController: the Qt header row of an editable item in a sidebar:
// the item's title with Save and Discard buttons, shown while the edited document has
// unsaved changes. The row reports being shown or hidden to the header logic (which
// attaches or detaches the editor), and the buttons call saveEdits and discardEdits,
// which the action and stack headers implement.
//
// Ownership: the controller owns its row (deleted with the controller unless a parent
// took it first); editor views are QWidgets. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "desktop/shell/model/AuxiliaryEditHeaderController.h"
#include "foundation/KeyValueObserving.h"

class QLabel;
class QPushButton;

namespace kavrell {

class AuxiliaryEditHeaderRowController : public AuxiliaryEditHeaderController {
 public:
  AuxiliaryEditHeaderRowController(const std::shared_ptr<AuxEditSidebarViewController>& sidebar, std::string nibName,
                                   const QString& title = QString());
  ~AuxiliaryEditHeaderRowController() override;

  AuxViewRef view() const override { return row_.data(); }
  QWidget* row() const { return row_; }
  QLabel* titleLabel() const { return title_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* discardButton() const { return discard_; }

  // Opens the editor under the header and follows its document's edited flag.
  void openEditor(std::shared_ptr<AuxiliaryEditViewController> editor);

  // The Save and Discard buttons; the base does nothing.
  virtual void saveEdits() {}
  virtual void discardEdits() {}

 protected:
  void setSaveControlsHidden(bool hidden) override;

 private:
  class VisibilityWatcher;
  void updateSaveControls();
  void showSaveControls(bool shown);

  QPointer<QWidget> row_;
  QLabel* title_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* discard_ = nullptr;
  ObservationToken editedObservation_;
};

}  // namespace kavrell
