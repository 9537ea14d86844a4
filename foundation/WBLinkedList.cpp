/*
 * Keeps a first-in, first-out chain through the elements' own links, with one lock guarding head,
 * tail and count together. The blocking list adds a semaphore signalled once per pushed element,
 * so a successful wait stands for one element in the chain.
 */
#include "foundation/WBLinkedList.h"

namespace kavrell {

WBLinkedList::~WBLinkedList() { drain(); }

void WBLinkedList::drain() {
  // Named explicitly to bypass the override: WBBlockingList::pop would wait forever on an empty
  // list.
  while (WBLinkedList::pop()) {
  }
}

uint64_t WBLinkedList::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

void WBLinkedList::push(std::shared_ptr<ListLinkable> element) {
  if (!element) return;
  std::lock_guard<std::mutex> guard(lock_);
  element->setNext(nullptr);
  if (tail_) {
    tail_->setNext(element);
  } else {
    head_ = element;
  }
  tail_ = std::move(element);
  ++count_;
}

std::shared_ptr<ListLinkable> WBLinkedList::pop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!head_) return nullptr;
  std::shared_ptr<ListLinkable> element = std::move(head_);
  head_ = element->next();
  // Taking the last element must clear the tail too, or the next push would link to a removed
  // element and leave head_ null.
  if (!head_) tail_ = nullptr;
  --count_;
  element->setNext(nullptr);
  return element;
}

std::shared_ptr<ListLinkable> WBLinkedList::peek() const {
  std::lock_guard<std::mutex> guard(lock_);
  return head_;
}

WBBlockingList::~WBBlockingList() { drain(); }

void WBBlockingList::push(std::shared_ptr<ListLinkable> element) {
  // Checked here as well: the base ignores null, and a signal without an element would wake a pop
  // for nothing.
  if (!element) return;
  WBLinkedList::push(std::move(element));
  counter_.signal();
}

std::shared_ptr<ListLinkable> WBBlockingList::popBefore(DispatchTime deadline) {
  if (!counter_.waitUntil(deadline)) return nullptr;
  return WBLinkedList::pop();
}

std::shared_ptr<ListLinkable> WBBlockingList::pop() { return popBefore(kDispatchForever); }

}  // namespace kavrell
