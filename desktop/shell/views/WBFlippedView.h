// WBFlippedView: a view whose children are placed from the top, as every Qt widget's
// are; so flipped is its normal state and it is mostly a marker. Turning it unflipped
// (or back) mirrors its children's frames top to bottom within its height.
// Threads: GUI thread.
#pragma once

#include <QWidget>

namespace kavrell {

class WBFlippedView : public QWidget {
  Q_OBJECT

 public:
  explicit WBFlippedView(QWidget* parent = nullptr) : QWidget(parent) {}

  bool isFlipped() const { return !unFlipped_; }
  // Mirrors the children only when the state changes.
  void setFlipped(bool flipped);

 private:
  void flipSubviews();

  bool unFlipped_ = false;
};

}  // namespace kavrell
