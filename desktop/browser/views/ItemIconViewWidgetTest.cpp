// The icon view over the sample archive the built program made: its size keys as the
// window's view state reaches them, the grid it lays out, selection through its
// controller, clicks that reach an item only on its drawn parts, the timelines' places,
// and what it draws (selection, deleted stripes, the loading placeholder's pie).
#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>
#include <chrono>
#include <thread>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/ItemViewController.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/FontAide.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ItemIconDelegate.h"
#include "desktop/browser/views/ItemIconView.h"
#include "desktop/browser/views/RepresentedObjectOf.h"
#include "desktop/browser/views/testing/BrowsedSample.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

using testing::OpenedBrowserModel;

using testing::drainUntilLoaded;

// Records the double clicks that reach it, instead of entering the item.
class RecordingIconViewController : public IconViewController {
 public:
  using IconViewController::IconViewController;
  void doubleClick() override { entered.push_back(itemAtEventLocation()); }
  std::vector<NodeRef> entered;
};

// Gives each test its own opened model, item model, view and recording controller over the one
// shared sample archive. Most tests call browse() to load a folder and lay it out, then act on the
// view or the controller and look at the result or at rendered() pixels.
class ItemIconViewWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto criteria = opened.model->viewCriteria();
    // Passes changes of the criteria on to the model, so a test that alters sorting or what is
    // shown reaches the model as well. The callback captures the fixture, hence the removal in
    // TearDown.
    criteriaToken = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria.get()),
        [this](const Notification& n) { opened.model->viewCriteriaDidChangeNotification(n); });
    controller = std::make_shared<RecordingIconViewController>(opened.model);
    view.setViewController(controller.get());
    view.resize(400, 300);
  }
  void TearDown() override {
    // Members are destroyed in reverse order, controller before view, so the view must let go of
    // the controller here; its destructor would otherwise use a dead one.
    view.setViewController(nullptr);
    NotificationCenter::defaultCenter().removeObserver(criteriaToken);
  }

  // Shows the folder (below the captured tree) in the view, loaded and laid out.
  void browse(const std::string& folder = "") {
    root = opened.containerAt(testing::sharedSampleHistory().tree() + folder);
    // A failure here returns from browse() only, and the calling test goes on without a model in
    // the view.
    ASSERT_NE(root, nullptr);
    opened.model->setItemBrowserRoot(root);
    model.setRootContainer(root);
    // fetchMore only starts the loading; the drain waits until the children are there, so the view
    // gets the model with its final rows.
    if (model.canFetchMore({})) model.fetchMore({});
    drainUntilLoaded(*root);
    view.setModel(&model);
    layOut();
  }
  void layOut() {
    view.show();
    // Size changes only schedule a layout, so it is forced here; without it, positions read next
    // could be those of the old grid.
    view.doItemsLayout();
    QApplication::processEvents();
  }
  QModelIndex rowNamed(const std::string& name) const {
    for (int row = 0; row < model.rowCount(); ++row) {
      QModelIndex index = model.index(row, 0);
      if (RepresentedObjectOf(index)->displayName() == name) return index;
    }
    return {};
  }
  // In viewport coordinates, as mouse events and indexAt take them. Clicks aim here because
  // indexAt answers only on drawn parts.
  QPoint iconCentre(const QModelIndex& index) const {
    const ItemViewRect& icon = view.itemGeometry().iconRect;
    return view.visualRect(index).topLeft() + QPoint(int(icon.x + icon.width / 2), int(icon.y + icon.height / 2));
  }
  // Lays out first, so changes made since the last layout are in the picture. Tests index it with
  // view coordinates, which match image pixels at a device pixel ratio of 1.
  QImage rendered() {
    layOut();
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  }

  OpenedBrowserModel opened{testing::sharedSampleHistory().archive()};
  NotificationCenter::Observer criteriaToken = 0;
  std::shared_ptr<ItemBrowserContainer> root;
  BrowserItemModel model;
  ItemIconView view;
  std::shared_ptr<RecordingIconViewController> controller;
};

