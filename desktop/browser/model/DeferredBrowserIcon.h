// DeferredBrowserIcon: hands a view a node's icon image now (the loaded icon, or
// nothing, meaning the placeholder) and calls its handler once with the better image
// when the node's icon has loaded. Main thread; holds the node weakly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "catalog/metadata/IconPackage.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

class ItemBrowserNode;

class DeferredBrowserIcon {
 public:
  using Handler = std::function<void(const IconData& image)>;

  DeferredBrowserIcon(const std::shared_ptr<ItemBrowserNode>& item, unsigned iconSize, Handler handler);
  ~DeferredBrowserIcon();
  DeferredBrowserIcon(const DeferredBrowserIcon&) = delete;
  DeferredBrowserIcon& operator=(const DeferredBrowserIcon&) = delete;

  std::shared_ptr<ItemBrowserNode> item() const { return item_.lock(); }
  unsigned iconSize() const { return iconSize_; }
  // The image now; nullptr stands for the placeholder (placeholderIconNumber, or the
  // icon of the name's extension, which the views choose).
  IconData image() const;
  int32_t placeholderIconNumber() const { return placeholderIconNumber_; }
  // Whether the handler is still waiting for the icon.
  bool isWaiting() const;

 private:
  void iconDidLoad();

  std::weak_ptr<ItemBrowserNode> item_;
  unsigned iconSize_;
  int32_t placeholderIconNumber_;
  mutable std::mutex lock_;
  IconData image_;
  Handler handler_;
  ObservationToken observation_;
};

}  // namespace kavrell
