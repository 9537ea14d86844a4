/*
 * Computes pane widths and divider positions for the window's splits. paneDimensions measures a
 * SplitGeometry against the limits of the selected tabs, fitPaneDimensions shares out the width,
 * and auditSplitViewDividers or resizeSubviews writes the result into a new geometry. The
 * selection setters work on a copy of the split, make rough room for a sidebar and leave the exact
 * widths to the audit. Limits are read through the stored tags, so a tag must be set before
 * fitting for its tab.
 */
#include "desktop/app/model/RepositoryWindowLayout.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kavrell {

namespace {

// The order here defines the tags, so moving an entry would break its match with the tag constants
// in the header.
constexpr std::array<const char*, 2> kLeftIdentifiers = {"calendar", "roots"};
constexpr std::array<const char*, 5> kRightIdentifiers = {"info", "actions", "stacks", "schedule", "log"};

template <size_t N>
int tagIn(const std::array<const char*, N>& identifiers, const std::string& identifier) {
  // Tags start at 1 so that 0 stays free for an unknown identifier: "actions" at index 1 gives 2.
  for (size_t i = 0; i < N; ++i) {
    if (identifier == identifiers[i]) return int(i) + 1;
  }
  return 0;
}

template <size_t N>
std::string identifierIn(const std::array<const char*, N>& identifiers, int tag) {
  if (tag < 1 || size_t(tag) > N) return "";
  return identifiers[size_t(tag) - 1];
}

constexpr size_t kCentrePane = 1;

// Lays the panes out left to right from 0 by their fitted widths.
void layOut(std::vector<PaneDimensions>& panes, double dividerThickness) {
  double x = 0;
  for (auto& pane : panes) {
    pane.frame.x = x;
    pane.frame.width = pane.fittedWidth;
    pane.dividerPosition = x + pane.fittedWidth;
    x = pane.dividerPosition + dividerThickness;
  }
}

bool withinLimits(const std::vector<PaneDimensions>& panes) {
  // A collapsed pane passes, since its limits and fitted width are all 0.
  return std::all_of(panes.begin(), panes.end(), [](const PaneDimensions& pane) {
    return pane.fittedWidth >= pane.minWidth && pane.fittedWidth <= pane.maxWidth;
  });
}

}  // namespace

// --- SplitGeometry ---

SplitGeometry SplitGeometry::fromSizes(const std::vector<int>& sizes, double dividerThickness, double boundsHeight) {
  SplitGeometry split;
  // A negative size becomes 0, which reads as collapsed.
  for (int size : sizes) split.paneWidths.push_back(std::max(0, size));
  split.dividerThickness = dividerThickness;
  split.boundsHeight = boundsHeight;
  return split;
}

std::vector<int> SplitGeometry::sizes() const {
  std::vector<int> result;
  // Each width is rounded by itself, so the total can shift: 100.5 and 200.5 become 101 and 201.
  for (double width : paneWidths) result.push_back(int(std::lround(std::max(0.0, width))));
  return result;
}

double SplitGeometry::boundsWidth() const {
  double width = 0;
  for (double pane : paneWidths) width += pane;
  // Dividers next to collapsed panes count too: widths 0, 600 and 200 with thickness 1 give 802.
  if (paneWidths.size() > 1) width += dividerThickness * double(paneWidths.size() - 1);
  return width;
}

double SplitGeometry::paneX(size_t pane) const {
  double x = 0;
  for (size_t i = 0; i < pane && i < paneWidths.size(); ++i) x += paneWidths[i] + dividerThickness;
  return x;
}

double SplitGeometry::minPossiblePositionOfDivider(size_t divider) const { return paneX(divider); }

// The position at which the pane after the divider has no width left. It reads paneWidths[divider
// + 1], so the divider must have a pane on both sides.
double SplitGeometry::maxPossiblePositionOfDivider(size_t divider) const {
  return paneX(divider + 1) + paneWidths[divider + 1] - dividerThickness;
}

void SplitGeometry::setPositionOfDivider(double position, size_t divider) {
  if (divider + 1 >= paneWidths.size()) return;
  double low = minPossiblePositionOfDivider(divider);
  double high = maxPossiblePositionOfDivider(divider);
  // high is low plus the two pane widths. std::clamp needs its bounds in order, hence the max.
  // With widths 200 and 300 from x 0, position 600 is held at 500 and the second pane collapses.
  double clamped = std::clamp(position, low, std::max(low, high));
  double total = paneWidths[divider] + paneWidths[divider + 1];
  paneWidths[divider] = clamped - low;
  // The two panes keep their joint width, so the other dividers stay where they are.
  paneWidths[divider + 1] = std::max(0.0, total - paneWidths[divider]);
}

