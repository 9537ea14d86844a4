/*
 * Settles which process is the client, then turns requests arriving from later invocations into
 * work on the main queue. The claiming side gets a channel to resume with the handler; the other
 * side gets only an exit status.
 */
#include "desktop/app/model/ClientLaunchInstance.h"

#include "platform/Dispatch.h"

namespace kavrell {

ClientLaunchInstance::Outcome ClientLaunchInstance::claimOrForward(const OpenRequest& request,
                                                                   const std::string& folder,
                                                                   std::chrono::steady_clock::duration timeout) {
  const PlistData encoded = request.encode();
  // One deadline covers both attempts, so a second send gets only the time the first left over.
  const auto deadline = SingleInstanceChannel::Clock::now() + timeout;
  // Twice: a client that quits between our claim and our request leaves the lock free.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto channel = SingleInstanceChannel::claim(folder, kChannelName)) return {std::move(channel), 0};
    if (SingleInstanceChannel::send(folder, kChannelName, encoded, deadline)) return {nullptr, 0};
  }
  return {nullptr, 1};
}

SingleInstanceChannel::Handler ClientLaunchInstance::openHandler(std::weak_ptr<ClientDelegate> delegate,
                                                                 std::function<void()> reopen) {
  return [delegate, reopen](std::vector<uint8_t> bytes) {
    std::optional<OpenRequest> request = OpenRequest::decode(bytes);
    if (!request) return false;
    // The handler answers true once this block is queued, not once it has run; if the delegate is
    // gone by then, the request is dropped.
    DispatchQueue::main().async([delegate, reopen, request = std::move(*request)] {
      auto alive = delegate.lock();
      if (!alive) return;
      if (request.paths.empty() && reopen) {
        reopen();
      } else {
        request.deliver(*alive);
      }
    });
    return true;
  };
}

}  // namespace kavrell
