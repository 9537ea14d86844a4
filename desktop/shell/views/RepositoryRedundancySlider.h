// RepositoryRedundancySlider: the redundancy picker's slider, levels 0 to 32 with one
// tick mark per level (tick index = level); the ticks of `highlightedTicks` are drawn
// over in the palette's highlight colour, grown by 1 pixel on every side.
// GUI thread only.
#pragma once

#include <QSlider>
#include <vector>

namespace kavrell {

class RepositoryRedundancySlider : public QSlider {
  Q_OBJECT

 public:
  explicit RepositoryRedundancySlider(QWidget* parent = nullptr);

  const std::vector<unsigned>& highlightedTicks() const { return highlightedTicks_; }
  void setHighlightedTicks(std::vector<unsigned> ticks);
  // rectOfTickMarkAtIndex: where the tick of a level is drawn.
  QRect rectOfTickMarkAtIndex(int index) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<unsigned> highlightedTicks_;
};

}  // namespace kavrell
