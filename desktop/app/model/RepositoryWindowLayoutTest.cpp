// The archive window's pane rules: limits, fitting (with the proportional give-up of a
// narrow window and the snapping retries), divider audits, the sidebar selections and
// the centre's vertical split.
#include "desktop/app/model/RepositoryWindowLayout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavrell {
namespace {

SplitGeometry split(std::vector<double> widths, double thickness = 1) {
  SplitGeometry geometry;
  geometry.paneWidths = std::move(widths);
  geometry.dividerThickness = thickness;
  return geometry;
}

std::vector<double> fittedWidths(const std::vector<PaneDimensions>& panes) {
  std::vector<double> widths;
  for (const auto& pane : panes) widths.push_back(pane.fittedWidth);
  return widths;
}

// Rounds widths to multiples of `step` (the calendar snapping to its month columns).
RepositoryWindowLayout::WidthConstraint snapTo(double step) {
  return [step](double width, bool snap) { return snap ? std::round(width / step) * step : width; };
}

TEST(RepositoryWindowLayoutTest, WidthLimitsFollowTheSelectedTabs) {
  RepositoryWindowLayout layout;
  layout.setCalendarScrollbarWidth(15);
  EXPECT_EQ(layout.leftSidebarWidthMinForTag(kLeftSidebarCalendarTag), 55);
  EXPECT_EQ(layout.leftSidebarWidthMaxForTag(kLeftSidebarCalendarTag), 655);
  EXPECT_EQ(layout.leftSidebarWidthMinForTag(kLeftSidebarRootsTag), 120);
  EXPECT_EQ(layout.leftSidebarWidthMaxForTag(kLeftSidebarRootsTag), 320);
  EXPECT_EQ(layout.leftSidebarWidthMinForTag(0), 120);
  const double rightMinimums[] = {0, 200, 280, 280, 148, 260};
  for (int tag = 0; tag <= 5; ++tag) EXPECT_EQ(RepositoryWindowLayout::rightSidebarWidthMinForTag(tag), rightMinimums[tag]);
  EXPECT_EQ(RepositoryWindowLayout::rightSidebarWidthMinForTag(9), 0);

  layout.setLeftSidebarTag(kLeftSidebarCalendarTag);
  layout.setRightSidebarTag(kRightSidebarLogTag);
  EXPECT_EQ(layout.leftSidebarWidthMin(), 55);
  EXPECT_EQ(layout.rightSidebarWidthMin(), 260);

  EXPECT_EQ(RepositoryWindowLayout::windowMinimumWidth(500), 720);
  EXPECT_EQ(RepositoryWindowLayout::windowMinimumWidth(800), 800);
}

TEST(RepositoryWindowLayoutTest, TagsAreTheIdentifiersPositionsPlusOne) {
  const char* left[] = {"calendar", "roots"};
  for (int tag = 1; tag <= 2; ++tag) {
    EXPECT_EQ(LeftSidebarTagForIdentifier(left[tag - 1]), tag);
    EXPECT_EQ(LeftSidebarIdentifierForTag(tag), left[tag - 1]);
  }
  const char* right[] = {"info", "actions", "stacks", "schedule", "log"};
  for (int tag = 1; tag <= 5; ++tag) {
    EXPECT_EQ(RightSidebarTagForIdentifier(right[tag - 1]), tag);
    EXPECT_EQ(RightSidebarIdentifierForTag(tag), right[tag - 1]);
  }
  EXPECT_EQ(LeftSidebarTagForIdentifier("info"), 0);
  EXPECT_EQ(RightSidebarTagForIdentifier(""), 0);
  EXPECT_EQ(RightSidebarIdentifierForTag(0), "");
  EXPECT_EQ(LeftSidebarIdentifierForTag(3), "");
}

TEST(RepositoryWindowLayoutTest, DividerConstraints) {
  RepositoryWindowLayout layout;  // roots on the left (120-320), info on the right (200)
  EXPECT_EQ(layout.constrainMinCoordinate(0, 0), 120);
  EXPECT_EQ(layout.constrainMinCoordinate(121, 1), 421);
  // Divider 0: the centre keeps 300 and the sidebar its maximum, never past the proposal.
  EXPECT_EQ(layout.constrainMaxCoordinate(1000, 0), 320);
  EXPECT_EQ(layout.constrainMaxCoordinate(400, 0), 100);
  EXPECT_EQ(layout.constrainMaxCoordinate(1000, 1), 800);
  layout.setRightSidebarTag(0);
  EXPECT_EQ(layout.constrainMaxCoordinate(1000, 1), 1000);

  EXPECT_TRUE(RepositoryWindowLayout::canCollapsePane(0));
  EXPECT_FALSE(RepositoryWindowLayout::canCollapsePane(1));
  EXPECT_TRUE(RepositoryWindowLayout::canCollapsePane(2));
}

TEST(RepositoryWindowLayoutTest, SnappingGoesThroughTheCalendarOnlyForDividerZero) {
  RepositoryWindowLayout layout;
  // No calendar rule yet: every position stays.
  layout.setLeftSidebarTag(kLeftSidebarCalendarTag);
  EXPECT_EQ(layout.constrainSplitPosition(137, 0), 137);

  layout.setCalendarScrollbarWidth(15);
  std::vector<bool> snapFlags;
  layout.setCalendarWidthConstraint([&](double width, bool snap) {
    snapFlags.push_back(snap);
    return std::round(width / 50) * 50;
  });
  EXPECT_EQ(layout.constrainSplitPosition(137, 0), 115);  // 122 → 100, plus the scroll bar
  EXPECT_EQ(layout.constrainSplitPosition(137, 0, false), 115);
  EXPECT_EQ(snapFlags, (std::vector<bool>{true, false}));
  EXPECT_EQ(layout.constrainSplitPosition(137, 1), 137);
  layout.setLeftSidebarTag(kLeftSidebarRootsTag);
  EXPECT_EQ(layout.constrainSplitPosition(137, 0), 137);
}

TEST(RepositoryWindowLayoutTest, FittingKeepsLimitsAndGivesTheCentreTheRest) {
  struct Case {
    const char* name;
    std::vector<double> widths;
    std::vector<double> fitted;
    std::vector<double> dividers;
  };
  const Case cases[] = {
      // Sidebars held to their limits (roots at most 320, info at least 200).
      {"clamped", {400, 500, 100}, {320, 480, 200}, {320, 801, 1002}},
      // A collapsed sidebar keeps 0 and the centre takes its room.
      {"collapsed", {0, 500, 300}, {0, 500, 300}, {0, 501, 802}},
      // Centre 100 short of 300 by 200: the sidebars give in proportion to what they
      // have above their minimums (180 and 200), rounded up.
      {"narrow", {300, 100, 400}, {205, 301, 294}, {205, 507, 802}},
      // Sidebars at their minimums have nothing to give: no division by zero.
      {"nothing to give", {120, 100, 200}, {120, 100, 200}, {120, 221, 422}},
  };
  RepositoryWindowLayout layout;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool constrained : {false, true}) {
      auto panes = layout.fitPaneDimensions(split(c.widths), constrained);
      EXPECT_EQ(fittedWidths(panes), c.fitted);
      std::vector<double> dividers;
      for (const auto& pane : panes) dividers.push_back(pane.dividerPosition);
      EXPECT_EQ(dividers, c.dividers);
    }
  }
  auto panes = layout.fitPaneDimensions(split({0, 500, 300}), false);
  EXPECT_TRUE(panes[0].collapsed);
  EXPECT_EQ(panes[0].minWidth, 0);
  EXPECT_EQ(panes[0].maxWidth, 0);
  EXPECT_EQ(panes[1].maxWidth, kPaneNoMaximum);
}

