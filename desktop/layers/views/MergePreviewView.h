// MergePreviewView: the merge preview's small picture of a rolling merge: the periods of
// the tiers as outlines along a strip of time, simulated layer marks, and, over and
// over, the edited tier's marks appearing one by one and merging into the newest mark of
// each period. Simple marks on a time strip stand in for the calendar.
//
// Main thread; the jitter table is made once per process.
#pragma once

#include <memory>

#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include "catalog/layer/RollingLayerPicker.h"
#include "desktop/layers/model/MergePreviewMarks.h"

namespace kavrell {

class MergePreviewView : public QWidget {
  Q_OBJECT

 public:
  explicit MergePreviewView(QWidget* parent = nullptr);

  // Shows the tier (-1 keep ... 4 year) of a copy of the picker, as of `anchor`.
  void displayTier(int tier, const RollingLayerPicker& picker, PlistDate anchor);
  void stopAnimation();
  // Stops and shows no tier.
  void shutdownAnimation();

  const MergePreviewMarkSet& marks() const { return marks_; }
  size_t revealedMarks() const { return revealed_; }
  bool animating() const { return revealTimer_.isActive() || merge_.state() == QAbstractAnimation::Running || pause_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();
  void startAppearance();
  void revealNext();
  double xOf(PlistDate date) const;
  bool isAnimated(size_t mark) const;

  MergePreviewInput input_;
  MergePreviewMarkSet marks_;
  std::vector<bool> animated_;
  size_t revealed_ = 0;
  size_t animatedCount_ = 0;
  double mergeProgress_ = 0;
  PlistDate earliest_;
  QTimer revealTimer_;
  QTimer pause_;
  QVariantAnimation merge_;
};

}  // namespace kavrell
