// WBLinkedList: a locked singly linked list of elements that carry their own link
// (ListLinkable). WBBlockingList: the same list whose pop waits for a push.
// The list holds its elements by shared_ptr; an element is in at most one list at a
// time. Every member may be called from any thread. Destroying a list unlinks its
// remaining elements one by one, so a long chain is never released recursively.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Dispatch.h"

namespace kavrell {

class ListLinkable {
 public:
  virtual ~ListLinkable() = default;
  virtual std::shared_ptr<ListLinkable> next() const = 0;
  virtual void setNext(std::shared_ptr<ListLinkable> next) = 0;
};

class WBLinkedList {
 public:
  WBLinkedList() = default;
  virtual ~WBLinkedList();
  WBLinkedList(const WBLinkedList&) = delete;
  WBLinkedList& operator=(const WBLinkedList&) = delete;

  uint64_t count() const;
  // Appends at the tail.
  virtual void push(std::shared_ptr<ListLinkable> element);
  // Removes the head, clears its link and answers it; null when empty.
  virtual std::shared_ptr<ListLinkable> pop();
  std::shared_ptr<ListLinkable> peek() const;

 protected:
  void drain();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<ListLinkable> head_;
  std::shared_ptr<ListLinkable> tail_;
  uint64_t count_ = 0;
};

class WBBlockingList : public WBLinkedList {
 public:
  WBBlockingList() = default;
  ~WBBlockingList() override;
  void push(std::shared_ptr<ListLinkable> element) override;
  // Waits for an element until the deadline; null when it passed.
  std::shared_ptr<ListLinkable> popBefore(DispatchTime deadline);
  // Waits for an element without limit.
  std::shared_ptr<ListLinkable> pop() override;

 private:
  DispatchSemaphore counter_{0};
};

}  // namespace kavrell
