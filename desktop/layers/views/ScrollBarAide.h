// ScrollBarAide: a ScrollerAide driving a free-standing QScrollBar. The bar counts
// kResolution steps across its track; the aide's knob proportion becomes the page step.
// The bar's arrow and track actions become the aide's line and page steps, a drag of the
// knob (or any other move the user makes) only tells the target; the aide's own moves
// of the bar are silent. Animations run at 30 frames a second on a timer of the main
// loop.
//
// Ownership: a child of its bar (it goes with the bar); the target must outlive it or
// be replaced first. Main thread only.
#pragma once

#include <QEasingCurve>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "desktop/layers/model/ScrollerAide.h"

class QScrollBar;

namespace kavrell {

class ScrollBarAide : public QObject, private AideScroller {
  Q_OBJECT

 public:
  static constexpr int kResolution = 10000;
  static constexpr int kFrameMs = 33;

  explicit ScrollBarAide(QScrollBar& bar);
  ~ScrollBarAide() override;

  ScrollerAide& aide() { return aide_; }
  // Moves the value smoothly from where it is; setting a value stops it.
  void animateToValue(double to, int durationMs, QEasingCurve curve = QEasingCurve::InOutQuad);
  void animateFromValue(double from, double to, int durationMs, QEasingCurve curve = QEasingCurve::InOutQuad);

 private:
  // ---- AideScroller ----
  double position() const override;
  void setPosition(double position) override;
  void setKnobProportion(double proportion) override;
  void setEnabled(bool enabled) override;
  Part hitPart() const override { return hitPart_; }

  void actionTriggered(int action);
  void userMoved();
  void animationStep();

  QPointer<QScrollBar> bar_;
  ScrollerAide aide_;
  Part hitPart_ = Part::None;
  QTimer frames_;
  QElapsedTimer clock_;
  int durationMs_ = 0;
  QEasingCurve curve_;
};

}  // namespace kavrell
