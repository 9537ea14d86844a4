// MonitorApplication: the activity monitor's application object. Made on the initial
// thread, it owns the QApplication (or uses the one that exists, as tests make theirs),
// binds the dispatch layer's main queue to its event loop and reports the end of the X
// session (Qt's session management) to its owner. A failure that reaches the event
// loop is logged and the monitor goes on. GUI thread only.
#pragma once

#include <functional>
#include <memory>

class QApplication;

namespace kavrell {

class MainQueueBinding;

class MonitorApplication {
 public:
  static constexpr const char* kDesktopFileName = "com.kavrell.monitor";

  MonitorApplication(int& argc, char** argv);
  ~MonitorApplication();
  MonitorApplication(const MonitorApplication&) = delete;
  MonitorApplication& operator=(const MonitorApplication&) = delete;

  QApplication& application() const { return *application_; }
  // Called once when the session manager ends the session.
  void setSessionEndHandler(std::function<void()> handler) { sessionEnd_ = std::move(handler); }
  // Runs the event loop until quit() (any thread).
  int exec();
  static void quit();

 private:
  std::unique_ptr<QApplication> ownedApplication_;
  QApplication* application_ = nullptr;
  std::unique_ptr<MainQueueBinding> binding_;
  std::function<void()> sessionEnd_;
  bool sessionEnded_ = false;
};

}  // namespace kavrell
