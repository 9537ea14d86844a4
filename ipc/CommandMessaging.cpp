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
  static CommandMessaging::Factory factory;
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
