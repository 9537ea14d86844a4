// The list and column cells drawn for rows of the sample archive: the icon's place, the
// deleted stripes with and without the selection, a folder's search decorations, and
// the column view's placeholder row drawn as a bare progress bar.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <chrono>
#include <thread>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/ColumnViewCell.h"
#include "desktop/browser/views/ItemCellDrawing.h"
#include "desktop/browser/views/ListViewTextCell.h"
#include "desktop/browser/views/RepresentedObjectOf.h"
#include "desktop/browser/views/testing/BrowsedSample.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

using testing::OpenedBrowserModel;

using testing::drainUntilLoaded;

// QRect's right and bottom are the last column and row inside it, hence the <= in both loops:
// QRect(4, 2, 16, 16) covers x 4 to 19. The rectangle must lie within the image, because
// pixelColor has no valid colour for a point outside.
int countPixels(const QImage& image, const QRect& rect, const std::function<bool(const QColor&)>& test) {
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (test(image.pixelColor(x, y))) ++count;
  return count;
}

// Asks for red well ahead of green, which white, black and the grays between them can never meet,
// so plain text on white does not count as a stripe.
bool stripeTinted(const QColor& c) { return c.red() > c.green() + 30 && c.red() > 200; }
bool badgeRed(const QColor& c) { return c.red() > 150 && c.green() < 60 && c.blue() < 60; }

// Gives each test its own opened model over the shared sample archive, with an item model on top.
// Tests first set the view criteria, then browse a folder, look rows up by name and draw single
// cells without any view.
class ItemCellsWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto criteria = opened.model->viewCriteria();
    // Passes changes of the criteria on to the browser model, so that a test only has to set a
    // criterion. Observing this one criteria object keeps out notifications posted for others. The
    // callback holds the fixture's pointer, so TearDown must remove it before the fixture is
    // destroyed.
    criteriaToken = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria.get()),
        [this](const Notification& n) { opened.model->viewCriteriaDidChangeNotification(n); });
  }
  void TearDown() override { NotificationCenter::defaultCenter().removeObserver(criteriaToken); }

  // Returns nothing because ASSERT_NE can only be used in a void function. The fetch starts the
  // loading and the drain waits for it, so that rowNamed then finds the folder's rows.
  void browse(const std::string& folder) {
    root = opened.containerAt(testing::sharedSampleHistory().tree() + folder);
    ASSERT_NE(root, nullptr);
    model.setRootContainer(root);
    if (model.canFetchMore({})) model.fetchMore({});
    drainUntilLoaded(*root);
  }
  // Answers the first row with this name in the folder being browsed, or an invalid index when
  // there is none. The index is a plain one, so it should be looked up again after the model's
  // rows change.
  QModelIndex rowNamed(const std::string& name) const {
    for (int row = 0; row < model.rowCount(); ++row) {
      QModelIndex index = model.index(row, 0);
      if (RepresentedObjectOf(index)->displayName() == name) return index;
    }
    return {};
  }
  // The cell drawn alone into a white image of its size.
  QImage draw(const QStyledItemDelegate& cell, const QModelIndex& index, bool selected, QSize size = {200, 20}) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::white);
    // No view prepares the option here, so everything the cell may read from it is set by hand;
    // the selected flag is the only part that differs between two drawings of the same size.
    QStyleOptionViewItem option;
    option.rect = QRect(QPoint(0, 0), size);
    option.palette = QApplication::palette();
    option.state = QStyle::State_Enabled | QStyle::State_Active | (selected ? QStyle::State_Selected : QStyle::State_None);
    option.font = QApplication::font();
    option.fontMetrics = QFontMetrics(option.font);
    QPainter painter(&image);
    cell.paint(&painter, option, index);
    return image;
  }

  // Members are destroyed in reverse order, so the item model and the root container go before the
  // opened model they were taken from.
  OpenedBrowserModel opened{testing::sharedSampleHistory().archive()};
  NotificationCenter::Observer criteriaToken = 0;
  std::shared_ptr<ItemBrowserContainer> root;
  BrowserItemModel model;
};

