// WayBackWindowController: runs the rewind spiral for one archive window: scans the
// selected items' layer memberships, shows the spiral window over the archive window,
// feeds the pointer to the dial and, on release, sets the data model's visible range.
// Pointer positions are global (screen) coordinates.
//
// Ownership: made once per archive window and reused for every gesture; holds the data
// model weakly through the window's lifetime (the window detaches it before the model
// goes). Main thread.
#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTimer>

#include "desktop/browser/model/LayerMembership.h"
#include "desktop/layers/model/WayBackDial.h"
#include "platform/NotificationCenter.h"

namespace kavrell {

class BrowserDataModel;
class WayBackInfoPopover;
class WayBackWindow;

class WayBackWindowController : public QObject {
  Q_OBJECT

 public:
  explicit WayBackWindowController(BrowserDataModel& dataModel, QObject* parent = nullptr);
  ~WayBackWindowController() override;

  // The items to rewind (their like-item identifiers); empty clears.
  void setSelection(const std::vector<FullyQualifiedIdentifierRef>& items);
  // Opens the spiral for a press at `global` on a screen whose free area is `screen`.
  void startAt(QPoint global, QRect screen, std::shared_ptr<WayBackShadeHost> calendarShades,
               std::shared_ptr<WayBackShadeHost> layerShades);
  void trackAt(QPoint global);
  // Commits the dialled range (true) or cancels.
  bool endAt(QPoint global);
  void cancel();
  // Closes everything; no notice reaches it afterwards.
  void detach();
  bool tracking() const { return dial_.tracking(); }

  WayBackDial& dial() { return dial_; }
  WayBackWindow* window() const { return window_.get(); }
  // The info popover of the layer whose mark the pointer rests on (made on first use).
  WayBackInfoPopover* infoPopover() const { return popover_.get(); }
  // The pointer rests this long on a mark before its popover opens, and leaves one this
  // long before the popover goes.
  static constexpr int kPopOverMs = 250;
  static constexpr int kPopAwayMs = 800;

 private:
  void layerMembershipChanged();
  void removeMembershipObservation();
  void showDial();
  std::pair<double, double> angleAndDistance(QPoint global) const;
  void atMarkerChanged();
  void dialSegmentChanged();
  void movedToMark();
  void movedOffMark();
  void presentInfo();
  void dismissInfoQuickly(bool quickly);

  BrowserDataModel* dataModel_;
  WayBackDial dial_;
  std::unique_ptr<WayBackWindow> window_;
  std::vector<std::shared_ptr<LayerMembership>> scanners_;
  NotificationCenter::Observer membershipObserver_ = 0;
  ObservationToken dialDateObservation_;
  ObservationToken atMarkerObservation_;
  ObservationToken dialSegmentObservation_;
  QTimer shadeScrollTimer_;
  QTimer popOverTimer_;
  QTimer popAwayTimer_;
  // The layer segment whose mark the pointer rests on, for the popover.
  std::optional<size_t> overSegment_;
  std::unique_ptr<WayBackInfoPopover> popover_;
};

}  // namespace kavrell
