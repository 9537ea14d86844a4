// RepositoryWindowLayers: the archive window's layer navigation: the layer list in the
// layer-browser slot, the overlay over the browser split (item timelines, the empty-archive
// and drop prompts), the relays that lay the timelines out when the window asks
// ("PresentTimelines", "PresentTimelineHistory" on the shared timeline center, with the
// window as object), and the layer commands with their validation. The window makes it
// once; closeOverlay() runs as the window closes, before its data model goes.
#pragma once

#include <QObject>
#include <QPointer>
#include <optional>
#include <string>

#include "platform/NotificationCenter.h"

class QWidget;

namespace kavrell {

class LayerListWidget;
class RepositoryOverlayWidget;
class RepositoryWindow;

class RepositoryWindowLayers : public QObject {
  Q_OBJECT

 public:
  explicit RepositoryWindowLayers(RepositoryWindow& window);
  ~RepositoryWindowLayers() override;

  LayerListWidget* layerList() const;
  RepositoryOverlayWidget* overlay() const;

  // The item browser the timelines belong to (the window's centre).
  void setBrowser(QWidget* browser);
  void didOpenRepository();
  void willCloseRepository();
  void closeOverlay();
  void draggingEntered();
  void draggingExited();

  // The layer list's answer for a layer command's tag; none for another action.
  std::optional<bool> validates(const std::string& action, long tag);
  // Runs a layer command; false for another action.
  bool perform(const std::string& action);

  void presentTimelines();

 private:
  const void* windowKey() const;

  RepositoryWindow& window_;
  QPointer<LayerListWidget> layerList_;
  QPointer<RepositoryOverlayWidget> overlay_;
  QPointer<QWidget> browser_;
  NotificationCenter::Observer presentObserver_ = 0;
  NotificationCenter::Observer historyObserver_ = 0;
};

}  // namespace kavrell
