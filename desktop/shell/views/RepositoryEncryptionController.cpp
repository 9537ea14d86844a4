/*
 * The base builds a subclass's controls once, on first use, and runs them as a sheet or
 * application-modal. Each edit of a secure field leads to update(), which takes a snapshot of the
 * outlets with fields() and lets OKReady() decide about the OK button. OK runs the subclass's
 * perform(); its response goes through finish() to QDialog::done(), which ends exec() or emits
 * finished for the sheet's handler.
 */
#include "desktop/shell/views/RepositoryEncryptionController.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kavrell {

namespace {

// A disabled field still reports its text, with enabled false, so callers must look at the flag.
// An absent field leaves the state at its defaults.
EncryptionTextField fieldState(const QLineEdit* field) {
  EncryptionTextField state;
  if (field == nullptr) return state;
  state.present = true;
  state.enabled = field->isEnabled();
  state.text = field->text().toStdString();
  return state;
}

}  // namespace

// The controls are not built here, because a subclass's loadLayout() cannot be reached from the
// base constructor.
RepositoryEncryptionController::RepositoryEncryptionController(RepositorySecurity* security, QString layoutName,
                                                               QWidget* repositoryWindow)
    : QDialog(repositoryWindow), security_(security), layoutName_(std::move(layoutName)),
      repositoryWindow_(repositoryWindow) {
  setObjectName(layoutName_);
}

RepositoryEncryptionController::~RepositoryEncryptionController() = default;

// The order matters: loadLayout() needs rows_, windowDidLoad() needs the outlets, and the last
// update() gives OK its first state before anything is typed.
void RepositoryEncryptionController::ensureLoaded() {
  if (loaded_) return;
  loaded_ = true;
  rows_ = new QVBoxLayout(this);
  loadLayout();
  windowDidLoad();
  update();
}

// Without a window this blocks, and the handler has run by the time it returns. With one it
// returns at once and the handler runs when the sheet ends.
void RepositoryEncryptionController::runWithCompletionHandler(CompletionHandler handler) {
  if (repositoryWindow_ == nullptr) {
    long response = runModel();
    if (handler) handler(response);
    return;
  }
  modal_ = false;
  ensureLoaded();
  setWindowModality(Qt::WindowModal);
  // The connection is used once; otherwise a second run of the same dialog would call the first
  // run's handler again.
  connect(this, &QDialog::finished, this, [this, handler](int result) {
    hide();
    if (handler) handler(result);
  }, Qt::SingleShotConnection);
  open();
}

long RepositoryEncryptionController::runModel() {
  modal_ = true;
  ensureLoaded();
  setWindowModality(Qt::ApplicationModal);
  long response = exec();
  hide();
  return response;
}

// kModalResponseStop from perform() leaves the dialog open with its input, so the user can correct
// it and press OK again.
void RepositoryEncryptionController::OKAction() {
  long response = perform();
  if (response == kModalResponseStop) return;
  finish(response);
}

// Goes straight to finish(), so here the same kModalResponseStop does close the dialog.
void RepositoryEncryptionController::cancelAction() { finish(kModalResponseStop); }

// QDialog::reject() would report Rejected; this way Escape gives the same result as the Cancel
// button.
void RepositoryEncryptionController::reject() { cancelAction(); }

void RepositoryEncryptionController::finish(long response) { done(int(response)); }

// Any sender but the password button, null included, selects the plain choice. setChecked() does
// not emit clicked, so setting the buttons here does not call this method again.
void RepositoryEncryptionController::passwordToggle(QObject* sender) {
  bool withPassword = sender != nullptr && sender == passwordButton;
  if (passwordButton != nullptr) passwordButton->setChecked(withPassword);
  if (plaintextButton != nullptr) plaintextButton->setChecked(!withPassword);
  for (QWidget* control : std::initializer_list<QWidget*>{passwordField, confirmPasswordField, saveOnKeychainButton}) {
    if (control != nullptr) control->setEnabled(withPassword);
  }
  update();
}

