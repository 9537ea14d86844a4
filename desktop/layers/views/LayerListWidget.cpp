/*
 * Shows the layers in a table with draggable shades over it, and serves the list controller as its
 * window. Rows, unshaded range and dates come from the data model in reload, which feeds the table
 * model and the shade delegate before the shade controller places the shades. Changes arrive
 * either as a notification, handled at once, or as key-value changes, gathered into one queued
 * reload. Keys and double clicks go to the list controller, which calls back here to ask about a
 * merge or to pass on a merge or deletion. Call attach to start following the data model and
 * detach to stop.
 */
#include "desktop/layers/views/LayerListWidget.h"

#include <QApplication>
#include <cmath>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/LayerRowItem.h"
#include "desktop/layers/model/ShadeControllerWayBackHost.h"
#include "desktop/layers/views/LayerListTableModel.h"
#include "desktop/layers/views/ShadeHostWidget.h"

namespace kavrell {

LayerListWidget::LayerListWidget(std::shared_ptr<BrowserDataModel> dataModel,
                                 std::shared_ptr<RepositoryViewCriteria> criteria, Commands commands, QWidget* parent)
    : QWidget(parent), dataModel_(std::move(dataModel)), criteria_(std::move(criteria)), commands_(std::move(commands)) {
  setObjectName(QStringLiteral("layerList"));
  shadeSource_ = std::make_unique<DataModelShadeSource>(dataModel_);
  listSource_ = std::make_unique<DataModelLayerListSource>(dataModel_, criteria_);
  controller_ = std::make_unique<LayerListController>(*listSource_, *this);
  // With this widget as the timer's context, work still waiting when the widget is destroyed is
  // dropped.
  shadeController_ = std::make_unique<ShadeRangeController>(host_, *shadeSource_, [this](std::function<void()> run) {
    QTimer::singleShot(0, this, std::move(run));
  });

  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("layerTable"));
  model_ = new LayerListTableModel(table_);
  table_->setModel(model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setShowGrid(false);
  table_->verticalHeader()->hide();
  // Fixed rows all have the default height, which the shade geometry and rectOfRow multiply by the
  // row number.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The shades work in content points: the scroll bars count points too.
  table_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // The filter sees key presses before the table does, so the list controller can take them over.
  table_->installEventFilter(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(table_);

  shadeHost_ = new ShadeHostWidget(table_->viewport(), *shadeController_, table_);
  shadeHost_->contentOffset = [this] {
    return QPointF(table_->horizontalScrollBar()->value(), table_->verticalScrollBar()->value());
  };
  // Moves one point per call while the pointer is above or below the viewport. The result says
  // whether the bar moved, so it is false inside the viewport and at either end of the list.
  shadeHost_->autoscroll = [this](QPoint pointer) {
    QScrollBar* bar = table_->verticalScrollBar();
    const int before = bar->value();
    if (pointer.y() < 0) bar->setValue(before - 1);
    else if (pointer.y() > table_->viewport()->height()) bar->setValue(before + 1);
    return bar->value() != before;
  };
  table_->viewport()->installEventFilter(this);
  connect(table_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    if (shadeHost_ != nullptr) shadeHost_->update();
    emit layersChanged();
  });
  connect(table_->horizontalHeader(), &QHeaderView::sectionResized, this, [this] { emit layersChanged(); });
  connect(table_, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    controller_->doubleClick(index.row(), QApplication::keyboardModifiers() & Qt::AltModifier);
  });
}

// The table and the shade host over it go first: they refer to the models held here.
LayerListWidget::~LayerListWidget() {
  detach();
  delete table_;
  // The closures from wayBackShadeHost test this pointer as well as their QPointer, which can
  // still be set while this destructor runs.
  table_ = nullptr;
  shadeHost_ = nullptr;
}