TEST_F(ItemIconViewWidgetTest, SizeKeysReachTheViewThroughItsControllerAndResizeTheGrid) {
  browse();
  EXPECT_EQ(view.iconSize(), 48u);
  EXPECT_EQ(view.iconExtra(), kIconExtraNone);
  int announced = 0;
  ObservationToken token = view.observe("iconSize", [&](const KeyValueChange&) { ++announced; });

  // The window's view state sets "view.iconSize" on the controller.
  ASSERT_TRUE(controller->setValueForKeyPath(PlistValue(126), "view.iconSize"));
  // 126 lies between the steps 124 and 128 and comes out as 124.
  EXPECT_EQ(view.iconSize(), 124u);
  EXPECT_EQ(controller->valueForKeyPath("view.iconSize").intValue(), 124);
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(view.labelFontSize(), IconViewLabelFontSize(124));
  // Equal to the size in force, so setIconSize returns before it announces.
  controller->setValueForKeyPath(PlistValue(124), "view.iconSize");
  EXPECT_EQ(announced, 1);  // unchanged: not announced

  // The geometry is measured with the label aide at the new size, and every cell has it.
  auto label = view.lockLabelFontAideSelected(false);
  // Room for two lines and the leading between them, rounded up: a line height of 15 and a leading
  // of 1.5 give 31.5, hence 32.
  EXPECT_EQ(view.itemGeometry().labelHeight, std::ceil(2 * label->lineHeight() + label->leading()));
  label->unlock();
  const IconViewGeometry& g = view.itemGeometry();
  EXPECT_EQ(view.gridSize(), QSize(int(g.viewWidth), int(g.viewHeight)));
  layOut();
  EXPECT_EQ(view.visualRect(model.index(0, 0)).size(), view.gridSize());

  // Copied, because g refers to the view's live geometry and will show the new height after the
  // next call.
  const double plainHeight = g.viewHeight;
  ASSERT_TRUE(controller->setValueForKeyPath(PlistValue(int(kIconExtraSize)), "view.iconExtra"));
  EXPECT_GT(view.itemGeometry().viewHeight, plainHeight);
  // A setting the view does not know is ignored.
  controller->setValueForKeyPath(PlistValue(9), "view.iconExtra");
  EXPECT_EQ(view.iconExtra(), kIconExtraSize);
}

TEST_F(ItemIconViewWidgetTest, GridRowsAndTimelinePlacesFollowTheLayout) {
  browse();
  ASSERT_EQ(model.rowCount(), 3);  // docs, Thing.pkg, turn
  int rows = 0;
  QSize cell;
  // Three cells take 345 points and a fourth would need 460. The items fill one row, so the result
  // is the last item's column.
  EXPECT_EQ(view.inferredColumnsAndRows(&rows, &cell), 3);  // 400 points hold three 115-point cells
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(cell, view.gridSize());
  EXPECT_EQ(view.rangeOfVisibleItems(), std::make_pair(0, 3));

  const TimelineMap map = view.timelineMap();
  ASSERT_EQ(map.size(), 3u);
  const QModelIndex turn = rowNamed("turn");
  const ItemViewRect& icon = view.itemGeometry().iconRect;
  const QRect cellRect = view.visualRect(turn);
  // The map is in row order and turn is the third row; its rectangle is the cell's corner moved by
  // the icon's place in the cell.
  EXPECT_EQ(map[2].rect, (ItemViewRect{cellRect.x() + icon.x, cellRect.y() + icon.y, icon.width, icon.height}));
  EXPECT_TRUE(map[2].identifier->isEqual(*RepresentedObjectOf(turn)->likeItemIdentifier()));

  // Narrower, the grid wraps: one column per row.
  view.resize(130, 300);
  layOut();
  // Now the last item is in row 2, column 1, and the other branch of the inference applies: (3 -
  // 1) / 2 = 1 column.
  EXPECT_EQ(view.inferredColumnsAndRows(&rows, nullptr), 1);
  EXPECT_EQ(rows, 3);
}

