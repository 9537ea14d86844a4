// RepositoryEncryptionController: the base of the dialogs that manage an archive's
// encryption key. It runs its dialog either as a sheet on an archive window or
// application-modal, checks the text fields as the user types (OK is enabled only when
// RepositoryEncryptionChecks allow it), and turns the subclass's perform() into the
// dialog's result: kModalResponseStop when cancelled, kModalResponseAbort when an
// operation failed and the user gave up, kModalResponseContinue when it succeeded. A
// perform() answering kModalResponseStop keeps the dialog open.
//
// A subclass names its layout (layoutName, made from the archive's security state) and
// builds it in loadLayout with the add* helpers, which set the outlets; any outlet may
// be absent. The layout is made on first use (ensureLoaded), then windowDidLoad runs.
//
// Ownership: the security object and the archive window belong to the caller; the
// security object must outlive the dialog, the window is held weakly. GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <optional>
#include <string>

#include "desktop/shell/model/RepositoryEncryptionChecks.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QFormLayout;
class QVBoxLayout;

namespace kavrell {

class RepositorySecurity;

class RepositoryEncryptionController : public QDialog {
  Q_OBJECT

 public:
  using CompletionHandler = std::function<void(long response)>;

  // initWithSecurity: a free-standing dialog; with a window, a sheet on it.
  RepositoryEncryptionController(RepositorySecurity* security, QString layoutName, QWidget* repositoryWindow = nullptr);
  ~RepositoryEncryptionController() override;

  bool isModalRun() const { return modal_; }
  QWidget* repositoryWindow() const { return repositoryWindow_; }
  RepositorySecurity* security() const { return security_; }
  const QString& layoutName() const { return layoutName_; }

  // With a repository window: a sheet (QDialog::open) on it, the handler gets the
  // response when it ends; without one: runModel, then the handler.
  void runWithCompletionHandler(CompletionHandler handler);
  // Runs the dialog application-modal and answers its response.
  long runModel();

  // Actions.
  void OKAction();
  void cancelAction();
  // From either radio button: the password button turns the password controls on.
  void passwordToggle(QObject* sender);
  void recoveryToggle();
  // Enables OK as OKReady answers.
  void update();

  // The controls as the checks see them.
  EncryptionDialogFields fields() const;
  virtual bool OKReady() const;
  // The texts of enabled fields (none when a field is absent or disabled).
  std::optional<std::string> oldPassword() const;
  std::optional<std::string> newPassword() const;
  std::optional<std::string> passphrase() const;

  // Makes the layout when not made yet, then windowDidLoad.
  void ensureLoaded();

  // Outlets; null when the layout has none.
  QLabel* proseField = nullptr;
  QRadioButton* plaintextButton = nullptr;
  QRadioButton* passwordButton = nullptr;
  QLineEdit* oldPasswordField = nullptr;
  QLineEdit* passwordField = nullptr;
  QLineEdit* confirmPasswordField = nullptr;
  QCheckBox* saveOnKeychainButton = nullptr;
  QCheckBox* installRecoveryKeyButton = nullptr;
  QLineEdit* recoveryPassphraseField = nullptr;
  QLineEdit* recoveryConfirmField = nullptr;
  QPushButton* OKButton = nullptr;

  // Escape and the window's close box cancel.
  void reject() override;

 protected:
  // The operation of the dialog; the base gives up.
  virtual long perform() { return kModalResponseAbort; }
  virtual void loadLayout() = 0;
  virtual void windowDidLoad() {}

  // Layout helpers for loadLayout: rows top to bottom, then the Cancel and OK buttons.
  QLabel* addProse(const QString& text);
  QLineEdit* addSecureField(const QString& label, const QString& objectName);
  QCheckBox* addCheckBox(const QString& title, const QString& objectName);
  QRadioButton* addRadioButton(const QString& title, const QString& objectName);
  void addButtons(const QString& okTitle = QStringLiteral("OK"));

 private:
  void finish(long response);

  RepositorySecurity* security_;
  QString layoutName_;
  QPointer<QWidget> repositoryWindow_;
  bool modal_ = false;
  bool loaded_ = false;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace kavrell