void LayerListWidget::attach() {
  // Makes a repeated attach replace the earlier observers instead of doubling them.
  detach();
  center_ = dataModel_->notificationCenter();
  if (center_ != nullptr) {
    QPointer<LayerListWidget> self(this);
    layersObserver_ = center_->addObserver(BrowserDataModel::kDidChangeLayersNotification, {},
                                           [self](const Notification&) {
                                             if (self) self->didChangeLayers();
                                           });
  }
  auto queue = [this](const KeyValueChange&) { scheduleReload(); };
  observations_.push_back(dataModel_->observe("layerItems", queue));
  observations_.push_back(dataModel_->observe("visibleLayerItems", queue));
  reload();
  shadeController_->didChangeLayers();
  // Rows run oldest first, so the last row is the newest layer. For an empty list the row is -1,
  // which scrollRowToVisible ignores.
  if (controller_->didOpenRepository()) scrollRowToVisible(model_->rowCount() - 1);
}

void LayerListWidget::detach() {
  if (center_ != nullptr) center_->removeObserver(layersObserver_);
  center_ = nullptr;
  observations_.clear();
}

void LayerListWidget::scheduleReload() {
  // The two observed keys often change together; all changes before the queued call runs share a
  // single reload.
  if (reloadQueued_) return;
  reloadQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the reload, so that a change made during it can queue another one.
        reloadQueued_ = false;
        reload();
        shadeController_->didChangeLayers();
      },
      Qt::QueuedConnection);
}

void LayerListWidget::reload() {
  const auto rows = dataModel_->isOpen() ? dataModel_->visibleLayerItems() : std::vector<std::shared_ptr<LayerRowItem>>{};
  const auto unshaded = dataModel_->isOpen() ? dataModel_->visibleUnshadedRange() : std::pair<int64_t, int64_t>{0, 0};
  // The rows go in first, because the trimming below reads the selection and builds indexes from
  // this model.
  model_->setRows(rows, unshaded);
  std::vector<ShadeDate> dates;
  dates.reserve(rows.size());
  // A null row still gets an empty date, which keeps date positions equal to row numbers.
  for (const auto& row : rows) dates.push_back(row ? row->date() : std::nullopt);
  delegate_.setRowDates(std::move(dates));
  updateGeometryOfShades();
  // Rows that stayed selected through an unchanged list may now lie under a shade, and losing the
  // selectable flag does not deselect them.
  trimSelectionToUnshaded();
  emit layersChanged();
}

void LayerListWidget::didChangeLayers() {
  reload();
  shadeController_->didChangeLayers();
}

void LayerListWidget::updateGeometryOfShades() {
  const double rowHeight = table_->verticalHeader()->defaultSectionSize();
  // The delegate needs the new geometry before its bounds are passed to the host.
  delegate_.setGeometry(rowHeight, table_->viewport()->width(), table_->viewport()->height());
  host_.setBounds(delegate_.bounds());
}