TEST_F(ItemIconViewWidgetTest, SelectionIsTheViewsOwnAndReachesTheController) {
  browse();
  controller->willShowView();
  int changes = 0;
  ObservationToken token = controller->observe("selectedItems", [&](const KeyValueChange&) { ++changes; });
  auto turn = RepresentedObjectOf(rowNamed("turn"));
  auto docs = RepresentedObjectOf(rowNamed("docs"));
  controller->setSelectedItems({turn, docs});
  EXPECT_EQ(controller->selectedItems(), (std::vector<ItemBrowserNode::Ref>{turn, docs}));  // in the order given
  EXPECT_GE(changes, 1);

  controller->invertSelection();
  ASSERT_EQ(controller->selectedItems().size(), 1u);
  EXPECT_EQ(controller->selectedItems()[0]->displayName(), "Thing.pkg");
}

TEST_F(ItemIconViewWidgetTest, SelectedItemsComeInTheOrderTheUserSelectedThem) {
  browse();
  controller->willShowView();
  auto click = [&](const std::string& name, Qt::KeyboardModifiers modifiers) {
    // Real mouse events on the viewport, so the order noted comes from Qt's own selection handling
    // and not from setSelectedObjects.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, iconCentre(rowNamed(name)));
  };
  auto names = [&] {
    std::vector<std::string> shown;
    for (const auto& item : view.selectedObjects()) shown.push_back(item->displayName());
    return shown;
  };
  click("turn", {});
  // Control adds a row to the selection; the plain click before it replaced whatever was selected.
  // The rows are clicked out of grid order, so sorted rows would not pass.
  click("docs", Qt::ControlModifier);
  click("Thing.pkg", Qt::ControlModifier);
  EXPECT_EQ(names(), (std::vector<std::string>{"turn", "docs", "Thing.pkg"}));
  EXPECT_EQ(controller->selectedItems().front()->displayName(), "turn");

  // Taken out and added again, an item goes last.
  click("turn", Qt::ControlModifier);
  // The first click removes turn from the noted order, the second appends it.
  click("turn", Qt::ControlModifier);
  EXPECT_EQ(names(), (std::vector<std::string>{"docs", "Thing.pkg", "turn"}));

  // A new sort order keeps the order of selection.
  auto& criteria = *opened.model->viewCriteria();
  // Reversing the sort moves the rows, but the noted order holds persistent indexes, which stay
  // with their items.
  criteria.setSortOrder(kSortByName, criteria.reverseOrder());  // the other way
  EXPECT_EQ(names(), (std::vector<std::string>{"docs", "Thing.pkg", "turn"}));

  click("docs", {});
  EXPECT_EQ(names(), (std::vector<std::string>{"docs"}));
}

TEST_F(ItemIconViewWidgetTest, ClicksReachAnItemOnlyOnItsIconOrName) {
  browse();
  const QModelIndex docs = rowNamed("docs");
  const QRect cell = view.visualRect(docs);
  EXPECT_EQ(view.indexAt(iconCentre(docs)), docs);
  // Beside the icon, inside the cell: nothing there, so a rubber band may start.
  const QPoint besideIcon(cell.left() + 2, iconCentre(docs).y());
  EXPECT_FALSE(view.indexAt(besideIcon).isValid());
  // On the short name's centred line, but not at the end of its line.
  auto label = view.lockLabelFontAideSelected(false);
  auto layout = ItemIconDelegate::labelLayout(QStringLiteral("docs"), *label, view.itemGeometry(), {});
  label->unlock();
  const ItemViewRect line = layout.labelTextRect();
  EXPECT_EQ(view.indexAt(cell.topLeft() + QPoint(int(line.x + line.width / 2), int(line.y + line.height / 2))), docs);
  // Four points left of where the centred text begins: still in the cell, but outside the name's
  // rectangle.
  EXPECT_FALSE(view.indexAt(cell.topLeft() + QPoint(int(line.x) - 4, int(line.y + line.height / 2))).isValid());

  // A double click on the icon enters the item; on empty space it does nothing.
  QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, iconCentre(docs));
  QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, besideIcon);
  // One entry for two double clicks: the one beside the icon finds no valid index and stays away
  // from the controller.
  ASSERT_EQ(controller->entered.size(), 1u);
  EXPECT_EQ(controller->entered[0], RepresentedObjectOf(docs));
}

