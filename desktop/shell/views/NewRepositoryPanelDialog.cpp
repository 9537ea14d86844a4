/*
 * Builds a dialog for choosing an archive's location and redundancy, and reports its outcome
 * through a callback. The presenter creates the dialog from the caller's request; edits of the
 * path field, typed or from browse(), pass through textChanged, which switches the create button.
 * When the dialog finishes, the presenter writes the path into the caller's request and then calls
 * done. beginPanel returns before that, so the request must stay alive until done has run.
 */
#include "desktop/shell/views/NewRepositoryPanelDialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "desktop/shell/views/RepositoryPickRedundancyViewController.h"

namespace kavrell {

namespace {

// A proposed name is joined to the directory: "/a" and "b" give "/a/b". Without a name the
// directory stands alone, with no separator added.
QString initialLocation(const PanelRequest& request) {
  if (request.nameFieldStringValue.empty()) return QString::fromStdString(request.directory);
  std::filesystem::path folder(request.directory);
  return QString::fromStdString((folder / request.nameFieldStringValue).string());
}

}  // namespace

NewRepositoryPanelDialog::NewRepositoryPanelDialog(const PanelRequest& request, RedundancyPicker& picker,
                                                   QWidget* parent)
    : QDialog(parent), request_(request) {
  setObjectName(QStringLiteral("NewRepositoryPanel"));
  setWindowTitle(QString::fromStdString(request.title));

  locationField = new QLineEdit(initialLocation(request), this);
  locationField->setObjectName(QStringLiteral("location"));
  browseButton = new QPushButton(QStringLiteral("Browse\u2026"), this);
  browseButton->setObjectName(QStringLiteral("browse"));
  accessory = new RepositoryPickRedundancyViewController(picker, this);

  auto* locationRow = new QHBoxLayout();
  locationRow->addWidget(new QLabel(QString::fromStdString(request.nameFieldLabel), this));
  locationRow->addWidget(locationField, 1);
  locationRow->addWidget(browseButton);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancel"));
  QString prompt = request.prompt.empty() ? QStringLiteral("Save") : QString::fromStdString(request.prompt);
  createButton = buttons->addButton(prompt, QDialogButtonBox::AcceptRole);
  createButton->setObjectName(QStringLiteral("create"));
  createButton->setDefault(true);

  auto* rows = new QVBoxLayout(this);
  rows->addLayout(locationRow);
  rows->addWidget(accessory);
  rows->addWidget(buttons);

  connect(browseButton, &QPushButton::clicked, this, [this] { browse(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(createButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(locationField, &QLineEdit::textChanged, this, [this] { updateCreateButton(); });
  // textChanged reports only later edits, so the button's state for the initial text is set here.
  updateCreateButton();
}

std::string NewRepositoryPanelDialog::location() const { return locationField->text().trimmed().toStdString(); }

void NewRepositoryPanelDialog::updateCreateButton() { createButton->setEnabled(!location().empty()); }

void NewRepositoryPanelDialog::browse() {
  QStringList filters;
  // Types "a" and "b" give the filter "Archives (*.a *.b)"; with no types the filter stays empty
  // and files are not narrowed down.
  for (const std::string& type : request_.allowedFileTypes) filters << QStringLiteral("*.") + QString::fromStdString(type);
  QString filter = filters.isEmpty() ? QString() : QStringLiteral("Archives (%1)").arg(filters.join(' '));
  // The replace question comes from NewRepositoryPanel once the panel is confirmed.
  QString chosen = QFileDialog::getSaveFileName(this, QString::fromStdString(request_.title), locationField->text(),
                                                filter, nullptr, QFileDialog::DontConfirmOverwrite);
  // An empty result means the file dialog was cancelled; the typed text then stays.
  if (!chosen.isEmpty()) locationField->setText(chosen);
}

void NewRepositoryPanelDialogPresenter::beginPanel(AlertWindow window, PanelRequest& request,
                                                   RedundancyPicker& picker, std::function<void(long)> done) {
  auto* parent = static_cast<QWidget*>(const_cast<void*>(window));
  auto* dialog = new NewRepositoryPanelDialog(request, picker, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  PanelRequest* target = &request;
  // WA_DeleteOnClose deletes the dialog later, from the event loop, so its location can still be
  // read in this handler.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, target, done](int result) {
    long response = kPanelCancelResponse;
    // A blank location counts as a cancel even if the dialog was accepted, and leaves paths as
    // they were.
    if (result == QDialog::Accepted && !dialog->location().empty()) {
      target->paths = {dialog->location()};
      response = kPanelOKResponse;
    }
    if (done) done(response);
  });
  if (parent != nullptr) {
    // Window modality blocks the parent window and its ancestors; without a parent the whole
    // application is blocked.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
  } else {
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
  }
}

}  // namespace kavrell
