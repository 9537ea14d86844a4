// ProgressDescriptionField: one line describing what a running command does, bound to
// its progress manager. Bound to the primary description it draws that; bound to the
// full description, while the manager shows the alternative it draws the verb, then the
// item's icon (a square of the field's height, only with more than 16 points left) and
// then the item's name (only after an icon, with at least 40 points left). The text is
// cut at its end, the name in its middle; the baseline sits 4 points above the bottom.
//
// A command may report a thousand times a second: the field repaints at most once every
// kRepaintInterval milliseconds (the first change after a quiet spell at once).
//
// Ownership: the manager is held weakly. Threads: GUI thread; the manager's
// announcements may come from any thread and only schedule a repaint.
#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QRectF>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/shell/model/ProgressDescriptionSource.h"

namespace kavrell {

class ProgressDescriptionField : public QWidget {
  Q_OBJECT

 public:
  // Control sizes, as the sheets' layouts give them.
  enum ControlSize : unsigned { Regular = 0, Small = 1, Mini = 2, Large = 3 };

  // What one repaint draws, in the field's coordinates.
  struct DrawPlan {
    QString text;
    QRectF textRect;
    std::optional<QRectF> iconRect;
    std::optional<QString> name;
    QRectF nameRect;
  };

  static constexpr qint64 kRepaintInterval = 40;

  explicit ProgressDescriptionField(QWidget* parent = nullptr);

  unsigned controlSize() const { return controlSize_; }
  void setControlSize(unsigned size);
  double fontSize() const { return fontSize_; }
  void setFontSize(double size);
  // The system font at fontSize, or at the control size's system size when it is 0.
  QFont descriptionFont() const;

  // Once per field each; the full binding includes the primary one.
  void bindPrimaryDescriptionTo(const std::shared_ptr<ProgressDescriptionSource>& manager);
  void bindFullDescriptionTo(const std::shared_ptr<ProgressDescriptionSource>& manager);
  bool boundToPrimary() const { return boundToPrimary_; }
  bool boundToAlternative() const { return boundToAlternative_; }

  QSize sizeHint() const override;
  // The alternative item name when there is one, else the primary description.
  QString currentToolTip() const;
  std::optional<DrawPlan> drawPlan() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void observe(const std::string& key);
  void scheduleRepaint();

  std::weak_ptr<ProgressDescriptionSource> manager_;
  std::vector<ObservationToken> observations_;
  bool boundToPrimary_ = false;
  bool boundToAlternative_ = false;
  unsigned controlSize_ = Regular;
  double fontSize_ = 0;
  QElapsedTimer sinceRepaint_;
  bool repaintPending_ = false;
};

}  // namespace kavrell
