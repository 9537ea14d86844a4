// The layer navigation of an archive window in the in-process client, on archives the
// built program made: the layer list's keys, shades and Delete Layers, the spiral, and
// the windows' timeline observers. Delete Layers runs in a real engine; a test run as
// root runs itself again as nobody (the switchboard is per user).
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <QTest>
#include <QMouseEvent>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/layer/LayerRoot.h"
#include "desktop/app/views/RepositoryWindow.h"
#include "desktop/app/views/RepositoryWindowLayers.h"
#include "desktop/app/views/RepositoryWindowSpiral.h"
#include "desktop/app/views/testing/EngineWindowFixture.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/browser/model/ItemBrowserControllerModel.h"
#include "desktop/layers/model/LayerShade.h"
#include "desktop/layers/model/SpiralAngles.h"
#include "desktop/layers/views/CalendarViewController.h"
#include "desktop/layers/views/LayerListWidget.h"
#include "desktop/layers/views/WayBackInfoPopover.h"
#include "desktop/layers/views/WayBackWindow.h"
#include "desktop/layers/views/WayBackWindowController.h"
#include "desktop/layers/views/RepositoryOverlayWidget.h"
#include "desktop/testing/Screenshot.h"
#include "tool/testing/ProgramRun.h"

namespace kavrell {
namespace {

// The client set up as its start does: Delete Layers runs in a real engine.
class LayerNavigationWindowTest : public testing::EngineWindowFixture {
 protected:
  // The names in the captured folder's "docs" as the window's composite holds them.
  static std::vector<std::string> docsNames(const std::shared_ptr<BrowserDataModel>& model, const std::string& tree) {
    auto node = std::dynamic_pointer_cast<ItemBrowserContainer>(
        ItemBrowserNode::browserNodeForLayerNode(model->compositeNode(), nullptr, model));
    auto children = [](const std::shared_ptr<ItemBrowserContainer>& container) {
      container->loadChildrenWaiting(std::chrono::milliseconds(kHangLimitMs));
      return container->loadedChildNodes();
    };
    for (int level = 0; level < 2 && node; ++level) {
      auto kids = children(node);
      node = kids.empty() ? nullptr : std::dynamic_pointer_cast<ItemBrowserContainer>(kids.front());
    }
    for (const auto& part : std::filesystem::path(tree + "/docs")) {
      if (!node || part == "/") continue;
      for (const auto& child : children(node))
        if (child->displayName() == part.string())
          if (auto next = std::dynamic_pointer_cast<ItemBrowserContainer>(child)) node = next;
    }
    std::vector<std::string> names;
    if (!node || node->name() != "docs") return names;
    for (const auto& child : children(node)) names.push_back(child->displayName());
    return names;
  }
  // A mouse event straight to the widget, the button held between press and release.
  static void mouse(QWidget* widget, QEvent::Type type, QPoint at) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(at), widget->mapToGlobal(QPointF(at)), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
  }
  // A mouse event at a screen point, through the application as the window receives it.
  static void pointer(QWidget* widget, QEvent::Type type, QPoint global, Qt::MouseButton button,
                      Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, widget->mapFromGlobal(QPointF(global)), QPointF(global),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, modifiers);
    QApplication::sendEvent(widget, &event);
  }
  // The screen point at an angle (degrees, counterclockwise) and distance from the
  // spiral's centre; the spiral's coordinates grow upward.
  static QPoint onSpiral(WayBackWindowController& spiral, double angle, double distance) {
    const PlanePoint centre = spiral.dial().layout().centre();
    const PlanePoint at = PointAtDegrees(centre, angle, distance);
    WayBackWindow* window = spiral.window();
    return window->mapToGlobal(QPoint(int(std::lround(at.x)), int(std::lround(window->height() - at.y))));
  }
  static bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

// Three captures (docs/edit.txt edited in the second, deleted in the third): the layer
// list's keys, a drag of its bottom shade and its Delete Layers each act on the archive
// the window shows.
TEST_F(LayerNavigationWindowTest, KeysShadeDragAndDeleteLayersSetTheRange) {
  if (ranAsUser()) return;
  testing::SampleHistoryArchive sample(run_);
  RepositoryWindow* window = open(sample.archive());
  ASSERT_NE(window, nullptr);
  auto model = window->controller()->dataModel();
  ASSERT_TRUE(model->isOpen());
  LayerListWidget* list = window->layers()->layerList();
  ASSERT_NE(list, nullptr);
  QTableView* table = list->table();
  ASSERT_TRUE(waitFor([&] { return table->model()->rowCount() == testing::SampleHistoryArchive::kLayers; }));
  ASSERT_TRUE(window->layerBrowserVisible());
  EXPECT_FALSE(holds(docsNames(model, sample.tree()), "edit.txt"));

  // Ctrl+Up shades the newest row: the deleted file is back.
  table->setFocus();
  QTest::keyClick(table, Qt::Key_Up, Qt::ControlModifier);
  settle();
  EXPECT_EQ(model->firstLayer(), 0);
  EXPECT_EQ(model->lastLayer(), 1);
  EXPECT_TRUE(holds(docsNames(model, sample.tree()), "edit.txt"));
  testing::saveScreenshot(*window, QStringLiteral("LayerNavigation-ctrl-up"));

  // The bottom shade, now on the boundary above the newest row, dragged up one row.
  ASSERT_TRUE(waitFor([&] { return list->shadeController().host().bottomShade().hasEdge(); }));
  const auto& bottom = list->shadeController().host().bottomShade();
  const int rowHeight = table->verticalHeader()->defaultSectionSize();
  EXPECT_DOUBLE_EQ(bottom.position().y, 2.0 * rowHeight);
  const double midX = table->viewport()->width() / 2.0;
  const double tabRight = std::floor(midX + 1.5 * LayerShade::kTabCurveWidth + LayerShade::kTabWidth);
  const QPoint grab(int(tabRight - LayerShade::kTabCurveWidth - 2), int(bottom.position().y) - 4);
  QWidget* viewport = table->viewport();
  mouse(viewport, QEvent::MouseButtonPress, grab);
  mouse(viewport, QEvent::MouseMove, grab - QPoint(0, rowHeight / 2));
  mouse(viewport, QEvent::MouseMove, QPoint(grab.x(), rowHeight + 1));
  mouse(viewport, QEvent::MouseButtonRelease, QPoint(grab.x(), rowHeight + 1));
  settle();
  EXPECT_EQ(model->firstLayer(), 0);
  EXPECT_EQ(model->lastLayer(), 0);

  // All layers again; Delete Layers on the newest two rows, confirmed.
  window->perform("revealAllLayers:", 1301);
  settle();
  EXPECT_EQ(model->lastLayer(), 2);
  table->selectionModel()->select(QItemSelection(table->model()->index(1, 0), table->model()->index(2, 0)),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  RepositoryItemValidation validation = window->actions().validate("deleteSelectedLayers:", 1304);
  ASSERT_TRUE(validation.enabled);
  alerts_->answerWithButton("Delete");
  ASSERT_TRUE(runCommand([&] { window->perform("deleteSelectedLayers:", 1304); }));
  ASSERT_FALSE(alerts_->shown().empty());
  EXPECT_EQ(alerts_->shown().front().messageText, "Delete last 2 layers?");
  expectVerifies(sample.archive(), "delete");
  EXPECT_EQ(layerCount(sample.archive()), 1u);
  // The window browses what is left: one row, the oldest capture's file back.
  RepositoryWindow& reopened = this->window();
  EXPECT_TRUE(waitFor([&] { return reopened.layers()->layerList()->table()->model()->rowCount() == 1; }));
  EXPECT_TRUE(holds(docsNames(controller().dataModel(), sample.tree()), "edit.txt"));
}

TEST_F(LayerNavigationWindowTest, TheSpiralMovesBothShadesAndSetsTheRange) {
  if (ranAsUser()) return;
  testing::SampleHistoryArchive sample(run_);
  RepositoryWindow* window = open(sample.archive());
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  auto model = window->controller()->dataModel();
  LayerListWidget* list = window->layers()->layerList();
  CalendarViewController* calendar = window->calendarViewController();
  ASSERT_TRUE(list != nullptr && calendar != nullptr);
  window->perform("selectLeftSidebarView:", kLeftSidebarCalendarTag);
  ASSERT_TRUE(waitFor([&] {
    return model->isOpen() && list->table()->model()->rowCount() == testing::SampleHistoryArchive::kLayers &&
           calendar->view()->marks().marks().size() == 3 && calendar->shadeController() != nullptr &&
           calendar->shadeController()->host().bottomShade().hasEdge() &&
           list->shadeController().host().bottomShade().hasEdge();
  }));
  ASSERT_TRUE(window->layerBrowserVisible());
  auto browser = window->controller()->itemBrowserController();
  ASSERT_TRUE(browser->revealItemsAtPaths({sample.tree() + "/docs"}));
  ASSERT_TRUE(waitFor([&] { return !browser->selectedItems().empty(); }));
  const ShadeHost& calendarShades = calendar->shadeController()->host();
  const ShadeHost& listShades = list->shadeController().host();
  QWidget* target = window->browserWidget();
  ASSERT_NE(target, nullptr);

  // Presses Ctrl+right over the browser, waits for the layout and turns the pointer
  // from the newest mark back to the oldest one.
  auto dialToOldest = [&]() -> QPoint {
    const QPoint start = target->mapToGlobal(target->rect().center());
    pointer(target, QEvent::MouseButtonPress, start, Qt::RightButton, Qt::ControlModifier);
    WayBackWindowController* spiral = window->spiral().controller();
    EXPECT_TRUE(spiral != nullptr && window->spiral().active());
    if (spiral == nullptr) return start;
    EXPECT_TRUE(waitFor([&] { return spiral->dial().laidOut(); }));
    const auto& segments = spiral->dial().layout().layerSegments();
    EXPECT_EQ(segments.size(), 3u);
    if (segments.size() != 3) return start;
    const double newest = segments.back().endAngle();
    const double turn = DegreesAfter(segments.front().endAngle(), newest);
    const double distance = segments.front().segments().back().endRadius;
    QPoint at = start;
    for (int step = 1; step <= 24; ++step) {
      at = onSpiral(*spiral, newest + turn * step / 24, distance);
      pointer(target, QEvent::MouseMove, at, Qt::RightButton, Qt::ControlModifier);
    }
    return at;
  };

  QPoint oldest = dialToOldest();
  WayBackWindowController* spiral = window->spiral().controller();
  ASSERT_NE(spiral, nullptr);
  EXPECT_TRUE(spiral->dial().atMarker());
  const auto shade = spiral->dial().shadeDate();
  ASSERT_TRUE(shade.has_value());
  EXPECT_EQ(calendarShades.bottomShade().date(), shade);
  EXPECT_EQ(listShades.bottomShade().date(), shade);
  ASSERT_TRUE(waitFor([&] { return spiral->infoPopover() != nullptr && spiral->infoPopover()->isVisible(); }));
  EXPECT_TRUE(spiral->infoPopover()->texts().contains(QStringLiteral("docs")));
  testing::saveScreenshot(*spiral->window(), QStringLiteral("LayerNavigation-spiral"));

  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_FALSE(window->spiral().active());
  EXPECT_EQ(model->lastLayer(), 2);
  EXPECT_EQ(calendarShades.bottomShade().date(), std::nullopt);
  EXPECT_EQ(listShades.bottomShade().date(), std::nullopt);
  EXPECT_FALSE(spiral->infoPopover()->isVisible());

  oldest = dialToOldest();
  pointer(target, QEvent::MouseButtonRelease, oldest, Qt::RightButton, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(window->spiral().active());
  EXPECT_EQ(model->firstLayer(), 0);
  EXPECT_EQ(model->lastLayer(), 0);
  // Both views place their shades on the range the model now holds.
  ASSERT_TRUE(waitFor([&] {
    return listShades.bottomShade().date().has_value() && calendarShades.bottomShade().date().has_value();
  }));
  EXPECT_EQ(listShades.bottomShade().date(), calendarShades.bottomShade().date());
}

TEST_F(LayerNavigationWindowTest, OpeningAndClosingWindowsLeavesNoTimelineObserver) {
  if (ranAsUser()) return;
  testing::SampleHistoryArchive sample(run_);
  for (int i = 0; i < 20; ++i) {
    RepositoryWindow* window = open(sample.archive());
    ASSERT_NE(window, nullptr);
    RepositoryOverlayWidget* overlay = window->layers()->overlay();
    QPointer<RepositoryOverlayWidget> watched(overlay);
    settle();
    document_->close();
    settle();
    EXPECT_TRUE(!watched || watched->closed());
  }
}

}  // namespace
}  // namespace kavrell
