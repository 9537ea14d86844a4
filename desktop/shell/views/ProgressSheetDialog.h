// ProgressSheetDialog: the progress sheet of an exclusive command, window-modal on the
// archive window: the title, the description line bound to the manager, the bar, a
// spinner, the run time, the fields of the layout ("FileProgress": items, bytes, rate;
// "IndexProgress": amount and four counts; "CompactProgress", "CorrectionProgress" and
// "EncryptProgress": data and moved; "SimpleProgress" none) and the Stop button, whose
// Close form follows the Alt key when the manager allows it. Escape stops, as Stop does.
//
// The dialog shows the manager's sheet state; changes are applied at most once every
// kRefreshInterval milliseconds however many arrive (the first at the next turn of the
// event loop), so a command reporting a thousand times a second costs a few refreshes.
//
// DialogProgressSheet puts such a dialog up and down for a manager: it fills the
// manager's sheet hooks. The dialog is parented to the window (which owns it); the
// manager is held weakly. GUI thread only.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <map>
#include <memory>
#include <string>

#include "desktop/shell/model/ExclusiveProgressManager.h"
#include "desktop/shell/views/ProgressPanel.h"

class QLabel;
class QProgressBar;

namespace kavrell {

class ProgressDescriptionField;
class ProgressStopCloseButton;

class ProgressSheetDialog : public ProgressPanel {
  Q_OBJECT

 public:
  ProgressSheetDialog(const std::shared_ptr<ExclusiveProgressManager>& manager, const std::string& layout,
                      QWidget* parent = nullptr);

  QLabel* titleField() const { return titleField_; }
  ProgressDescriptionField* taskDescription() const { return taskDescription_; }
  QProgressBar* thermometer() const { return thermometer_; }
  QProgressBar* busySpinner() const { return busySpinner_; }
  QLabel* runTimeField() const { return runTimeField_; }
  ProgressStopCloseButton* stopButton() const { return stopButton_; }
  // The layout's field of that outlet name, or null.
  QLabel* field(const std::string& outlet) const;

  static constexpr qint64 kRefreshInterval = 40;

  // Applies the manager's sheet state once, soon (see above).
  void scheduleRefresh();
  // Applies it now.
  void refresh();
  bool refreshPending() const { return refreshPending_; }
  // How many refreshes ran (the benchmark compares the cost of a stream).
  int refreshCount() const { return refreshes_; }

  void reject() override;

 private:
  void addFields(const std::string& layout, class QFormLayout* form);

  std::weak_ptr<ExclusiveProgressManager> manager_;
  QLabel* titleField_ = nullptr;
  ProgressDescriptionField* taskDescription_ = nullptr;
  QProgressBar* thermometer_ = nullptr;
  QProgressBar* busySpinner_ = nullptr;
  QLabel* runTimeField_ = nullptr;
  ProgressStopCloseButton* stopButton_ = nullptr;
  std::map<std::string, QLabel*> fields_;
  QElapsedTimer sinceRefresh_;
  bool refreshPending_ = false;
  int refreshes_ = 0;
};

class DialogProgressSheet {
 public:
  // Fills hooks.beginSheet, endSheet and sheetChanged for the manager; the sheet goes up
  // on window (a QWidget*, or none: application-modal).
  static void attach(ExclusiveProgressManager::Hooks& hooks, const std::shared_ptr<ExclusiveProgressManager>& manager,
                     const std::string& layout, QWidget* window);
};

}  // namespace kavrell
