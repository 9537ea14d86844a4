/*
 * Takes the icon a node already has, or else observes the node until one arrives and passes it to
 * the handler. The handler doubles as the waiting flag: it is stored only while an icon is still
 * expected and cleared before it is called.
 */
#include "desktop/browser/model/DeferredBrowserIcon.h"

#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {

DeferredBrowserIcon::DeferredBrowserIcon(const std::shared_ptr<ItemBrowserNode>& item, unsigned iconSize, Handler handler)
    : item_(item), iconSize_(iconSize), placeholderIconNumber_(item ? item->placeholderIconPackageNumber() : 0) {
  if (!item) return;
  if (auto icon = item->expedientIconPackage()) {
    // With the icon at hand the handler is neither stored nor called; the caller reads image()
    // instead.
    image_ = icon->bestDataForIconSize(iconSize_);
    return;
  }
  if (item->iconPackageNumber() == 0 || !handler) return;  // nothing better will come
  handler_ = std::move(handler);
  observation_ = item->observe("expedientIconPackage", [this](const KeyValueChange&) { iconDidLoad(); });
}

DeferredBrowserIcon::~DeferredBrowserIcon() { observation_.invalidate(); }

IconData DeferredBrowserIcon::image() const {
  std::lock_guard guard(lock_);
  return image_;
}

bool DeferredBrowserIcon::isWaiting() const {
  std::lock_guard guard(lock_);
  return static_cast<bool>(handler_);
}

void DeferredBrowserIcon::iconDidLoad() {
  auto item = item_.lock();
  auto icon = item ? item->expedientIconPackage() : nullptr;
  if (!icon) return;
  Handler handler;
  IconData image = icon->bestDataForIconSize(iconSize_);
  {
    std::lock_guard guard(lock_);
    if (!handler_) return;
    image_ = image;
    // Taken out under the lock but called after it, so the handler may itself call image() or
    // isWaiting() without deadlock. The explicit null is needed because a moved-from std::function
    // need not be empty.
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  handler(image);
  // The handler is called at most once; no more announcements are wanted.
  observation_.invalidate();
}

}  // namespace kavrell
