/*
 * Builds the archive settings sheet and moves settings between its controls, the model and the
 * archive. Opening loads the archive into the model and the model into the controls. While the
 * sheet is up, controls that affect one another write to the model at once and are redrawn from
 * it; the rest are read together when saving. The pattern editor, the item table and the sheet's
 * shortcuts share one undo manager, which is emptied at each opening and closing. Saving and
 * cancelling both release the archive, so the sheet holds one only while it is in use.
 */
#include "desktop/app/views/RepositorySettingsPanelController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include "desktop/actions/model/PatternTableViewController.h"
#include "desktop/actions/views/PatternTableView.h"
#include "desktop/shell/model/RedundancyPicker.h"
#include "desktop/shell/model/UndoManager.h"
#include "desktop/shell/views/AddRemoveControl.h"
#include "desktop/shell/views/RepositoryPickRedundancyViewController.h"
#include "foundation/WBUserPreferences.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {
namespace {

using Model = RepositorySettingsPanelModel;
using Choice = Model::Choice;

// Indexed by the model's unit number, so the order has to match the model's unit constants and the
// list has to reach kYears.
const char* const kUnitTitles[] = {"minutes", "hours", "days", "weeks", "months", "years"};

// The page step is 1 because Qt's default of 10 would make a click beside the handle jump across
// the whole short range.
QSlider* levelSlider(int most) {
  auto* slider = new QSlider(Qt::Horizontal);
  slider->setRange(0, most);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setPageStep(1);
  return slider;
}

// A unit pop-up of the calendar units from `first` to years; item data is the unit.
QComboBox* unitMenu(unsigned first) {
  auto* menu = new QComboBox;
  for (unsigned unit = first; unit <= Model::kYears; ++unit) menu->addItem(QObject::tr(kUnitTitles[unit]), unit);
  return menu;
}

// findData gives -1 for a unit the menu lacks, and the first entry is then chosen: a unit below
// kWeeks shows as weeks in the cull menu.
void selectUnit(QComboBox& menu, unsigned unit) { menu.setCurrentIndex(std::max(0, menu.findData(unit))); }

// Reads the item data, not the row, because a menu need not start at unit 0: row 0 of the cull
// menu is kWeeks.
unsigned chosenUnit(const QComboBox& menu) { return menu.currentData().toUInt(); }

}  // namespace

RepositorySettingsPanelController::RepositorySettingsPanelController(QWidget* window)
    : QDialog(window), undo_(std::make_shared<UndoManager>()) {
  setObjectName(QStringLiteral("RepositorySettings"));
  setWindowTitle(tr("Archive Settings"));
  setWindowModality(Qt::WindowModal);
  // The pattern editor records its steps in the sheet's own undo manager, the same one
  // undoManager() gives the item table.
  patterns_ = PatternTableViewController::make(undo_);
  patterns_->setRepositoryPatterns(true);
  patterns_->cellValueChanged = [this](const PatternTableViewController::CellChange& change) {
    patternCellChanged(change.filterDef, change.path, change.old);
  };
  picker_ = std::make_unique<RedundancyPicker>();

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(buildSearchAndCompression());
  layout->addWidget(buildRetention());
  layout->addWidget(buildExclusions());
  auto* redundancy = new QGroupBox(tr("Redundancy"));
  auto* redundancyLayout = new QVBoxLayout(redundancy);
  redundancyView_ = new RepositoryPickRedundancyViewController(*picker_, redundancy);
  redundancyLayout->addWidget(redundancyView_);
  layout->addWidget(redundancy);

  auto* buttons = new QDialogButtonBox;
  QPushButton* save = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
  save->setObjectName(QStringLiteral("saveSettings"));
  save->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelSettings"));
  connect(buttons, &QDialogButtonBox::accepted, this, &RepositorySettingsPanelController::saveSettingsSheet);
  connect(buttons, &QDialogButtonBox::rejected, this, &RepositorySettingsPanelController::cancelSettingsSheet);
  layout->addWidget(buttons);

  // Undo and redo of the sheet's tables; a text field being edited keeps its own.
  auto* undoKey = new QShortcut(QKeySequence::Undo, this);
  // Undoing changes the pattern data behind the view, so the table is reloaded by hand.
  connect(undoKey, &QShortcut::activated, this, [this] {
    undo_->undo();
    patternView_->reload();
  });
  auto* redoKey = new QShortcut(QKeySequence::Redo, this);
  connect(redoKey, &QShortcut::activated, this, [this] {
    undo_->redo();
    patternView_->reload();
  });
}

