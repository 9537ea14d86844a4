/*
 * Builds the sheet's widgets for a layout name and keeps them in step with the manager's sheet
 * state. The manager's sheetChanged hook leads to scheduleRefresh, which folds a burst of calls
 * into one pending refresh, and refresh copies the state into the widgets. Control goes back
 * through the button's signals to the manager's stopCommand or closeDocument. The three hooks
 * share one pointer to the dialog, so beginSheet must have run before the other two do anything.
 */
#include "desktop/shell/views/ProgressSheetDialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <utility>
#include <vector>

#include "desktop/shell/model/CompactProgressManager.h"
#include "desktop/shell/model/FileProgressManager.h"
#include "desktop/shell/model/IndexProgressManager.h"
#include "desktop/shell/views/ProgressDescriptionField.h"
#include "desktop/shell/views/ProgressStopCloseButton.h"
#include "desktop/shell/views/ProgressUpdate.h"

namespace kavrell {

namespace {

using FieldList = std::vector<std::pair<const char*, const char*>>;

// The first of each pair is the key under which refresh looks up the text in the sheet state, and
// also the label's object name. A layout not listed here gets no rows.
FieldList fieldsOfLayout(const std::string& layout) {
  if (layout == "FileProgress")
    return {{FileProgressManager::kItemCountField, "Items:"},
            {FileProgressManager::kByteCountField, "Captured:"},
            {FileProgressManager::kRateField, "Rate:"}};
  if (layout == "IndexProgress")
    return {{IndexProgressManager::kAmountField, "Read:"},
            {IndexProgressManager::kVarnixCountField, "Archives:"},
            {IndexProgressManager::kFileCountField, "Files:"},
            {IndexProgressManager::kFolderCountField, "Folders:"},
            {IndexProgressManager::kLayerCountField, "Layers:"}};
  if (layout == "CompactProgress" || layout == "CorrectionProgress" || layout == "EncryptProgress")
    return {{CompactProgressManager::kDataField, "Data:"}, {CompactProgressManager::kMovedField, "Moved:"}};
  return {};
}

// A fraction of 0.25 gives lround(0.25 * 10000), so the bar stands at 2500 of 10000 steps.
void applyBar(QProgressBar& bar, const ProgressIndicatorState& state) {
  if (state.indeterminate) {
    bar.setRange(0, 0);
    return;
  }
  bar.setRange(0, kProgressSteps);
  bar.setValue(int(std::lround(state.fraction() * kProgressSteps)));
}

}  // namespace

ProgressSheetDialog::ProgressSheetDialog(const std::shared_ptr<ExclusiveProgressManager>& manager,
                                         const std::string& layout, QWidget* parent)
    : ProgressPanel(parent), manager_(manager) {
  // Window modality needs a parent to block; without one the sheet blocks the whole application.
  setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  auto* column = new QVBoxLayout(this);
  titleField_ = new QLabel(this);
  titleField_->setObjectName("titleField");
  QFont bold = titleField_->font();
  bold.setBold(true);
  titleField_->setFont(bold);
  column->addWidget(titleField_);

  taskDescription_ = new ProgressDescriptionField(this);
  taskDescription_->setObjectName("taskDescription");
  // A description field takes each binding once, so the layout settles the choice for the dialog's
  // lifetime.
  if (layout == "FileProgress") taskDescription_->bindFullDescriptionTo(manager);
  else taskDescription_->bindPrimaryDescriptionTo(manager);
  taskDescription_->setMinimumWidth(360);
  column->addWidget(taskDescription_);

  auto* barRow = new QHBoxLayout();
  thermometer_ = new QProgressBar(this);
  thermometer_->setObjectName("thermometer");
  thermometer_->setTextVisible(false);
  busySpinner_ = new QProgressBar(this);
  busySpinner_->setObjectName("busySpinner");
  busySpinner_->setTextVisible(false);
  busySpinner_->setFixedWidth(24);
  barRow->addWidget(thermometer_, 1);
  barRow->addWidget(busySpinner_);
  column->addLayout(barRow);

  auto* form = new QFormLayout();
  runTimeField_ = new QLabel(this);
  runTimeField_->setObjectName("runTimeField");
  form->addRow(tr("Time:"), runTimeField_);
  addFields(layout, form);
  column->addLayout(form);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  stopButton_ = new ProgressStopCloseButton(this);
  stopButton_->setObjectName("stopButton");
  buttons->addWidget(stopButton_);
  column->addLayout(buttons);

  // The weak pointer is locked at each click, so a click after the manager has gone does nothing.
  connect(stopButton_, &ProgressStopCloseButton::stopCommand, this, [this] {
    if (auto manager = manager_.lock()) manager->stopCommand();
  });
  connect(stopButton_, &ProgressStopCloseButton::closeDocument, this, [this] {
    if (auto manager = manager_.lock()) manager->closeDocument();
  });
  // Fills the widgets before the sheet is shown. It also starts the interval, so a change right
  // after opening waits for the rest of it.
  refresh();
}

void ProgressSheetDialog::addFields(const std::string& layout, QFormLayout* form) {
  for (const auto& [outlet, label] : fieldsOfLayout(layout)) {
    auto* value = new QLabel(this);
    value->setObjectName(outlet);
    form->addRow(tr(label), value);
    fields_[outlet] = value;
  }
}

QLabel* ProgressSheetDialog::field(const std::string& outlet) const {
  auto found = fields_.find(outlet);
  return found == fields_.end() ? nullptr : found->second;
}

// At most one refresh is pending; later calls return at once, because refresh reads the newest
// state when it runs. If the last one was 15 ms ago, the timer waits the remaining 25 ms.
void ProgressSheetDialog::scheduleRefresh() {
  if (refreshPending_) return;
  refreshPending_ = true;
  const qint64 since = sinceRefresh_.isValid() ? sinceRefresh_.elapsed() : kRefreshInterval;
  if (since >= kRefreshInterval) {
    // Queued even when the interval has passed, so further changes made in the same turn of the
    // event loop share this refresh.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
  } else {
    QTimer::singleShot(int(kRefreshInterval - since), this, [this] { refresh(); });
  }
}

void ProgressSheetDialog::refresh() {
  // Cleared before the manager is checked; left set after an early return, it would block later
  // scheduling.
  refreshPending_ = false;
  sinceRefresh_.start();
  auto manager = manager_.lock();
  if (!manager) return;
  ++refreshes_;
  const ProgressSheetState& sheet = manager->sheet();
  titleField_->setText(QString::fromStdString(sheet.title));
  runTimeField_->setText(QString::fromStdString(sheet.runTime));
  applyBar(*thermometer_, sheet.bar);
  // The range 0 to 0 makes Qt animate the spinner; 0 to 1 ends the animation when it is hidden.
  busySpinner_->setRange(0, sheet.spinning ? 0 : 1);
  busySpinner_->setVisible(sheet.spinning);
  // Must come before setStopEnabled, which reads this flag to decide whether the button's enabled
  // state may change.
  stopButton_->setCloseCommandEnabled(sheet.closeCommandEnabled);
  stopButton_->setStopEnabled(sheet.stopEnabled);
  for (auto& [outlet, label] : fields_) {
    auto text = sheet.fields.find(outlet);
    // A field absent from the state is blanked, so no earlier text stays behind.
    label->setText(text == sheet.fields.end() ? QString() : QString::fromStdString(text->second));
  }
}

// The base reject is not called, so the dialog stays open. Clicking the button takes the same path
// as the mouse; while it is disabled or shows Close, Escape does nothing.
void ProgressSheetDialog::reject() {
  // Escape asks the command to stop; the sheet goes when the command has ended.
  if (stopButton_->isEnabled() && !stopButton_->showsClose()) stopButton_->click();
}

void DialogProgressSheet::attach(ExclusiveProgressManager::Hooks& hooks,
                                 const std::shared_ptr<ExclusiveProgressManager>& manager, const std::string& layout,
                                 QWidget* window) {
  // Shared by the three hooks, so all see the same dialog; the QPointer turns null if the window
  // deletes it first.
  auto dialog = std::make_shared<QPointer<ProgressSheetDialog>>();
  // A strong pointer in the manager's own hooks would keep the manager alive.
  std::weak_ptr<ExclusiveProgressManager> weak = manager;
  QPointer<QWidget> parent(window);
  // Tells a sheet that never had a window from one whose window has been deleted since; only the
  // second must not open.
  const bool parented = window != nullptr;
  hooks.beginSheet = [dialog, weak, layout, parent, parented] {
    auto strong = weak.lock();
    if (!strong || *dialog || (parented && !parent)) return;
    *dialog = new ProgressSheetDialog(strong, layout, parent.data());
    (*dialog)->open();
  };
  hooks.endSheet = [dialog] {
    // Not close(): a dialog's close event rejects it, which here means Stop.
    if (*dialog) {
      (*dialog)->hide();
      (*dialog)->deleteLater();
    }
    *dialog = nullptr;
  };
  hooks.sheetChanged = [dialog] {
    if (*dialog) (*dialog)->scheduleRefresh();
  };
}

}  // namespace kavrell
