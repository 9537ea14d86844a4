/*
 * Runs the dial that rewinds the selected items, from its start to its end or cancel. A press on
 * the rewind button or a modified click in the browser starts a drag, which the application-wide
 * event filter follows until release. rewindItems() starts it with no button held; a timer then
 * follows the cursor until the next click. buttonHeld_ and follow_ tell the two modes apart, and
 * both are cleared whenever the dial ends.
 */
#include "desktop/app/views/RepositoryWindowSpiral.h"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QScreen>
#include <QToolButton>

#include "desktop/app/model/RepositoryToolbarTable.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowController.h"
#include "desktop/app/views/RepositoryWindowLayers.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/layers/views/CalendarViewController.h"
#include "desktop/layers/views/LayerListWidget.h"
#include "desktop/layers/views/WayBackWindow.h"
#include "desktop/layers/views/WayBackWindowController.h"

namespace kavrell {

RepositoryWindowSpiral::RepositoryWindowSpiral(RepositoryWindow& window) : QObject(&window), window_(window) {
  // Installed on the application, so it sees the events of other windows too; eventFilter() has to
  // sort those out itself.
  qApp->installEventFilter(this);
  follow_.setInterval(30);
  // Polls the cursor because, with no button held, widgets get move events only if they have mouse
  // tracking on.
  connect(&follow_, &QTimer::timeout, this, [this] {
    if (active()) controller_->trackAt(QCursor::pos());
  });
}

RepositoryWindowSpiral::~RepositoryWindowSpiral() { detach(); }

bool RepositoryWindowSpiral::active() const { return controller_ && controller_->tracking(); }

// Keeps the controller for the next start, whereas detach() gives it up.
void RepositoryWindowSpiral::cancel() {
  follow_.stop();
  buttonHeld_ = false;
  if (active()) controller_->cancel();
}

// A start after this builds a new controller on the data model the window has by then.
void RepositoryWindowSpiral::detach() {
  follow_.stop();
  buttonHeld_ = false;
  if (controller_) controller_->detach();
  controller_.reset();
}

// Returns false, with nothing started, if a dial is already running, no archive is open or nothing
// usable is selected. Callers rely on this to decide whether to follow the mouse.
bool RepositoryWindowSpiral::startAt(QPoint global) {
  RepositoryWindowController* owner = window_.controller();
  if (owner == nullptr || active()) return false;
  const std::shared_ptr<BrowserDataModel> model = owner->dataModel();
  const auto browser = owner->itemBrowserController();
  if (!model || !browser || !model->isOpen()) return false;
  BrowserDataModel& dataModel = *model;
  std::vector<FullyQualifiedIdentifierRef> items;
  for (const auto& node : browser->selectedItems()) {
    if (node) items.push_back(node->likeItemIdentifier());
  }
  if (items.empty()) return false;
  // Made at the first start and reused, so the selection must be set again each time.
  if (!controller_) controller_ = std::make_unique<WayBackWindowController>(dataModel);
  controller_->setSelection(items);
  QScreen* screen = window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
  // With no screen at all the area is an empty rectangle.
  const QRect area = screen ? screen->availableGeometry() : QRect();
  // The dial moves the calendar's and the layer list's shades; a cancel puts both back.
  controller_->startAt(global, area, calendarShades(), layerListShades());
  return true;
}

// Only shown views take part: the calendar while the sidebar shows it, the layer list
// while the layer browser is open.
std::shared_ptr<WayBackShadeHost> RepositoryWindowSpiral::calendarShades() const {
  // A null host leaves the calendar out of the dial.
  if (window_.leftSidebarViewSelection() != kLeftSidebarCalendarTag) return nullptr;
  CalendarViewController* calendar = window_.calendarViewController();
  return calendar ? calendar->wayBackShadeHost() : nullptr;
}

std::shared_ptr<WayBackShadeHost> RepositoryWindowSpiral::layerListShades() const {
  if (!window_.layerBrowserVisible()) return nullptr;
  RepositoryWindowLayers* layers = window_.layers();
  LayerListWidget* list = layers ? layers->layerList() : nullptr;
  return list ? list->wayBackShadeHost() : nullptr;
}

void RepositoryWindowSpiral::rewindItems() {
  // The timer runs only after a successful start, so a refused command leaves nothing polling.
  if (startAt(QCursor::pos())) follow_.start();
}

void RepositoryWindowSpiral::end(QPoint global) {
  follow_.stop();
  buttonHeld_ = false;
  if (active()) controller_->endAt(global);
}

// Compares the button's default action, so it works for whichever tool button carries the rewind
// action. While that action is disabled, the press is treated like one on an ordinary widget.
bool RepositoryWindowSpiral::isRewindButton(QObject* object) const {
  auto* button = qobject_cast<QToolButton*>(object);
  QAction* rewind = window_.toolbarAction(kToolbarRewindItem);
  return button && rewind && button->defaultAction() == rewind && rewind->isEnabled();
}

// Accepts the browser or a widget inside it, with Control and the right button, or Control, Meta
// and the left button.
bool RepositoryWindowSpiral::startsSpiral(QWidget* widget, const QMouseEvent& event) const {
  QWidget* browser = window_.browserWidget();
  if (!browser || !widget || (widget != browser && !browser->isAncestorOf(widget))) return false;
  const Qt::KeyboardModifiers mods = event.modifiers();
  const bool rightWithCtrl = event.button() == Qt::RightButton && (mods & Qt::ControlModifier);
  const bool leftWithCtrlMeta =
      event.button() == Qt::LeftButton && (mods & Qt::ControlModifier) && (mods & Qt::MetaModifier);
  return rightWithCtrl || leftWithCtrlMeta;
}

// Returning true keeps the event from its widget. While the dial runs, the filter consumes the
// mouse events that steer it and lets the others through, even those that cancel it.
bool RepositoryWindowSpiral::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (active()) {
    switch (type) {
      case QEvent::MouseMove:
        if (buttonHeld_) controller_->trackAt(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return buttonHeld_;
      case QEvent::MouseButtonRelease:
        // In timer mode a release does not end the dial; it may belong to the very click that
        // chose the menu command.
        if (!buttonHeld_) return false;
        end(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
        return true;
      case QEvent::MouseButtonPress:
        if (follow_.isActive()) {
          // The click that ends a rewind begun from the menu.
          end(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
          return true;
        }
        // A second button pressed during a drag cancels the dial, and the press still reaches its
        // widget.
        cancel();
        return false;
      case QEvent::KeyPress:
        cancel();
        return false;
      case QEvent::WindowDeactivate:
        // Other widgets receive this event as well, so only the one sent to the window itself
        // counts.
        if (watched == &window_) cancel();
        return false;
      default:
        return false;
    }
  }
  if (type != QEvent::MouseButtonPress) return false;
  auto* press = static_cast<QMouseEvent*>(event);
  auto* widget = qobject_cast<QWidget*>(watched);
  // Passes over objects that are not widgets and presses in other windows.
  if (!widget || widget->window() != &window_) return false;
  const bool fromButton = press->button() == Qt::LeftButton && isRewindButton(watched);
  if (!fromButton && !startsSpiral(widget, *press)) return false;
  // If the start is refused, a press on the rewind button is still consumed, so the button does
  // not also trigger its action, while a press in the browser goes on as a normal click.
  if (!startAt(press->globalPosition().toPoint())) return fromButton;
  // Set only after a successful start; from here moves steer the dial and the release ends it.
  buttonHeld_ = true;
  return true;
}

}  // namespace kavrell