TEST_F(ItemIconViewWidgetTest, AContextMenuSelectsTheClickedItemUnlessItIsPartOfTheSelection) {
  browse();
  auto docs = RepresentedObjectOf(rowNamed("docs"));
  auto turn = RepresentedObjectOf(rowNamed("turn"));
  controller->setSelectedItems({docs, turn});
  auto menuAt = [&](const QModelIndex& index) {
    const QPoint at = iconCentre(index);
    // Built by hand and sent to the viewport, since viewportEvent is where the view picks it up;
    // the local position is what it stores as the event location.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &event);
  };
  menuAt(rowNamed("turn"));
  EXPECT_EQ(controller->selectedItems().size(), 2u);
  menuAt(rowNamed("Thing.pkg"));
  ASSERT_EQ(controller->selectedItems().size(), 1u);
  EXPECT_EQ(controller->selectedItems()[0]->displayName(), "Thing.pkg");
}

// Red must exceed green by more than 30: red 200 with green 160 counts, with green 170 it does
// not.
bool reddish(QRgb pixel) { return qRed(pixel) > qGreen(pixel) + 30; }

// QRect's right and bottom are inclusive, hence the <= loops. Pixels outside the image are passed
// over, so a rectangle may stick out.
int countPixels(const QImage& image, const QRect& rect, const std::function<bool(QRgb)>& test) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (image.rect().contains(x, y) && test(image.pixel(x, y))) ++count;
  return count;
}

TEST_F(ItemIconViewWidgetTest, DrawsSelectionBehindTheIconAndStripesBehindDeletedItems) {
  opened.model->viewCriteria()->setShowDeletedItems(true);
  browse("/docs");
  const QModelIndex edit = rowNamed("edit.txt");  // deleted by the last capture
  const QModelIndex keep = rowNamed("keep.txt");
  ASSERT_TRUE(edit.isValid());
  ASSERT_TRUE(RepresentedObjectOf(edit)->isDeleted());
  controller->setSelectedItems({RepresentedObjectOf(keep)});

  const QImage image = rendered();
  const IconViewGeometry& g = view.itemGeometry();
  // A strip above the icon: with a gap of 4 between the background's top and the icon's, it starts
  // 1 down and is 3 high, so it skips the background's outermost row and ends just above the icon.
  auto backgroundOf = [&](const QModelIndex& index) {
    const QRect cell = view.visualRect(index);
    // The ring between the icon and its background's edge.
    return QRect(cell.x() + int(g.iconBackgroundRect.x) + 1, cell.y() + int(g.iconBackgroundRect.y) + 1,
                 int(g.iconBackgroundRect.width) - 2, int(g.iconRect.y - g.iconBackgroundRect.y) - 1);
  };
  const QColor selection = SelectedContentBackgroundColor();
  auto isSelection = [&](QRgb pixel) { return QColor(pixel) == selection; };
  EXPECT_GT(countPixels(image, backgroundOf(keep), isSelection), 0);
  EXPECT_EQ(countPixels(image, backgroundOf(edit), isSelection), 0);
  EXPECT_GT(countPixels(image, backgroundOf(edit), reddish), 0);
  EXPECT_EQ(countPixels(image, backgroundOf(rowNamed("file 2.txt")), reddish), 0);
}

// The mean brightness (0-255) of a rectangle of the image.
double brightness(const QImage& image, const QRect& rect) {
  // An empty rectangle gives 0. The rectangle has to lie inside the image, because unlike
  // countPixels there is no bounds check.
  double sum = 0;
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x, ++count) sum += qGray(image.pixel(x, y));
  return count ? sum / count : 0;
}

// The lowest gray value in the rectangle, 255 if it is empty. A mean could hide dimming on a
// mostly light icon, while the darkest part shows it.
int darkest(const QImage& image, const QRect& rect) {
  int least = 255;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) least = std::min(least, qGray(image.pixel(x, y)));
  return least;
}

