/*
 * Builds a header row of title, Discard and Save, and links it to the header logic. Show and hide
 * events of the row reach that logic through an event filter, and button clicks go to the virtual
 * save and discard methods. While an editor is open, an observation of its document decides
 * whether the buttons show. Closing the editor drops the observation.
 */
#include "desktop/shell/views/AuxiliaryEditHeaderRowController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "desktop/shell/model/AuxiliaryEditViewController.h"

namespace kavrell {

// Tells the header when its row is shown or hidden.
class AuxiliaryEditHeaderRowController::VisibilityWatcher : public QObject {
 public:
  VisibilityWatcher(AuxiliaryEditHeaderRowController& header, QObject* parent) : QObject(parent), header_(header) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) header_.viewDidAppear();
    if (event->type() == QEvent::Hide) header_.viewDidDisappear();
    // Passes on the base result, so the events are only watched and still reach the row.
    return QObject::eventFilter(watched, event);
  }

 private:
  AuxiliaryEditHeaderRowController& header_;
};

AuxiliaryEditHeaderRowController::AuxiliaryEditHeaderRowController(
    const std::shared_ptr<AuxEditSidebarViewController>& sidebar, std::string nibName, const QString& title)
    : AuxiliaryEditHeaderController(sidebar, std::move(nibName)) {
  row_ = new QWidget();
  row_->setObjectName(QString::fromStdString(this->nibName()));
  title_ = new QLabel(title, row_);
  title_->setObjectName(QStringLiteral("title"));
  save_ = new QPushButton(QStringLiteral("Save"), row_);
  save_->setObjectName(QStringLiteral("save"));
  discard_ = new QPushButton(QStringLiteral("Discard"), row_);
  discard_->setObjectName(QStringLiteral("discard"));
  auto* layout = new QHBoxLayout(row_);
  layout->addWidget(title_, 1);
  layout->addWidget(discard_);
  layout->addWidget(save_);
  // The row is the connection's context, so the connection ends with it. The call is virtual and
  // reaches the derived header's version.
  QObject::connect(save_, &QPushButton::clicked, row_, [this] { saveEdits(); });
  QObject::connect(discard_, &QPushButton::clicked, row_, [this] { discardEdits(); });
  row_->installEventFilter(new VisibilityWatcher(*this, row_));
  showSaveControls(false);
}

AuxiliaryEditHeaderRowController::~AuxiliaryEditHeaderRowController() {
  // The observation's callback uses this controller, so it is ended before anything is torn down.
  editedObservation_.invalidate();
  // The watcher calls back into this controller: the row must not outlive it.
  delete row_.data();
}

void AuxiliaryEditHeaderRowController::openEditor(std::shared_ptr<AuxiliaryEditViewController> editor) {
  setEditor(std::move(editor));
  // Drops the previous editor's document first, so that it can't switch the buttons of the new
  // one.
  editedObservation_.invalidate();
  if (auto doc = document()) {
    editedObservation_ = doc->observe("documentEdited", [this](const KeyValueChange&) { updateSaveControls(); });
  }
  // A row already on screen gets no new show event, so the header is told here; otherwise the
  // editor would wait until the row was hidden and shown again.
  if (row_ && row_->isVisible()) viewDidAppear();
  // Sets the buttons for the document's present state, without waiting for a change.
  updateSaveControls();
}

void AuxiliaryEditHeaderRowController::updateSaveControls() { showSaveControls(documentEdited()); }

void AuxiliaryEditHeaderRowController::showSaveControls(bool shown) {
  save_->setVisible(shown);
  discard_->setVisible(shown);
}

void AuxiliaryEditHeaderRowController::setSaveControlsHidden(bool hidden) {
  // The editor closed: its document no longer drives the buttons.
  if (hidden) editedObservation_.invalidate();
  showSaveControls(!hidden);
}

}  // namespace kavrell
