// SearchScanner: the name search of one archive window. It walks the composite below
// the browsed container on a thread of its own ("SearchScanner"), with its own copy of
// the view criteria taken when the search (re)starts, and records which containers hold
// matches and which hold none (SearchResultTables). Settled containers reach the data
// model on the main queue in batches (searchUpdatedNodes); the model also hears when a
// search starts, is exhausted and stops.
//
// The scanner follows the model: a new layer range or a newly browsed container
// restarts the search, as do criteria that search for something else or show more
// items; criteria that no longer search cancel it. A walk cut short (restart, cancel)
// hands nothing more over: batches left from it are dropped.
//
// Ownership and threads: the data model makes the scanner on first use and holds it;
// the scanner refers to the model weakly. Control and observation belong to the main
// thread; searchResultForNode and isSearching may be asked from any thread. The search
// thread keeps the state it shares with the scanner alive by itself, so the scanner may
// be freed on any thread (also on its own search thread, when that thread let go of the
// model last); stopSearch then cancels without waiting for itself.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "catalog/layer/LayerContainerNode.h"
#include "foundation/KeyValueObserving.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class BrowserDataModel;

class SearchScanner {
 public:
  // Results of searchResultForNode.
  enum Result : int32_t { kHot = 0, kDead = 1, kUnknown = 2 };
  // Conditions of the state lock.
  enum State : long { kIdle = 0, kStartRequested = 1, kSearching = 2, kPaused = 3 };
  static constexpr const char* kThreadLabel = "SearchScanner";

  // Idle; observes the changes of the model's criteria (on the default center).
  explicit SearchScanner(const std::shared_ptr<BrowserDataModel>& dataModel);
  virtual ~SearchScanner();
  SearchScanner(const SearchScanner&) = delete;
  SearchScanner& operator=(const SearchScanner&) = delete;

  std::shared_ptr<BrowserDataModel> dataModel() const;
  // A search is wanted (running, paused or about to (re)start).
  bool isSearching() const;
  // The state lock's condition (State).
  long state() const;

  // ---- Control (main thread) ----
  // (Re)starts the walk from the browsed container with a copy of the model's criteria.
  void startSearch();
  // The walk waits at its next container until resumeSearch (or a restart or cancel).
  void pauseSearch();
  void resumeSearch();
  // Ends the search; the thread ends after its current container.
  void cancelSearch();
  // Cancels and waits until the thread has ended.
  void stopSearch();

  // ---- Observation (main thread) ----
  void startObserving();
  void stopObserving();
  void layersDidChangeNotification(const Notification& notification);
  void viewCriteriaDidChangeNotification(const Notification& notification);

  // kHot, kDead (the node or a container above it holds no match) or kUnknown.
  Result searchResultForNode(const LayerContainerNodeRef& node) const;

 private:
  struct Engine;

  void itemBrowserRootDidChange(const KeyValueChange& change);

  std::shared_ptr<Engine> engine_;
  std::thread thread_;  // joined when the next thread starts, on stop and when freed
  NotificationCenter::Observer criteriaObserver_ = 0;
  // Observation of the model (while a search is wanted).
  bool isObserving_ = false;
  NotificationCenter* layersCenter_ = nullptr;
  NotificationCenter::Observer layersObserver_ = 0;
  ObservationToken rootObservation_;
};

}  // namespace kavrell
