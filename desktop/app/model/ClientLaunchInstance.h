// ClientLaunchInstance: whether this invocation of kavrell-client becomes the running
// client or hands its open request to the one already running. The first takes the
// single-instance channel "com.kavrell.client" in the user's runtime folder; a later one
// sends its request there and ends with status 0 once the client took it (1 when no
// client took it). The client's channel handler decodes each request (a damaged one is
// logged and refused) and delivers its paths to the delegate on the main queue, or
// reopens the client's windows when it names none.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop/app/model/ClientDelegate.h"
#include "desktop/app/model/OpenRequest.h"
#include "platform/SingleInstanceChannel.h"

namespace kavrell {

struct ClientLaunchInstance {
  static constexpr const char* kChannelName = "com.kavrell.client";
  static constexpr std::chrono::seconds kForwardTimeout{10};

  // channel set: this process is the client (resume the channel once the delegate
  // exists). Otherwise the request went to the running client and exitStatus says how.
  struct Outcome {
    std::unique_ptr<SingleInstanceChannel> channel;
    int exitStatus = 0;
  };
  // Raises std::system_error when the channel's folder is unusable.
  static Outcome claimOrForward(const OpenRequest& request, const std::string& folder,
                                std::chrono::steady_clock::duration timeout = kForwardTimeout);
  // A request without paths is the user starting the client again: reopen runs (on the
  // main queue) instead of the delivery.
  static SingleInstanceChannel::Handler openHandler(std::weak_ptr<ClientDelegate> delegate,
                                                    std::function<void()> reopen = nullptr);
};

}  // namespace kavrell
