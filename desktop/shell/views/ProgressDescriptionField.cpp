/*
 * Draws one line of progress text, or a verb followed by an icon and a name, read from a manager
 * it holds weakly. The values are not stored here: observed keys only ask for a repaint, and
 * drawPlan() reads the manager afresh each time. paintEvent follows that plan. Each kind of
 * binding is made once, and a field with no living manager draws nothing. scheduleRepaint merges
 * bursts of changes.
 */
#include "desktop/shell/views/ProgressDescriptionField.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <cmath>

namespace kavrell {

namespace {

constexpr double kBaselineAboveBottom = 4;
constexpr double kGap = 2;
constexpr double kRoomForIcon = 16;
constexpr double kRoomForName = 40;

double systemFontSizeForControlSize(unsigned size) {
  switch (size) {
    case ProgressDescriptionField::Small:
      return 11;
    case ProgressDescriptionField::Mini:
      return 9;
    default:
      return 13;
  }
}

QString text(const std::optional<std::string>& value) {
  return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

ProgressDescriptionField::ProgressDescriptionField(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressDescriptionField::setControlSize(unsigned size) {
  controlSize_ = size;
  // 0 drops an explicit size, so the font follows the control size again; to keep a size of your
  // own, call setFontSize after this, not before.
  setFontSize(0);
}

void ProgressDescriptionField::setFontSize(double size) {
  fontSize_ = size;
  updateGeometry();
  update();
}

QFont ProgressDescriptionField::descriptionFont() const {
  QFont font = QApplication::font();
  font.setPointSizeF(fontSize_ > 0 ? fontSize_ : systemFontSizeForControlSize(controlSize_));
  return font;
}

QSize ProgressDescriptionField::sizeHint() const {
  // -1 gives no preferred width; the height is one line, rounded up.
  return {-1, int(std::ceil(QFontMetricsF(descriptionFont()).height()))};
}

void ProgressDescriptionField::observe(const std::string& key) {
  auto manager = manager_.lock();
  if (!manager) return;
  observations_.push_back(manager->observe(key, [this](const KeyValueChange&) {
    // The field outlives its tokens (they end with it); the repaint is queued when the
    // announcement comes from another thread.
    QMetaObject::invokeMethod(this, [this] { scheduleRepaint(); });
  }));
}

void ProgressDescriptionField::scheduleRepaint() {
  // Changes arriving while a repaint is pending join it, as the values are read only when
  // painting.
  if (repaintPending_) return;
  repaintPending_ = true;
  auto repaint = [this] {
    repaintPending_ = false;
    sinceRepaint_.start();
    update();
  };
  // Before the first repaint the timer is invalid, which counts as a full interval gone by. If 30
  // ms of a 100 ms interval had passed, the repaint would wait the other 70.
  const qint64 since = sinceRepaint_.isValid() ? sinceRepaint_.elapsed() : kRepaintInterval;
  if (since >= kRepaintInterval) QMetaObject::invokeMethod(this, repaint, Qt::QueuedConnection);
  else QTimer::singleShot(int(kRepaintInterval - since), this, repaint);
}

void ProgressDescriptionField::bindPrimaryDescriptionTo(const std::shared_ptr<ProgressDescriptionSource>& manager) {
  if (boundToPrimary_ || !manager) return;
  manager_ = manager;
  boundToPrimary_ = true;
  observe("primaryDescription");
  update();
}

void ProgressDescriptionField::bindFullDescriptionTo(const std::shared_ptr<ProgressDescriptionSource>& manager) {
  if (boundToAlternative_ || !manager) return;
  // Does nothing if a primary binding exists already, whichever manager it has, so the managers
  // are compared before the alternative keys are observed.
  bindPrimaryDescriptionTo(manager);
  if (manager_.lock() != manager) return;  // bound to another manager's primary description
  boundToAlternative_ = true;
  for (const char* key : {"showingAlternateDescription", "altDescriptionVerb", "altDescriptionIcon",
                          "altDescriptionName"}) {
    observe(key);
  }
  update();
}

QString ProgressDescriptionField::currentToolTip() const {
  auto manager = manager_.lock();
  if (!manager) return {};
  // The name wins even while the primary description is shown; that text serves only when there is
  // no name.
  if (auto name = manager->altDescriptionName()) return QString::fromStdString(*name);
  return text(manager->primaryDescription());
}

std::optional<ProgressDescriptionField::DrawPlan> ProgressDescriptionField::drawPlan() const {
  auto manager = manager_.lock();
  if (!manager) return std::nullopt;
  bool alternative = boundToAlternative_ && manager->showingAlternateDescription();
  std::optional<std::string> shown = alternative ? manager->altDescriptionVerb() : manager->primaryDescription();
  if (!shown) return std::nullopt;

  QFontMetricsF metrics(descriptionFont());
  DrawPlan plan;
  plan.text = QString::fromStdString(*shown);
  // One line whose baseline is 4 points above the bottom.
  double top = height() - kBaselineAboveBottom - metrics.ascent();
  QRectF rect(0, top, width(), metrics.height());
  plan.textRect = rect;
  if (!alternative) return plan;

  // Each part takes its width from the left of rect. At width 100 and height 16, a 48 wide verb
  // leaves 50, enough for the icon; icon and gap take 18, and the 32 left are below 40, so there
  // is no name.
  double advance = std::ceil(metrics.horizontalAdvance(plan.text)) + kGap;
  rect.adjust(advance, 0, 0, 0);
  auto icon = manager->altDescriptionIcon();
  // Exactly 16 left is too little for the icon, while exactly 40 is enough for the name. Without
  // an icon the name is not reached.
  if (!icon || rect.width() <= kRoomForIcon) return plan;
  double side = height();
  plan.iconRect = QRectF(rect.left(), 0, side, side);
  rect.adjust(side + kGap, 0, 0, 0);
  auto name = manager->altDescriptionName();
  if (name && rect.width() >= kRoomForName) {
    plan.name = QString::fromStdString(*name);
    plan.nameRect = rect;
  }
  return plan;
}

void ProgressDescriptionField::paintEvent(QPaintEvent*) {
  auto plan = drawPlan();
  if (!plan) return;
  QPainter painter(this);
  painter.setFont(descriptionFont());
  painter.setPen(palette().color(QPalette::Text));
  QFontMetricsF metrics(descriptionFont());
  auto drawLine = [&](const QString& line, const QRectF& rect, Qt::TextElideMode mode) {
    QString elided = metrics.elidedText(line, mode, rect.width());
    painter.drawText(QPointF(rect.left(), rect.top() + metrics.ascent()), elided);
  };
  drawLine(plan->text, plan->textRect, Qt::ElideRight);
  if (plan->iconRect) {
    auto manager = manager_.lock();
    auto icon = manager ? manager->altDescriptionIcon() : std::nullopt;
    // QImage uses these bytes without copying them, so a short buffer would be read past its end;
    // size 16 needs 16 * 16 * 4 = 1024 bytes. An icon that fails this leaves its space blank.
    if (icon && icon->size > 0 && icon->rgba.size() >= size_t(icon->size) * size_t(icon->size) * 4) {
      QImage image(icon->rgba.data(), icon->size, icon->size, icon->size * 4, QImage::Format_RGBA8888_Premultiplied);
      painter.drawImage(*plan->iconRect, image);
    }
  }
  if (plan->name) drawLine(*plan->name, plan->nameRect, Qt::ElideMiddle);
}

bool ProgressDescriptionField::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    QString tip = currentToolTip();
    if (tip.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(help->globalPos(), tip, this);
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace kavrell
