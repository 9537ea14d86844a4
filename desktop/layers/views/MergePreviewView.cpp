/*
 * Draws tier periods and simulated marks on a time strip and runs a looping animation over them.
 * displayTier fills input_, and rebuild makes the marks and, if there are animated groups, starts
 * the cycle: revealTimer_ counts revealed_ up, pause_ waits, merge_ drives mergeProgress_ from 0
 * to 1, and a second wait leads back to startAppearance. paintEvent only reads this state, so each
 * step changes it and then asks for a repaint.
 */
#include "desktop/layers/views/MergePreviewView.h"

#include <algorithm>
#include <chrono>
#include <random>

#include <QPainter>

#include "desktop/browser/model/LayerRowItem.h"

namespace kavrell {
namespace {

// Later calls return the same table, so a rebuild on resize draws no new random numbers. `device`
// lives only while the initialising lambda runs, so the source passed in must be used up during
// construction.
const MergePreviewJitter& processJitter() {
  static const MergePreviewJitter jitter = [] {
    std::random_device device;
    return MergePreviewJitter([&device] { return uint32_t(device()); });
  }();
  return jitter;
}

QColor colourOf(const MergePreviewMark& mark) {
  if (!mark.highlighted) return QColor(150, 150, 150);
  const LayerTint tint = LayerRowItem::tintColorForLayer(mark.colourNumber);
  return QColor::fromRgbF(float(tint.red), float(tint.green), float(tint.blue));
}

}  // namespace

MergePreviewView::MergePreviewView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MergePreviewView"));
  connect(&revealTimer_, &QTimer::timeout, this, [this] { revealNext(); });
  pause_.setSingleShot(true);
  merge_.setStartValue(0.0);
  merge_.setEndValue(1.0);
  merge_.setDuration(1000);
  connect(&merge_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    mergeProgress_ = value.toDouble();
    update();
  });
  // Qt emits finished only when the end is reached, so stop() part way does not start another
  // cycle.
  connect(&merge_, &QVariantAnimation::finished, this, [this] {
    // The moved marks go back to their places, hidden, and the cycle starts again.
    mergeProgress_ = 0;
    revealed_ = 0;
    update();
    // pause_ serves both waits. Without dropping the old connection, its timeout would also run
    // the merge_.start() connected in revealNext.
    pause_.disconnect();
    connect(&pause_, &QTimer::timeout, this, [this] { startAppearance(); });
    pause_.start(700);
  });
}

void MergePreviewView::displayTier(int tier, const RollingLayerPicker& picker, PlistDate anchor) {
  input_ = {};
  input_.highlightTier = tier;
  input_.anchorDate = anchor;
  input_.keepInterval = picker.keepIntervalForDate(anchor);
  input_.tierIntervals = picker.tierIntervalsForDate(anchor);
  const RollingLayerPicker copy = picker;
  // Holds its own copy of the picker, so input_ stays usable after the caller's picker is gone.
  // The sign test comes before the cast, since -1 would become a huge unsigned tier.
  input_.hasTier = [copy](int t) { return t >= 0 && copy.hasTier(uint32_t(t)); };
  rebuild();
}

// Asks for no repaint itself; rebuild and shutdownAnimation do that afterwards.
void MergePreviewView::stopAnimation() {
  revealTimer_.stop();
  pause_.stop();
  merge_.stop();
  mergeProgress_ = 0;
}

void MergePreviewView::shutdownAnimation() {
  stopAnimation();
  // Below the keep tier's -1, so resizeEvent does not make the marks again.
  input_.highlightTier = -2;
  marks_ = {};
  update();
}

void MergePreviewView::resizeEvent(QResizeEvent*) {
  if (input_.highlightTier >= -1) rebuild();
}

void MergePreviewView::rebuild() {
  stopAnimation();
  input_.width = width();
  marks_ = makeMergePreviewMarks(input_, processJitter());
  // Flattens the groups into one flag per mark: groups {2, 3} and {5} among six marks set flags 2,
  // 3 and 5 and give a count of 3.
  animated_.assign(marks_.marks.size(), false);
  animatedCount_ = 0;
  for (const auto& group : marks_.animatedGroups) {
    for (size_t index : group) animated_[index] = true;
    animatedCount_ += group.size();
  }
  // The strip spans the periods shown, up to the anchor; the remainder reaches back
  // to the distant past and is left out.
  earliest_ = input_.anchorDate;
  // Looks at the first mark only, so it relies on the marks being in date order, oldest first.
  if (!marks_.marks.empty()) earliest_ = std::min(earliest_, marks_.marks.front().date);
  if (input_.keepInterval) earliest_ = std::min(earliest_, input_.keepInterval->startDate());
  // Tiers above the edited one do not stretch the scale; xOf clamps their earlier dates to the
  // left margin. For the keep tier the loop does not run.
  for (int tier = 0; tier <= std::min(input_.highlightTier, 4); ++tier) {
    if (size_t(tier) >= input_.tierIntervals.size()) break;
    for (const DateInterval& interval : input_.tierIntervals[size_t(tier)]) {
      earliest_ = std::min(earliest_, interval.startDate());
    }
  }
  revealed_ = animatedCount_;
  if (animatedCount_ > 0) startAppearance();
  update();
}