// The pattern controller is shared and may outlive the sheet, while its callback holds a bare
// pointer to the sheet; clearing it prevents a call into a destroyed object.
RepositorySettingsPanelController::~RepositorySettingsPanelController() { patterns_->cellValueChanged = nullptr; }

QWidget* RepositorySettingsPanelController::buildSearchAndCompression() {
  auto* box = new QGroupBox(tr("Duplicates and Compression"));
  auto* form = new QFormLayout(box);
  dopplerSlider_ = levelSlider(3);
  dopplerSlider_->setObjectName(QStringLiteral("dopplerSlider"));
  form->addRow(tr("Duplicate search (none to thorough):"), dopplerSlider_);
  captureSlider_ = levelSlider(3);
  captureSlider_->setObjectName(QStringLiteral("captureSlider"));
  form->addRow(tr("Capture compression:"), captureSlider_);
  compactSlider_ = levelSlider(3);
  compactSlider_->setObjectName(QStringLiteral("compactSlider"));
  form->addRow(tr("Compaction compression:"), compactSlider_);
  // The compaction level follows the capture level up, and the capture level follows
  // the compaction level down.
  connect(captureSlider_, &QSlider::valueChanged, this, [this](int value) {
    model_.setCaptureLevel(value);
    // Without the blocker, moving the other slider would run its handler and write to the model a
    // second time. With compaction at 1, moving capture to 3 makes the model raise compaction to
    // 3, and this slider just shows the result.
    QSignalBlocker quiet(compactSlider_);
    compactSlider_->setValue(int(model_.compactLevel()));
  });
  connect(compactSlider_, &QSlider::valueChanged, this, [this](int value) {
    model_.setCompactLevel(value);
    QSignalBlocker quiet(captureSlider_);
    // The other direction: with both at 3, lowering compaction to 2 brings capture down to 2.
    captureSlider_->setValue(int(model_.captureLevel()));
  });
  return box;
}

QWidget* RepositorySettingsPanelController::buildRetention() {
  auto* box = new QGroupBox(tr("Keeping and Erasing"));
  auto* form = new QFormLayout(box);
  auto* retain = new QHBoxLayout;
  retainDuration_ = new QSpinBox;
  retainDuration_->setRange(0, 9999);
  retainScale_ = unitMenu(0);
  retain->addWidget(retainDuration_);
  retain->addWidget(retainScale_);
  form->addRow(tr("Keep deleted items for:"), retain);

  cullButton_ = new QCheckBox(tr("Erase volumes no longer captured after:"));
  cullButton_->setObjectName(QStringLiteral("cullUncapturedVolumes"));
  // The third state stands for the model's Mixed; showModel() maps it back the same way.
  cullButton_->setTristate(true);
  auto* cull = new QHBoxLayout;
  cullDuration_ = new QSpinBox;
  // Starts at 1, unlike the duration for deleted items above, which accepts 0.
  cullDuration_->setRange(1, 9999);
  cullScale_ = unitMenu(Model::kWeeks);
  cullDefault_ = new QLabel;
  cull->addWidget(cullDuration_);
  cull->addWidget(cullScale_);
  cull->addWidget(cullDefault_);
  form->addRow(cullButton_, cull);
  connect(cullButton_, &QCheckBox::stateChanged, this, [this](int state) {
    model_.setCullState(state == Qt::PartiallyChecked ? Model::CullState::Mixed
                        : state == Qt::Checked        ? Model::CullState::On
                                                      : Model::CullState::Off);
    // The state decides whether the duration controls and the default text are visible, so they
    // are refreshed after the model has changed.
    showCull();
  });
  return box;
}

