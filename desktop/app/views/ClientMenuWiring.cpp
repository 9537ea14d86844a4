/*
 * Builds one table from command names to handlers and connects the application menu to it. A
 * chosen item goes straight to the table with its command and tag, while the question whether an
 * item is enabled goes through the delegate, which is handed the same table first. Delegate
 * handlers and the validation hold the delegate weakly and check it at each call, so the menu may
 * outlast it.
 */
#include "desktop/app/views/ClientMenuWiring.h"

#include <QApplication>
#include <QWidget>

#include "desktop/app/model/ClientDelegate.h"
#include "desktop/app/model/ClientMenuCommands.h"
#include "desktop/app/model/DocumentController.h"
#include "desktop/app/model/SchedulerComponent.h"
#include "desktop/app/views/ApplicationMenu.h"
#include "desktop/app/views/ClientDocumentWindows.h"

namespace kavrell {
namespace {

// The monitor's window comes forward with the client's own, when it is showing.
void arrangeInFront(ClientDelegate& delegate) {
  delegate.orderMonitorWindowFrontIfVisible();
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible() && window->isWindow()) window->raise();
}

// A handler that runs on the delegate while it lives.
ClientMenuCommands::Handler onDelegate(const std::weak_ptr<ClientDelegate>& weak, void (*run)(ClientDelegate&)) {
  // The delegate is given the table that stores this handler, so a strong capture here could keep
  // both alive. Once the delegate is gone, or if it was null from the start, the handler does
  // nothing.
  return [weak, run](int) {
    if (auto delegate = weak.lock()) run(*delegate);
  };
}

}  // namespace

std::shared_ptr<ClientMenuCommands> ClientMenuWiring::commands(const std::shared_ptr<ClientDelegate>& delegate) {
  auto table = std::make_shared<ClientMenuCommands>();
  const std::weak_ptr<ClientDelegate> weak = delegate;
  table->add("terminate", onDelegate(weak, [](ClientDelegate& d) { d.terminate(); }));
  table->add("terminateAndUninstall", onDelegate(weak, [](ClientDelegate& d) { d.terminateAndUninstall(); }));
  table->add("orderMonitorWindowFront", onDelegate(weak, [](ClientDelegate& d) { d.orderMonitorWindowFront(); }));
  table->add("orderStatusWindowFront", onDelegate(weak, [](ClientDelegate& d) { d.orderStatusWindowFront(); }));
  table->add("arrangeInFront", onDelegate(weak, [](ClientDelegate& d) { arrangeInFront(d); }));
  // The fixed holds work; "Hold Until…" waits for its dialog.
  table->add(
      "holdSchedules", [](int tag) { SchedulerComponent().holdSchedules(tag); },
      [](int tag) { return tag != ApplicationMenu::kHoldUntilTag; });
  table->add("resumeSchedules", [](int) { SchedulerComponent().resumeSchedules(); });
  for (const char* command : {"newDocument", "openDocument", "repairDocument"}) {
    const std::string name = command;
    // The shared controller is looked up when the command runs, not when the table is built, so it
    // must exist by then.
    table->add(name, [name](int) { ClientDocumentWindows::perform(name, *DocumentController::shared()); });
  }
  return table;
}

// Unlike the building of the table, this needs a non-null delegate.
void ClientMenuWiring::wire(ApplicationMenu& menu, const std::shared_ptr<ClientDelegate>& delegate,
                            std::shared_ptr<ClientMenuCommands> commands) {
  delegate->setMenuCommands(commands);
  // The menu's handler shares ownership of the table, which therefore lives as long as the handler
  // does.
  menu.setPerform([commands](const ApplicationMenuItem& item) { commands->perform(item.command, item.tag); });
  std::weak_ptr<ClientDelegate> weak = delegate;
  menu.setValidate([weak](const ApplicationMenuItem& item) {
    auto running = weak.lock();
    // Without a delegate every item is disabled.
    return running && running->validateMenuItem(item.command, item.tag);
  });
}

}  // namespace kavrell