// --- tags ---

int LeftSidebarTagForIdentifier(const std::string& identifier) { return tagIn(kLeftIdentifiers, identifier); }
int RightSidebarTagForIdentifier(const std::string& identifier) { return tagIn(kRightIdentifiers, identifier); }
std::string LeftSidebarIdentifierForTag(int tag) { return identifierIn(kLeftIdentifiers, tag); }
std::string RightSidebarIdentifierForTag(int tag) { return identifierIn(kRightIdentifiers, tag); }

// --- limits ---

double RepositoryWindowLayout::leftSidebarWidthMinForTag(int tag) const {
  // The calendar's limits grow with its scroll bar: 15 wide gives 55 to 655. Every other tag, 0
  // included, gets 120 to 320.
  return tag == kLeftSidebarCalendarTag ? calendarScrollbarWidth_ + 40 : 120;
}

double RepositoryWindowLayout::leftSidebarWidthMaxForTag(int tag) const {
  return tag == kLeftSidebarCalendarTag ? calendarScrollbarWidth_ + 640 : 320;
}

double RepositoryWindowLayout::rightSidebarWidthMinForTag(int tag) {
  // Indexed by tag, with slot 0 for a hidden sidebar. A new right tab needs an entry here, or its
  // minimum falls to 0.
  constexpr std::array<double, 6> minimums = {0, 200, 280, 280, 148, 260};
  if (tag < 0 || size_t(tag) >= minimums.size()) return 0;
  return minimums[size_t(tag)];
}

double RepositoryWindowLayout::windowMinimumWidth(double current) { return std::max(current, kWindowMinimumWidth); }

// --- delegate rules ---

double RepositoryWindowLayout::constrainMinCoordinate(double proposed, size_t divider) const {
  // Adds the minimum of the pane left of the divider: divider 1 proposed at 201 stops at 501.
  if (divider == 0) return proposed + leftSidebarWidthMin();
  if (divider == 1) return proposed + kCentreMinimumWidth;
  return proposed;
}

double RepositoryWindowLayout::constrainMaxCoordinate(double proposed, size_t divider) const {
  // The left sidebar starts at x 0, so its maximum width serves as a position. With the roots tab,
  // proposed 800 gives 320 and proposed 500 gives 200.
  if (divider == 0) return std::min({proposed - kCentreMinimumWidth, leftSidebarWidthMax(), proposed});
  if (divider == 1) return std::min(proposed - rightSidebarWidthMin(), proposed);
  return proposed;
}

double RepositoryWindowLayout::constrainSplitPosition(double position, size_t divider, bool snap) const {
  if (divider != 0 || leftTag_ != kLeftSidebarCalendarTag || !calendarConstraint_) return position;
  double scrollbar = calendarScrollbarWidth_;
  // The calendar's rule works on the width without the scroll bar. With a bar of 15, position 215
  // is asked as 200, and an answer of 180 gives 195.
  return calendarConstraint_(position - scrollbar, snap) + scrollbar;
}

// --- fitting ---

std::vector<PaneDimensions> RepositoryWindowLayout::paneDimensions(const SplitGeometry& split) const {
  std::vector<PaneDimensions> panes(split.paneCount());
  for (size_t i = 0; i < panes.size(); ++i) {
    PaneDimensions& pane = panes[i];
    pane.frame = {split.paneX(i), 0, split.paneWidths[i], split.boundsHeight};
    // A centre of width 0 is not treated as collapsed, so it still gets its 300 minimum below.
    pane.collapsed = canCollapsePane(i) && split.isCollapsed(i);
    if (pane.collapsed) continue;
    switch (i) {
      case 0:
        pane.minWidth = leftSidebarWidthMin();
        pane.maxWidth = leftSidebarWidthMax();
        break;
      case 1:
        pane.minWidth = kCentreMinimumWidth;
        pane.maxWidth = kPaneNoMaximum;
        break;
      case 2:
        pane.minWidth = rightSidebarWidthMin();
        pane.maxWidth = kPaneNoMaximum;
        break;
      default:
        break;
    }
    double width = pane.frame.width;
    pane.fittedWidth = width < pane.minWidth ? pane.minWidth : std::min(width, pane.maxWidth);
  }
  return panes;
}

