// ScrollerAide: drives a free-standing scroller from a numeric property of a target and
// back: the value range maps onto the scroller's position and knob size, arrow and
// track clicks become line and page steps, every value is clamped to the range, and the
// value can move smoothly (an animation the views run, feeding its progress here).
//
// The aide holds its scroller and target by reference through the interfaces below;
// both must outlive it or be replaced first. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kavrell {

// The control the aide drives (the views adapt a scroll bar).
class AideScroller {
 public:
  enum class Part { None, DecrementPage, IncrementPage, DecrementLine, IncrementLine, Knob, KnobSlot };
  virtual ~AideScroller() = default;
  virtual double position() const = 0;  // 0 ... 1
  virtual void setPosition(double position) = 0;
  virtual void setKnobProportion(double proportion) = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual Part hitPart() const = 0;
};

// The property the value mirrors: read and set by key.
class AideTarget {
 public:
  virtual ~AideTarget() = default;
  virtual std::optional<double> numberForKey(const std::string& key) const = 0;
  virtual void setNumberForKey(const std::string& key, double value) = 0;
};

class ScrollerAide {
 public:
  ScrollerAide() = default;
  ScrollerAide(const ScrollerAide&) = delete;
  ScrollerAide& operator=(const ScrollerAide&) = delete;

  void setTarget(AideTarget* target);
  void setProperty(std::optional<std::string> property) { property_ = std::move(property); }
  void setScroller(AideScroller* scroller);
  void setExcludePageFromRange(bool exclude) { excludePageFromRange_ = exclude; }
  void setMin(double min);
  void setMax(double max);
  void setPage(double page);
  void setLine(double line) { line_ = line; }

  double min() const { return min_; }
  double max() const { return min_ + range_; }
  double range() const { return range_; }
  double page() const { return page_; }
  double line() const { return line_; }
  double value() const;
  double clampedValue(double value) const;
  // Stops any animation, clamps and shows the value and passes it to the target.
  void setValue(double value);
  // The scroller's action: page and line steps move the value; a knob drag only tells
  // the target where the scroller went.
  void scroll();
  void updateTarget();

  // ---- Animation (the views run the timer) ----
  // Starts from the current value.
  void startAnimationToValue(double to);
  void startAnimationFromValue(double from, double to);
  bool animating() const { return animation_.has_value(); }
  // A step of the animation at the curve's progress (0 ... 1); it does not stop it.
  void animationSetProgress(double progress);
  void animationDidEnd() { animation_.reset(); }

 private:
  struct Animation {
    double from;
    double to;
  };
  void setValueInternally(double value);
  void updateTarget(double value);
  double upperBound() const;

  AideTarget* target_ = nullptr;
  std::optional<std::string> property_;
  AideScroller* scroller_ = nullptr;
  bool excludePageFromRange_ = false;
  double min_ = 0;
  double range_ = 0;
  double line_ = 0;
  double page_ = 0;
  std::optional<Animation> animation_;
};

}  // namespace kavrell
