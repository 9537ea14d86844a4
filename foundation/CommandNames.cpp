#include "foundation/CommandNames.h"

#include <memory>
#include <mutex>

namespace kavrell {

namespace {

std::mutex& lookupLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const CommandNames::Lookup>& installedLookup() {
  // Never destroyed: threads still at work while the process exits use it.
  static std::shared_ptr<const CommandNames::Lookup>& lookup = *new std::shared_ptr<const CommandNames::Lookup>;
  return lookup;
}

}  // namespace

std::string CommandNames::humanReadableNameForCommandName(const std::string& commandName) {
  std::shared_ptr<const Lookup> lookup;
  {
    std::lock_guard<std::mutex> guard(lookupLock());
    lookup = installedLookup();
  }
  // The lookup runs outside the lock: it may take locks of its own.
  if (lookup && *lookup) {
    if (auto name = (*lookup)(commandName); name && !name->empty()) return *name;
  }
  return kUnknownCommandName;
}

void CommandNames::setHumanReadableNameLookup(Lookup lookup) {
  auto shared = lookup ? std::make_shared<const Lookup>(std::move(lookup)) : nullptr;
  std::lock_guard<std::mutex> guard(lookupLock());
  installedLookup() = std::move(shared);
}

}  // namespace kavrell
