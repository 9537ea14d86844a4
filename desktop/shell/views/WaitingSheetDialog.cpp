#include "desktop/shell/views/WaitingSheetDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace kavrell {

WaitingSheetDialog::WaitingSheetDialog(Layout layout, QWidget* parent) : QDialog(parent), layout_(layout) {
  setWindowModality(Qt::WindowModal);
  const bool commandWaiting = layout == Layout::CommandWaiting;
  format_ = commandWaiting ? kCommandWaitingExplanation : kRepositoryBusyMessage;

  auto* column = new QVBoxLayout(this);
  auto* row = new QHBoxLayout();
  if (!commandWaiting) {
    spinner_ = new QProgressBar(this);
    spinner_->setObjectName("spinner");
    spinner_->setRange(0, 1);
    spinner_->setTextVisible(false);
    spinner_->setFixedWidth(32);
    row->addWidget(spinner_, 0, Qt::AlignTop);
  }
  explanation_ = new QLabel(QString::fromStdString(format_), this);
  explanation_->setObjectName("explanation");
  explanation_->setWordWrap(true);
  explanation_->setMinimumWidth(320);
  row->addWidget(explanation_, 1);
  column->addLayout(row);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  if (commandWaiting) {
    first_ = new QPushButton(QString::fromUtf8(kLeaveOpenTitle), this);
    second_ = new QPushButton(QString::fromUtf8(kCloseNowTitle), this);
    connect(first_, &QPushButton::clicked, this, [this] { end(kLeaveOpenCode); });
    connect(second_, &QPushButton::clicked, this, [this] { end(kCloseNowCode); });
    buttons->addWidget(first_);
    buttons->addWidget(second_);
    second_->setDefault(true);
  } else {
    first_ = new QPushButton(QString::fromUtf8(kCloseTitle), this);
    connect(first_, &QPushButton::clicked, this, [this] { end(kWaitingSheetStopCode); });
    buttons->addWidget(first_);
  }
  column->addLayout(buttons);
}

void WaitingSheetDialog::begin(AlertWindow window, std::function<void(int code)> ended) {
  auto* parent = static_cast<QWidget*>(const_cast<void*>(window));
  if (parent != nullptr && parentWidget() != parent) setParent(parent, windowFlags() | Qt::Sheet);
  setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  ended_ = std::move(ended);
  attached_ = true;
  open();
}

void WaitingSheetDialog::end(int code) {
  if (!attached_) return;
  attached_ = false;
  hide();
  if (auto handler = std::exchange(ended_, nullptr)) handler(code);
}

void WaitingSheetDialog::setExplanation(const std::string& text) { explanation_->setText(QString::fromStdString(text)); }

void WaitingSheetDialog::setSpinning(bool spinning) {
  if (spinner_ == nullptr) return;
  // A range of 0..0 draws the busy animation.
  spinner_->setRange(0, spinning ? 0 : 1);
}

void WaitingSheetDialog::reject() {
  end(layout_ == Layout::CommandWaiting ? kLeaveOpenCode : kWaitingSheetStopCode);
}

}  // namespace kavrell
