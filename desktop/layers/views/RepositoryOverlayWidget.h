// RepositoryOverlayWidget: the transparent layer over the archive window's browser split
// (the layer list and the item browser). It never takes the mouse. It carries the item
// timelines (a dot on each visible item, a connector, and a history line through the
// layer list's rows) and two prompts: "To capture items, drag and drop them here" while
// the open archive holds no items, fading in, and the drop picture while a copying drag is
// over the window. close() ends every observation before the window's data model goes;
// nothing of a closed overlay runs again. GUI thread only.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/browser/model/ItemViewing.h"
#include "desktop/layers/model/OverlayPrompts.h"
#include "desktop/layers/model/TimelineLayout.h"
#include "platform/NotificationCenter.h"

class QLabel;

namespace kavrell {

class BrowserDataModel;
class LayerMembership;

class RepositoryOverlayWidget : public QWidget {
  Q_OBJECT

 public:
  // What the timelines read of the layer list, in the overlay's coordinates.
  struct History {
    QRectF rect;  // the history area (the list's rows right of its first column); height 0 when hidden
    std::vector<TimelineHistoryRow> rows;
    int64_t lastLayer = -1;  // the archive's newest layer
  };

  // Lies over `over` (a widget of `window`), as a child of the window.
  RepositoryOverlayWidget(QWidget* over, std::shared_ptr<BrowserDataModel> dataModel, QWidget* window);
  ~RepositoryOverlayWidget() override;

  OverlayPrompts& prompts() { return prompts_; }
  QLabel* emptyPromptLabel() const { return emptyPrompt_; }
  void repositoryDidOpen();
  void draggingEntered();
  void draggingExited();
  // The timelines' history, read at each layout and drawing.
  std::function<History()> history;
  // How far the top of the overlay stays below the top of `over` (the list's header).
  std::function<int()> topInset;

  // Gives exactly the map's items a timeline (rectangles in `from`'s coordinates); an
  // empty map removes them all. The selected identifiers are drawn stronger.
  void displayTimelines(const TimelineMap& places, QWidget* from, const std::vector<std::string>& selected);
  void redrawTimelines();
  std::vector<TimelinePlacement> timelinePlacements() const;
  bool closed() const { return closed_; }
  void close();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Timeline {
    TimelinePlacement placement;
    double fromCoord = 0;
    QPointF fromDot;
    bool selected = false;
    bool placed = false;
    std::shared_ptr<LayerMembership> membership;
    NotificationCenter::Observer observer = 0;
  };

  void follow();
  void showPrompts();
  void removeTimeline(Timeline& timeline);
  void paintTimeline(QPainter& painter, const Timeline& timeline, const History& history);

  QPointer<QWidget> over_;
  std::shared_ptr<BrowserDataModel> dataModel_;
  OverlayPrompts prompts_;
  QLabel* emptyPrompt_ = nullptr;
  QTimer fadeTimer_;
  std::map<std::string, Timeline> timelines_;
  QVariantAnimation move_;
  double moveProgress_ = 1;
  bool closed_ = false;
};

}  // namespace kavrell
