// CoalescingNotificationList: notifications in the order they were added, at most one
// per name and object; adding a second one of a name and object keeps the first.
//
// The keys are found through a flat open-addressing table of positions into the list,
// with each notification's hash kept beside it: a look-up reads a few slots of one array
// and compares names only on a full hash match, so adding stays one short probe however
// many notifications wait, and growing rehashes from the kept hashes alone.
//
// Threads: none of its own; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"

namespace kavrell {

class CoalescingNotificationList {
 public:
  // False (and nothing kept) when one of the same name and object is in the list.
  bool add(Notification notification);
  // The same, copying the parts only when the notification is kept.
  bool add(const std::string& name, const NotificationObject& object, const PlistDictionary& userInfo);

  // Everything in the list, in order; the list is empty afterwards.
  std::vector<Notification> takeAll();

  size_t size() const { return notifications_.size(); }
  bool empty() const { return notifications_.empty(); }

 private:
  static constexpr uint32_t kEmptySlot = 0;  // slots hold a position plus one

  static size_t keyHash(const std::string& name, const NotificationObject& object);
  // The slot holding the key, or the empty slot where it would go.
  size_t slotFor(size_t hash, const std::string& name, const NotificationObject& object) const;
  size_t homeSlot(size_t hash) const;
  // Makes room for one more key, rehashing when the table would pass half full.
  void reserveOneMore();
  void append(size_t slot, size_t hash, Notification notification);

  std::vector<Notification> notifications_;
  std::vector<size_t> hashes_;   // beside notifications_
  std::vector<uint32_t> slots_;  // a power of two in size, or empty
  unsigned slotBits_ = 0;
};

}  // namespace kavrell