TEST_F(ItemCellsWidgetTest, NameCellDrawsTheIconInItsSliceAndStripesBehindDeletedRows) {
  // Set before browsing, so that the deleted edit.txt has a row when the folder is loaded.
  opened.model->viewCriteria()->setShowDeletedItems(true);
  browse("/docs");
  const QModelIndex edit = rowNamed("edit.txt");
  const QModelIndex keep = rowNamed("keep.txt");
  ASSERT_TRUE(RepresentedObjectOf(edit)->isDeleted());
  ListViewIconNameCell cell;

  // The 16-point icon is centred in the 20-point row, (20 - 16) / 2 = 2 from the top, and starts 4
  // from the left.
  EXPECT_EQ(ListViewIconNameCell::iconRect(QRectF(0, 0, 200, 20)), QRectF(4, 2, 16, 16));
  const QImage plain = draw(cell, keep, false);
  // The document icon is drawn in its slice; nothing is tinted.
  EXPECT_GT(countPixels(plain, QRect(4, 2, 16, 16), [](const QColor& c) { return c != Qt::white; }), 0);
  EXPECT_EQ(countPixels(plain, QRect(0, 0, 200, 20), stripeTinted), 0);

  // A deleted row shows stripes across the cell, the icon's slice included.
  const QImage deleted = draw(cell, edit, false);
  // The icon ends at x 20, so counting from 22 to the last column looks only at the part behind
  // the text. The next check takes the four columns to the left of the icon.
  EXPECT_GT(countPixels(deleted, QRect(22, 0, 178, 20), stripeTinted), 20);
  EXPECT_GT(countPixels(deleted, QRect(0, 0, 4, 20), stripeTinted), 0);

  // Selected, the stripes lie over the highlight instead of the white background.
  const QColor highlight = QApplication::palette().color(QPalette::Highlight);
  const QImage selected = draw(cell, edit, true);
  const QImage selectedPlain = draw(cell, keep, true);
  // No white may be left at the right end: the highlight must fill the ground between the stripes
  // too.
  EXPECT_EQ(countPixels(selected, QRect(120, 0, 80, 20), [](const QColor& c) { return c == Qt::white; }), 0);
  // Stripes cover part of the highlight, so the deleted row must have fewer pixels of the exact
  // highlight colour than an ordinary selected row. Comparing the two rows avoids relying on a
  // fixed count.
  EXPECT_GT(countPixels(selectedPlain, QRect(100, 0, 100, 20), [&](const QColor& c) { return c == highlight; }),
            countPixels(selected, QRect(100, 0, 100, 20), [&](const QColor& c) { return c == highlight; }));
}

TEST_F(ItemCellsWidgetTest, FoldersBeingSearchedShowProgressThenTheirBadge) {
  browse("");
  const QModelIndex docs = rowNamed("docs");
  auto folder = std::dynamic_pointer_cast<ItemBrowserContainer>(RepresentedObjectOf(docs));
  ASSERT_NE(folder, nullptr);
  ListViewIconNameCell nameCell;
  ColumnViewCell columnCell;
  const QColor searchFill = SearchProgressFillColor();
  auto filled = [&](const QColor& c) { return c == searchFill; };

  // The same count before any search state is set, to show that the badge found later comes from
  // the search.
  EXPECT_EQ(countPixels(draw(nameCell, docs, false), QRect(0, 0, 200, 20), badgeRed), 0);

  folder->setContainerSearchState(ItemBrowserContainer::kNotKnownYet);
  folder->setSearchProgress(0.5);
  // The casts give both pointers one type, which the braced list needs for the loop.
  for (const QStyledItemDelegate* cell : {static_cast<const QStyledItemDelegate*>(&nameCell),
                                          static_cast<const QStyledItemDelegate*>(&columnCell)}) {
    const QImage searching = draw(*cell, docs, false);
    // The bar runs across the cell less the right margin; half of it is filled.
    EXPECT_GT(countPixels(searching, QRect(3, 7, 60, 5), filled), 0);
    // The right margin of 8 shortens the 200-wide frame by 5 to 195, and the inset of 3 leaves a
    // bar 189 wide from x 3. Half of it ends near x 97, so the columns 3 to 62 checked above lie
    // in the filled part and 150 to 189 lie beyond it.
    EXPECT_EQ(countPixels(searching, QRect(150, 7, 40, 5), filled), 0);
  }

  // Holding matches, the badge shows even without a count.
  folder->setContainerSearchState(ItemBrowserContainer::kHoldsMatches);
  // Zero hits leave the container's state as the only reason for a badge.
  folder->setSearchHits(0);
  const QImage matched = draw(nameCell, docs, false);
  EXPECT_GT(countPixels(matched, QRect(150, 0, 50, 20), badgeRed), 0);
  EXPECT_EQ(countPixels(matched, QRect(0, 0, 100, 20), badgeRed), 0);
  folder->setContainerSearchState(ItemBrowserContainer::kContainerNotSearching);
}

