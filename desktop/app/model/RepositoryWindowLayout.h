// RepositoryWindowLayout: the layout rules of the archive window's three side-by-side
// panes (left sidebar, centre browser, right sidebar) and of the centre's two stacked
// panes (layer browser above the item browser), as pure geometry. The window reads its
// splitters into a SplitGeometry, asks for the fitted or changed geometry and applies
// the answer's sizes; nothing here touches a widget.
//
// Positions run left to right in the split's own coordinates; a divider's position is
// the right edge of the pane before it, and the divider is dividerThickness wide. A pane
// of width 0 is collapsed (only the sidebars collapse; the centre never does).
//
// A RepositoryWindowLayout holds what the rules depend on besides the geometry: the tags
// of the tabs selected in each sidebar, the calendar's scroll-bar width and the
// calendar's width snapping (none until layer navigation supplies it).
// Threads: main thread only (it is a value; copies are independent).
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kavrell {

inline constexpr double kPaneNoMaximum = std::numeric_limits<double>::infinity();

struct PaneFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PaneFrame&) const = default;
};

// One pane's record during fitting. A collapsed pane keeps minimum, maximum and fitted
// width 0. dividerPosition is the pane's right edge once laid out.
struct PaneDimensions {
  PaneFrame frame;
  double minWidth = 0;
  double maxWidth = 0;
  double fittedWidth = 0;
  double dividerPosition = 0;
  bool collapsed = false;
  bool operator==(const PaneDimensions&) const = default;
};

// A horizontal split as the window reads it: pane widths in order (collapsed panes 0)
// and the thickness of the dividers between them. Bounds width = the widths plus the
// dividers.
struct SplitGeometry {
  std::vector<double> paneWidths;
  double dividerThickness = 0;
  double boundsHeight = 0;

  // From a splitter's sizes (handles not included) and its handle width.
  static SplitGeometry fromSizes(const std::vector<int>& sizes, double dividerThickness, double boundsHeight = 0);
  // The sizes to give the splitter, rounded to whole points.
  std::vector<int> sizes() const;

  size_t paneCount() const { return paneWidths.size(); }
  double boundsWidth() const;
  bool isCollapsed(size_t pane) const { return paneWidths[pane] <= 0; }
  double paneX(size_t pane) const;
  double dividerPosition(size_t divider) const { return paneX(divider) + paneWidths[divider]; }
  // The range a divider can take between its neighbours, whatever the limits.
  double minPossiblePositionOfDivider(size_t divider) const;
  double maxPossiblePositionOfDivider(size_t divider) const;
  // Moves a divider (held within the possible range), resizing only the panes on either
  // side of it; a pane left with no width is collapsed.
  void setPositionOfDivider(double position, size_t divider);

  bool operator==(const SplitGeometry&) const = default;
};

// Sidebar tabs: the tag is the identifier's position in the list plus 1; 0 means hidden
// or unknown.
int LeftSidebarTagForIdentifier(const std::string& identifier);   // "calendar" 1, "roots" 2
int RightSidebarTagForIdentifier(const std::string& identifier);  // "info" … "log": 1 … 5
std::string LeftSidebarIdentifierForTag(int tag);                  // "" for 0 or unknown
std::string RightSidebarIdentifierForTag(int tag);

inline constexpr int kLeftSidebarCalendarTag = 1;
inline constexpr int kLeftSidebarRootsTag = 2;
inline constexpr int kRightSidebarInfoTag = 1;
inline constexpr int kRightSidebarActionsTag = 2;
inline constexpr int kRightSidebarStacksTag = 3;
inline constexpr int kRightSidebarScheduleTag = 4;
inline constexpr int kRightSidebarLogTag = 5;

// What a change of a sidebar's selection did: whether anything changed (the window posts
// the will/did-change notifications of the selection only then) and the new geometry.
struct SidebarSelectionChange {
  bool changed = false;
  SplitGeometry geometry;
};

class RepositoryWindowLayout {
 public:
  // The calendar's width rule: a proposed width in, the width to use out.
  using WidthConstraint = std::function<double(double width, bool snap)>;

  static constexpr double kCentreMinimumWidth = 300;
  static constexpr double kWindowMinimumWidth = 720;
  // A right sidebar at most this wide reads as hidden.
  static constexpr double kHiddenSidebarWidth = 10;

