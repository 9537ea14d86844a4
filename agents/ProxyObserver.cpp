/*
 * Connects one client subscription to a notification centre and posts notifications so that
 * sources match by address. Subscriptions retain an interned string for their source, and posts
 * look up the same string, so equal names meet at one address. A matching notification is turned
 * back into source text and forwarded to the client's connection.
 */
#include "agents/ProxyObserver.h"

#include "agents/SwitchboardClientConnection.h"

namespace kavrell {

namespace {

NotificationObject identityOf(const SourceInterning::Source& source) {
  return NotificationObject(static_cast<const void*>(source.get()));
}

std::optional<std::string> sourceOf(const Notification& notification) {
  const auto* address = std::get_if<const void*>(&notification.object);
  // No address means the notification was posted without a source. Otherwise the string is copied
  // out here, while the poster still holds it.
  if (!address) return std::nullopt;
  return *static_cast<const std::string*>(*address);
}

}  // namespace

SourceInterning::Source ProxyObserver::sourceObjectForIdentifier(const std::string& source) {
  return SourceInterning::shared().lookup(source);
}

void ProxyObserver::postOnCenter(NotificationCenter& center, const std::string& name,
                                 const std::optional<std::string>& source, const PlistDictionary& userInfo) {
  if (!source) {
    center.post(name, NotificationObject(), userInfo);
    return;
  }
  // Held until the post returns, so every observer may read the source through its address.
  const SourceInterning::Source instance = sourceObjectForIdentifier(*source);
  center.post(name, identityOf(instance), userInfo);
}

ProxyObserver::ProxyObserver(std::shared_ptr<SwitchboardClientConnection> subscriber,
                             std::shared_ptr<NotificationCenter> center, std::string observerID, std::string name,
                             std::optional<std::string> source)
    : center_(std::move(center)), observerID_(std::move(observerID)), name_(std::move(name)),
      sourceID_(std::move(source)) {
  NotificationObject match;
  if (sourceID_) {
    internedSource_ = SourceInterning::shared().retain(*sourceID_);
    match = identityOf(internedSource_);
  }
  // Captures the connection and a copy of the ID instead of this, so forwarding never touches the
  // ProxyObserver, and the connection lives at least as long as the callback.
  token_ = center_->addObserver(name_, match, [subscriber = std::move(subscriber), id = observerID_](
                                                  const Notification& notification) {
    subscriber->forwardToObserver(id, notification.name, sourceOf(notification), notification.userInfo);
  });
}

ProxyObserver::~ProxyObserver() {
  // Removed before the release, so that as long as the observer is registered the set still holds
  // its instance and posts find the same address.
  center_->removeObserver(token_);
  if (sourceID_) SourceInterning::shared().release(*sourceID_);
}

}  // namespace kavrell
