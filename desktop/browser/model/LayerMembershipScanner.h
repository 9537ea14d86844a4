// LayerMembershipScanner: finds, on a thread of its own, in which layers the items that
// views ask about were captured and exist. (A first, idle form: start and stop only.)
#pragma once

#include <memory>

namespace kavrell {

class BrowserDataModel;

class LayerMembershipScanner {
 public:
  explicit LayerMembershipScanner(const std::shared_ptr<BrowserDataModel>& dataModel);
  virtual ~LayerMembershipScanner();
  LayerMembershipScanner(const LayerMembershipScanner&) = delete;
  LayerMembershipScanner& operator=(const LayerMembershipScanner&) = delete;

  void start();
  // Stops the scan and waits for its thread; a stopped scanner ignores it.
  void stop();

 private:
  std::weak_ptr<BrowserDataModel> dataModel_;
};

}  // namespace kavrell
