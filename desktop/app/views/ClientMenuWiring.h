// ClientMenuWiring: the application menu's commands as the client carries them out: the
// delegate's (quit, the monitor and status windows), the schedule holds, the archive
// documents (new, open) and bringing the windows forward. The same table decides what
// an item does and whether it is enabled, so no enabled item is without its work.
// GUI thread only.
#pragma once

#include <memory>

namespace kavrell {

class ApplicationMenu;
class ClientDelegate;
class ClientMenuCommands;

class ClientMenuWiring {
 public:
  // The commands that work in this client; they hold the delegate weakly.
  static std::shared_ptr<ClientMenuCommands> commands(const std::shared_ptr<ClientDelegate>& delegate);
  // Hands the table to the delegate and makes the menu perform and validate through it.
  static void wire(ApplicationMenu& menu, const std::shared_ptr<ClientDelegate>& delegate,
                   std::shared_ptr<ClientMenuCommands> commands);
};

}  // namespace kavrell
