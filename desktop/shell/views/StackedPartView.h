// StackedPartView: one part of a vertical stack of panels (sidebars, panels): filled with
// its background colour, with a one-point divider along its lower edge (a horizontal
// gradient from the background through the separator colour and back) unless hidden or
// the part is the lowest of its stack (its lower edge within 4 points of its parent's).
// Threads: GUI thread.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QWidget>
#include <optional>

namespace kavrell {

class StackedPartView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kLowestPartMargin = 4;

  explicit StackedPartView(QWidget* parent = nullptr);

  // Unset: the window background colour.
  QColor backgroundColor() const;
  void setBackgroundColor(std::optional<QColor> color);
  bool hideDivider() const { return hideDivider_; }
  void setHideDivider(bool hide);
  // Sets the background to the first known of comma-separated colour names.
  void setBackgroundColorSemanticList(const QString& names);
  QString backgroundColorSemanticList() const { return "backgroundColor"; }

  // Whether the divider is drawn now.
  bool drawsDivider() const;
  // The divider's colours, left to right.
  virtual QList<QColor> gradientColors() const;
  QLinearGradient gradient() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool isLowest() const;
  void updateIfLowestChanged();

  std::optional<QColor> background_;
  bool hideDivider_ = false;
  bool wasLowest_ = true;
};

}  // namespace kavrell
