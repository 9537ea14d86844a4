// The small view aids: mirroring in a flipped view, the degenerate-layout guard,
// coordinates between windows, subview containment, the stacked part's divider, the
// colour fallbacks and views that let clicks through.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

#include "desktop/shell/views/LayoutSanityView.h"
#include "desktop/shell/views/PassThroughViews.h"
#include "desktop/shell/views/SemanticColors.h"
#include "desktop/shell/views/StackedPartView.h"
#include "desktop/shell/views/ViewScreenCoordinates.h"
#include "desktop/shell/views/WBFlippedView.h"

namespace kavrell {
namespace {

// Mirroring undoes itself, which is why the last step expects the starting frame: y 20 becomes
// 140, and 200 - (140 + 40) is 20 again.
TEST(ViewUtilitiesWidgetTest, FlippedViewMirrorsOnlyOnAChange) {
  WBFlippedView view;
  view.resize(100, 200);
  auto* child = new QWidget(&view);
  child->setGeometry(10, 20, 30, 40);
  EXPECT_TRUE(view.isFlipped());
  view.setFlipped(true);  // already flipped: the child stays
  EXPECT_EQ(child->geometry(), QRect(10, 20, 30, 40));
  view.setFlipped(false);
  EXPECT_FALSE(view.isFlipped());
  EXPECT_EQ(child->geometry(), QRect(10, 140, 30, 40));  // 200 - (20 + 40)
  view.setFlipped(true);
  EXPECT_EQ(child->geometry(), QRect(10, 20, 30, 40));
}

// The cases share one view and depend on their order. 8x50 is too narrow and 60x9 too low, so both
// keep the label at the 100x50 of the first case; 60x30 passes both limits and is laid out anew.
TEST(ViewUtilitiesWidgetTest, SanityViewSkipsLayoutBelowTenPoints) {
  QWidget holder;  // inside a window, as a pane is: no minimum size imposed on it
  holder.resize(200, 200);
  LayoutSanityView& view = *new LayoutSanityView(&holder);
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel("content");
  label->setMinimumSize(0, 0);
  layout->addWidget(label);
  view.setContentLayout(layout);
  EXPECT_EQ(view.contentLayout(), layout);
  struct Case {
    QSize size;
    QSize labelSize;  // what the label has after the layout pass
  };
  // Each degenerate size leaves the frame of the last sane pass.
  const Case cases[] = {{{100, 50}, {100, 50}}, {{8, 50}, {100, 50}}, {{60, 9}, {100, 50}}, {{60, 30}, {60, 30}}};
  holder.show();
  for (const auto& c : cases) {
    view.resize(c.size);
    // Layout requests arrive as events, so they must be processed before the label is measured.
    QApplication::processEvents();
    EXPECT_EQ(label->size(), c.labelSize) << c.size.width() << "x" << c.size.height();
  }
}

// The checks compare conversions with each other rather than with fixed screen numbers, because a
// window system may place the windows elsewhere than asked.
TEST(ViewUtilitiesWidgetTest, CoordinatesBetweenWindowsGoThroughTheScreen) {
  QWidget first, second;
  first.setGeometry(100, 100, 300, 300);
  second.setGeometry(500, 50, 300, 300);
  auto* inner = new QWidget(&first);
  inner->setGeometry(20, 30, 100, 100);
  first.show();
  second.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&second));
  QPointF screen = convertLocalToScreenPoint(*inner, {5, 5});
  EXPECT_EQ(convertScreenToLocalPoint(*inner, screen), QPointF(5, 5));
  QPointF inSecond = convertPointFromForeignView(second, {5, 5}, inner);
  // Mapping the converted point back from the second window must land on the same screen point the
  // inner widget gave.
  EXPECT_EQ(second.mapToGlobal(inSecond), screen);
  QRectF rect = convertRectFromForeignView(second, {5, 5, 10, 20}, inner);
  EXPECT_EQ(rect.topLeft(), inSecond);
  EXPECT_EQ(rect.size(), QSizeF(10, 20));
  EXPECT_EQ(convertRectFromForeignView(second, {5, 5, 10, 20}, nullptr), QRectF());

  // The event's local position (1, 1) disagrees with its screen point, so the expected (5, 5) can
  // only come from the global position.
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(1, 1), screen, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  EXPECT_EQ(mouseLocationForEvent(*inner, click), QPointF(5, 5));
}