  // The tags of the tab items selected in each sidebar (what the tab views show, even
  // while the sidebar is collapsed).
  int leftSidebarTag() const { return leftTag_; }
  void setLeftSidebarTag(int tag) { leftTag_ = tag; }
  int rightSidebarTag() const { return rightTag_; }
  void setRightSidebarTag(int tag) { rightTag_ = tag; }
  double calendarScrollbarWidth() const { return calendarScrollbarWidth_; }
  void setCalendarScrollbarWidth(double width) { calendarScrollbarWidth_ = width; }
  // Empty: no snapping (the width is taken as proposed).
  void setCalendarWidthConstraint(WidthConstraint constraint) { calendarConstraint_ = std::move(constraint); }

  // Width limits by tag, and for the selected tabs.
  double leftSidebarWidthMinForTag(int tag) const;
  double leftSidebarWidthMaxForTag(int tag) const;
  static double rightSidebarWidthMinForTag(int tag);
  double leftSidebarWidthMin() const { return leftSidebarWidthMinForTag(leftTag_); }
  double leftSidebarWidthMax() const { return leftSidebarWidthMaxForTag(leftTag_); }
  double rightSidebarWidthMin() const { return rightSidebarWidthMinForTag(rightTag_); }

  // The window's minimum width raised to 720 when smaller.
  static double windowMinimumWidth(double current);

  // The split's delegate rules. Dividers: 0 between the left sidebar and the centre,
  // 1 between the centre and the right sidebar.
  static bool canCollapsePane(size_t pane) { return pane != 1; }
  double constrainMinCoordinate(double proposed, size_t divider) const;
  double constrainMaxCoordinate(double proposed, size_t divider) const;
  // Where a dragged divider goes: divider 0 follows the calendar's widths while the left
  // sidebar shows the calendar; everything else stays where proposed.
  double constrainSplitPosition(double position, size_t divider, bool snap = true) const;

  // Measuring and fitting the panes to the split's bounds. Constrained fitting also
  // snaps the dividers, retrying with narrower sidebars while a snapped layout leaves a
  // pane outside its limits; when the sidebars can give no more it keeps the last
  // fitted layout.
  std::vector<PaneDimensions> paneDimensions(const SplitGeometry& split) const;
  std::vector<PaneDimensions> fitPaneDimensions(const SplitGeometry& split, bool constrained) const;
  // The split with its dividers moved to the constrained fitting (left ones first when
  // they move left, right ones first when they move right).
  SplitGeometry auditSplitViewDividers(const SplitGeometry& split) const;
  // The split after its bounds changed: the unconstrained fitting of the old widths to
  // the new bounds width.
  SplitGeometry resizeSubviews(const SplitGeometry& split, double newBoundsWidth) const;

  // Sidebar selection read from the split (0: hidden).
  int leftSidebarViewSelection(const SplitGeometry& split) const;
  int rightSidebarViewSelection(const SplitGeometry& split) const;
  // Setting a selection selects the tab (tag ≠ 0), opens a hidden sidebar wide enough
  // while keeping the centre's 300 points where the window allows, and hides the sidebar
  // for tag 0. Nothing changes when the tag is the current selection.
  SidebarSelectionChange setLeftSidebarViewSelection(const SplitGeometry& split, int tag);
  SidebarSelectionChange setRightSidebarViewSelection(const SplitGeometry& split, int tag);

 private:
  int leftTag_ = kLeftSidebarRootsTag;
  int rightTag_ = kRightSidebarInfoTag;
  double calendarScrollbarWidth_ = 0;
  WidthConstraint calendarConstraint_;
};

// The centre's vertical split: pane 0 (layer browser) on top, pane 1 (item browser)
// below. Heights in, heights out.
struct BrowserHorizontalSplit {
  static constexpr double kMinimumCoordinate = 95;
  static constexpr double kBottomPaneReserve = 200;

  // Pane 0 keeps its height, pane 1 takes the rest; none when the bounds are empty.
  static std::optional<std::vector<double>> resizeSubviews(double boundsWidth, double boundsHeight,
                                                           double dividerThickness, double topPaneHeight);
  static bool canCollapsePane(size_t pane) { return pane == 0; }
  static double constrainMinCoordinate(double /*proposed*/) { return kMinimumCoordinate; }
  static double constrainMaxCoordinate(double proposed) { return proposed - kBottomPaneReserve; }
};

}  // namespace kavrell
