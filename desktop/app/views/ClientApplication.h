// ClientApplication: the desktop client's application object. Made on the initial
// thread, it owns the QApplication (or uses the one that exists, as the tests make
// theirs), binds the dispatch layer's main queue to its event loop, installs alert
// dialogs as the process's alert presenter and holds the application menu, whose
// callbacks the launch code fills. Destroying it restores the logging presenter and
// unbinds the queue. GUI thread only.
#pragma once

#include <QString>
#include <memory>

#include "desktop/app/model/UserAttention.h"

class QApplication;

namespace kavrell {

class AlertDialogPresenter;
class ApplicationMenu;
class MainQueueBinding;

class ClientApplication {
 public:
  static constexpr const char* kDisplayName = "Kavrell";
  static constexpr const char* kDesktopFileName = "com.kavrell.client";

  ClientApplication(int& argc, char** argv);
  ~ClientApplication();
  ClientApplication(const ClientApplication&) = delete;
  ClientApplication& operator=(const ClientApplication&) = delete;

  QApplication& application() const { return *application_; }
  ApplicationMenu& menu() const { return *menu_; }
  // Flashes the task bar entry of the client's window (Qt has no way to take a flash
  // back: cancelling only forgets the request).
  UserAttention& attention() { return attention_; }
  // Runs the event loop until quit; the exit status.
  int exec();

 private:
  std::unique_ptr<QApplication> ownedApplication_;
  QApplication* application_ = nullptr;
  std::unique_ptr<MainQueueBinding> binding_;
  std::shared_ptr<AlertDialogPresenter> presenter_;
  std::unique_ptr<ApplicationMenu> menu_;
  UserAttention attention_;
};

}  // namespace kavrell
