/*
 * Paints a row in one of two ways, chosen by roles the model supplies: a placeholder becomes a
 * progress bar, and any other row goes through the standard delegate, over stripes if its selector
 * asks for them. The standard painting calls back into initStyleOption, where the view's own cell
 * text can replace the model's.
 */
#include "desktop/browser/views/ItemRowDelegate.h"

#include <QApplication>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <algorithm>

#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/DeletedItemPattern.h"

namespace kavrell {

namespace {

constexpr int kProgressSteps = 1000;

void paintProgress(QPainter* painter, const QStyleOptionViewItem& option, double progress) {
  QStyleOptionProgressBar bar;
  bar.rect = option.rect.adjusted(0, 1, -ItemRowDelegate::kProgressRightMargin, -1);
  bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
  bar.minimum = 0;
  bar.maximum = kProgressSteps;
  // The style takes whole numbers, so the fraction is scaled to thousandths: 0.25 gives 250, and
  // 1.5 is clamped to 1000.
  bar.progress = static_cast<int>(std::clamp(progress, 0.0, 1.0) * kProgressSteps);
  bar.textVisible = false;
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace

ItemRowDelegate::ItemRowDelegate(QObject* parent, CellText cellText)
    : QStyledItemDelegate(parent), cellText_(std::move(cellText)) {}

void ItemRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (index.data(BrowserItemModel::PlaceholderRole).toBool()) {
    paintProgress(painter, option, index.data(BrowserItemModel::LoadProgressRole).toDouble());
    return;
  }
  int selector = index.data(BrowserItemModel::BackgroundSelectorRole).toInt();
  // Drawn before the base class paints, so that the text lies on top of the stripes.
  if (selector != 0) drawDeletedItemPattern(*painter, selector == 2, 0, option.rect);
  QStyledItemDelegate::paint(painter, option, index);
}

void ItemRowDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  if (!cellText_) return;
  // An empty string still replaces the model's text; nullopt leaves it. Size hints pass through
  // here too, so they measure the replaced text.
  if (auto text = cellText_(index)) option->text = *text;
}

}  // namespace kavrell