bool MergePreviewView::isAnimated(size_t mark) const { return mark < animated_.size() && animated_[mark]; }

void MergePreviewView::startAppearance() {
  revealed_ = 0;
  mergeProgress_ = 0;
  revealTimer_.start(int(mergePreviewAppearanceInterval(animatedCount_) * 1000));
  update();
}

// With three animated marks, two ticks just repaint; the third shows the last mark, stops the
// timer and leaves 200 ms before the merge.
void MergePreviewView::revealNext() {
  if (++revealed_ < animatedCount_) return update();
  revealTimer_.stop();
  pause_.disconnect();
  connect(&pause_, &QTimer::timeout, this, [this] { merge_.start(); });
  pause_.start(200);
  update();
}

// At width 300 the strip runs from 8 to 292, so a date halfway through the span lands at 150. An
// empty span puts everything at the right margin, which avoids dividing by zero.
double MergePreviewView::xOf(PlistDate date) const {
  const double span = std::chrono::duration<double>(input_.anchorDate - earliest_).count();
  const double at = std::chrono::duration<double>(date - earliest_).count();
  const double margin = 8;
  if (!(span > 0)) return width() - margin;
  return margin + (width() - 2 * margin) * std::clamp(at / span, 0.0, 1.0);
}

void MergePreviewView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), palette().base());
  const double radius = mergePreviewScaledWidth(width(), 8, 16, 2);
  const double stripTop = height() / 2.0 - 14;
  // Tier periods as outlines, the edited tier's solid, the others dashed.
  for (int tier = 4; tier >= 0; --tier) {
    if (size_t(tier) >= input_.tierIntervals.size()) continue;
    const bool edited = tier == input_.highlightTier;
    QPen pen(edited ? palette().highlight().color() : palette().mid().color(),
             mergePreviewScaledWidth(width(), edited ? 2 : 1, edited ? 6 : 3, 2));
    if (!edited) pen.setDashPattern({6, 3});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const DateInterval& interval : input_.tierIntervals[size_t(tier)]) {
      const double left = xOf(interval.startDate());
      const double right = xOf(interval.endDate());
      // Also drops periods that xOf clamped entirely onto the left margin.
      if (right - left < 1) continue;
      painter.drawRoundedRect(QRectF(left, stripTop, right - left, 28), std::min(radius, (right - left) / 2), radius);
    }
  }
  // Marks: the animated ones appear in order; during the merge every mark of a group
  // but the newest slides into the newest and fades.
  std::vector<size_t> order;
  for (const auto& group : marks_.animatedGroups) order.insert(order.end(), group.begin(), group.end());
  std::vector<bool> shown(marks_.marks.size(), true);
  for (size_t k = 0; k < order.size(); ++k) shown[order[k]] = k < revealed_;
  std::vector<double> target(marks_.marks.size(), -1);
  for (const auto& group : marks_.animatedGroups) {
    // The last index of a group counts as its newest mark. That mark's target equals its own x, so
    // it stays put and opaque below.
    for (size_t index : group) target[index] = xOf(marks_.marks[group.back()].date);
  }
  painter.setPen(Qt::NoPen);
  for (size_t k = 0; k < marks_.marks.size(); ++k) {
    if (!shown[k]) continue;
    double x = xOf(marks_.marks[k].date);
    QColor colour = colourOf(marks_.marks[k]);
    // A mark at 100 with target 200 is drawn at 125 with alpha 0.75 when the progress is 0.25.
    if (isAnimated(k) && mergeProgress_ > 0 && target[k] >= 0 && x != target[k]) {
      x += (target[k] - x) * mergeProgress_;
      colour.setAlphaF(float(1 - mergeProgress_));
    }
    painter.setBrush(colour);
    painter.drawEllipse(QPointF(x, height() / 2.0), 3.5, 3.5);
  }
}

}  // namespace kavrell