TEST(RepositoryWindowLayoutTest, ConstrainedFittingSnapsAndRetriesWithNarrowerSidebars) {
  RepositoryWindowLayout layout;
  layout.setLeftSidebarTag(kLeftSidebarCalendarTag);

  // Snapped within the limits at once: divider 0 moves to the calendar's width.
  layout.setCalendarScrollbarWidth(15);
  layout.setCalendarWidthConstraint(snapTo(50));
  EXPECT_EQ(fittedWidths(layout.fitPaneDimensions(split({130, 500, 200}), true)), (std::vector<double>{115, 515, 200}));
  EXPECT_EQ(fittedWidths(layout.fitPaneDimensions(split({130, 500, 200}), false)),
            (std::vector<double>{130, 500, 200}));

  // Snapping up to 600 would leave the centre at 270: the left sidebar gives a point per
  // retry (the right is at its minimum) until it snaps down to 400 instead.
  layout.setCalendarScrollbarWidth(0);
  layout.setCalendarWidthConstraint(snapTo(200));
  EXPECT_EQ(fittedWidths(layout.fitPaneDimensions(split({560, 310, 200}, 0), true)),
            (std::vector<double>{400, 470, 200}));

  // Every sidebar at its minimum and the snapped layout still out of limits: the
  // retries stop and the unsnapped layout stays.
  int asked = 0;
  layout.setCalendarWidthConstraint([&](double, bool) {
    ++asked;
    return 700.0;
  });
  EXPECT_EQ(fittedWidths(layout.fitPaneDimensions(split({40, 500, 200}, 0), true)),
            (std::vector<double>{40, 500, 200}));
  EXPECT_EQ(asked, 1);

  // A collapsed neighbour leaves its divider unsnapped.
  asked = 0;
  EXPECT_EQ(fittedWidths(layout.fitPaneDimensions(split({0, 500, 200}, 0), true)), (std::vector<double>{0, 500, 200}));
  EXPECT_EQ(asked, 0);
}

