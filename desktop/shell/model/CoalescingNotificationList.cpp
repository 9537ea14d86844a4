/*
 * Keeps pending notifications in a vector and finds duplicates through a hash table of positions
 * into it. Both add overloads run in one order: reserveOneMore, keyHash, slotFor, append; a slot
 * found is good only until the next rehash. hashes_ runs parallel to notifications_, and takeAll
 * empties the table along with both.
 */
#include "desktop/shell/model/CoalescingNotificationList.h"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kavrell {
namespace {

// 2^6 = 64 slots serve 32 notifications; the 33rd needs 66 and doubles the table to 128.
constexpr unsigned kFirstSlotBits = 6;

}  // namespace

bool CoalescingNotificationList::add(Notification notification) {
  // Room comes first because growing moves the slots, and because slotFor needs a table that
  // exists and has an empty slot.
  reserveOneMore();
  const size_t hash = keyHash(notification.name, notification.object);
  const size_t slot = slotFor(hash, notification.name, notification.object);
  if (slots_[slot] != kEmptySlot) return false;
  append(slot, hash, std::move(notification));
  return true;
}

bool CoalescingNotificationList::add(const std::string& name, const NotificationObject& object,
                                     const PlistDictionary& userInfo) {
  reserveOneMore();
  const size_t hash = keyHash(name, object);
  const size_t slot = slotFor(hash, name, object);
  if (slots_[slot] != kEmptySlot) return false;
  append(slot, hash, Notification{name, object, userInfo});
  return true;
}

std::vector<Notification> CoalescingNotificationList::takeAll() {
  std::vector<Notification> taken;
  taken.swap(notifications_);
  // A burst's table is let go rather than cleared: idle points come often, and most
  // carry a few notifications.
  hashes_ = {};
  slots_ = {};
  slotBits_ = 0;
  return taken;
}

size_t CoalescingNotificationList::keyHash(const std::string& name, const NotificationObject& object) {
  const size_t nameHash = std::hash<std::string_view>()(name);
  const size_t objectHash = std::hash<NotificationObject>()(object);
  return nameHash ^ (objectHash + 0x9e3779b97f4a7c15ULL + (nameHash << 6) + (nameHash >> 2));
}

// Pointers hash to themselves, so the low bits of a key's hash may all be alike: the
// slot is taken from the high bits of a multiplicative mix.
size_t CoalescingNotificationList::homeSlot(size_t hash) const {
  // Keeps the top slotBits_ bits: with 6, the shift is 58 and the result 0 to 63. slotBits_ must
  // not be 0 here, as shifting 64 bits by 64 is undefined.
  return size_t((uint64_t(hash) * 0x9e3779b97f4a7c15ULL) >> (64 - slotBits_));
}

size_t CoalescingNotificationList::slotFor(size_t hash, const std::string& name, const NotificationObject& object) const {
  const size_t mask = slots_.size() - 1;
  // Linear probing; it ends because the table is at most half full.
  for (size_t slot = homeSlot(hash);; slot = (slot + 1) & mask) {
    const uint32_t entry = slots_[slot];
    if (entry == kEmptySlot) return slot;
    const size_t position = entry - 1;
    if (hashes_[position] != hash) continue;
    const Notification& held = notifications_[position];
    if (held.name == name && held.object == object) return slot;
  }
}

void CoalescingNotificationList::reserveOneMore() {
  const size_t wanted = notifications_.size() + 1;
  if (wanted * 2 <= slots_.size()) return;
  if (wanted >= std::numeric_limits<uint32_t>::max()) throw std::length_error("too many pending notifications");
  slotBits_ = slotBits_ == 0 ? kFirstSlotBits : slotBits_ + 1;
  slots_.assign(size_t(1) << slotBits_, kEmptySlot);
  const size_t mask = slots_.size() - 1;
  for (size_t position = 0; position < hashes_.size(); ++position) {
    // The kept keys are all different, so the first free slot will do and no names are compared.
    size_t slot = homeSlot(hashes_[position]);
    while (slots_[slot] != kEmptySlot) slot = (slot + 1) & mask;
    slots_[slot] = uint32_t(position + 1);
  }
}

void CoalescingNotificationList::append(size_t slot, size_t hash, Notification notification) {
  hashes_.push_back(hash);
  // If this push fails, the hash is taken back so both vectors keep one length. The slot is
  // written last and so never points at a missing entry.
  try {
    notifications_.push_back(std::move(notification));
  } catch (...) {
    hashes_.pop_back();
    throw;
  }
  slots_[slot] = uint32_t(notifications_.size());
}

}  // namespace kavrell
