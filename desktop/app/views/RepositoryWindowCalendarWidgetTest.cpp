// The archive window's calendar tab over the sample archive of three captures: the tab
// can be chosen, the calendar spans the archive's layers and marks each, the sidebar's
// widths follow the calendar's bands, and pictures of the three modes are kept.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>

#include "desktop/app/model/DocumentController.h"
#include "desktop/app/views/ClientApplication.h"
#include "desktop/app/views/ClientRegistration.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowFactory.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/layers/views/CalendarViewController.h"
#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"
#include "desktop/testing/Screenshot.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

// Opens the sample archive through a real document controller and window factory, then drives the
// sidebar tab and the splitter and reads back what the calendar laid out. SetUp registers the
// classes and redirects stored state before the controller exists; open() then makes the document
// and finds its window. Loading runs through both the Qt event loop and the main queue, so checks
// on loaded data follow a bounded wait that calls settle() on each poll.
constexpr int kHangLimitMs = 120000;

class RepositoryWindowCalendarWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerClientClasses();
    // Set before a window can be made, so the state a window restores when first shown and stores
    // on closing stays in this run's folder.
    WBPersistentViewDocumentWindow::setViewStatesFolder(run_.at("ViewStates"));
    DocumentController::Hooks hooks;
    hooks.windowFactory = makeRepositoryWindowFactory(&client_.menu());
    documents_ = std::make_shared<DocumentController>(hooks, RecentDocuments(run_.at("recent.xbel")));
  }
  void TearDown() override {
    // Loops over a copy of the list, which stays valid if closing a document removes it from the
    // controller's own.
    for (const auto& document : std::vector<RepositoryDocument::Ref>(documents_->documents())) document->close();
    settle();
  }
  // An event handler can queue main-queue work and that work can post events, so the two are
  // drained in turn. Five rounds cover short chains; longer work needs the bounded waits.
  static void settle() {
    for (int i = 0; i < 5; ++i) {
      QApplication::processEvents();
      drainMainQueue();
    }
  }
  RepositoryWindow* open() {
    ErrorValue error;
    document_ = documents_->openDocumentWithContentsOfPath(testing::sharedSampleHistory().archive(), true, &error);
    if (!document_) return nullptr;
    auto controller = std::dynamic_pointer_cast<RepositoryWindowController>(document_->mainWindowController());
    return controller ? repositoryWindowOf(*controller) : nullptr;
  }

  int argc_ = 1;
  char name_[16] = "kavrell-client";
  char* argv_[2] = {name_, nullptr};
  // Declared after the arguments it is built from and before the documents, which are therefore
  // destroyed while the application still exists.
  ClientApplication client_{argc_, argv_};
  testing::ProgramRun run_;
  std::shared_ptr<DocumentController> documents_;
  RepositoryDocument::Ref document_;
};

TEST_F(RepositoryWindowCalendarWidgetTest, TheCalendarSpansAndMarksTheArchivesLayers) {
  RepositoryWindow* window = open();
  ASSERT_NE(window, nullptr);
  auto dataModel = window->controller()->dataModel();
  CalendarViewController* calendar = window->calendarViewController();
  ASSERT_NE(calendar, nullptr);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        settle();
        return dataModel->isOpen() && dataModel->maxLayerDate().has_value();
      },
      kHangLimitMs));
  // Tags count from one and tab indexes from zero, hence the subtraction.
  EXPECT_TRUE(window->leftSidebarTabView()->isTabEnabled(kLeftSidebarCalendarTag - 1));
  EXPECT_TRUE(window->actions().validate("selectLeftSidebarView:", kLeftSidebarCalendarTag).enabled);
  window->perform("selectLeftSidebarView:", kLeftSidebarCalendarTag);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        settle();
        return calendar->view()->marks().marks().size() == 3;
      },
      kHangLimitMs));
  EXPECT_EQ(window->leftSidebarViewSelection(), kLeftSidebarCalendarTag);
  const CalendarTimeLayout& layout = calendar->view()->layout();
  EXPECT_EQ(layout.anchorDate(), CalendarEnvironment::secondsOf(*dataModel->maxLayerDate()));
  EXPECT_EQ(layout.epochDate(), CalendarEnvironment::secondsOf(*dataModel->minLayerDate()));

  QScrollArea* sidebar = calendar->scrollView();
  // 130 is the narrowest width expected to turn calendar mode on; 40 lies below it and 290 well
  // above.
  for (int width : {40, 130, 290}) {
    QList<int> sizes = window->sidebarSplitView()->sizes();
    const int total = sizes[0] + sizes[1];
    // The pane holds the calendar and its scroll bar: with a bar of 15, a calendar of 130 needs a
    // pane of 145. The second pane absorbs the difference, so the total stays the same.
    sizes[0] = width + calendar->scrollbarWidth();
    sizes[1] = total - sizes[0];
    window->sidebarSplitView()->setSizes(sizes);
    settle();
    EXPECT_EQ(calendar->view()->width(), width);
    EXPECT_EQ(layout.calendarMode(), width >= 130);
    for (const LayerMark& mark : calendar->view()->marks().marks()) EXPECT_TRUE(mark.placed) << width;
    const QImage shot = testing::saveScreenshot(*sidebar, QStringLiteral("RepositoryWindowCalendar-%1").arg(width));
    EXPECT_FALSE(testing::isBlank(shot)) << width;
  }
}

}  // namespace
}  // namespace kavrell