TEST(RepositoryWindowLayoutTest, ResizingFitsTheOldWidthsToTheNewBounds) {
  RepositoryWindowLayout layout;
  EXPECT_EQ(layout.resizeSubviews(split({300, 500, 250}), 900).paneWidths, (std::vector<double>{300, 348, 250}));
  // Centre short by 115; the sidebars have 180 and 50 above their minimums: each gives
  // half of that.
  EXPECT_EQ(layout.resizeSubviews(split({300, 500, 250}), 737).paneWidths, (std::vector<double>{210, 300, 225}));
}

TEST(RepositoryWindowLayoutTest, AuditMovesDividersToTheFittedLayout) {
  RepositoryWindowLayout layout;
  // Left too wide for roots, right too narrow for info: both move, the centre follows.
  SplitGeometry audited = layout.auditSplitViewDividers(split({400, 500, 100}));
  EXPECT_EQ(audited.paneWidths, (std::vector<double>{320, 480, 200}));
  EXPECT_EQ(audited.boundsWidth(), 1002);
  // Already fitted: unchanged.
  EXPECT_EQ(layout.auditSplitViewDividers(audited), audited);
}

TEST(RepositoryWindowLayoutTest, SelectionReadsHiddenSidebarsAsZero) {
  RepositoryWindowLayout layout;
  layout.setRightSidebarTag(kRightSidebarStacksTag);
  struct Case {
    std::vector<double> widths;
    int left, right;
  };
  const Case cases[] = {
      {{200, 500, 300}, kLeftSidebarRootsTag, kRightSidebarStacksTag},
      {{0, 500, 0}, 0, 0},
      // A right sidebar of at most 10 points reads as hidden though not collapsed.
      {{200, 500, 5}, kLeftSidebarRootsTag, 0},
      {{200, 500, 10}, kLeftSidebarRootsTag, 0},
      {{200, 500, 11}, kLeftSidebarRootsTag, kRightSidebarStacksTag},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout.leftSidebarViewSelection(split(c.widths)), c.left);
    EXPECT_EQ(layout.rightSidebarViewSelection(split(c.widths)), c.right);
  }
}

TEST(RepositoryWindowLayoutTest, OpeningTheLeftSidebar) {
  RepositoryWindowLayout layout;
  // Wide enough: the sidebar opens at its minimum width and the centre gives it.
  auto change = layout.setLeftSidebarViewSelection(split({0, 598, 200}), kLeftSidebarRootsTag);
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.geometry.paneWidths, (std::vector<double>{120, 478, 200}));
  EXPECT_EQ(layout.leftSidebarViewSelection(change.geometry), kLeftSidebarRootsTag);

  // The same selection again changes nothing.
  EXPECT_FALSE(layout.setLeftSidebarViewSelection(change.geometry, kLeftSidebarRootsTag).changed);

  // Tag 0 hides it; the centre takes its room.
  auto hidden = layout.setLeftSidebarViewSelection(change.geometry, 0);
  EXPECT_TRUE(hidden.changed);
  EXPECT_EQ(hidden.geometry.paneWidths, (std::vector<double>{0, 598, 200}));
  EXPECT_EQ(layout.leftSidebarViewSelection(hidden.geometry), 0);
  EXPECT_EQ(layout.leftSidebarTag(), kLeftSidebarRootsTag);  // the tab stays selected

  // A narrow window (720): the centre cannot keep 300 beside the sidebar's 120, so
  // divider 1 moves right to 300 + 120 + 2 and the right sidebar gives the room.
  auto narrow = layout.setLeftSidebarViewSelection(split({0, 418, 300}), kLeftSidebarRootsTag);
  EXPECT_EQ(narrow.geometry.paneWidths, (std::vector<double>{120, 301, 297}));
  EXPECT_EQ(narrow.geometry.dividerPosition(1), 422);
}