TEST_F(ItemIconViewWidgetTest, SearchDimsNonMatchingIconsExcludedNamesAreStruckAndTheExtraLineShows) {
  opened.model->viewCriteria()->setShowExcludedItems(true);
  browse();
  const QModelIndex skip = rowNamed("skip");  // excluded by the folder's patterns
  const QModelIndex docs = rowNamed("docs");
  const QModelIndex turn = rowNamed("turn");
  ASSERT_TRUE(skip.isValid());
  ASSERT_TRUE(RepresentedObjectOf(skip)->isExcluded());
  auto iconOf = [&](const QModelIndex& index) {
    const ItemViewRect& icon = view.itemGeometry().iconRect;
    return QRect(view.visualRect(index).topLeft() + QPoint(int(icon.x), int(icon.y)), QSize(48, 48));
  };
  const QImage before = rendered();
  RepresentedObjectOf(turn)->setSearchState(ItemBrowserNode::kNameDoesNotMatch);
  RepresentedObjectOf(docs)->setSearchState(ItemBrowserNode::kNameMatches);
  const QImage during = rendered();
  // Washed out when the name does not match (its darkest parts lighten), unchanged when
  // it does.
  EXPECT_GT(darkest(during, iconOf(turn)), darkest(before, iconOf(turn)) + 20);
  EXPECT_EQ(brightness(during, iconOf(docs)), brightness(before, iconOf(docs)));

  // The strike line crosses the whole name, gaps between letters included.
  auto label = view.lockLabelFontAideSelected(false);
  const double ascent = label->ascent();
  auto struck = [&](const QModelIndex& index) {
    const auto layout = ItemIconDelegate::labelLayout(QString::fromStdString(RepresentedObjectOf(index)->displayName()),
                                                      *label, view.itemGeometry(), {});
    const ItemViewRect line = layout.labelTextRect();
    // The pixel row where the strike is looked for. With the line at y 60, a height of 15 and an
    // ascent of 12, it is ceil(60 + 15 - 6.6) = 69 below the cell's top.
    const int y = view.visualRect(index).top() + int(std::ceil(line.y + line.height - 0.55 * ascent));
    const int left = view.visualRect(index).left() + int(std::ceil(line.x));
    const QRect row(left, y, int(line.width) - 1, 1);
    return brightness(during, row);
  };
  // A strike fills the sampled row from end to end, so its mean is dark; without one, the gaps
  // between letters keep it lighter.
  EXPECT_LT(struck(skip), 160);
  EXPECT_GT(struck(rowNamed("turn")), struck(skip) + 40);
  // Released before setIconExtra, whose recalculateCellSize locks the same shared aide for its own
  // measuring.
  label->unlock();

  // With the kind shown, the extra line under the name holds text.
  view.setIconExtra(kIconExtraKind);
  const QImage withKind = rendered();
  const ItemViewRect extra = view.itemGeometry().extraRect(IconViewExtraFontAide::fontAide()->lineMetrics());
  const QRect extraRect(view.visualRect(docs).topLeft() + QPoint(int(extra.x), int(extra.y)),
                        QSize(int(extra.width), int(extra.height)));
  // A blank white area averages 255, so a mean below 254 means that text was drawn there.
  EXPECT_LT(brightness(withKind, extraRect), 254);
}

TEST_F(ItemIconViewWidgetTest, MatchedTextOfANameIsUnderlinedInRed) {
  browse("/docs");
  opened.model->viewCriteria()->setSearchString("keep");
  const QModelIndex keep = rowNamed("keep.txt");
  const QModelIndex other = rowNamed("file 2.txt");
  RepresentedObjectOf(keep)->setSearchState(ItemBrowserNode::kNameMatches);
  RepresentedObjectOf(other)->setSearchState(ItemBrowserNode::kNameDoesNotMatch);
  const QImage image = rendered();
  // The cell's part below the icon background, at full width, so that red from the icon itself is
  // not counted.
  auto labelOf = [&](const QModelIndex& index) {
    const IconViewGeometry& g = view.itemGeometry();
    const QRect cell = view.visualRect(index);
    return QRect(cell.left(), cell.top() + int(g.iconBackgroundRect.y + g.iconBackgroundRect.height), cell.width(),
                 cell.height() - int(g.iconBackgroundRect.y + g.iconBackgroundRect.height));
  };
  auto red = [](QRgb p) { return qRed(p) > 180 && qGreen(p) < 90 && qBlue(p) < 90; };
  EXPECT_GT(countPixels(image, labelOf(keep), red), 4);
  EXPECT_EQ(countPixels(image, labelOf(other), red), 0);
  opened.model->viewCriteria()->setSearchString("");
}

