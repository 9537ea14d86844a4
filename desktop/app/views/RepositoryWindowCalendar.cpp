// The archive window's calendar tab: the calendar sidebar controller, its scroll view in
// the left sidebar and the sidebar's width rule.
#include "desktop/app/views/RepositoryWindow.h"

#include <QScrollArea>
#include <QTabWidget>

#include "desktop/layers/model/CalendarEnvironment.h"
#include "desktop/layers/model/CalendarTimeLayout.h"
#include "desktop/layers/views/CalendarViewController.h"

namespace kavrell {

QWidget* RepositoryWindow::buildCalendar() {
  std::weak_ptr<BrowserDataModel> dataModel;
  if (controller_ != nullptr) dataModel = controller_->dataModel();
  calendar_ = new CalendarViewController(dataModel, CalendarEnvironment::makeCurrent(), this);
  // The sidebar keeps the calendar's widths beside the scroll bar; the tab pages get no
  // frame, so the bar is all that lies beside the calendar.
  if (leftTabs_ != nullptr) leftTabs_->setDocumentMode(true);
  layout_.setCalendarScrollbarWidth(calendar_->scrollbarWidth());
  layout_.setCalendarWidthConstraint(&CalendarTimeLayout::constrainWidth);
  // The layout's rule bounds the sidebar; the tab bar's own minimum (its scroll buttons
  // and their margin, about 113 points) would hold it wider than the narrowest calendar.
  if (leftTabs_ != nullptr) leftTabs_->setMinimumWidth(int(layout_.leftSidebarWidthMinForTag(kLeftSidebarCalendarTag)));
  return calendar_->scrollView();
}

void RepositoryWindow::calendarDidOpenRepository() {
  if (calendar_ != nullptr) calendar_->didOpenRepository();
}

void RepositoryWindow::calendarWillCloseRepository() {
  if (calendar_ != nullptr) calendar_->willCloseRepository();
}

}  // namespace kavrell
