// RepositoryPickRedundancyViewController: the redundancy picker shown under the
// new-archive panel: the slider (RepositoryRedundancySlider), the level as a ratio and
// two level indicators, archive size and relative speed, with the speed indicator's
// warning marks. A thin view of a RedundancyPicker model, which it keeps up to date and
// follows (the model outlives the view). GUI thread only.
#pragma once

#include <QWidget>

#include "desktop/shell/model/RedundancyPicker.h"

class QLabel;
class QProgressBar;

namespace kavrell {

class RepositoryRedundancySlider;

class RepositoryPickRedundancyViewController : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kLayoutName = "RepositoryPickRedundancyView";

  explicit RepositoryPickRedundancyViewController(RedundancyPicker& picker, QWidget* parent = nullptr);

  RedundancyPicker& picker() const { return picker_; }
  // selectRedundancy: the slider's action.
  void selectRedundancy(int level);
  // Shows the model's level: label, indicators, marks.
  void updateControls();

  QLabel* amountLabel = nullptr;
  RepositoryRedundancySlider* redundancySlider = nullptr;
  QProgressBar* sizeLevel = nullptr;
  QProgressBar* performanceLevel = nullptr;

 private:
  RedundancyPicker& picker_;
  ObservationToken observation_;
};

}  // namespace kavrell
