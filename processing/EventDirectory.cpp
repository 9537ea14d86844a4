/*
 * Builds and reads a tree of changed folders while another thread may be inserting. Children form
 * a singly linked list headed by first_, and each next_ is guarded by the parent's lock, not the
 * node's own. Flags bypass the locks and are merged atomically.
 */
#include "processing/EventDirectory.h"

#include "foundation/Logr.h"

namespace kavrell {

EventDirectory::EventDirectory(std::string name, uint32_t eventFlags) : name_(std::move(name)), eventFlags_(eventFlags) {}

bool EventDirectory::mustScanSubdirectories() const {
  const uint32_t flags = eventFlags();
  // kNoEvent has all bits set, so the bit test alone would answer true for a folder without
  // events.
  return flags != kNoEvent && (flags & kMustScanSubDirs) != 0;
}

void EventDirectory::addEventFlags(uint32_t flags) {
  uint32_t old = eventFlags_.load(std::memory_order_relaxed);
  uint32_t combined;
  // A failed exchange reloads old, so flags added meanwhile are kept. From kNoEvent, adding 0x1
  // gives 0x1, and then 0x40 gives 0x41.
  do {
    combined = flags | (old == kNoEvent ? 0 : old);
  } while (!eventFlags_.compare_exchange_weak(old, combined, std::memory_order_relaxed));
}

EventDirectory::Ref EventDirectory::first() const {
  std::lock_guard<std::mutex> guard(spinLock_);
  return first_;
}

EventDirectory::Ref EventDirectory::next() const {
  // A node's `next` link belongs to its parent's child list.
  Ref parent = parent_.lock();
  if (!parent) return nullptr;
  std::lock_guard<std::mutex> guard(parent->spinLock_);
  return next_;
}

EventDirectory::Ref EventDirectory::subdirectoryMatchingName(const std::string& name) const {
  std::lock_guard<std::mutex> guard(spinLock_);
  for (const EventDirectory* node = first_.get(); node != nullptr; node = node->next_.get()) {
    if (node->name_ == name) return std::const_pointer_cast<EventDirectory>(node->shared_from_this());
  }
  return nullptr;
}

// The node must not be in a list already, as its next_ is overwritten. This node must be owned by
// a shared_ptr, or the child's parent link stays empty.
void EventDirectory::insertSubdirectory(const Ref& node) {
  std::lock_guard<std::mutex> guard(spinLock_);
  node->parent_ = weak_from_this();
  node->next_ = first_;
  first_ = node;
}

std::string EventDirectory::path() const {
  Ref parent = parent_.lock();
  if (!parent) return name_;
  std::string base = parent->path();
  // Avoids a double slash under a root named "/": child "a" becomes "/a".
  if (base.empty() || base.back() != '/') base += '/';
  return base + name_;
}

void EventDirectory::logToLine(const LogLine& line) const {
  const uint32_t flags = eventFlags();
  const char* state = !event() ? "(strut)" : (mustScanSubdirectories() ? "must scan" : "event");
  LogLine nodeLine = Logr::logFormat(kLogDetails, line, "%s '%s' %04x %s %p", className().c_str(), name_.c_str(),
                                     flags, state, static_cast<const void*>(this));
  // No lock is held between steps, so children inserted in front during the loop are not logged.
  for (Ref child = first(); child; child = child->next()) child->logToLine(nodeLine);
}

}  // namespace kavrell
