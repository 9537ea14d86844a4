// The archive window's key dialogs as sheets: each opens window-modal on the window
// for the window's archive, and what it does reaches the archive and the document.
#include "desktop/app/views/RepositoryEncryptionSheets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "desktop/app/model/RepositoryDocument.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/shell/model/testing/InMemoryKeychain.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "desktop/shell/views/RepositoryChangePasswordController.h"
#include "desktop/shell/views/RepositoryInstallEncryptionController.h"
#include "desktop/shell/views/RepositoryInstallExportController.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/RepositorySecurityMaps.h"
#include "repository/io/SecurityInfo.h"
#include "repository/package/RepositoryPackage.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

// Returns the first visible dialog of the given class among the window's descendants, or nullptr.
// The visibility check matters because a sheet that has closed can remain a child of the window
// until it is deleted, and would otherwise be found again.
template <class Dialog>
Dialog* shownSheet(QWidget& window) {
  for (Dialog* dialog : window.findChildren<Dialog*>())
    if (dialog->isVisible()) return dialog;
  return nullptr;
}

// Each test gets a real archive, made by running the program's own create command, and a window
// controller whose hooks lead back to the fixture. Keychain, alerts and panels are replaced for
// the whole process, so TearDown has to undo each of them.
class RepositoryEncryptionSheetsWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClientClasses();
    // The lower iteration count keeps deriving a key from a password quick. It is process-wide, so
    // TearDown puts the minimum back.
    RepositorySecurityMaps::setPasswordIterationsForTesting(1000);
    Keychain::setDefaultKeychain(keychain_);
    setAlertPresenter(alerts_);
    setPanelPresenter(panels_);
    dataHome_.emplace("XDG_DATA_HOME", run_.dataHome());
    archive_ = run_.at("S.varnia");
    auto made = run_.run({"create", archive_});
    // A failure here leaves SetUp early with package_, document_ and controller_ still empty.
    // TearDown runs all the same, which is why it tests package_ before closing it.
    ASSERT_TRUE(made.exitedWith(0)) << made.describe();
    package_ = testing::openArchiveForBrowsing(archive_);
    document_ = std::make_shared<RepositoryDocument>(archive_, RepositoryDocumentHooks{});
    RepositoryWindowController::Document hooks;
    // Both hooks read the fixture's members at the time of the call and capture this, so the
    // controller must not be used once the fixture is gone.
    hooks.repository = [this] { return package_; };
    hooks.document = [this] { return document_; };
    controller_ = RepositoryWindowController::make(hooks, {}, {});
    window_.show();
  }
  void TearDown() override {
    // The controller goes first because its hooks hand out package_ and document_. The queue is
    // drained after the package is closed but before the presenters are removed, so work still
    // queued meets the scripted ones.
    controller_.reset();
    if (package_) package_->close();
    drainMainQueue();
    setPanelPresenter(nullptr);
    setAlertPresenter(nullptr);
    Keychain::setDefaultKeychain(nullptr);
    RepositorySecurityMaps::setPasswordIterations(RepositorySecurityMaps::kMinimumIterations);
  }

  testing::ProgramRun run_;
  std::optional<testing::ScopedEnvironment> dataHome_;
  std::string archive_;
  std::shared_ptr<testing::InMemoryKeychain> keychain_ = std::make_shared<testing::InMemoryKeychain>();
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts_ = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
  RepositoryPackage::Ref package_;
  std::shared_ptr<RepositoryDocument> document_;
  std::shared_ptr<RepositoryWindowController> controller_;
  // Declared last and so destroyed first, together with any dialogs still parented to it, while
  // the other members exist.
  QWidget window_;
};

TEST_F(RepositoryEncryptionSheetsWidgetTest, InstallAndChangeRunAsSheetsOnTheWindowsArchive) {
  auto commands = RepositoryEncryptionSheets::makeCommands(*controller_, &window_);
  ASSERT_TRUE(commands->perform("installEncryptionKey:"));
  auto* install = shownSheet<RepositoryInstallEncryptionController>(window_);
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->windowModality(), Qt::WindowModal);
  QTest::keyClicks(install->passwordField, "session password");
  QTest::keyClicks(install->confirmPasswordField, "session password");
  // The backup dialog comes up inside the install: nothing to save this time.
  QTimer::singleShot(0, [] {
    // Armed before the OK click, since the backup dialog opens during that click. It searches the
    // application's top-level windows and does nothing if no backup dialog is visible when it
    // fires.
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* backups = qobject_cast<RepositoryInstallExportController*>(widget); backups && backups->isVisible()) {
        backups->exportKeyButton->setChecked(false);
        QTest::mouseClick(backups->saveEmButton, Qt::LeftButton);
      }
  });
  QTest::mouseClick(install->OKButton, Qt::LeftButton);
  EXPECT_FALSE(install->isVisible());
  // Asks by the archive's path, not through the open package or the dialog, so it does not rest on
  // what either of them remembers.
  EXPECT_TRUE(SecurityInfo::infoForRepositoryPath(archive_)->usesEncryption());
  EXPECT_EQ(document_->stashedPassword(), "session password") << "kept for the open archive, not on the keychain";

  // Continues from the state the install left: the archive now has a key, and "session password"
  // is the old password the dialog must accept.
  ASSERT_TRUE(commands->perform("changeEncryptionKeyPassword:"));
  auto* change = shownSheet<RepositoryChangePasswordController>(window_);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->layoutName(), "RepositoryChangeKeyPassword");
  QTest::keyClicks(change->oldPasswordField, "session password");
  QTest::keyClicks(change->passwordField, "changed");
  QTest::keyClicks(change->confirmPasswordField, "changed");
  QTest::mouseClick(change->OKButton, Qt::LeftButton);
  EXPECT_FALSE(change->isVisible());
  // The stash must follow the change; it held "session password" until this dialog was confirmed.
  EXPECT_EQ(document_->stashedPassword(), "changed");
  EXPECT_TRUE(alerts_->shown().empty());
}

}  // namespace
}  // namespace kavrell