std::vector<PaneDimensions> RepositoryWindowLayout::fitPaneDimensions(const SplitGeometry& split,
                                                                     bool constrained) const {
  std::vector<PaneDimensions> panes = paneDimensions(split);
  if (panes.size() <= kCentrePane) return panes;
  double thickness = split.dividerThickness;

  double sides = 0, sideMinimums = 0;
  for (size_t i = 0; i < panes.size(); ++i) {
    if (i == kCentrePane || panes[i].collapsed) continue;
    sides += panes[i].fittedWidth;
    sideMinimums += panes[i].minWidth;
  }
  PaneDimensions& centre = panes[kCentrePane];
  // The centre's own measured width is ignored: it gets what the sides and dividers leave. Bounds
  // 1000 with sides 200 and 250 and thickness 1 leave 548. The result may be below the minimum, or
  // negative.
  centre.fittedWidth = split.boundsWidth() - sides - thickness * double(panes.size() - 1);

  // A centre below its minimum takes from every side pane in proportion to what the
  // pane has above its own minimum. With nothing above the minimums there is nothing to
  // take (the window's 720-point minimum keeps this from happening).
  if (centre.fittedWidth < centre.minWidth && sides - sideMinimums > 0) {
    // Sides of 220 and 300 with minimums 120 and 200 have 200 to spare. A centre of 250 lacks 50,
    // so the ratio is 0.25 and each side gives 25.
    double ratio = (centre.minWidth - centre.fittedWidth) / (sides - sideMinimums);
    double given = 0;
    for (size_t i = 0; i < panes.size(); ++i) {
      if (i == kCentrePane) continue;
      // Rounding up makes sure the shares cover the shortfall; adding the sum actually given to
      // the centre keeps the total width unchanged. A collapsed pane gives 0.
      double share = std::ceil((panes[i].fittedWidth - panes[i].minWidth) * ratio);
      panes[i].fittedWidth -= share;
      given += share;
    }
    centre.fittedWidth += given;
  }

  // Each retry takes a point from at least one sidebar above its minimum, so the loop ends.
  while (constrained) {
    layOut(panes, thickness);
    std::optional<std::vector<PaneDimensions>> beforeSnapping;
    for (size_t i = 0; i + 1 < panes.size(); ++i) {
      // Snapping next to a collapsed pane would give it width and reopen it.
      if (panes[i].collapsed || panes[i + 1].collapsed) continue;
      double answer = constrainSplitPosition(panes[i].dividerPosition, i);
      double difference = answer - panes[i].dividerPosition;
      if (difference == 0) continue;
      // Saved once, before the first change, so that a failed attempt can be undone whole.
      if (!beforeSnapping) beforeSnapping = panes;
      panes[i].fittedWidth += difference;
      panes[i + 1].fittedWidth -= difference;
    }
    if (!beforeSnapping || withinLimits(panes)) break;

    // The snapped layout leaves a pane outside its limits: back to the unsnapped one and
    // retry with the sidebars one point narrower. When they are all at their minimums
    // no retry can do better, so the unsnapped layout stays.
    panes = *beforeSnapping;
    double taken = 0;
    for (size_t i = 0; i < panes.size(); ++i) {
      if (i == kCentrePane || panes[i].fittedWidth <= panes[i].minWidth) continue;
      panes[i].fittedWidth -= 1;
      taken += 1;
    }
    if (taken == 0) break;
    panes[kCentrePane].fittedWidth += taken;
  }

  layOut(panes, thickness);
  return panes;
}

SplitGeometry RepositoryWindowLayout::auditSplitViewDividers(const SplitGeometry& split) const {
  std::vector<PaneDimensions> fitted = fitPaneDimensions(split, true);
  SplitGeometry result = split;
  size_t dividers = fitted.empty() ? 0 : fitted.size() - 1;
  // A divider cannot pass its neighbour, so the order of moves matters. With thickness 1 and
  // dividers at 100 and 405 bound for 410 and 720, moving divider 0 first would stop it at 404;
  // the second loop moves divider 1 out of the way first.
  for (size_t i = 0; i < dividers; ++i) {
    if (fitted[i].dividerPosition < result.dividerPosition(i)) result.setPositionOfDivider(fitted[i].dividerPosition, i);
  }
  for (size_t i = dividers; i-- > 0;) {
    if (fitted[i].dividerPosition > result.dividerPosition(i)) result.setPositionOfDivider(fitted[i].dividerPosition, i);
  }
  return result;
}

SplitGeometry RepositoryWindowLayout::resizeSubviews(const SplitGeometry& split, double newBoundsWidth) const {
  // The centre absorbs the change of bounds before fitting, as the split itself would.
  SplitGeometry resized = split;
  if (resized.paneCount() > kCentrePane) {
    resized.paneWidths[kCentrePane] =
        std::max(0.0, resized.paneWidths[kCentrePane] + newBoundsWidth - split.boundsWidth());
  }
  // Unconstrained, so resizing the window does not snap the sidebar to the calendar's widths.
  std::vector<PaneDimensions> fitted = fitPaneDimensions(resized, false);
  for (size_t i = 0; i < fitted.size(); ++i) resized.paneWidths[i] = std::max(0.0, fitted[i].fittedWidth);
  return resized;
}

