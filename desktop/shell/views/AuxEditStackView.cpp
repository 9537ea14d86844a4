/*
 * Keeps a column of borrowed widgets in step with a list given by the caller. Each call to setRows
 * empties the layout, releases the rows no longer listed and inserts the new list from the top.
 * Rows are held by guarded pointers, so one deleted elsewhere is skipped.
 */
#include "desktop/shell/views/AuxEditStackView.h"

#include <QVBoxLayout>
#include <algorithm>

namespace kavrell {

AuxEditStackView::AuxEditStackView(QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("auxEditStack"));
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  column_->addStretch(1);
}

AuxEditStackView::~AuxEditStackView() {
  // The rows are their controllers'; let them go before the stack deletes its children.
  setRows({}, {});
}

std::vector<QWidget*> AuxEditStackView::rows() const {
  std::vector<QWidget*> live;
  for (const QPointer<QWidget>& row : rows_) {
    if (row) live.push_back(row);
  }
  return live;
}

void AuxEditStackView::setRows(const std::vector<QWidget*>& rows, const std::vector<QWidget*>& fullWidth) {
  for (QWidget* old : this->rows()) {
    column_->removeWidget(old);
    // Going from {A, B} to {B, C}, A is hidden and unparented, while B stays visible and gets no
    // hide event.
    if (std::find(rows.begin(), rows.end(), old) == rows.end()) {
      old->hide();
      old->setParent(nullptr);
    }
  }
  rows_.assign(rows.begin(), rows.end());
  int at = 0;
  for (QWidget* row : rows) {
    if (row->parentWidget() != this) row->setParent(this);
    // Counting from 0 keeps the rows above the stretch added in the constructor.
    column_->insertWidget(at++, row);
    row->show();
  }
  for (QWidget* row : fullWidth) {
    QSizePolicy policy = row->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    row->setSizePolicy(policy);
  }
}

}  // namespace kavrell