TEST_F(ItemIconViewWidgetTest, ALoadingFolderShowsItsPlaceholderAsAProgressPie) {
  // browse() is not used because it waits for the children, and the placeholder is there only
  // until they arrive.
  root = opened.containerAt(testing::sharedSampleHistory().tree());
  ASSERT_NE(root, nullptr);
  model.setRootContainer(root);
  // The lock must be taken before fetchMore, or the loader could finish first.
  opened.model->lockComposite();  // the loader waits for it: the placeholder stays
  if (model.canFetchMore({})) model.fetchMore({});
  view.setModel(&model);
  ASSERT_EQ(model.rowCount(), 1);
  const QModelIndex placeholder = model.index(0, 0);
  ASSERT_TRUE(RepresentedObjectOf(placeholder)->isPlaceholder());
  ASSERT_LE(root->loadingChildNodesProgress(), 0.0);

  const QImage image = rendered();
  // Unlocked before the drain, which would otherwise wait for a loader that cannot go on.
  opened.model->unlockComposite();
  drainUntilLoaded(*root);
  // No progress yet: the whole disc, dark gray, over the cell's middle.
  const QRect cell = view.visualRect(placeholder);
  const QColor middle = image.pixelColor(cell.center());
  EXPECT_LT(middle.red(), 140);
  EXPECT_NEAR(middle.red(), middle.blue(), 8);
  EXPECT_EQ(image.pixelColor(cell.left() + 1, cell.top() + 1), image.pixelColor(cell.right() + 20, cell.top() + 1));
}

TEST(ItemIconLabel, ANameTooWideForOneLineBreaksAtAWordOrExtensionBoundary) {
  // No model or controller is needed: the constructor already computed the geometry that the label
  // layout uses.
  ItemIconView view;
  // Held to the end, because each labelLayout call and the width checks measure with this aide.
  auto label = view.lockLabelFontAideSelected(false);
  const IconViewGeometry& g = view.itemGeometry();
  const ItemViewRect area = g.labelArea(label->lineMetrics(), {});

  const auto oneLine = ItemIconDelegate::labelLayout(QStringLiteral("docs"), *label, g, {});
  EXPECT_FALSE(oneLine.twoLines);
  EXPECT_NEAR(oneLine.first.rect.x + oneLine.first.rect.width / 2, area.x + area.width / 2, 1);
  EXPECT_EQ(oneLine.labelTextRect2(), ItemViewRect{});

  const QString name = QStringLiteral("QuarterlyReportFinal.pdf");
  const auto broken = ItemIconDelegate::labelLayout(name, *label, g, {});
  ASSERT_TRUE(broken.twoLines);
  EXPECT_EQ(broken.firstLine + broken.secondLine, name);
  // Which boundary is taken depends on the font's widths, so both the break before Final and the
  // one before the extension pass.
  EXPECT_TRUE(broken.firstLine == "QuarterlyReport" || broken.firstLine == "QuarterlyReportFinal")
      << broken.firstLine.toStdString();
  // The second line sits at the bottom of the label area, the first one line above it.
  EXPECT_LE(broken.second.rect.y + broken.second.rect.height, area.y + area.height + 1);
  EXPECT_LT(broken.first.rect.y, broken.second.rect.y);

  // Sixty letters without a boundary: the name still breaks into two lines, and the second is
  // shortened with an ellipsis so that both fit the area.
  const QString unbreakable(60, QChar(u'x'));
  const auto truncated = ItemIconDelegate::labelLayout(unbreakable, *label, g, {});
  ASSERT_TRUE(truncated.twoLines);
  EXPECT_TRUE(truncated.secondLine.contains(QChar(0x2026)));
  EXPECT_LE(label->metrics().horizontalAdvance(truncated.secondLine), area.width);
  EXPECT_LE(label->metrics().horizontalAdvance(truncated.firstLine), area.width);
  label->unlock();
}

}  // namespace
}  // namespace kavrell
