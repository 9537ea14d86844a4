/*
 * Builds the modal dialog shown while a command or archive is waited for, and carries the user's
 * answer back to whoever opened it. A click or Escape goes through report() to the handler that
 * begin() installed, which calls DialogWaitingSheet::end(); that hides the dialog and passes the
 * code on. The attached_ flag lets one end through for each begin(), and the hidden dialog is kept
 * for the next begin() on the same parent.
 */
#include "desktop/shell/views/WaitingSheetDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace kavrell {

WaitingSheetDialog::WaitingSheetDialog(Layout layout, QWidget* parent) : QDialog(parent), layout_(layout) {
  setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  const bool commandWaiting = layout == Layout::CommandWaiting;
  const char* text = commandWaiting ? WaitingSheet::kCommandWaitingExplanation : WaitingSheet::kRepositoryBusyMessage;

  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  // spinner_ stays null in the command-waiting layout, so users of spinner() must allow for null,
  // as setSpinning() does.
  if (!commandWaiting) {
    spinner_ = new QProgressBar(this);
    spinner_->setObjectName("spinner");
    spinner_->setRange(0, 1);
    spinner_->setTextVisible(false);
    spinner_->setFixedWidth(32);
    row->addWidget(spinner_, 0, Qt::AlignTop);
  }
  explanation_ = new QLabel(QString::fromUtf8(text), this);
  explanation_->setObjectName("explanation");
  explanation_->setWordWrap(true);
  explanation_->setMinimumWidth(320);
  row->addWidget(explanation_, 1);
  column->addLayout(row);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  if (commandWaiting) {
    first_ = new QPushButton(QString::fromUtf8(WaitingSheet::kLeaveOpenTitle), this);
    second_ = new QPushButton(QString::fromUtf8(WaitingSheet::kCloseNowTitle), this);
    connect(first_, &QPushButton::clicked, this, [this] { report(WaitingSheet::kLeaveOpenCode); });
    connect(second_, &QPushButton::clicked, this, [this] { report(WaitingSheet::kCloseNowCode); });
    buttons->addWidget(first_);
    buttons->addWidget(second_);
    second_->setDefault(true);
  } else {
    first_ = new QPushButton(QString::fromUtf8(WaitingSheet::kCloseTitle), this);
    connect(first_, &QPushButton::clicked, this, [this] { report(kWaitingSheetStopCode); });
    buttons->addWidget(first_);
  }
  column->addLayout(buttons);
}

void WaitingSheetDialog::report(int code) {
  // The handler may end the sheet and drop itself; keep it alive for the call.
  auto handler = endHandler_;
  if (handler) handler(code);
}

// QDialog calls this for Escape. The base reject() is not called, so the dialog stays open until
// the handler hides it.
void WaitingSheetDialog::reject() {
  report(layout_ == Layout::CommandWaiting ? WaitingSheet::kLeaveOpenCode : kWaitingSheetStopCode);
}

// ---- The sheet ----

DialogWaitingSheet::~DialogWaitingSheet() {
  if (!dialog_) return;
  // The handler captures this sheet, so it is cleared before the dialog is left to outlive the
  // sheet. Deletion is deferred because the sheet may be destroyed from inside the dialog's own
  // click signal.
  dialog_->setEndHandler(nullptr);
  dialog_->hide();
  dialog_->deleteLater();
}

void DialogWaitingSheet::begin(AlertWindow window, std::function<void(int code)> ended) {
  auto* parent = static_cast<QWidget*>(const_cast<void*>(window));
  if (!dialog_ || dialog_->parentWidget() != parent) {
    if (dialog_) dialog_->deleteLater();
    dialog_ = new WaitingSheetDialog(layout_, parent);
    dialog_->setEndHandler([this](int code) { end(code); });
  }
  ended_ = std::move(ended);
  attached_ = true;
  dialog_->open();
}

void DialogWaitingSheet::end(int code) {
  if (!attached_) return;
  // Cleared before the handler runs, so an end() made from inside it returns at once.
  attached_ = false;
  if (dialog_) dialog_->hide();
  // The callback is moved out first, so it may call begin() with a new one or destroy the sheet;
  // no member is touched afterwards.
  if (auto handler = std::exchange(ended_, nullptr)) handler(code);
}

std::string DialogWaitingSheet::explanationFormat() const {
  return layout_ == WaitingSheetDialog::Layout::CommandWaiting ? kCommandWaitingExplanation : kRepositoryBusyMessage;
}

void DialogWaitingSheet::setExplanation(const std::string& text) {
  if (dialog_) dialog_->explanationLabel()->setText(QString::fromStdString(text));
}

void DialogWaitingSheet::setSpinning(bool spinning) {
  // A range of 0..0 draws the busy animation.
  if (dialog_ && dialog_->spinner()) dialog_->spinner()->setRange(0, spinning ? 0 : 1);
}

}  // namespace kavrell
