// MainQueueBinding: serves the dispatch layer's main queue from the Qt event loop of
// the GUI thread (the initial thread, where QApplication lives).
//
// The queue's wake hook posts one event to this object; its handler runs at most
// kBatchBlocks blocks or kBatchTime, then posts again while blocks remain, so input,
// painting and timers get their turn between batches. Posted events are delivered in
// nested loops too (QDialog::exec, QMessageBox::exec), so a modal dialog keeps the
// queue served. When the loop is about to wait the main-idle handlers run.
//
// Make one after the application object, on the GUI thread; it unbinds when
// destroyed. Only one binding may exist at a time.
#pragma once

#include <QObject>
#include <chrono>
#include <cstddef>
#include <memory>

namespace kavrell {

class MainQueueBinding : public QObject {
  Q_OBJECT

 public:
  static constexpr size_t kBatchBlocks = 64;
  static constexpr std::chrono::milliseconds kBatchTime{10};

  explicit MainQueueBinding(QObject* parent = nullptr);
  ~MainQueueBinding() override;

 protected:
  bool event(QEvent* event) override;

 private:
  struct Wake;
  void drainBatch();

  std::shared_ptr<Wake> wake_;
  QMetaObject::Connection aboutToBlock_;
};

}  // namespace kavrell
