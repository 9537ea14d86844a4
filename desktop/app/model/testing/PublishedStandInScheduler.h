// A test switchboard's names for the client's tests: services the test publishes,
// looked up at every connect, and a stand-in scheduler published under the scheduler's
// own name. Test support only.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "ipc/KLConnection.h"
#include "ipc/KLConnectionVendor.h"
#include "ipc/SchedulerProtocolDeclarations.h"
#include "ipc/testing/StandInScheduler.h"

namespace kavrell::testing {

class PublishedStandInScheduler {
 public:
  EndpointLookup lookup() {
    return [this](const std::string& name) -> std::shared_ptr<SocketEndpoint> {
      auto found = published_.find(name);
      return found == published_.end() ? nullptr : found->second;
    };
  }

  void publishScheduler() {
    vendor_ = std::make_unique<KLConnectionServiceSingleton>(KLConnectionVendor::anonymousAddress(), 0600,
                                                            PeerAdmission::user(::geteuid()),
                                                            exportScheduling(scheduler_));
    published_[kSchedulerPublishedName] = vendor_->endpoint();
  }

  StandInScheduler& standInScheduler() { return *scheduler_; }

 private:
  std::shared_ptr<StandInScheduler> scheduler_ = std::make_shared<StandInScheduler>(PlistArray{});
  std::unique_ptr<KLConnectionServiceSingleton> vendor_;
  std::map<std::string, std::shared_ptr<SocketEndpoint>> published_;
};

}  // namespace kavrell::testing
