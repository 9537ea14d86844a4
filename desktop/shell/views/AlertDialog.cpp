/*
 * Shows an AlertRequest as a Qt dialog and reports the response code of the button that ended it.
 * The presenter either blocks in runModal or opens a window-modal sheet and calls a handler later.
 * Buttons, Escape and aborts all end in finishWith, which stores the code before closing, so
 * response() is valid once the dialog has finished. Blocking dialogs are also kept on the modal_
 * stack, where abortModal finds the innermost one.
 */
#include "desktop/shell/views/AlertDialog.h"

#include <QApplication>
#include <algorithm>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

QString qtText(const std::string& text) { return QString::fromStdString(text); }

QIcon styleIcon(AlertStyle style, const QStyle* widgetStyle) {
  switch (style) {
    case kAlertStyleInformational:
      return widgetStyle->standardIcon(QStyle::SP_MessageBoxInformation);
    case kAlertStyleCritical:
      return widgetStyle->standardIcon(QStyle::SP_MessageBoxCritical);
    default:
      return widgetStyle->standardIcon(QStyle::SP_MessageBoxWarning);
  }
}

// Texts written for other systems end lines with carriage returns.
QString plainLines(const std::string& text) {
  QString lines = qtText(text);
  // Pairs go first: replacing single returns first would turn "a\r\nb" into two line breaks and
  // show an empty line.
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return lines;
}

// A read-only text view tall enough for the whole text at its width, so no line is
// cut off; past kMaxAccessoryLines it scrolls.
constexpr int kAccessoryWidth = 360;
constexpr int kMaxAccessoryLines = 20;
// Measures the text wrapped at the width left after margins and a scroll bar, then sets a minimum
// size from it. With margins of 10 and a line spacing of 15, 3 lines (45) give a height of 45 + 10
// + 15 = 70, while 30 lines are capped at 20 * 15 = 300 and give 325.
QPlainTextEdit* accessoryView(const std::string& text, QWidget* parent) {
  auto* view = new QPlainTextEdit(plainLines(text), parent);
  view->setObjectName(QStringLiteral("accessory"));
  view->setReadOnly(true);
  const QFontMetrics metrics(view->font());
  const int margins = 2 * (int(view->document()->documentMargin()) + view->frameWidth());
  const int textWidth = kAccessoryWidth - margins - view->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const QRect bounds = metrics.boundingRect(QRect(0, 0, textWidth, 1 << 20), Qt::TextWordWrap, view->toPlainText());
  const int textHeight = std::min(bounds.height(), kMaxAccessoryLines * metrics.lineSpacing());
  view->setMinimumSize(kAccessoryWidth, textHeight + margins + metrics.lineSpacing());
  return view;
}

QLabel* wrappingLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  // Without this QLabel guesses the format, and a message containing tags would be rendered as
  // rich text.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

