/*
 * Keeps one process-wide map from class name to factory and makes wrappers from it, with
 * gRegistryLock held around each access to the map. The two make functions copy the factory under
 * the lock and call it after the lock is released; they differ only in whether prepare runs. A
 * lookup that finds no factory gives null rather than an error.
 */
#include "tool/ToolWrapperRegistry.h"

#include <map>
#include <mutex>

#include "tool/ToolWrapper.h"

namespace kavrell {

namespace {

std::mutex gRegistryLock;

std::map<std::string, ToolWrapperRegistry::Factory>& factories() {
  // Built on first use; callers hold gRegistryLock for as long as they use the reference.
  static std::map<std::string, ToolWrapperRegistry::Factory> map;
  return map;
}

}  // namespace

void ToolWrapperRegistry::registerClass(const std::string& className, Factory factory) {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  factories()[className] = std::move(factory);
}

bool ToolWrapperRegistry::isRegistered(const std::string& className) {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  return factories().count(className) != 0;
}

std::unique_ptr<ToolWrapper> ToolWrapperRegistry::makeWrapper(const ToolVerbProfile& profile) {
  Factory factory;
  {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    auto found = factories().find(profile.wrapperClass);
    if (found == factories().end()) return nullptr;
    // The copy lets the call below run unlocked, so a factory may itself use the registry.
    factory = found->second;
  }
  std::unique_ptr<ToolWrapper> wrapper = factory(profile);
  // A factory may return null, which is passed on unprepared.
  if (wrapper) wrapper->prepare();
  return wrapper;
}

std::unique_ptr<ToolWrapper> ToolWrapperRegistry::makeUnpreparedWrapper(const ToolVerbProfile& profile) {
  Factory factory;
  {
    std::lock_guard<std::mutex> hold(gRegistryLock);
    auto found = factories().find(profile.wrapperClass);
    if (found == factories().end()) return nullptr;
    factory = found->second;
  }
  return factory(profile);
}

void ToolWrapperRegistry::unregisterClass(const std::string& className) {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  factories().erase(className);
}

void ToolWrapperRegistry::clear() {
  std::lock_guard<std::mutex> hold(gRegistryLock);
  factories().clear();
}

}  // namespace kavrell
