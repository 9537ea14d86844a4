// ItemBrowserHistory: the back and forward lists of an archive window's item browser.
// An entry records a state being left: a browser root (by identifier; none for the
// archive top) or a visible layer range. Going back or forward applies an entry
// through a Target, whose changes come back synchronously as push calls; while a move
// runs, those pushes land on the opposite list and clear nothing, so every move can be
// undone by the opposite move. The lists have no length limit and outlive closes and
// reopens of the archive.
//
// Observable keys: "history" (the back list is not empty) and "historyRedo" (the
// forward list is not empty), announced by the history itself.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "catalog/layer/FullyQualifiedIdentifier.h"
#include "foundation/KeyValueObserving.h"

namespace kavrell {

struct ItemBrowserHistoryEntry {
  enum class Kind { Root, Layers };

  static ItemBrowserHistoryEntry root(FullyQualifiedIdentifierRef identifier) {
    return {Kind::Root, std::move(identifier), 0, 0};
  }
  static ItemBrowserHistoryEntry layers(int64_t from, int64_t to) { return {Kind::Layers, nullptr, from, to}; }

  Kind kind = Kind::Root;
  FullyQualifiedIdentifierRef rootID;  // Root: the container; nullptr for the archive top
  int64_t from = 0;                     // Layers: first and last layer as the data model stores
  int64_t to = -1;                      // them (-1: through the newest layer)
};

class ItemBrowserHistory : public KeyValueObservable {
 public:
  // Applies an entry. It must report the state it leaves synchronously, through
  // pushHistoryForRoot or pushHistoryForLayers of this history (or not at all when
  // nothing changes).
  class Target {
   public:
    virtual ~Target() = default;
    virtual void applyRootItemID(const FullyQualifiedIdentifierRef& identifier) = 0;
    virtual void applyLayerRange(int64_t from, int64_t to) = 0;
  };

  ItemBrowserHistory() = default;

  // Records the root being left (nullptr: the archive top) and clears the forward list.
  void pushHistoryForRoot(FullyQualifiedIdentifierRef identifier);
  // Records the layer range being left and clears the forward list.
  void pushHistoryForLayers(int64_t from, int64_t to);

  bool history() const { return !back_.empty(); }
  bool historyRedo() const { return !future_.empty(); }
  // The back list (last: the most recent) and the forward list (last: the next one).
  const std::vector<ItemBrowserHistoryEntry>& backList() const { return back_; }
  const std::vector<ItemBrowserHistoryEntry>& forwardList() const { return future_; }

  // Applies the last entry of the back list; nothing when it is empty.
  void goBack(Target& target);
  // Applies the last entry of the forward list; nothing when it is empty.
  void goForward(Target& target);

  const KeyPathRegistry& keyPathRegistry() const override;

 private:
  void push(ItemBrowserHistoryEntry entry);
  void moveThroughHistory(bool back, Target& target);

  std::vector<ItemBrowserHistoryEntry> back_;
  std::vector<ItemBrowserHistoryEntry> future_;
  // Where pushes go and which list a push clears; a move points them elsewhere.
  std::vector<ItemBrowserHistoryEntry>* backSlot_ = &back_;
  std::vector<ItemBrowserHistoryEntry>* futureSlot_ = &future_;
};

}  // namespace kavrell
