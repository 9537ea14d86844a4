#include "desktop/browser/model/SearchScanner.h"

#include <pthread.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/DataModelOpenLock.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/SearchResultTables.h"
#include "desktop/browser/model/SearchWalk.h"
#include "foundation/Logr.h"
#include "foundation/MessageSync.h"
#include "platform/Dispatch.h"
#include "platform/DispatchConditionLock.h"

namespace kavrell {

namespace {

constexpr const char* kItemBrowserRootKey = "itemBrowserRoot";
// How long a paused walk waits before it looks at the state again.
constexpr auto kPauseRecheck = std::chrono::seconds(1);

}  // namespace

// What the scanner and its thread share. The thread holds it by shared_ptr, so it lives
// until the thread has ended even when the scanner went first.
struct SearchScanner::Engine : std::enable_shared_from_this<SearchScanner::Engine> {
  explicit Engine(std::weak_ptr<BrowserDataModel> model)
      : dataModel(std::move(model)), tables([this](uint64_t listNumber) { scheduleHandOver(listNumber); }) {}

  // ---- Thread ----
  void run();
  void searchPass(const LayerContainerNodeRef& root, const RepositoryViewCriteria& criteria);
  // Waits while paused; whether the walk may go on.
  bool checkpoint();
  // Runs the model's method on the main queue (without waiting).
  void tellModel(void (BrowserDataModel::*method)());

  // ---- Hand-over ----
  void scheduleHandOver(uint64_t listNumber);
  void handOver(uint64_t listNumber);

  const std::weak_ptr<BrowserDataModel> dataModel;
  ConditionLock stateLock{kIdle};
  // Guarded by stateLock.
  bool runSearch = false;
  bool pauseSearch = false;
  std::shared_ptr<const RepositoryViewCriteria> viewCriteriaCopy;
  LayerContainerNodeRef rootSearchNode;

  SearchResultTables tables;
};

// ---- The search thread ----

void SearchScanner::Engine::run() {
  pthread_setname_np(pthread_self(), kThreadLabel);
  stateLock.lock();
  while (runSearch) {
    if (stateLock.condition() == kStartRequested) {
      tables.reHash();
      tellModel(&BrowserDataModel::searchStarted);
    }
    LayerContainerNodeRef root = rootSearchNode;
    std::shared_ptr<const RepositoryViewCriteria> criteria = viewCriteriaCopy;
    stateLock.unlockWithCondition(kSearching);
    if (root && criteria) searchPass(root, *criteria);
    // Also after a walk that was cut short: the window's label follows every pass.
    tellModel(&BrowserDataModel::searchExhausted);
    stateLock.lockWhenCondition(kStartRequested);
  }
  // Told before the state becomes idle, so that a search started right after is told
  // "started" after this "stopped".
  tellModel(&BrowserDataModel::searchStopped);
  stateLock.unlockWithCondition(kIdle);
}

void SearchScanner::Engine::searchPass(const LayerContainerNodeRef& root, const RepositoryViewCriteria& criteria) {
  std::unique_ptr<DataModelOpenLock> openLock;
  if (auto model = dataModel.lock()) openLock = model->aquireLock();
  if (!openLock || !openLock->open()) return;
  try {
    SearchWalk(criteria, tables, [this] { return checkpoint(); }).searchFromRoot(root);
  } catch (const std::exception& e) {
    Logr::log(kLogFailure, Logr::log(kLogFailure, "Search of the archive failed"), e);
  }
  // Freeing the lock may free the model (and this scanner) on this thread.
  openLock.reset();
}

bool SearchScanner::Engine::checkpoint() {
  stateLock.lock();
  while (pauseSearch) {
    stateLock.unlockWithCondition(kPaused);
    if (!stateLock.lockWhenCondition(kSearching, ConditionLock::Clock::now() + kPauseRecheck)) stateLock.lock();
  }
  const bool goOn = runSearch && stateLock.condition() != kStartRequested;
  stateLock.unlock();
  return goOn;
}

void SearchScanner::Engine::tellModel(void (BrowserDataModel::*method)()) {
  DispatchQueue::main().async([model = dataModel, method] {
    if (auto strong = model.lock()) ((*strong).*method)();
  });
}

// ---- Hand-over to the main thread ----

void SearchScanner::Engine::scheduleHandOver(uint64_t listNumber) {
  DispatchQueue::main().async([engine = weak_from_this(), listNumber] {
    if (auto strong = engine.lock()) strong->handOver(listNumber);
  });
}

void SearchScanner::Engine::handOver(uint64_t listNumber) {
  stateLock.lock();
  std::optional<std::vector<LayerContainerNodeRef>> nodes = tables.takeProcessedNodes(listNumber);
  // Nothing of a cancelled search, nor of a walk that a restart is about to replace.
  const bool current = runSearch && stateLock.condition() != kStartRequested;
  stateLock.unlock();
  if (!current || !nodes || nodes->empty()) return;
  if (auto model = dataModel.lock()) model->searchUpdatedNodes(*nodes);
}

// ---- The scanner ----

SearchScanner::SearchScanner(const std::shared_ptr<BrowserDataModel>& dataModel)
    : engine_(std::make_shared<Engine>(dataModel)) {
  auto criteria = dataModel ? dataModel->viewCriteria() : nullptr;
  if (criteria) {
    criteriaObserver_ = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria.get()),
        [this](const Notification& notification) { viewCriteriaDidChangeNotification(notification); });
  }
}

