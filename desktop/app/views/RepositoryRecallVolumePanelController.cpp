/*
 * Asks whether a whole volume should be recalled beside existing items or restored over them.
 * presentRecallVolumeDialog fills in the names, preselects recalling and opens the dialog without
 * blocking. The answer is delivered from the finished signal, and only when the user continues:
 * true for recall, false for restore.
 */
#include "desktop/app/views/RepositoryRecallVolumePanelController.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kavrell {
namespace {

// Plain text because the explanations include volume names, which could contain markup characters.
QLabel* explanation() {
  auto* label = new QLabel;
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setIndent(24);
  return label;
}

}  // namespace

RepositoryRecallVolumePanelController::RepositoryRecallVolumePanelController(QWidget* window) : QDialog(window) {
  setObjectName(QStringLiteral("RecallVolume"));
  setWindowModality(Qt::WindowModal);
  prompt_ = new QLabel;
  prompt_->setTextFormat(Qt::PlainText);
  prompt_->setWordWrap(true);
  recallChoice_ = new QRadioButton(tr("Recall the items"));
  restoreChoice_ = new QRadioButton(tr("Restore the volume"));
  // The group makes the two choices exclusive whatever their parent, so checking one clears the
  // other.
  auto* pair = new QButtonGroup(this);
  pair->addButton(recallChoice_);
  pair->addButton(restoreChoice_);
  recallExplanation_ = explanation();
  restoreExplanation_ = explanation();
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(QDialogButtonBox::Cancel);
  continue_ = buttons->addButton(tr("Continue"), QDialogButtonBox::AcceptRole);
  continue_->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Cancel and Escape also arrive here, and then the stored answer is discarded without being
  // called. Clearing it first lets the callback present the dialog again.
  connect(this, &QDialog::finished, this, [this](int code) {
    auto answer = std::move(answer_);
    answer_ = nullptr;
    if (code == QDialog::Accepted && answer) answer(recallChoice_->isChecked());
  });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(prompt_);
  layout->addWidget(recallChoice_);
  layout->addWidget(recallExplanation_);
  layout->addWidget(restoreChoice_);
  layout->addWidget(restoreExplanation_);
  layout->addWidget(buttons);
}

void RepositoryRecallVolumePanelController::presentRecallVolumeDialog(const std::string& volumeName,
                                                                      const std::string& destinationName,
                                                                      std::function<void(bool recall)> answer) {
  const QString volume = QString::fromStdString(volumeName);
  const QString destination = QString::fromStdString(destinationName);
  prompt_->setText(tr("The whole captured volume “%1” is being recalled to the top of a volume.").arg(volume));
  recallExplanation_->setText(
      tr("The items of “%1” are copied into “%2” beside the items already there.").arg(volume, destination));
  // The markers are numbered by argument, not by position: with volume "Data" and destination
  // "Backup" the text begins “Backup” is made to hold what “Data” held. Passing both names in one
  // arg() call also keeps a "%2" inside a volume name from being replaced.
  restoreExplanation_->setText(
      tr("“%2” is made to hold what “%1” held when it was captured; its other items are erased.")
          .arg(volume, destination));
  // Set on every presentation, so an earlier choice is not kept and the option that erases items
  // always has to be picked deliberately.
  recallChoice_->setChecked(true);
  answer_ = std::move(answer);
  open();
}

}  // namespace kavrell
