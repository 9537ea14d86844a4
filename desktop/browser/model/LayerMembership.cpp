/*
 * Hands out one membership per item while the scanner still knows it, and otherwise makes one and
 * submits it for scanning. Readers get cached immutable copies of the live sets, and changes are
 * gathered into a single pending notice that is posted from the main queue. One lock guards the
 * sets, the copies and the pending flag.
 */
#include "desktop/browser/model/LayerMembership.h"

#include <mutex>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerMembershipScanner.h"
#include "desktop/browser/model/TimelineNotificationCenter.h"
#include "platform/Dispatch.h"

namespace kavrell {

std::shared_ptr<LayerMembership> LayerMembership::scanMembershipForItem(
    const FullyQualifiedIdentifierRef& identifier, const std::shared_ptr<LayerMembershipScanner>& scanner) {
  if (scanner) {
    if (auto known = scanner->knownMembership(identifier)) return known;
  }
  // scan() uses shared_from_this(), so it has to wait until a shared_ptr owns the object.
  auto membership = std::make_shared<LayerMembership>(identifier, scanner);
  membership->scan();
  return membership;
}

std::shared_ptr<LayerMembership> LayerMembership::scanMembershipForItem(const FullyQualifiedIdentifierRef& identifier,
                                                                       BrowserDataModel& dataModel) {
  return scanMembershipForItem(identifier, dataModel.layerMembershipScanner());
}

std::shared_ptr<LayerMembership> LayerMembership::placeholderMembership() {
  auto membership = std::make_shared<LayerMembership>(nullptr, std::weak_ptr<LayerMembershipScanner>());
  membership->membershipSet_.addIndex(0);
  membership->existenceSet_.addIndex(0);
  return membership;
}

LayerMembership::LayerMembership(FullyQualifiedIdentifierRef identifier, std::weak_ptr<LayerMembershipScanner> scanner)
    : identifier_(std::move(identifier)), scanner_(std::move(scanner)) {}

IndexSetRef LayerMembership::layerMembership() {
  std::lock_guard<LayerMembership> guard(*this);
  if (!safeMembership_) safeMembership_ = std::make_shared<const IndexSet>(membershipSet_);
  return safeMembership_;
}

IndexSetRef LayerMembership::layerExistence() {
  std::lock_guard<LayerMembership> guard(*this);
  if (!safeExistence_) safeExistence_ = std::make_shared<const IndexSet>(existenceSet_);
  return safeExistence_;
}

void LayerMembership::setComplete(bool complete) {
  std::lock_guard<LayerMembership> guard(*this);
  if (complete_.load() == complete) return;
  complete_.store(complete);
  queueChangeNotification();
}

// Called with the lock held. Readers that already have a copy keep it unchanged; the next query
// makes a new one.
void LayerMembership::didChangeSets() {
  safeMembership_.reset();
  safeExistence_.reset();
}

// Needs the lock for the pending flag. The captured pointer keeps the membership alive until the
// task has run.
void LayerMembership::queueChangeNotification() {
  if (notificationPending_) return;
  notificationPending_ = true;
  auto self = shared_from_this();
  DispatchQueue::main().async([self] { self->fireChangeNotification(); });
}

void LayerMembership::scan() {
  if (auto scanner = scanner_.lock()) scanner->scanItem(shared_from_this());
}

void LayerMembership::fireChangeNotification() {
  // On a timeout the pending flag stays set, so changes made before the retry queue no second
  // notice.
  if (!lock_.lockBeforeDate(ConditionLock::Clock::now() + kNotificationLockWait)) {
    auto self = shared_from_this();
    DispatchQueue::main().after(kNotificationRetryDelay, [self] { self->fireChangeNotification(); });
    return;
  }
  // Cleared before posting, so a later change queues its own notice; unlocked before posting,
  // because observers that read the sets take this lock.
  notificationPending_ = false;
  lock_.unlock();
  sharedTimelineNotificationCenter().post(kChangedNotification, static_cast<const void*>(this));
}

}  // namespace kavrell