// The longest run of dark pixels along any row of the rectangle.
int longestDarkRun(const QImage& image, const QRect& rect) {
  int longest = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    int run = 0;
    for (int x = rect.left(); x <= rect.right(); ++x) {
      // A light pixel ends the run, and each row starts again from 0: two dark pixels, one light
      // and three dark give 3. Ordinary letters are broken up by the gaps between them, while a
      // line through the name is not.
      run = qGray(image.pixel(x, y)) < 160 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

TEST_F(ItemCellsWidgetTest, NameCellsUnderlineSearchMatchesAndStrikeExcludedNames) {
  ListViewIconNameCell nameCell;
  ColumnViewCell columnCell;
  const std::vector<const QStyledItemDelegate*> cells = {&nameCell, &columnCell};
  // Starts to the right of the icon, so its colours cannot be taken for an underline or a strike.
  const QRect text(22, 0, 150, 20);
  auto red = [](const QColor& c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; };

  browse("/docs");
  opened.model->viewCriteria()->setSearchString("keep");
  const QModelIndex keep = rowNamed("keep.txt");
  const QModelIndex other = rowNamed("file 2.txt");
  // The states are set directly on the nodes. Both rows share the same search string, so a
  // difference in red between them comes from their states.
  RepresentedObjectOf(keep)->setSearchState(ItemBrowserNode::kNameMatches);
  RepresentedObjectOf(other)->setSearchState(ItemBrowserNode::kNameDoesNotMatch);
  for (const QStyledItemDelegate* cell : cells) {
    EXPECT_GT(countPixels(draw(*cell, keep, false), text, red), 4);
    EXPECT_EQ(countPixels(draw(*cell, other, false), text, red), 0);
  }
  // Cleared so that no search string is set while the struck names are drawn.
  opened.model->viewCriteria()->setSearchString("");

  // Excluded items must be shown before the folder is browsed, or there would be no row for
  // "skip".
  opened.model->viewCriteria()->setShowExcludedItems(true);
  browse("");
  const QModelIndex skip = rowNamed("skip");  // excluded by the folder's patterns
  ASSERT_TRUE(RepresentedObjectOf(skip)->isExcluded());
  const QModelIndex turn = rowNamed("turn");
  // Both names are held to the width of "skip": the struck one must reach 80 % of it in one dark
  // run and the ordinary "turn" must stay below. For a width of 24 the limit is 24 * 8 / 10 = 19
  // in whole numbers.
  const int width = int(QFontMetricsF(QApplication::font()).horizontalAdvance("skip"));
  for (const QStyledItemDelegate* cell : cells) {
    // The line crosses the whole name, the gaps between letters included.
    EXPECT_GE(longestDarkRun(draw(*cell, skip, false), text), width * 8 / 10);
    EXPECT_LT(longestDarkRun(draw(*cell, turn, false), text), width * 8 / 10);
  }
}

TEST_F(ItemCellsWidgetTest, ColumnPlaceholderRowIsOnlyItsFoldersLoadingBar) {
  // Repeats the steps of browse() without its drain, because this test needs the folder before its
  // rows have arrived.
  root = opened.containerAt(testing::sharedSampleHistory().tree());
  ASSERT_NE(root, nullptr);
  model.setRootContainer(root);
  // Held from before the fetch until the cell is drawn; the checks in between count on the
  // placeholder still being the only row.
  opened.model->lockComposite();
  if (model.canFetchMore({})) model.fetchMore({});
  ASSERT_EQ(model.rowCount(), 1);
  const QModelIndex placeholder = model.index(0, 0);
  ASSERT_TRUE(RepresentedObjectOf(placeholder)->isPlaceholder());
  ColumnViewCell cell;
  const QImage image = draw(cell, placeholder, false);
  // Given back before the drain, which waits for the folder's loading to finish.
  opened.model->unlockComposite();
  drainUntilLoaded(*root);
  // A bar 5 high in the middle of the row and nothing else: no icon, no text.
  EXPECT_GT(countPixels(image, QRect(3, 7, 194, 6), [](const QColor& c) { return c != Qt::white; }), 0);
  // The bar lies around rows 7 to 11, so the top five and the bottom five rows must stay white; an
  // icon or a name would reach into them.
  EXPECT_EQ(countPixels(image, QRect(0, 0, 200, 5), [](const QColor& c) { return c != Qt::white; }), 0);
  EXPECT_EQ(countPixels(image, QRect(0, 15, 200, 5), [](const QColor& c) { return c != Qt::white; }), 0);
}

}  // namespace
}  // namespace kavrell
