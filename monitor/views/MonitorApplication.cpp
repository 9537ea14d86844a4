/*
 * Sets up the Qt application the monitor runs in and ends it on request. The constructor adopts
 * the existing QApplication or makes a guarded one, sets its names, listens for the session's end
 * and binds the main queue last, once there is an application to serve it. exec then handles
 * events until quit's queued request is reached.
 */
#include "monitor/views/MonitorApplication.h"

#include <QApplication>
#include <QMetaObject>
#include <QSessionManager>
#include <stdexcept>

#include "desktop/shell/views/MainQueueBinding.h"
#include "foundation/Logr.h"
#include "monitor/model/MonitorIdentity.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

// An unattended agent: a failure that reached the event loop is logged, never fatal.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  // Only the application made here has this guard; an adopted one keeps its own notify. Returning
  // false tells Qt that the event was not handled. The warning is logged first and its result is
  // passed on with the exception's details.
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      Logr::log(kLogDetails, Logr::log(kLogWarning, "Unexpected failure in the monitor"), e);
      return false;
    }
  }
};

}  // namespace

MonitorApplication::MonitorApplication(int& argc, char** argv) {
  if (!isMainThread()) throw std::logic_error("the monitor's application lives on the initial thread");
  application_ = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application_ == nullptr) {
    ownedApplication_ = std::make_unique<GuardedApplication>(argc, argv);
    application_ = ownedApplication_.get();
  }
  QApplication::setApplicationDisplayName(QString::fromUtf8(monitor_identity::kApplicationName.data(),
                                                            qsizetype(monitor_identity::kApplicationName.size())));
  QApplication::setDesktopFileName(QString::fromUtf8(kDesktopFileName));
  // Closing the last window must leave the event loop running, since the monitor works without
  // one.
  application_->setQuitOnLastWindowClosed(false);
#ifndef QT_NO_SESSIONMANAGER
  // The session manager asks once before the session ends; the monitor then ends with it.
  QObject::connect(application_, &QGuiApplication::commitDataRequest, application_, [this](QSessionManager&) {
    // The flag is set before the handler runs, so a further request, even one made during the
    // handler, does not call it again.
    if (sessionEnded_) return;
    sessionEnded_ = true;
    if (sessionEnd_) sessionEnd_();
  });
#endif
  binding_ = std::make_unique<MainQueueBinding>();
}

// The binding goes while the application it serves still exists.
MonitorApplication::~MonitorApplication() { binding_.reset(); }

int MonitorApplication::exec() { return application_->exec(); }

void MonitorApplication::quit() {
  // The queued call runs in the application's own thread, which lets other threads ask. Without an
  // application it does nothing.
  if (auto* application = QCoreApplication::instance())
    QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace kavrell
