/*
 * The sheet mirrors a controller it holds only weakly. Button clicks and Escape go through send()
 * to a controller action, and the controller's change handler calls refresh(), which rewrites the
 * texts, the output and the button states. The presenter files each dialog under its controller's
 * address; endSheet() removes that entry, detaches the dialog and schedules its deletion. The
 * handler captures the dialog's raw pointer, so detach() must run before the dialog is gone.
 */
#include "desktop/shell/views/RepairVolumeDialog.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

namespace kavrell {

// The controller must already be owned by a shared_ptr: otherwise weak_from_this() is empty,
// refresh() returns early and the buttons do nothing.
RepairVolumeDialog::RepairVolumeDialog(RepairVolumeController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller.weak_from_this()) {
  setObjectName(QStringLiteral("RepairVolume"));
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel;
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  prose_ = new QLabel;
  prose_->setWordWrap(true);
  output_ = new QTextEdit;
  output_->setReadOnly(true);
  output_->setMinimumHeight(200);
  layout->addWidget(title_);
  layout->addWidget(prose_);
  layout->addWidget(output_);
  auto* buttons = new QHBoxLayout;
  verify_ = new QPushButton(tr("Verify Volume"));
  repair_ = new QPushButton(tr("Repair Volume"));
  cancel_ = new QPushButton(tr("Cancel"));
  continue_ = new QPushButton(tr("Continue"));
  // An auto-default button becomes the default when it gets the focus, which would take Enter away
  // from Continue.
  for (QPushButton* button : {verify_, repair_, cancel_, continue_}) button->setAutoDefault(false);
  continue_->setDefault(true);
  buttons->addWidget(verify_);
  buttons->addWidget(repair_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(continue_);
  layout->addLayout(buttons);
  connect(verify_, &QPushButton::clicked, this, [this] { send(&RepairVolumeController::verifyVolume); });
  connect(repair_, &QPushButton::clicked, this, [this] { send(&RepairVolumeController::repairVolume); });
  connect(continue_, &QPushButton::clicked, this, [this] { send(&RepairVolumeController::repairArchive); });
  connect(cancel_, &QPushButton::clicked, this, [this] { send(&RepairVolumeController::cancel); });
  controller.setChangeHandler([this] { refresh(); });
  refresh();
}

// Covers a dialog deleted along with its parent window, when endSheet() has not detached it.
RepairVolumeDialog::~RepairVolumeDialog() { detach(); }

// Resetting the pointer makes a second call do nothing. That matters after endSheet(): the old
// dialog is destroyed later, and by then the same controller may have a new sheet whose handler
// must not be cleared.
void RepairVolumeDialog::detach() {
  if (auto controller = controller_.lock()) controller->setChangeHandler(nullptr);
  controller_.reset();
}

// The locked pointer keeps the controller alive until the action returns, even if the action drops
// its other owners.
template <typename Action>
void RepairVolumeDialog::send(Action action) {
  // The action may end the sheet, which deletes this dialog later, never now.
  if (auto controller = controller_.lock()) ((*controller).*action)();
}

void RepairVolumeDialog::reject() { send(&RepairVolumeController::cancel); }

void RepairVolumeDialog::refresh() {
  auto controller = controller_.lock();
  if (!controller) return;
  setWindowTitle(QString::fromStdString(controller->title()));
  title_->setText(QString::fromStdString(controller->title()));
  prose_->setText(QString::fromStdString(controller->prose()));
  prose_->setVisible(!controller->outputShown());
  output_->setVisible(controller->outputShown());
  // The controller hands over its whole output each time, so the old text must go or earlier runs
  // would appear twice.
  output_->clear();
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const auto& run : controller->output()) {
    QTextCharFormat format;
    format.setFont(fixed);
    format.setFontPointSize(10);
    if (run.standardError) format.setForeground(QColor(Qt::red));
    QTextCursor cursor(output_->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(QString::fromUtf8(run.text.data(), qsizetype(run.text.size())), format);
  }
  output_->verticalScrollBar()->setValue(output_->verticalScrollBar()->maximum());
  verify_->setEnabled(controller->verifyEnabled());
  repair_->setEnabled(controller->repairEnabled());
  continue_->setEnabled(controller->continueEnabled());
}

void RepairVolumeDialogPresenter::beginSheet(AlertWindow window, RepairVolumeController& controller) {
  auto* parent = const_cast<QWidget*>(static_cast<const QWidget*>(window));
  auto* dialog = new RepairVolumeDialog(controller, parent);
  if (parent == nullptr) dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialogs_[&controller] = dialog;
  dialog->open();
}

void RepairVolumeDialogPresenter::endSheet(RepairVolumeController& controller) {
  auto found = dialogs_.find(&controller);
  if (found == dialogs_.end()) return;
  // Copied before the erase, which destroys the map's own pointer. It is null if the parent window
  // has already deleted the dialog.
  QPointer<RepairVolumeDialog> dialog = found->second;
  dialogs_.erase(found);
  if (!dialog) return;
  dialog->detach();
  dialog->hide();
  // Its button's click may still be on the stack.
  dialog->deleteLater();
}

RepairVolumeDialog* RepairVolumeDialogPresenter::dialogOf(const RepairVolumeController& controller) const {
  auto found = dialogs_.find(&controller);
  return found == dialogs_.end() ? nullptr : found->second.data();
}

}  // namespace kavrell
