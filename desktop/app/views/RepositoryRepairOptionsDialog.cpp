/*
 * Builds the repair options sheet and runs it for a controller. The constructor creates the three
 * tabs first, fills them from a set of values, and connects the signals last, so the texts that
 * depend on the selection are set once by hand. From then on the widgets themselves hold the
 * state, and values() turns them back into a value set. The presenter opens the dialog without
 * waiting, and when it finishes it copies the values to the controller if the action button ended
 * it, then reports a code.
 */
#include "desktop/app/views/RepositoryRepairOptionsDialog.h"

#include <QCheckBox>
#include <algorithm>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace kavrell {
namespace {

using Controller = RepositoryRepairOptionsController;

// The layout already belongs to a tab page, so adding the box also makes that page its owner; the
// returned pointer is for access, not for deletion.
QCheckBox* checkBox(const QString& title, bool on, QVBoxLayout* layout) {
  auto* box = new QCheckBox(title);
  box->setChecked(on);
  layout->addWidget(box);
  return box;
}

QLabel* explanation(const QString& text, QVBoxLayout* layout) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  layout->addWidget(label);
  return label;
}

}  // namespace

RepositoryRepairOptionsDialog::RepositoryRepairOptionsDialog(const Controller::Values& values, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("RepairOptions"));
  setWindowTitle(tr("Repair Archive"));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget;
  layout->addWidget(tabs_);
  // This creates the option widgets that the lines below write to, so it has to come first.
  buildTabs();

  useAutoRepair_->setChecked(values.useAutoRepair);
  repairLostFiles_->setChecked(values.repairLostFiles);
  repairCorruptFiles_->setChecked(values.repairCorruptFiles);
  // Modes count from 1 and the pop-up's rows from 0: mode 2 selects row 1, and an out-of-range 7
  // is clamped to 3 and selects row 2. values() adds the 1 back.
  correctionMode_->setCurrentIndex(std::clamp(values.repairCorrectionMode, 1, 3) - 1);
  recoverLostFiles_->setChecked(values.recoverLostFiles);
  recoverCorruptFiles_->setChecked(values.recoverCorruptFiles);
  ignoreCorrectionData_->setChecked(values.ignoreCorrectionData);
  correctionText_->setText(QString::fromStdString(Controller::correctionText(values.repairCorrectionMode)));
  // An action outside the three tabs goes to the nearest one, so 5 opens tab 2.
  tabs_->setCurrentIndex(std::clamp(values.repairAction, 0, 2));

  auto* buttons = new QHBoxLayout;
  cancel_ = new QPushButton(tr("Cancel"));
  action_ = new QPushButton;
  // An auto-default button becomes the default when it gets the focus; with this off, Enter still
  // goes to the action button while Cancel has the focus.
  cancel_->setAutoDefault(false);
  action_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(action_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(action_, &QPushButton::clicked, this, &QDialog::accept);
  connect(tabs_, &QTabWidget::currentChanged, this, [this] { retitle(); });
  connect(correctionMode_, &QComboBox::currentIndexChanged, this, [this](int index) {
    correctionText_->setText(QString::fromStdString(Controller::correctionText(index + 1)));
  });
  // The tab was selected before its signal was connected, so the button has no title until this
  // call.
  retitle();
}

// The order of the addTab calls fixes the action numbers 0, 1 and 2 that the constructor and
// values() use; moving a tab changes what the dialog answers. The states given to the check boxes
// are placeholders that the constructor overwrites.
void RepositoryRepairOptionsDialog::buildTabs() {
  auto* reindex = new QWidget;
  auto* reindexLayout = new QVBoxLayout(reindex);
  explanation(tr("Rebuilds the archive's indexes from its data. Use this when the archive cannot be opened or its "
                 "contents appear incomplete."),
              reindexLayout);
  reindexLayout->addStretch();
  tabs_->addTab(reindex, tr("Reindex"));

  auto* repair = new QWidget;
  auto* repairLayout = new QVBoxLayout(repair);
  useAutoRepair_ = checkBox(tr("Decide automatically how to repair"), true, repairLayout);
  repairLostFiles_ = checkBox(tr("Recover files whose folders are lost"), false, repairLayout);
  repairCorruptFiles_ = checkBox(tr("Recover damaged files"), false, repairLayout);
  correctionMode_ = new QComboBox;
  correctionMode_->addItems({tr("Rebuild redundant data"), tr("Correct with redundant data, then rebuild it"),
                             tr("Delete redundant data")});
  repairLayout->addWidget(correctionMode_);
  correctionText_ = explanation({}, repairLayout);
  repairLayout->addStretch();
  tabs_->addTab(repair, tr("Repair"));

  auto* recover = new QWidget;
  auto* recoverLayout = new QVBoxLayout(recover);
  explanation(tr("Copies everything that can still be read into a new archive; the damaged archive is not changed."),
              recoverLayout);
  recoverLostFiles_ = checkBox(tr("Recover files whose folders are lost"), false, recoverLayout);
  recoverCorruptFiles_ = checkBox(tr("Recover damaged files"), false, recoverLayout);
  ignoreCorrectionData_ = checkBox(tr("Do not use the existing redundant data"), false, recoverLayout);
  recoverLayout->addStretch();
  tabs_->addTab(recover, tr("Recover"));
}

void RepositoryRepairOptionsDialog::retitle() {
  action_->setText(QString::fromStdString(Controller::repairButtonTitle(tabs_->currentIndex())));
}

// Reads the hidden tabs as well, so options set on one tab are returned even when another is
// selected.
Controller::Values RepositoryRepairOptionsDialog::values() const {
  Controller::Values values;
  values.repairAction = tabs_->currentIndex();
  values.useAutoRepair = useAutoRepair_->isChecked();
  values.repairLostFiles = repairLostFiles_->isChecked();
  values.repairCorruptFiles = repairCorruptFiles_->isChecked();
  values.repairCorrectionMode = correctionMode_->currentIndex() + 1;
  values.recoverLostFiles = recoverLostFiles_->isChecked();
  values.recoverCorruptFiles = recoverCorruptFiles_->isChecked();
  values.ignoreCorrectionData = ignoreCorrectionData_->isChecked();
  return values;
}

void RepositoryRepairOptionsDialogPresenter::beginSheet(AlertWindow window, Controller& controller,
                                                        std::function<void(long)> done) {
  auto* parent = const_cast<QWidget*>(static_cast<const QWidget*>(window));
  auto* dialog = new RepositoryRepairOptionsDialog(controller.values(), parent);
  // Deletion on close is deferred to the event loop, so the finished handler can still read the
  // dialog.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The sheet outlasts this call and must not keep the controller alive. If the controller is gone
  // when the dialog ends, nothing is written and done is not called.
  std::weak_ptr<Controller> weak = controller.weak_from_this();
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, weak, done](int result) {
    auto owner = weak.lock();
    if (!owner) return;
    // Written before done runs, so the callback finds the new options in the controller. Any other
    // ending leaves them as they were.
    if (result == QDialog::Accepted) owner->values() = dialog->values();
    if (done) done(result == QDialog::Accepted ? 1 : 0);
  });
  dialog->open();
}

}  // namespace kavrell
