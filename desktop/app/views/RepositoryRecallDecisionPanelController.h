// RepositoryRecallDecisionPanelController: the replace question of a recall, as a
// window-modal dialog on the archive window: "Replace "<name>?"", the item's icon, an
// "Apply to all" box (only while more than one conflict remains) and the answers
// Replace (default), Don't Replace (only with other items to recall) and Stop (also
// Escape). Each question reloads the prompt, the icon and what is shown.
//
// The window owns the panel; GUI thread only.
#pragma once

#include <QDialog>
#include <functional>

#include "desktop/app/model/RecallDecisionQuestion.h"

class QCheckBox;
class QIcon;
class QLabel;
class QPushButton;

namespace kavrell {

class RepositoryRecallDecisionPanelController : public QDialog {
  Q_OBJECT

 public:
  explicit RepositoryRecallDecisionPanelController(QWidget* window);

  // Shows the question; the handler hears the answer and whether it applies to all
  // remaining conflicts (never when the box was not offered).
  void ask(const RecallDecisionQuestion& question, const QIcon& icon, std::function<void(long, bool)> handler);

  QLabel* recallReplacePrompt() const { return prompt_; }
  QLabel* recallDocumentImage() const { return image_; }
  QCheckBox* recallAnswerAllButton() const { return answerAll_; }
  QPushButton* recallReplaceButton() const { return replace_; }
  QPushButton* recallDontRecallButton() const { return dontReplace_; }
  QPushButton* recallStopButton() const { return stop_; }

  void recallDecisionReplace() { endWithResponse(RecallDecisionQuestion::kReplace); }
  void recallDecisionDontReplace() { endWithResponse(RecallDecisionQuestion::kDontReplace); }
  void recallDecisionStop() { endWithResponse(RecallDecisionQuestion::kStop); }

 protected:
  void reject() override { recallDecisionStop(); }

 private:
  void endWithResponse(long response);

  QLabel* prompt_ = nullptr;
  QLabel* image_ = nullptr;
  QCheckBox* answerAll_ = nullptr;
  QPushButton* replace_ = nullptr;
  QPushButton* dontReplace_ = nullptr;
  QPushButton* stop_ = nullptr;
  bool allowingAll_ = false;
  std::function<void(long, bool)> handler_;
};

}  // namespace kavrell
