/*
 * Rebuilds the whole row on each call: setComponents empties the layout, then adds one button per
 * component with a chevron before each but the first. The stretch added in the constructor stays
 * the layout's last item, so inserts go in front of it and clear stops short of it. A click
 * reports the component's position in the vector that was passed in.
 */
#include "desktop/browser/views/RootItemPathBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

namespace kavrell {

RootItemPathBar::RootItemPathBar(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this)) {
  layout_->setContentsMargins(2, 0, 2, 0);
  layout_->setSpacing(0);
  layout_->addStretch(1);
}

void RootItemPathBar::clear() {
  buttons_.clear();
  // takeAt gives up the layout item but not its widget, so both are deleted here.
  while (layout_->count() > 1) {
    QLayoutItem* item = layout_->takeAt(0);
    delete item->widget();
    delete item;
  }
}

void RootItemPathBar::setComponents(const std::vector<RootItemPathComponent>& components) {
  clear();
  const int iconSide = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  for (size_t i = 0; i < components.size(); ++i) {
    const auto& component = components[i];
    if (i > 0) {
      auto* chevron = new QLabel(QStringLiteral("\u203A"), this);
      chevron->setContentsMargins(2, 0, 2, 0);
      layout_->insertWidget(layout_->count() - 1, chevron);
    }
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setText(QString::fromStdString(component.title));
    button->setToolTip(QString::fromStdString(component.name));
    // The archive's own icon at the top; folders and volumes below it (their stored
    // icons are drawn once icons load in the views).
    button->setIcon(style()->standardIcon(component.isArchiveTop ? QStyle::SP_DriveHDIcon : QStyle::SP_DirIcon));
    button->setIconSize(QSize(iconSide, iconSide));
    const int index = int(i);
    connect(button, &QToolButton::clicked, this, [this, index] { emit componentClicked(index); });
    layout_->insertWidget(layout_->count() - 1, button);
    buttons_.push_back(button);
  }
}

}  // namespace kavrell
