/*
 * Lets the user pick one mounted volume and reports the choice once through a handler.
 * beginChooser() starts a mount watcher, fills the list and opens the dialog; changes to the
 * mounts are passed to the GUI thread and refill the list. When the dialog finishes, the watcher
 * stops before the handler is called. Rows and volumes_ must keep the same order, since a row
 * number is the index of its volume.
 */
#include "desktop/app/views/VolumeChooserController.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBVolumeInfo.h"
#include "platform/Volumes.h"

namespace kavrell {
namespace {

// A failed listing is logged and treated as no volumes, so the dialog still opens, with its
// confirming button disabled.
VolumeChooserController::Volumes browsable() {
  try {
    return WBVolumeInfo::browsableVolumes();
  } catch (const KLException& e) {
    Logr::log(kLogWarning, e);
    return {};
  }
}

}  // namespace

VolumeChooserController::VolumeChooserController(QWidget* window, std::function<Volumes()> volumes)
    : QDialog(window), volumesSource_(volumes ? std::move(volumes) : browsable) {
  setObjectName(QStringLiteral("VolumeChooser"));
  setWindowModality(Qt::WindowModal);
  message_ = new QLabel;
  message_->setTextFormat(Qt::PlainText);
  message_->setWordWrap(true);
  list_ = new QListWidget;
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QDialogButtonBox::Cancel);
  confirm_ = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
  confirm_->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] { confirm_->setEnabled(selectedVolume() != nullptr); });
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(this, &QDialog::finished, this, [this](int code) {
    if (watcher_) watcher_->stop();
    // Moved out before the call, so it runs once, and a handler that begins the chooser again does
    // not have its new handler cleared.
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) handler(code == QDialog::Accepted ? selectedVolume() : nullptr);
  });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(message_);
  layout->addWidget(list_);
  layout->addWidget(buttons);
}

VolumeChooserController::~VolumeChooserController() {
  // Covers a chooser deleted while still open, before the finished step has stopped the watcher.
  if (watcher_) watcher_->stop();
}

void VolumeChooserController::setMessageText(const std::string& text) { message_->setText(QString::fromStdString(text)); }

void VolumeChooserController::setButtonLabel(const std::string& label) {
  confirm_->setText(QString::fromStdString(label));
}

void VolumeChooserController::beginChooser(std::function<void(std::shared_ptr<WBVolumeInfo>)> handler) {
  handler_ = std::move(handler);
  watcher_ = std::make_unique<MountWatcher>();
  // Becomes null if the chooser is deleted before a posted change is run.
  QPointer<VolumeChooserController> self(this);
  // The watcher calls from its own thread; the list changes on the GUI thread.
  watcher_->start([self](const std::vector<MountEntry>&, const std::vector<MountEntry>&) {
    QMetaObject::invokeMethod(qApp, [self] {
      if (self) self->volumeListChanged();
    });
  });
  // Filled after the watcher starts, so that a mount made in between is not missed.
  volumeListChanged();
  open();
}

void VolumeChooserController::volumeListChanged() {
  // Must be read before volumes_ is replaced, as the row still refers to the old order.
  const std::shared_ptr<WBVolumeInfo> selected = selectedVolume();
  volumes_ = volumesSource_();
  std::stable_sort(volumes_.begin(), volumes_.end(), [](const auto& a, const auto& b) {
    return QString::localeAwareCompare(QString::fromStdString(a->displayName()),
                                       QString::fromStdString(b->displayName())) < 0;
  });
  list_->clear();
  const QIcon icon = style()->standardIcon(QStyle::SP_DriveHDIcon);
  for (const auto& volume : volumes_) {
    list_->addItem(new QListWidgetItem(icon, QString::fromStdString(volume->displayName())));
    // Matched by path, because a new listing may hold other objects for the same volumes and
    // display names can repeat. The row just added is count() - 1.
    if (selected && volume->path() == selected->path()) list_->setCurrentRow(list_->count() - 1);
  }
  confirm_->setEnabled(selectedVolume() != nullptr);
}

std::shared_ptr<WBVolumeInfo> VolumeChooserController::selectedVolume() const {
  const int row = list_->currentRow();
  const auto selected = list_->selectedItems();
  // A row can be current without being selected, so both are checked.
  if (row < 0 || size_t(row) >= volumes_.size() || selected.isEmpty()) return nullptr;
  return volumes_[size_t(row)];
}

}  // namespace kavrell