void LayerListWidget::trimSelectionToUnshaded() {
  const auto rows = selectedRows();
  const auto trimmed = LayerListController::trimmedSelection(rows, dataModel_->isOpen()
                                                                        ? dataModel_->visibleUnshadedRange()
                                                                        : std::pair<int64_t, int64_t>{0, 0});
  // Leaving an unchanged selection alone avoids needless selection signals.
  if (trimmed == rows) return;
  QItemSelection selection;
  // Every column is selected, since selectedRows reports a row only when all its cells are.
  for (int64_t row : trimmed) selection.select(model_->index(int(row), 0), model_->index(int(row), model_->columnCount() - 1));
  table_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// The rectangle is in content points, without the scroll offset: row 3 at height 20 starts at 60
// wherever the list is scrolled. visibleContentRect uses the same coordinates, so the two can be
// compared.
QRect LayerListWidget::rectOfRow(int row) const {
  const int height = table_->verticalHeader()->defaultSectionSize();
  return {0, row * height, table_->viewport()->width(), height};
}

QRect LayerListWidget::visibleContentRect() const {
  const QPointF offset = shadeHost_->contentOffset();
  return {QPoint(int(offset.x()), int(offset.y())), table_->viewport()->size()};
}

std::shared_ptr<WayBackShadeHost> LayerListWidget::wayBackShadeHost() {
  QPointer<LayerListWidget> self(this);
  ShadeControllerWayBackHost::Scrolling scrolling;
  scrolling.visibleHeight = [self] { return self && self->table_ ? double(self->table_->viewport()->height()) : 0.0; };
  scrolling.scrollRectToVisible = [self](const PlaneRect& rect) {
    if (self && self->table_) self->scrollContentRectToVisible(QRectF(rect.x, rect.y, rect.width, rect.height));
  };
  return std::make_shared<ShadeControllerWayBackHost>(
      [self]() -> ShadeRangeController* { return self && self->table_ ? self->shadeController_.get() : nullptr; },
      std::move(scrolling));
}

// Scrolls by the least amount that shows the rectangle. With the top at 100 and 300 visible, a
// rectangle from 50 to 70 gives 50, and one from 390 to 420 gives 120. For one taller than the
// viewport, such as 150 to 550, the minimum picks 150, so its top edge is shown.
void LayerListWidget::scrollContentRectToVisible(const QRectF& rect) {
  QScrollBar* bar = table_->verticalScrollBar();
  const double top = bar->value();
  const double height = table_->viewport()->height();
  double target = top;
  if (rect.top() < top) target = rect.top();
  else if (rect.bottom() > top + height) target = std::min(rect.top(), rect.bottom() - height);
  bar->setValue(int(std::lround(target)));
}

bool LayerListWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    using Key = LayerListController::Key;
    const Key which = key->key() == Qt::Key_Up ? Key::UpArrow : key->key() == Qt::Key_Down ? Key::DownArrow : Key::Other;
    const LayerListController::Modifiers modifiers{.control = bool(key->modifiers() & Qt::ControlModifier),
                                                   .option = bool(key->modifiers() & Qt::AltModifier)};
    // Returning true consumes the key, and the table's own handling is skipped.
    return controller_->keyDown(which, modifiers);
  }
  if (watched == table_->viewport() && event->type() == QEvent::Resize) {
    // The viewport already has its new size when this event arrives. The event is then passed on,
    // so the table still handles the resize itself.
    updateGeometryOfShades();
    shadeController_->didChangeDimensions();
    emit layersChanged();
  }
  return false;
}

// ---- LayerListWindow ----

std::vector<int64_t> LayerListWidget::selectedRows() {
  std::vector<int64_t> rows;
  if (!table_->selectionModel()) return rows;
  for (const QModelIndex& index : table_->selectionModel()->selectedRows()) rows.push_back(index.row());
  // The selection model promises no order, while trimSelectionToUnshaded compares lists element by
  // element.
  std::sort(rows.begin(), rows.end());
  return rows;
}

void LayerListWidget::scrollRowToVisible(int64_t row) {
  if (row < 0 || row >= model_->rowCount()) return;
  table_->scrollTo(model_->index(int(row), 0));
}

// Returns at once; the answer comes later, when the box finishes. Anything but the Merge button,
// including closing the box, answers false. If this widget is destroyed first, answer is not
// called.
void LayerListWidget::askMergeHiddenLayers(std::function<void(bool merge)> answer) {
  auto* box = new QMessageBox(QMessageBox::Warning, tr("Merge hidden layers?"),
                              tr("Merge hidden layers?"), QMessageBox::NoButton, window());
  box->setInformativeText(tr("The selected layers span unrelated layers that were hidden from view. These layers will "
                             "also be merged if you continue."));
  QPushButton* merge = box->addButton(tr("Merge"), QMessageBox::AcceptRole);
  box->addButton(tr("Cancel"), QMessageBox::RejectRole);
  box->setWindowModality(Qt::WindowModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::finished, this, [box, merge, answer](int) { answer(box->clickedButton() == merge); });
  box->open();
}

void LayerListWidget::mergeLayersInRange(LayerSpan layers) {
  // A command that was not supplied is skipped, so the request then has no effect.
  if (commands_.mergeLayers) commands_.mergeLayers(layers);
}

void LayerListWidget::deleteLayersInRange(LayerSpan layers) {
  if (commands_.deleteLayers) commands_.deleteLayers(layers);
}

}  // namespace kavrell