SearchScanner::~SearchScanner() {
  if (criteriaObserver_) NotificationCenter::defaultCenter().removeObserver(criteriaObserver_);
  stopSearch();
  if (thread_.joinable()) thread_.detach();  // freed on its own thread, which ends by itself
  engine_->tables.clearHash();
}

std::shared_ptr<BrowserDataModel> SearchScanner::dataModel() const { return engine_->dataModel.lock(); }

bool SearchScanner::isSearching() const {
  engine_->stateLock.lock();
  const bool searching = engine_->runSearch;
  engine_->stateLock.unlock();
  return searching;
}

long SearchScanner::state() const { return engine_->stateLock.condition(); }

void SearchScanner::startSearch() {
  std::shared_ptr<BrowserDataModel> model = engine_->dataModel.lock();
  std::shared_ptr<RepositoryViewCriteria> criteria = model ? model->viewCriteria() : nullptr;
  std::shared_ptr<ItemBrowserContainer> root = model ? model->itemBrowserRoot() : nullptr;
  std::shared_ptr<const RepositoryViewCriteria> copy = criteria ? criteria->copy() : nullptr;
  LayerContainerNodeRef rootNode = root ? root->layerContainerNode() : nullptr;

  startObserving();
  ConditionLock& lock = engine_->stateLock;
  lock.lock();
  engine_->runSearch = true;
  engine_->pauseSearch = false;
  if (lock.condition() == kIdle) {
    // A thread that ended (idle) may still be on its way out.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([engine = engine_] { engine->run(); });
  }
  engine_->viewCriteriaCopy = std::move(copy);
  engine_->rootSearchNode = std::move(rootNode);
  lock.unlockWithCondition(kStartRequested);
}

void SearchScanner::pauseSearch() {
  ConditionLock& lock = engine_->stateLock;
  lock.lock();
  if (engine_->runSearch) engine_->pauseSearch = true;
  lock.unlock();
}

void SearchScanner::resumeSearch() {
  ConditionLock& lock = engine_->stateLock;
  lock.lock();
  engine_->pauseSearch = false;
  lock.unlockWithCondition(lock.condition() == kPaused ? kSearching : lock.condition());
}

void SearchScanner::cancelSearch() {
  ConditionLock& lock = engine_->stateLock;
  lock.lock();
  engine_->runSearch = false;
  engine_->pauseSearch = false;
  const long state = lock.condition();
  lock.unlockWithCondition(state == kSearching || state == kPaused ? kStartRequested : state);
  stopObserving();
}

void SearchScanner::stopSearch() {
  cancelSearch();
  if (!thread_.joinable()) return;
  // Freed by its own thread (which held the model last): that thread ends by itself.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  sleepUntilCondition(engine_->stateLock, kIdle);
  thread_.join();
}

// ---- Observation ----

void SearchScanner::startObserving() {
  if (isObserving_) return;
  std::shared_ptr<BrowserDataModel> model = engine_->dataModel.lock();
  if (!model) return;
  isObserving_ = true;
  layersCenter_ = model->notificationCenter();
  if (layersCenter_) {
    layersObserver_ = layersCenter_->addObserver(
        BrowserDataModel::kDidChangeLayersNotification, model->notificationObject(),
        [this](const Notification& notification) { layersDidChangeNotification(notification); });
  }
  KeyValueObservingOptions options;
  options.prior = true;
  rootObservation_ = model->observe(
      kItemBrowserRootKey, [this](const KeyValueChange& change) { itemBrowserRootDidChange(change); }, options);
}

void SearchScanner::stopObserving() {
  if (!isObserving_) return;
  isObserving_ = false;
  if (layersCenter_) layersCenter_->removeObserver(layersObserver_);
  layersCenter_ = nullptr;
  rootObservation_.invalidate();
}

void SearchScanner::layersDidChangeNotification(const Notification& /*notification*/) {
  // The composite changed: search the new one.
  startSearch();
}

void SearchScanner::itemBrowserRootDidChange(const KeyValueChange& change) {
  if (change.isPrior) {
    pauseSearch();
  } else if (change.kind == KeyValueChangeKind::Setting) {
    startSearch();
  } else {
    resumeSearch();
  }
}

void SearchScanner::viewCriteriaDidChangeNotification(const Notification& notification) {
  std::shared_ptr<BrowserDataModel> model = engine_->dataModel.lock();
  std::shared_ptr<RepositoryViewCriteria> criteria = model ? model->viewCriteria() : nullptr;
  if (!criteria) return;
  std::shared_ptr<const RepositoryViewCriteria> old = RepositoryViewCriteria::oldCriteriaOf(notification);
  if (!criteria->isSearchEqualToCriteria(old.get())) {
    if (criteria->isSearching()) {
      startSearch();
    } else {
      cancelSearch();
    }
    return;
  }
  // The same search over more items (the walk skipped them) starts again.
  const bool moreItems = (criteria->showInvisibleItems() && !old->showInvisibleItems()) ||
                         (criteria->showPackageContents() && !old->showPackageContents()) ||
                         (criteria->showDeletedItems() && !old->showDeletedItems());
  if (moreItems && isSearching()) startSearch();
}

SearchScanner::Result SearchScanner::searchResultForNode(const LayerContainerNodeRef& node) const {
  switch (engine_->tables.searchResultForNode(node)) {
    case SearchResultTables::kHot:
      return kHot;
    case SearchResultTables::kDead:
      return kDead;
    case SearchResultTables::kUnknown:
      break;
  }
  return kUnknown;
}

}  // namespace kavrell
