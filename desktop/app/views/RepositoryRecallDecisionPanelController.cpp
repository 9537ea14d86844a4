/*
 * Puts one replace question at a time and delivers its answer through a handler. ask() stores the
 * handler, resets the controls for the new question and opens the dialog without blocking. The
 * three buttons and Escape all end in endWithResponse, which closes the dialog before it calls the
 * handler.
 */
#include "desktop/app/views/RepositoryRecallDecisionPanelController.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavrell {

RepositoryRecallDecisionPanelController::RepositoryRecallDecisionPanelController(QWidget* window) : QDialog(window) {
  setObjectName(QStringLiteral("RecallDecision"));
  setWindowTitle(tr("Replace"));
  setWindowModality(Qt::WindowModal);
  prompt_ = new QLabel;
  prompt_->setObjectName(QStringLiteral("recallReplacePrompt"));
  // The prompt contains the item's name, so plain text keeps markup characters in a name from
  // being interpreted.
  prompt_->setTextFormat(Qt::PlainText);
  image_ = new QLabel;
  image_->setObjectName(QStringLiteral("recallDocumentImage"));
  answerAll_ = new QCheckBox(tr("Apply to all remaining items"));
  answerAll_->setObjectName(QStringLiteral("recallAnswerAllButton"));
  stop_ = new QPushButton(tr("Stop"));
  dontReplace_ = new QPushButton(tr("Don't Replace"));
  replace_ = new QPushButton(tr("Replace"));
  replace_->setDefault(true);
  connect(replace_, &QPushButton::clicked, this, [this] { recallDecisionReplace(); });
  connect(dontReplace_, &QPushButton::clicked, this, [this] { recallDecisionDontReplace(); });
  connect(stop_, &QPushButton::clicked, this, [this] { recallDecisionStop(); });

  auto* top = new QHBoxLayout;
  top->addWidget(image_);
  top->addWidget(prompt_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(stop_);
  buttons->addStretch(1);
  buttons->addWidget(dontReplace_);
  buttons->addWidget(replace_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(answerAll_);
  layout->addLayout(buttons);
}

void RepositoryRecallDecisionPanelController::ask(const RecallDecisionQuestion& question, const QIcon& icon,
                                                  std::function<void(long, bool)> handler) {
  handler_ = std::move(handler);
  prompt_->setText(QString::fromStdString(question.prompt()));
  image_->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(16, 16));
  // Cleared for each question, so a tick from an earlier one does not carry over.
  answerAll_->setChecked(false);
  allowingAll_ = question.allowingAll;
  answerAll_->setVisible(question.allowingAll);
  dontReplace_->setVisible(question.multipleItems);
  replace_->setFocus();
  open();
}

void RepositoryRecallDecisionPanelController::endWithResponse(long response) {
  const bool all = allowingAll_ && answerAll_->isChecked();
  // The handler is taken out and cleared first, so one question is answered at most once and the
  // handler may call ask() again without its new handler being lost.
  auto handler = std::move(handler_);
  handler_ = nullptr;
  // done() is called directly because reject() is overridden to come back here. Don't Replace and
  // Stop both finish as Rejected; only the response passed to the handler separates them.
  done(response == RecallDecisionQuestion::kReplace ? QDialog::Accepted : QDialog::Rejected);
  if (handler) handler(response, all);
}

}  // namespace kavrell
