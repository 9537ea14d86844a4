// RepositorySettingsPanelController: the archive settings sheet, a window-modal dialog on
// the archive window over a RepositorySettingsPanelModel: duplicate search, the two
// compression levels, how long deleted items stay, erasing volumes no longer captured,
// the standard exclusions, the excluded-items table, the pattern editor and the
// redundancy picker. Each opening reads the archive anew; Save writes the settings and
// hands the chosen redundancy to the window (which asks before changing it); Cancel and
// Escape leave the archive as it was.
//
// Made once per window and kept; a child of the window. GUI thread only.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>

#include "desktop/actions/model/PatternFilterDefProperties.h"
#include "desktop/app/model/RepositorySettingsPanelModel.h"
#include "desktop/browser/views/ItemTableViewController.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QSpinBox;
class QTableView;
class QWidget;

namespace kavrell {

class PatternTableView;
class PatternTableViewController;
class RedundancyPicker;
class RepositoryPackage;
class RepositoryPickRedundancyViewController;
class UndoManager;

class RepositorySettingsPanelController : public QDialog, public ItemTableDelegate {
  Q_OBJECT

 public:
  static constexpr const char* kChangePatternAction = "Change Pattern";
  // The window's answer to a saved redundancy (scheme, level).
  using CodeCorrectionChange = std::function<void(uint64_t scheme, uint64_t level)>;

  explicit RepositorySettingsPanelController(QWidget* window);
  ~RepositorySettingsPanelController() override;

  void setChangeCodeCorrection(CodeCorrectionChange change) { changeCodeCorrection_ = std::move(change); }
  // Reads the archive's settings into the controls and begins the sheet.
  void editRepositorySettings(std::shared_ptr<RepositoryPackage> repository);
  void saveSettingsSheet();
  void cancelSettingsSheet();

  const RepositorySettingsPanelModel& model() const { return model_; }
  const std::shared_ptr<UndoManager>& sheetUndoManager() const { return undo_; }
  PatternTableView* patternTable() const { return patternView_; }
  ItemTableViewController* itemTable() const { return itemTable_; }
  QCheckBox* choiceButton(RepositorySettingsPanelModel::Choice choice) const;
  QCheckBox* cullButton() const { return cullButton_; }
  QSlider* captureSlider() const { return captureSlider_; }
  QSlider* compactSlider() const { return compactSlider_; }

  // ---- ItemTableDelegate ----
  std::shared_ptr<MinimalItemArray> itemSourceForTable(ItemTableViewController& table) override;
  std::shared_ptr<UndoManager> undoManager() override { return undo_; }

 protected:
  void reject() override { cancelSettingsSheet(); }

 private:
  QWidget* buildSearchAndCompression();
  QWidget* buildRetention();
  QWidget* buildExclusions();
  void showModel();
  void showChoices();
  void showCull();
  void readControls();
  void patternCellChanged(const std::shared_ptr<PatternFilterDef>& pattern, const std::string& path,
                          const PatternPropertyValue& old);

  RepositorySettingsPanelModel model_;
  std::shared_ptr<RepositoryPackage> repository_;
  std::shared_ptr<UndoManager> undo_;
  std::shared_ptr<PatternTableViewController> patterns_;
  std::unique_ptr<RedundancyPicker> picker_;
  CodeCorrectionChange changeCodeCorrection_;

  QSlider* dopplerSlider_ = nullptr;
  QSlider* captureSlider_ = nullptr;
  QSlider* compactSlider_ = nullptr;
  QSpinBox* retainDuration_ = nullptr;
  QComboBox* retainScale_ = nullptr;
  QCheckBox* cullButton_ = nullptr;
  QSpinBox* cullDuration_ = nullptr;
  QComboBox* cullScale_ = nullptr;
  QLabel* cullDefault_ = nullptr;
  QCheckBox* excludeItemsButton_ = nullptr;
  QCheckBox* choiceButtons_[4] = {};
  QTableView* itemsView_ = nullptr;
  ItemTableViewController* itemTable_ = nullptr;
  PatternTableView* patternView_ = nullptr;
  RepositoryPickRedundancyViewController* redundancyView_ = nullptr;
};

}  // namespace kavrell