TEST(RepositoryWindowLayoutTest, SwitchingLeftTabsRefitsToTheNewLimits) {
  RepositoryWindowLayout layout;
  layout.setLeftSidebarTag(kLeftSidebarCalendarTag);
  layout.setCalendarScrollbarWidth(15);
  auto change = layout.setLeftSidebarViewSelection(split({600, 500, 200}), kLeftSidebarRootsTag);
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(layout.leftSidebarTag(), kLeftSidebarRootsTag);
  EXPECT_EQ(change.geometry.paneWidths, (std::vector<double>{320, 780, 200}));
}

TEST(RepositoryWindowLayoutTest, OpeningTheRightSidebar) {
  RepositoryWindowLayout layout;
  // Narrower than 10 points reads as hidden; opening it gives it its minimum at the
  // right edge.
  auto opened = layout.setRightSidebarViewSelection(split({200, 513, 5}), kRightSidebarInfoTag);
  EXPECT_TRUE(opened.changed);
  EXPECT_EQ(opened.geometry.paneWidths, (std::vector<double>{200, 318, 200}));

  // In a 720-point window the stacks sidebar (280) leaves the centre short by 62: the
  // left sidebar moves over first.
  auto narrow = layout.setRightSidebarViewSelection(split({200, 518, 0}), kRightSidebarStacksTag);
  EXPECT_EQ(narrow.geometry.paneWidths, (std::vector<double>{136, 302, 280}));
  EXPECT_EQ(layout.rightSidebarViewSelection(narrow.geometry), kRightSidebarStacksTag);

  auto hidden = layout.setRightSidebarViewSelection(narrow.geometry, 0);
  EXPECT_EQ(hidden.geometry.paneWidths, (std::vector<double>{136, 582, 0}));
  EXPECT_EQ(layout.rightSidebarViewSelection(hidden.geometry), 0);
}

TEST(RepositoryWindowLayoutTest, SplitGeometryMovesOnlyNeighbouringPanes) {
  SplitGeometry geometry = SplitGeometry::fromSizes({200, 500, 300}, 1, 400);
  EXPECT_EQ(geometry.boundsWidth(), 1002);
  EXPECT_EQ(geometry.minPossiblePositionOfDivider(1), 201);
  EXPECT_EQ(geometry.maxPossiblePositionOfDivider(1), 1001);
  geometry.setPositionOfDivider(2000, 1);  // held at the right edge: right sidebar collapsed
  EXPECT_EQ(geometry.paneWidths, (std::vector<double>{200, 800, 0}));
  EXPECT_TRUE(geometry.isCollapsed(2));
  geometry.setPositionOfDivider(-5, 0);
  EXPECT_EQ(geometry.sizes(), (std::vector<int>{0, 1000, 0}));
  EXPECT_EQ(geometry.boundsWidth(), 1002);
}

TEST(RepositoryWindowLayoutTest, CentreSplitKeepsTheTopPane) {
  EXPECT_EQ(BrowserHorizontalSplit::resizeSubviews(500, 600, 1, 150), (std::vector<double>{150, 449}));
  EXPECT_EQ(BrowserHorizontalSplit::resizeSubviews(0, 600, 1, 150), std::nullopt);
  EXPECT_EQ(BrowserHorizontalSplit::constrainMinCoordinate(10), 95);
  EXPECT_EQ(BrowserHorizontalSplit::constrainMaxCoordinate(700), 500);
  EXPECT_TRUE(BrowserHorizontalSplit::canCollapsePane(0));
  EXPECT_FALSE(BrowserHorizontalSplit::canCollapsePane(1));
}

}  // namespace
}  // namespace kavrell
