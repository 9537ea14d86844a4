#include "desktop/app/views/ClientApplication.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <stdexcept>

#include "desktop/app/model/DocumentErrorPresentation.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/shell/views/AlertDialog.h"
#include "desktop/shell/views/MainQueueBinding.h"
#include "foundation/Logr.h"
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

// An exception that reached the event loop (an archive that raised while a window browsed
// it, on any event or main-queue block) is logged and explained in an alert; the client
// goes on. One alert at a time: a failure that repeats while it shows is only logged.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      reportFailure(e);
      return false;
    }
  }

 private:
  void reportFailure(const std::exception& failure) {
    Logr::log(kLogDetails, Logr::log(kLogWarning, "Unexpected failure in the client"), failure);
    if (alertShowing_) return;
    alertShowing_ = true;
    ErrorValue error = DocumentErrorPresentation::errorForFailure(failure);
    QTimer::singleShot(0, this, [this, error] {
      DocumentErrorPresentation::presentModally(error);
      alertShowing_ = false;
    });
  }

  bool alertShowing_ = false;
};

}  // namespace

ClientApplication::ClientApplication(int& argc, char** argv) : attention_(alertWindow, nullptr) {
  if (!isMainThread()) throw std::logic_error("the client's application lives on the initial thread");
  application_ = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application_ == nullptr) {
    ownedApplication_ = std::make_unique<GuardedApplication>(argc, argv);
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
