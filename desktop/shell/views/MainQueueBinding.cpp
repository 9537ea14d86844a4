#include "desktop/shell/views/MainQueueBinding.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/Dispatch.h"

namespace kavrell {
namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

// What the wake hook holds: the hook may run on another thread while the binding is
// being destroyed, so it reaches the binding only under this lock.
struct MainQueueBinding::Wake {
  std::mutex mutex;
  MainQueueBinding* target = nullptr;
  // Whether a drain event is posted and its handler has not started yet.
  std::atomic<bool> posted{false};

  void post() {
    if (posted.exchange(true)) return;
    std::lock_guard<std::mutex> guard(mutex);
    if (target != nullptr) QCoreApplication::postEvent(target, new QEvent(kDrainEvent));
  }
};

MainQueueBinding::MainQueueBinding(QObject* parent) : QObject(parent), wake_(std::make_shared<Wake>()) {
  if (!isMainThread()) throw std::logic_error("the main queue binds to the initial thread's event loop");
  wake_->target = this;
  if (auto* dispatcher = QAbstractEventDispatcher::instance(thread())) {
    aboutToBlock_ = connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [] { runMainIdleHandlers(); });
  }
  setMainQueueWakeHook([wake = wake_] { wake->post(); });
}

MainQueueBinding::~MainQueueBinding() {
  setMainQueueWakeHook(nullptr);
  disconnect(aboutToBlock_);
  std::lock_guard<std::mutex> guard(wake_->mutex);
  wake_->target = nullptr;
}

bool MainQueueBinding::event(QEvent* event) {
  if (event->type() != kDrainEvent) return QObject::event(event);
  drainBatch();
  return true;
}

void MainQueueBinding::drainBatch() {
  // Cleared first: a block added while this batch runs posts the next event itself.
  wake_->posted.store(false);
  MainQueueDrain drain = drainMainQueue(kBatchBlocks, DispatchClock::now() + kBatchTime);
  if (drain.remaining) wake_->post();
}

}  // namespace kavrell
