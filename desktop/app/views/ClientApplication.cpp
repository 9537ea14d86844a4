#include "desktop/app/views/ClientApplication.h"

#include <QApplication>
#include <QWidget>
#include <stdexcept>

#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/shell/views/AlertDialog.h"
#include "desktop/shell/views/MainQueueBinding.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// Asks the window manager to mark the active window, or else the first visible one: until
// it is activated for a critical request, for a second for an informational one.
int64_t alertWindow(UserAttention::Kind kind) {
  static int64_t lastRequest = 0;
  QWidget* window = QApplication::activeWindow();
  for (QWidget* candidate : QApplication::topLevelWidgets())
    if (window == nullptr && candidate->isVisible()) window = candidate;
  if (window != nullptr) QApplication::alert(window, kind == UserAttention::Kind::Critical ? 0 : 1000);
  return ++lastRequest;
}

}  // namespace

ClientApplication::ClientApplication(int& argc, char** argv) : attention_(alertWindow, nullptr) {
  if (!isMainThread()) throw std::logic_error("the client's application lives on the initial thread");
  application_ = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application_ == nullptr) {
    ownedApplication_ = std::make_unique<QApplication>(argc, argv);
    application_ = ownedApplication_.get();
  }
  QApplication::setApplicationDisplayName(QString::fromUtf8(kDisplayName));
  QApplication::setDesktopFileName(QString::fromUtf8(kDesktopFileName));
  binding_ = std::make_unique<MainQueueBinding>();
  presenter_ = std::make_shared<AlertDialogPresenter>();
  setAlertPresenter(presenter_);
  menu_ = std::make_unique<ApplicationMenu>();
}

ClientApplication::~ClientApplication() {
  setAlertPresenter(nullptr);
  menu_.reset();
  binding_.reset();
}

int ClientApplication::exec() { return QApplication::exec(); }

}  // namespace kavrell