QWidget* RepositorySettingsPanelController::buildExclusions() {
  auto* box = new QGroupBox(tr("Leave Out of Every Capture"));
  auto* layout = new QVBoxLayout(box);
  for (Choice choice : Model::kChoices) {
    auto* button = new QCheckBox(tr(Model::choiceLabel(choice)));
    button->setObjectName(QString::fromLatin1(Model::choiceName(choice)));
    // The choice's value is the index into a four-element array, so a further choice needs a
    // larger array.
    choiceButtons_[size_t(choice)] = button;
    layout->addWidget(button);
    connect(button, &QCheckBox::toggled, this, [this, choice](bool on) {
      model_.setChoice(choice, on);
      // Refreshes all the choices, not just this one, because one can lock another: turning the
      // backup rules on checks and disables Caches.
      showChoices();
    });
  }
  excludeItemsButton_ = new QCheckBox(tr("These items:"));
  excludeItemsButton_->setObjectName(QStringLiteral("excludeItems"));
  layout->addWidget(excludeItemsButton_);
  itemsView_ = new QTableView;
  itemsView_->setObjectName(QStringLiteral("excludedItems"));
  layout->addWidget(itemsView_);
  auto* itemControls = new AddRemoveControl;
  layout->addWidget(itemControls, 0, Qt::AlignLeft);
  itemTable_ = new ItemTableViewController(itemsView_, this);
  // As the delegate, the sheet supplies the table's items through itemSourceForTable() and its
  // undo manager.
  itemTable_->setDelegate(this);
  itemTable_->setAddRemoveControl(itemControls);
  itemTable_->setHeightConstraint(true);
  itemTable_->awakeFromNib();
  layout->addWidget(new QLabel(tr("Items matching these patterns:")));
  patternView_ = new PatternTableView(patterns_);
  layout->addWidget(patternView_);
  return box;
}

QCheckBox* RepositorySettingsPanelController::choiceButton(Choice choice) const {
  return choiceButtons_[size_t(choice)];
}

// Asks the model each time instead of keeping the array, so a new opening supplies its own items.
// The result is null while the model has no filter, as the table is set up before any archive is
// opened.
std::shared_ptr<MinimalItemArray> RepositorySettingsPanelController::itemSourceForTable(ItemTableViewController&) {
  return model_.settingsFilterDef() ? model_.settingsFilterDef()->itemArray() : nullptr;
}

// ---- Opening, saving, cancelling ----

void RepositorySettingsPanelController::editRepositorySettings(std::shared_ptr<RepositoryPackage> repository) {
  if (!repository) return;
  repository_ = std::move(repository);
  const uint64_t cullDefault =
      WBUserPreferences::sharedPreferences()
          ->valueForKey(Model::kCullMonthsPreference, Model::kEngineDomain, PlistValue(Model::kDefaultCullMonths))
          .unsignedValue(Model::kDefaultCullMonths);
  // The model has to be loaded first, since showModel() reads nothing but the model.
  model_.open(*repository_, cullDefault);
  showModel();
  open();
}

// Fills the controls from the model. Controls whose signals write to the model are blocked
// meanwhile, so that a half-filled sheet can't change what is being shown.
void RepositorySettingsPanelController::showModel() {
  dopplerSlider_->setValue(model_.dopplerPosition());
  {
    // Both sliders are blocked together, because either handler would write its value to the model
    // and move the other slider in the middle of filling.
    QSignalBlocker quietCapture(captureSlider_);
    QSignalBlocker quietCompact(compactSlider_);
    captureSlider_->setValue(int(model_.captureLevel()));
    compactSlider_->setValue(int(model_.compactLevel()));
  }
  retainDuration_->setValue(int(model_.retainDeletedDuration()));
  selectUnit(*retainScale_, model_.retainDeletedScale());
  {
    QSignalBlocker quiet(cullButton_);
    cullButton_->setCheckState(model_.cullState() == Model::CullState::Mixed ? Qt::PartiallyChecked
                               : model_.cullState() == Model::CullState::On  ? Qt::Checked
                                                                             : Qt::Unchecked);
  }
  cullDuration_->setValue(int(model_.cullDuration()));
  selectUnit(*cullScale_, model_.cullScale());
  // The check box was set with its signals blocked, so the dependent controls need this explicit
  // call.
  showCull();
  excludeItemsButton_->setChecked(model_.excludeItems());
  showChoices();
  itemTable_->activeItemArray();
  itemTable_->reloadTableData();
  // Filling the editor is no change of the user's: no undo step.
  undo_->disableUndoRegistration();
  patterns_->setFilterDefs(model_.patterns());
  undo_->enableUndoRegistration();
  // Steps left from an earlier opening refer to patterns and items that are no longer shown.
  undo_->removeAllActions();
  picker_->setVersion(model_.redundancy().version);
  picker_->setConfigurationIndex(model_.redundancy().configurationIndex);
  // The picker was changed directly, so its view has to be told to show the new values.
  redundancyView_->updateControls();
}

