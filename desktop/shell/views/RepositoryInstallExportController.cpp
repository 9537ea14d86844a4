/*
 * Shows two check boxes and a save button over a RepositoryKeyExport model, which does the saving.
 * A toggled box goes through updateState(), which copies both boxes into the model and takes the
 * button's title back from it. saveEm() syncs once more, runs the model's save and closes the
 * dialog if that succeeded.
 */
#include "desktop/shell/views/RepositoryInstallExportController.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kavrell {

RepositoryInstallExportController::RepositoryInstallExportController(const std::string& repositoryName,
                                                                     const std::string& encryptionKeyFilePath,
                                                                     const std::optional<std::string>& passphrase,
                                                                     QWidget* parent)
    : QDialog(parent), model_(repositoryName, encryptionKeyFilePath, passphrase) {
  setObjectName(QString::fromLatin1(kLayoutName));
  setWindowTitle(QStringLiteral("Back Up Encryption Key"));
  auto* rows = new QVBoxLayout(this);
  auto* prose = new QLabel(QStringLiteral("Without its key the archive cannot be read. Keep backups of the key file "
                                          "and of the recovery passphrase somewhere other than this computer."),
                           this);
  prose->setWordWrap(true);
  rows->addWidget(prose);
  exportKeyButton = new QCheckBox(QStringLiteral("Save a backup of the encryption key"), this);
  exportKeyButton->setObjectName(QStringLiteral("exportKey"));
  // The boxes take their first state from the model before any signal is connected; updateState()
  // uses saveEmButton, which is still null here.
  exportKeyButton->setChecked(model_.exportKey());
  rows->addWidget(exportKeyButton);
  exportPassphraseButton = new QCheckBox(QStringLiteral("Save the recovery passphrase"), this);
  exportPassphraseButton->setObjectName(QStringLiteral("exportPassphrase"));
  exportPassphraseButton->setChecked(model_.exportPassphrase());
  // Without a passphrase that can be exported the box is shown but cannot be ticked by the user.
  exportPassphraseButton->setEnabled(model_.canExportPassphrase());
  rows->addWidget(exportPassphraseButton);
  auto* box = new QDialogButtonBox(this);
  // The title is left empty because updateState() sets it at the end of the constructor.
  saveEmButton = box->addButton(QString(), QDialogButtonBox::AcceptRole);
  saveEmButton->setObjectName(QStringLiteral("saveEm"));
  saveEmButton->setDefault(true);
  rows->addWidget(box);
  connect(exportKeyButton, &QCheckBox::toggled, this, [this] { updateState(); });
  connect(exportPassphraseButton, &QCheckBox::toggled, this, [this] { updateState(); });
  // Connected to saveEm() and not to accept(), so a failed save leaves the dialog open.
  connect(saveEmButton, &QPushButton::clicked, this, [this] { saveEm(); });
  updateState();
}

// The result does not tell a finished save from a dismissed dialog: done(0) and Qt's reject both
// give 0.
int RepositoryInstallExportController::runModel() {
  if (!model_.canExportPassphrase()) exportPassphraseButton->setChecked(false);
  setWindowModality(Qt::ApplicationModal);
  const int result = exec();
  hide();
  return result;
}

void RepositoryInstallExportController::updateState() {
  model_.setExportKey(exportKeyButton->isChecked());
  model_.setExportPassphrase(exportPassphraseButton->isChecked());
  // Asked for after both setters, so the title matches the boxes as they are now.
  saveEmButton->setText(QString::fromStdString(model_.saveButtonTitle()));
}

void RepositoryInstallExportController::saveEm() {
  updateState();
  if (model_.saveEm()) done(0);
}

}  // namespace kavrell
