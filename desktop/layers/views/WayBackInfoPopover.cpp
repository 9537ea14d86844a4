/*
 * Fills a small top-level window with the lines and icons it is given, then places, shows and
 * hides it. setContent() rebuilds the grid from nothing each time; presentAbove() measures the
 * result, so content should be set before it. One fade animation serves the slow dismissal: its
 * end hides the window, and presenting again stops it and restores full opacity.
 */
#include "desktop/layers/views/WayBackInfoPopover.h"

#include <QDateTime>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <chrono>

#include "desktop/browser/model/ItemSizeFormatter.h"
#include "desktop/layers/views/LayerDateText.h"

namespace kavrell {

WayBackInfoPopover::WayBackInfoPopover()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus) {
  setObjectName(QStringLiteral("wayBackInfoPopover"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAutoFillBackground(true);
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(10, 8, 10, 8);
  fade_.setDuration(kFadeMs);
  fade_.setStartValue(1.0);
  fade_.setEndValue(0.0);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setWindowOpacity(v.toDouble()); });
  connect(&fade_, &QVariantAnimation::finished, this, [this] { hide(); });
}

// The grid hands over its items but the widgets belong to the popover, so both are deleted here. A
// summary's icon strip is a nested layout, whose labels have to be taken out and deleted first.
void WayBackInfoPopover::clear() {
  while (QLayoutItem* item = grid_->takeAt(0)) {
    if (item->layout() != nullptr) {
      while (QLayoutItem* inner = item->layout()->takeAt(0)) {
        delete inner->widget();
        delete inner;
      }
    }
    delete item->widget();
    delete item;
  }
  texts_.clear();
  iconCount_ = 0;
}

void WayBackInfoPopover::setContent(const WayBackInfoContent& content,
                                    const std::array<QImage, WayBackInfoContent::kSlots>& icons) {
  clear();
  const int dimension = int(content.iconDimension);
  // A summary shows its icons side by side above its one line; items show each beside
  // its own line.
  auto iconLabel = [&](const QImage& image) {
    // Made without a parent; adding it to the layout gives it to the popover. Without an image the
    // label stays blank at full size, which keeps the texts aligned, and isn't counted.
    auto* label = new QLabel;
    label->setFixedSize(dimension, dimension);
    if (!image.isNull()) {
      label->setPixmap(QPixmap::fromImage(image.scaled(dimension, dimension, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
      ++iconCount_;
    }
    return label;
  };
  int row = 0;
  if (content.summary) {
    auto* strip = new QHBoxLayout;
    for (size_t k = 0; k < icons.size(); ++k)
      if (content.icons[k]) strip->addWidget(iconLabel(icons[k]));
    strip->addStretch();
    // The strip spans both columns of row 0, so a summary's line goes to row 1.
    grid_->addLayout(strip, row++, 0, 1, 2);
  }
  for (size_t k = 0; k < content.lines.size(); ++k) {
    const WayBackInfoContent::Line& line = content.lines[k];
    // Missing values stay as empty strings, so each line adds exactly four texts and the kind of
    // the second line is at index 5. The visible label leaves the empty ones out.
    const QStringList lineTexts = {QString::fromStdString(line.name), QString::fromStdString(line.kind),
                                   line.size ? QString::fromStdString(ItemSizeFormatter::stringForSize(*line.size)) : QString(),
                                   layerDateText(line.modified)};
    texts_ += lineTexts;
    if (!content.summary) grid_->addWidget(iconLabel(content.icons[k] ? icons[k] : QImage()), row, 0);
    QStringList shown;
    for (const QString& text : lineTexts.mid(1))
      if (!text.isEmpty()) shown << text.toHtmlEscaped();
    // The label reads rich text, so names are escaped or a "<" in one would act as markup. Passing
    // both strings to one arg() call keeps a "%2" inside a name from being replaced.
    auto* label = new QLabel(QStringLiteral("<b>%1</b><br>%2").arg(lineTexts[0].toHtmlEscaped(), shown.join(QStringLiteral("<br>"))));
    label->setTextFormat(Qt::RichText);
    grid_->addWidget(label, row++, 1);
  }
  adjustSize();
}

void WayBackInfoPopover::presentAbove(const QRect& anchor) {
  // Stopping a fade before its end doesn't emit finished, so the window isn't hidden after being
  // shown again.
  fade_.stop();
  setWindowOpacity(1.0);
  adjustSize();
  // Centred, with a gap of 4: a popover 60 high over a mark whose top is 400 goes to y 336.
  QPoint at(anchor.center().x() - width() / 2, anchor.top() - height() - 4);
  if (const QScreen* screen = QGuiApplication::screenAt(anchor.center())) {
    const QRect area = screen->availableGeometry();
    // For a popover wider than the screen the upper bound would fall below the lower one, which
    // std::clamp() does not allow; the maximum makes the left edge win.
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    // No room above: below the mark.
    if (at.y() < area.top()) at.setY(anchor.bottom() + 4);
  }
  move(at);
  show();
  raise();
}

void WayBackInfoPopover::dismiss(bool quickly) {
  if (!isVisible()) return;
  if (quickly) {
    fade_.stop();
    hide();
    return;
  }
  // A repeated slow dismissal lets the running fade go on instead of starting it over.
  if (fade_.state() != QAbstractAnimation::Running) fade_.start();
}

}  // namespace kavrell
