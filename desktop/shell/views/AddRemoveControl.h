// AddRemoveControl: the two-segment add/remove control under a short table: segment 0
// ("+") adds, segment 1 ("−") removes. Clicking a segment selects it and emits
// segmentClicked. Threads: GUI thread.
#pragma once

#include <QToolButton>
#include <QWidget>
#include <array>

namespace kavrell {

class AddRemoveControl : public QWidget {
  Q_OBJECT

 public:
  explicit AddRemoveControl(QWidget* parent = nullptr);

  int selectedSegment() const { return selected_; }
  bool isSegmentEnabled(int segment) const;
  void setSegmentEnabled(int segment, bool enabled);
  QToolButton* segmentButton(int segment) const { return buttons_.at(size_t(segment)); }

 signals:
  void segmentClicked(int segment);

 private:
  std::array<QToolButton*, 2> buttons_{};
  int selected_ = -1;
};

}  // namespace kavrell
