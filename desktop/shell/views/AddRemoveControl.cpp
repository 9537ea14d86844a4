/*
 * Builds two tool buttons in a row and turns their clicks into one signal carrying the index, 0 or
 * 1, that also addresses the button in buttons_.
 */
#include "desktop/shell/views/AddRemoveControl.h"

#include <QHBoxLayout>

namespace kavrell {

AddRemoveControl::AddRemoveControl(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const char* titles[] = {"+", "\u2212"};
  for (int segment = 0; segment < 2; ++segment) {
    auto* button = new QToolButton(this);
    button->setText(QString::fromUtf8(titles[segment]));
    button->setObjectName(segment == 0 ? "add" : "remove");
    layout->addWidget(button);
    buttons_[size_t(segment)] = button;
    connect(button, &QToolButton::clicked, this, [this, segment] {
      // Stored before the signal goes out, so a slot that asks selectedSegment() already gets this
      // click's segment.
      selected_ = segment;
      emit segmentClicked(segment);
    });
  }
  layout->addStretch();
}

// An index other than 0 or 1 throws std::out_of_range from segmentButton.
bool AddRemoveControl::isSegmentEnabled(int segment) const { return segmentButton(segment)->isEnabled(); }

void AddRemoveControl::setSegmentEnabled(int segment, bool enabled) { segmentButton(segment)->setEnabled(enabled); }

}  // namespace kavrell
