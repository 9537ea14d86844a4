/*
 * Wraps an already open descriptor as a log destination, passing it to the base class and keeping
 * its number for the destination name.
 */
#include "foundation/RedirectFileLogr.h"

namespace kavrell {

RedirectFileLogr::RedirectFileLogr(Private, int fd) : FileLogr(Private{}, std::nullopt, false), descriptor_(fd) {
  adoptDescriptor(fd);
}

// Stops the queue here, while descriptor_ and this class's overrides still exist; they are gone
// once the base destructor runs.
RedirectFileLogr::~RedirectFileLogr() { stopQueue(); }

std::shared_ptr<RedirectFileLogr> RedirectFileLogr::makeWithFileDescriptor(int fd) {
  return std::make_shared<RedirectFileLogr>(Private{}, fd);
}

std::string RedirectFileLogr::destinationName() { return "descriptor " + std::to_string(descriptor_); }

}  // namespace kavrell