// The three nested widgets form a chain in one window, so the walk up from the leaf passes the
// middle one before it meets the outer one. Containment runs one way and excludes the view itself.
TEST(ViewUtilitiesWidgetTest, ContainsSubviewWithinOneWindowOnly) {
  QWidget window, other;
  auto* outer = new QWidget(&window);
  auto* middle = new QWidget(outer);
  auto* leaf = new QWidget(middle);
  auto* foreign = new QWidget(&other);
  EXPECT_TRUE(containsSubview(outer, leaf));
  EXPECT_TRUE(containsSubview(&window, leaf));  // the window holds everything in it
  EXPECT_FALSE(containsSubview(leaf, outer));
  EXPECT_FALSE(containsSubview(leaf, leaf));
  EXPECT_FALSE(containsSubview(outer, foreign));
  EXPECT_FALSE(containsSubview(outer, nullptr));
  EXPECT_FALSE(containsSubview(&window, &window));
}

// Pins the edge of the margin: a gap of 3 points below the part still counts as lowest, a gap of 4
// does not.
TEST(ViewUtilitiesWidgetTest, StackedPartDrawsItsDividerUnlessLowest) {
  QWidget stack;
  stack.resize(100, 100);
  auto* part = new StackedPartView(&stack);
  part->setBackgroundColor(QColor(Qt::white));
  part->setGeometry(0, 100 - 3 - 20, 100, 20);  // its lower edge 3 points above the stack's
  EXPECT_FALSE(part->drawsDivider());
  // Row 19 is the bottom row of the 20-point part, where the divider would be; column 50 is near
  // the middle, where the gradient is at the separator colour.
  EXPECT_EQ(part->grab().toImage().pixelColor(50, 19), QColor(Qt::white));
  // The lower edge is now at 96 of 100, a gap of exactly 4, and the divider appears.
  part->move(0, 100 - 4 - 20);
  EXPECT_TRUE(part->drawsDivider());
  EXPECT_NE(part->grab().toImage().pixelColor(50, 19), QColor(Qt::white));  // the separator
  // Row 10 is well above the one-point line, so it keeps the plain background.
  EXPECT_EQ(part->grab().toImage().pixelColor(50, 10), QColor(Qt::white));
  part->setHideDivider(true);
  EXPECT_FALSE(part->drawsDivider());

  // Clearing the colour drops the white set above and brings back the window background.
  part->setBackgroundColor(std::nullopt);
  EXPECT_EQ(part->backgroundColor(), frostableWindowBackgroundColor());
  // The unknown first name is passed over and the second one is used.
  part->setBackgroundColorSemanticList("noSuchColor, darkGrayColor");
  EXPECT_EQ(part->backgroundColor(), QColor(Qt::darkGray));
  // The getter returns a fixed text, whatever list was set before.
  EXPECT_EQ(part->backgroundColorSemanticList(), QStringLiteral("backgroundColor"));
}

// Unknown names are skipped and the first known one wins, so red comes before dark gray; with no
// known name the result is gray.
TEST(ViewUtilitiesWidgetTest, SemanticColorsFallBackInOrder) {
  EXPECT_EQ(bestSemanticColor({"unknownColor", "alsoUnknown"}), QColor(Qt::gray));
  EXPECT_EQ(bestSemanticColor({"unknownColor", "redColor", "darkGrayColor"}), QColor(Qt::red));
  // Spaces around the names in the comma-separated form do not matter.
  EXPECT_EQ(bestSemanticColorList(" darkGrayColor ,redColor"), QColor(Qt::darkGray));
  EXPECT_EQ(selectedBackgroundColor(), QApplication::palette().color(QPalette::Highlight));
}

// Each probe point lies inside one of the two views: (20, 20) in the first and (70, 70) in the
// box. A null child there means the lookup went through to the widget below.
TEST(ViewUtilitiesWidgetTest, PassThroughViewsLeaveClicksToTheViewBelow) {
  QWidget below;
  below.resize(100, 100);
  auto* inert = new InertControlContainerView(&below);
  inert->setGeometry(10, 10, 50, 50);
  auto* box = new TableCellBoxView(&below);
  box->setGeometry(60, 60, 30, 30);
  EXPECT_EQ(box->geometry(), QRect(60, 60, 30, 30));
  EXPECT_EQ(box->frameShape(), QFrame::NoFrame);
  // childAt passes over hidden children, so without showing the window the null results would
  // prove nothing.
  below.show();
  EXPECT_EQ(below.childAt(20, 20), nullptr);
  EXPECT_EQ(below.childAt(70, 70), nullptr);
}

}  // namespace
}  // namespace kavrell
