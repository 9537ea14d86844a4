#include "ipc/CommandMessaging.h"

#include <mutex>
#include <utility>

namespace kavrell {

namespace {
std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}
CommandMessaging::Factory& installedFactory() {
  // Never destroyed: threads still at work while the process exits use it.
  static CommandMessaging::Factory& factory = *new CommandMessaging::Factory;
  return factory;
}
}  // namespace

void CommandMessaging::setFactory(Factory factory) {
  std::lock_guard<std::mutex> guard(factoryMutex());
  installedFactory() = std::move(factory);
}

std::shared_ptr<CommandMessaging> CommandMessaging::commandForName(const std::string& name) {
  Factory factory;
  {
    std::lock_guard<std::mutex> guard(factoryMutex());
    factory = installedFactory();
  }
  return factory ? factory(name) : nullptr;
}

}  // namespace kavrell
