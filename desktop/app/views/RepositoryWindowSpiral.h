// RepositoryWindowSpiral: the archive window's rewind spiral: starts it from a press on
// the rewind button, from Ctrl+right-drag or Ctrl+Meta+left-drag over the item browser,
// or from the "Rewind Items" command (then the pointer is followed until the next click);
// while it runs, drags and releases go to it only, and any other press or key, or the
// window ceasing to be active, cancels it (the event then goes on as usual).
//
// Ownership: a child of its window; its spiral controller exists only while the window
// has a data model (detach() drops it before the model goes). Main thread.
#pragma once

#include <memory>

#include <QObject>
#include <QPoint>
#include <QTimer>

class QMouseEvent;
class QWidget;

namespace kavrell {

class RepositoryWindow;
class WayBackShadeHost;
class WayBackWindowController;

class RepositoryWindowSpiral : public QObject {
  Q_OBJECT

 public:
  explicit RepositoryWindowSpiral(RepositoryWindow& window);
  ~RepositoryWindowSpiral() override;

  // Starts at the pointer and follows it until the next click (the menu command).
  void rewindItems();
  bool active() const;
  void cancel();
  // Ends any gesture and drops the spiral controller.
  void detach();
  // The running spiral's controller; none before the first gesture.
  WayBackWindowController* controller() const { return controller_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool startAt(QPoint global);
  bool startsSpiral(QWidget* widget, const QMouseEvent& event) const;
  bool isRewindButton(QObject* object) const;
  std::shared_ptr<WayBackShadeHost> calendarShades() const;
  std::shared_ptr<WayBackShadeHost> layerListShades() const;
  void end(QPoint global);

  RepositoryWindow& window_;
  std::unique_ptr<WayBackWindowController> controller_;
  // Following the pointer without a held button (the menu command).
  QTimer follow_;
  bool buttonHeld_ = false;
};

}  // namespace kavrell