// Turning the box off only disables the two fields; their text stays for when it is turned on
// again.
void RepositoryEncryptionController::recoveryToggle() {
  bool on = installRecoveryKeyButton != nullptr && installRecoveryKeyButton->isChecked();
  if (recoveryPassphraseField != nullptr) recoveryPassphraseField->setEnabled(on);
  if (recoveryConfirmField != nullptr) recoveryConfirmField->setEnabled(on);
  update();
}

void RepositoryEncryptionController::update() {
  if (OKButton != nullptr) OKButton->setEnabled(OKReady());
}

EncryptionDialogFields RepositoryEncryptionController::fields() const {
  EncryptionDialogFields state;
  state.oldPassword = fieldState(oldPasswordField);
  state.password = fieldState(passwordField);
  state.confirmPassword = fieldState(confirmPasswordField);
  state.recoveryPassphrase = fieldState(recoveryPassphraseField);
  state.recoveryConfirm = fieldState(recoveryConfirmField);
  if (passwordButton != nullptr) state.passwordButtonOn = passwordButton->isChecked();
  // The separate flag lets the checks tell a layout without the box from a box that is not ticked.
  state.hasSaveOnKeychainButton = saveOnKeychainButton != nullptr;
  state.saveOnKeychain = saveOnKeychainButton != nullptr && saveOnKeychainButton->isChecked();
  state.hasInstallRecoveryKeyButton = installRecoveryKeyButton != nullptr;
  state.installRecoveryKey = installRecoveryKeyButton != nullptr && installRecoveryKeyButton->isChecked();
  return state;
}

bool RepositoryEncryptionController::OKReady() const { return encryption_checks::OKReady(fields()); }

std::optional<std::string> RepositoryEncryptionController::oldPassword() const {
  return fieldState(oldPasswordField).enabledText();
}

std::optional<std::string> RepositoryEncryptionController::newPassword() const {
  return fieldState(passwordField).enabledText();
}

std::optional<std::string> RepositoryEncryptionController::passphrase() const {
  return fieldState(recoveryPassphraseField).enabledText();
}

QLabel* RepositoryEncryptionController::addProse(const QString& text) {
  auto* label = new QLabel(text, this);
  label->setObjectName(QStringLiteral("prose"));
  label->setWordWrap(true);
  rows_->addWidget(label);
  return label;
}

QLineEdit* RepositoryEncryptionController::addSecureField(const QString& label, const QString& objectName) {
  auto* row = new QFormLayout();
  auto* field = new QLineEdit(this);
  field->setObjectName(objectName);
  field->setEchoMode(QLineEdit::Password);
  // Keep typed secrets out of the clipboard and of input-method history.
  field->setAttribute(Qt::WA_InputMethodEnabled, false);
  connect(field, &QLineEdit::textChanged, this, [this] { update(); });
  row->addRow(label, field);
  rows_->addLayout(row);
  return field;
}

QCheckBox* RepositoryEncryptionController::addCheckBox(const QString& title, const QString& objectName) {
  auto* box = new QCheckBox(title, this);
  box->setObjectName(objectName);
  rows_->addWidget(box);
  return box;
}

QRadioButton* RepositoryEncryptionController::addRadioButton(const QString& title, const QString& objectName) {
  auto* button = new QRadioButton(title, this);
  button->setObjectName(objectName);
  button->setAutoExclusive(false);  // passwordToggle keeps the pair exclusive
  // With auto-exclusion off, a click on the ticked button unticks it. It emits clicked as well, so
  // passwordToggle() ticks it again and one choice stays on.
  connect(button, &QRadioButton::clicked, this, [this, button] { passwordToggle(button); });
  rows_->addWidget(button);
  return button;
}

// Call this last in loadLayout(), as rows are appended in call order. The box's own accepted and
// rejected signals are not connected; each button's click carries its action.
void RepositoryEncryptionController::addButtons(const QString& okTitle) {
  auto* box = new QDialogButtonBox(this);
  QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancel"));
  OKButton = box->addButton(okTitle, QDialogButtonBox::AcceptRole);
  OKButton->setObjectName(QStringLiteral("ok"));
  OKButton->setDefault(true);
  connect(cancel, &QPushButton::clicked, this, [this] { cancelAction(); });
  connect(OKButton, &QPushButton::clicked, this, [this] { OKAction(); });
  rows_->addWidget(box);
}

}  // namespace kavrell
