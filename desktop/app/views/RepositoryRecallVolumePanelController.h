// RepositoryRecallVolumePanelController: the question asked when one whole captured
// volume is recalled onto the top of a mounted volume: recall its items into that
// folder, or restore the volume onto the mounted one. Two buttons act as a pair of
// radio buttons (recall is chosen at first); Continue answers, Cancel (or Escape)
// answers nothing. Made anew for each question; GUI thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QPushButton;
class QRadioButton;

namespace kavrell {

class RepositoryRecallVolumePanelController : public QDialog {
  Q_OBJECT

 public:
  explicit RepositoryRecallVolumePanelController(QWidget* window);

  // Shows the question for the captured volume's name and the destination volume's
  // display name; answer hears true for recall, false for restore, and is not called
  // when the question is cancelled.
  void presentRecallVolumeDialog(const std::string& volumeName, const std::string& destinationName,
                                 std::function<void(bool recall)> answer);

  QLabel* recallVolumePrompt() const { return prompt_; }
  QRadioButton* recallRecallVolumeButton() const { return recallChoice_; }
  QRadioButton* recallRestoreVolumeButton() const { return restoreChoice_; }
  QLabel* recallRecallExplanation() const { return recallExplanation_; }
  QLabel* recallRestoreExplanation() const { return restoreExplanation_; }
  QPushButton* continueButton() const { return continue_; }

 private:
  QLabel* prompt_ = nullptr;
  QRadioButton* recallChoice_ = nullptr;
  QRadioButton* restoreChoice_ = nullptr;
  QLabel* recallExplanation_ = nullptr;
  QLabel* restoreExplanation_ = nullptr;
  QPushButton* continue_ = nullptr;
  std::function<void(bool)> answer_;
};

}  // namespace kavrell