// --- sidebar selection ---

int RepositoryWindowLayout::leftSidebarViewSelection(const SplitGeometry& split) const {
  if (split.paneCount() < 1 || split.isCollapsed(0)) return 0;
  return leftTag_;
}

int RepositoryWindowLayout::rightSidebarViewSelection(const SplitGeometry& split) const {
  if (split.paneCount() < 3 || split.isCollapsed(2)) return 0;
  // The difference between the two positions is the right pane's width, so a pane of 10 or less
  // counts as hidden.
  if (split.dividerPosition(1) >= split.maxPossiblePositionOfDivider(1) - kHiddenSidebarWidth) return 0;
  return rightTag_;
}

SidebarSelectionChange RepositoryWindowLayout::setLeftSidebarViewSelection(const SplitGeometry& split, int tag) {
  SidebarSelectionChange change{false, split};
  int current = leftSidebarViewSelection(split);
  if (tag == current || split.paneCount() < 3) return change;
  change.changed = true;
  SplitGeometry& geometry = change.geometry;
  if (tag == 0) {
    // Position 0 gives the sidebar's width to the centre. leftTag_ is left alone, so the tab stays
    // selected while hidden.
    geometry.setPositionOfDivider(geometry.minPossiblePositionOfDivider(0), 0);
    return change;
  }
  // Must come before the audit, which reads the left limits through leftTag_.
  leftTag_ = tag;
  if (current == 0) {
    double minimum = leftSidebarWidthMinForTag(tag);
    double width = std::max(minimum, geometry.paneWidths[0]);
    double centre = geometry.paneWidths[1];
    if (width + kCentreMinimumWidth > centre) {
      if (kCentreMinimumWidth + minimum > centre) {
        // Takes the missing width from the right sidebar. With thickness 1, a centre of 400, a
        // right sidebar of 300 and the roots minimum 120, divider 1 goes to 422. The centre is
        // then 421, and 301 once the left sidebar has its 120.
        geometry.setPositionOfDivider(kCentreMinimumWidth + minimum + 2 * geometry.dividerThickness, 1);
      }
      geometry.setPositionOfDivider(minimum, 0);
    } else {
      geometry.setPositionOfDivider(width, 0);
    }
  }
  // Also needed when only the tab changes: going from a 500-wide calendar to roots narrows the
  // sidebar to 320.
  geometry = auditSplitViewDividers(geometry);
  return change;
}

SidebarSelectionChange RepositoryWindowLayout::setRightSidebarViewSelection(const SplitGeometry& split, int tag) {
  SidebarSelectionChange change{false, split};
  int current = rightSidebarViewSelection(split);
  if (tag == current || split.paneCount() < 3) return change;
  change.changed = true;
  SplitGeometry& geometry = change.geometry;
  if (tag == 0) {
    geometry.setPositionOfDivider(geometry.maxPossiblePositionOfDivider(1), 1);
    return change;
  }
  rightTag_ = tag;
  if (current == 0) {
    double minimum = rightSidebarWidthMinForTag(tag);
    double width = std::max(minimum, geometry.paneWidths[2]);
    double centre = geometry.paneWidths[1];
    if (width + kCentreMinimumWidth > centre) {
      if (kCentreMinimumWidth + minimum > centre) {
        double shortfall = kCentreMinimumWidth + minimum - centre;
        // Here the left sidebar gives way. With thickness 1, left 250, centre 400 and a minimum of
        // 200, the shortfall is 100 and divider 0 goes to 148. The centre grows to 502, then keeps
        // 302 after the right sidebar opens. A left sidebar too narrow to give that much
        // collapses.
        geometry.setPositionOfDivider(geometry.paneWidths[0] - shortfall - 2 * geometry.dividerThickness, 0);
      }
      width = minimum;
    }
    // The maximum position means a right width of 0, so stepping back by width opens the sidebar
    // to exactly that.
    geometry.setPositionOfDivider(geometry.maxPossiblePositionOfDivider(1) - width, 1);
  }
  geometry = auditSplitViewDividers(geometry);
  return change;
}

// --- centre split ---

std::optional<std::vector<double>> BrowserHorizontalSplit::resizeSubviews(double boundsWidth, double boundsHeight,
                                                                          double dividerThickness,
                                                                          double topPaneHeight) {
  // A zero width or height leaves nothing to divide. Otherwise height 600 with thickness 1 and a
  // top pane of 200 leaves 399 below.
  if (boundsWidth * boundsHeight <= 0) return std::nullopt;
  return std::vector<double>{topPaneHeight, boundsHeight - dividerThickness - topPaneHeight};
}

}  // namespace kavrell