void RepositorySettingsPanelController::showChoices() {
  for (Choice choice : Model::kChoices) {
    QCheckBox* button = choiceButton(choice);
    // Redrawing must not count as a click: the toggled handler would pass the value to setChoice()
    // and call this method again.
    QSignalBlocker quiet(button);
    button->setChecked(model_.choice(choice));
    button->setEnabled(model_.choiceEnabled(choice));
  }
}

void RepositorySettingsPanelController::showCull() {
  cullDuration_->setVisible(!model_.cullControlsHidden());
  cullScale_->setVisible(!model_.cullControlsHidden());
  cullDefault_->setText(tr("(default: %1 months)").arg(qulonglong(model_.cullDefaultDuration())));
  cullDefault_->setVisible(!model_.cullDefaultTextHidden());
}

// Collects the controls that have no live connection to the model. The compression levels, the
// cull state and the standard choices are already there through their handlers, and the patterns
// go to save() separately. A new control needs either a handler or a line here, or its value is
// lost on saving.
void RepositorySettingsPanelController::readControls() {
  model_.setDopplerPosition(dopplerSlider_->value());
  model_.setRetainDeleted(uint64_t(retainDuration_->value()), chosenUnit(*retainScale_));
  model_.setCull(uint64_t(cullDuration_->value()), chosenUnit(*cullScale_));
  model_.setExcludeItems(excludeItemsButton_->isChecked());
  model_.setRedundancy({picker_->version(), picker_->configurationIndex()});
}

void RepositorySettingsPanelController::saveSettingsSheet() {
  // The archive is released when the sheet ends, so a further save does nothing until the next
  // opening.
  if (!repository_) return;
  // Editing ends first: a field being typed in keeps what was typed.
  if (QWidget* focus = focusWidget()) focus->clearFocus();
  readControls();
  const Model::Redundancy redundancy = model_.save(*repository_, patterns_->filterDefs());
  done(QDialog::Accepted);
  undo_->removeAllActions();
  repository_.reset();
  // Called last, from a local copy, when the sheet is closed and the archive released; the
  // receiver can then show its own question or open the sheet again.
  if (changeCodeCorrection_) changeCodeCorrection_(redundancy.version, redundancy.configurationIndex);
}

void RepositorySettingsPanelController::cancelSettingsSheet() {
  model_.cancel();
  undo_->removeAllActions();
  repository_.reset();
  // Calls done() and not reject(), because reject() is overridden to call this method and would
  // recurse. That override also brings Escape and the window's close button here.
  done(QDialog::Rejected);
}

// Records one undo step for an edited pattern cell, using the value it had before the edit.
void RepositorySettingsPanelController::patternCellChanged(const std::shared_ptr<PatternFilterDef>& pattern,
                                                           const std::string& path, const PatternPropertyValue& old) {
  // The step may outlive both the pattern and the sheet, so it holds neither strongly and skips
  // whichever is gone.
  std::weak_ptr<PatternFilterDef> weak = pattern;
  QPointer<RepositorySettingsPanelController> self(this);
  undo_->registerUndo(pattern.get(), [weak, path, old, self] {
    // Puts the old value back at the same path: after *.o was changed to *.a, undoing gives *.o
    // again.
    if (auto changed = weak.lock()) UndoPatternProperty(*changed, path, old);
    if (self != nullptr) self->patternView_->reload();
  });
  undo_->setActionName(kChangePatternAction);
}

}  // namespace kavrell
