/*
 * Keeps two stacks of browser states and moves entries between them. Pushes go through backSlot_
 * and clear through futureSlot_, which normally point at back_ and future_. A move pops one stack,
 * redirects the slots, and lets the target's own push record the state being left on the other
 * stack.
 */
#include "desktop/browser/model/ItemBrowserHistory.h"

#include <utility>

namespace kavrell {

void ItemBrowserHistory::push(ItemBrowserHistoryEntry entry) {
  std::vector<ItemBrowserHistoryEntry>& list = *backSlot_;
  const bool wasEmpty = list.empty();
  // The key's value is only whether the list holds entries, so a push onto a non-empty list
  // announces nothing here.
  if (wasEmpty) willChangeValueForKey("history");
  list.push_back(std::move(entry));
  if (wasEmpty) didChangeValueForKey("history");
  // A new state makes the forward list meaningless; during a move the slot is empty.
  if (futureSlot_ && !futureSlot_->empty()) {
    willChangeValueForKey("historyRedo");
    futureSlot_->clear();
    didChangeValueForKey("historyRedo");
  }
}

void ItemBrowserHistory::pushHistoryForRoot(FullyQualifiedIdentifierRef identifier) {
  push(ItemBrowserHistoryEntry::root(std::move(identifier)));
}

void ItemBrowserHistory::pushHistoryForLayers(int64_t from, int64_t to) {
  push(ItemBrowserHistoryEntry::layers(from, to));
}

void ItemBrowserHistory::goBack(Target& target) {
  // The check keeps moveThroughHistory from calling back() on an empty vector, which is undefined.
  if (!back_.empty()) moveThroughHistory(true, target);
}

void ItemBrowserHistory::goForward(Target& target) {
  if (!future_.empty()) moveThroughHistory(false, target);
}

// Example: with top and A in back_ and the browser at B, going back pops A, the target pushes B,
// and the lists end as back_ = top and future_ = B.
void ItemBrowserHistory::moveThroughHistory(bool back, Target& target) {
  std::vector<ItemBrowserHistoryEntry>& source = back ? back_ : future_;
  // Moved into a local because the target receives a reference to its rootID after the list slot
  // is gone.
  ItemBrowserHistoryEntry entry = std::move(source.back());
  source.pop_back();
  // The state left by applying the entry goes to the opposite list, and clears nothing.
  backSlot_ = back ? &future_ : &back_;
  futureSlot_ = nullptr;
  // A destructor does the restoring, so the slots point home again even when the target throws.
  struct RestoreSlots {
    ItemBrowserHistory& history;
    ~RestoreSlots() {
      history.willChangeValueForKey("history");
      history.willChangeValueForKey("historyRedo");
      history.backSlot_ = &history.back_;
      history.futureSlot_ = &history.future_;
      history.didChangeValueForKey("historyRedo");
      history.didChangeValueForKey("history");
    }
  } restore{*this};
  if (entry.kind == ItemBrowserHistoryEntry::Kind::Root)
    target.applyRootItemID(entry.rootID);
  else
    target.applyLayerRange(entry.from, entry.to);
}

const KeyPathRegistry& ItemBrowserHistory::keyPathRegistry() const {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r("ItemBrowserHistory");
    r.value<ItemBrowserHistory>("history", [](const ItemBrowserHistory& h) { return h.history(); });
    r.value<ItemBrowserHistory>("historyRedo", [](const ItemBrowserHistory& h) { return h.historyRedo(); });
    return r;
  }();
  return registry;
}

}  // namespace kavrell