AlertDialog::AlertDialog(const AlertRequest& request, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QApplication::applicationDisplayName());
  auto* texts = new QVBoxLayout;
  QLabel* message = wrappingLabel(qtText(request.messageText), this);
  message->setObjectName(QStringLiteral("message"));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  texts->addWidget(message);
  if (!request.informativeText.empty()) {
    QLabel* informative = wrappingLabel(qtText(request.informativeText), this);
    informative->setObjectName(QStringLiteral("informative"));
    texts->addWidget(informative);
  }
  if (!request.accessoryText.empty()) {
    texts->addWidget(accessoryView(request.accessoryText, this));
  }
  if (request.showsSuppressionButton) {
    QString title = request.suppressionTitle.empty() ? tr("Do not show this message again")
                                                     : qtText(request.suppressionTitle);
    suppression_ = new QCheckBox(title, this);
    suppression_->setChecked(request.suppressionChecked);
    texts->addWidget(suppression_);
  }

  auto* row = new QHBoxLayout;
  row->addStretch();
  std::vector<AlertButton> buttons = request.buttons;
  // Guarantees at least one button, which the front() calls below rely on.
  if (buttons.empty()) buttons.push_back({"OK", kAlertFirstButtonReturn});
  for (const AlertButton& button : buttons) {
    auto* push = new QPushButton(qtText(button.title), this);
    // Copied for the lambda, because button refers into a local vector that is gone by the time of
    // a click.
    long response = button.response;
    connect(push, &QPushButton::clicked, this, [this, response] { finishWith(response); });
    row->addWidget(push);
    buttons_.push_back(push);
    // Kept index for index with buttons_; reject() looks up a button's response by its position.
    responses_.push_back(response);
  }
  buttons_.front()->setDefault(true);
  buttons_.front()->setFocus();
  texts->addLayout(row);

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon"));
  int extent = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(styleIcon(request.style, style()).pixmap(extent, extent));
  icon->setAlignment(Qt::AlignTop);
  auto* top = new QHBoxLayout(this);
  top->addWidget(icon);
  top->addLayout(texts, 1);
  setMinimumWidth(420);
}

bool AlertDialog::suppressionChecked() const { return suppression_ != nullptr && suppression_->isChecked(); }

// The response is stored first because done() emits finished, and the sheet's handler reads
// response() from there. Only an abort gives Rejected; a Cancel button's response still gives
// Accepted, so callers must go by response().
void AlertDialog::finishWith(long response) {
  response_ = response;
  done(response == kAlertAbortResponse ? QDialog::Rejected : QDialog::Accepted);
}

// Escape and the window's close button arrive here. They act as the first button whose text is
// exactly "Cancel"; when there is none, the dialog stays open and an explicit choice is needed.
void AlertDialog::reject() {
  for (size_t i = 0; i < buttons_.size(); ++i) {
    if (buttons_[i]->text() == QStringLiteral("Cancel")) {
      finishWith(responses_[i]);
      return;
    }
  }
}

long AlertDialogPresenter::runModal(AlertRequest& request) {
  // No parent: a window closed during the run must not take this dialog with it.
  AlertDialog dialog(request);
  dialog.setWindowModality(Qt::ApplicationModal);
  // exec() runs a nested event loop that may open further alerts. Those push and pop above this
  // entry, so the last one is the innermost and the pop below removes our own.
  modal_->emplace_back(&dialog);
  dialog.exec();
  modal_->pop_back();
  // Written back on every run: an alert without the checkbox sets it to false.
  request.suppressionChecked = dialog.suppressionChecked();
  return dialog.response();
}

// Returns at once when there is a window, and the handler runs when the dialog finishes. Without a
// window it blocks in runModal and calls the handler before returning. Sheets with a window are
// not put on modal_, so abortModal does not end them.
void AlertDialogPresenter::beginSheet(AlertWindow window, AlertRequest request, std::function<void(long)> handler) {
  auto* parent = const_cast<QWidget*>(static_cast<const QWidget*>(window));
  if (parent == nullptr) {
    long response = runModal(request);
    if (handler) handler(response);
    return;
  }
  auto* dialog = new AlertDialog(request, parent);
  // Qt defers this deletion to the event loop, so the finished handler can still read the dialog.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, handler = std::move(handler)] {
    if (handler) handler(dialog->response());
  });
  dialog->open();  // window-modal: only its window is blocked
}

// Ends the innermost blocking alert with kAlertAbortResponse, or does nothing if none is running.
// Widgets belong to the main thread, so other threads queue the work, and the stack is examined
// only when it runs there.
void AlertDialogPresenter::abortModal() {
  auto abort = [modal = modal_] {
    if (!modal->empty() && modal->back()) modal->back()->finishWith(kAlertAbortResponse);
  };
  if (isMainThread()) {
    abort();
  } else {
    DispatchQueue::main().async(std::move(abort));
  }
}

}  // namespace kavrell
