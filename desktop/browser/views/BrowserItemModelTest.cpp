// The item model over real containers of an archive made by the built program: rows
// are the visible children in the sort order, loading shows the placeholder row, the
// containers' changes (visibility, a new layer range, a new sort) reach the views as
// row insertions, removals and layout changes, and Qt's model checker stays silent
// throughout.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <chrono>
#include <mutex>
#include <thread>

#include "catalog/layer/LayerContainerNode.h"
#include "catalog/layer/LayerDetails.h"
#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "desktop/browser/views/testing/BrowsedSample.h"
#include "platform/NotificationCenter.h"

namespace kavrell {
namespace {

using Names = std::vector<std::string>;

// Collects the warnings Qt's model checker prints while it lives.
class CheckerWarnings {
 public:
  CheckerWarnings() {
    active() = this;
    previous_ = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type != QtDebugMsg && active()) active()->messages.push_back(text.toStdString());
    });
  }
  ~CheckerWarnings() {
    qInstallMessageHandler(previous_);
    active() = nullptr;
  }
  std::vector<std::string> messages;

 private:
  static CheckerWarnings*& active() {
    static CheckerWarnings* current = nullptr;
    return current;
  }
  QtMessageHandler previous_;
};

class BrowserItemModelTest : public testing::BrowsedSample {};

using testing::drainUntilLoaded;

TEST_F(BrowserItemModelTest, RowsAreTheVisibleChildrenInSortOrderAndTheWholeTreePassesTheChecker) {
  EXPECT_EQ(model.rowCount(), 0);  // nothing is read before a view asks
  EXPECT_TRUE(model.canFetchMore({}));
  fetch();
  EXPECT_EQ(rowNames(), (Names{"docs", "Thing.pkg", "turn"}));
  QModelIndex docs = rowNamed("docs");
  ASSERT_TRUE(docs.isValid());
  EXPECT_TRUE(model.hasChildren(docs));
  fetch(docs);
  EXPECT_EQ(rowNames(docs), (Names{"café.txt", "file 2.txt", "file 10.txt", "keep.txt"}));
  EXPECT_EQ(model.parent(model.index(0, 3, docs)), docs);
  QModelIndex keep = rowNamed("keep.txt", docs);
  EXPECT_FALSE(model.hasChildren(keep));
  EXPECT_TRUE(model.flags(keep) & Qt::ItemIsSelectable);
  EXPECT_EQ(model.indexForNode(*model.nodeForIndex(keep)), keep);

  // The checker walks (and loads) every container below the root.
  CheckerWarnings warnings;
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  EXPECT_EQ(warnings.messages, Names{});
}

TEST_F(BrowserItemModelTest, TheArchiveTopShowsItsOwners) {
  // The top of the archive is where a window first opens.
  opened.model->setItemBrowserRootToNodeID(nullptr);
  auto top = opened.model->itemBrowserRoot();
  ASSERT_NE(top, nullptr);
  BrowserItemModel atTop;
  atTop.setRootContainer(top);
  ASSERT_TRUE(atTop.canFetchMore({}));
  atTop.fetchMore({});
  drainUntilLoaded(*top);
  ASSERT_GT(atTop.rowCount(), 0);
  auto owner = atTop.nodeForIndex(atTop.index(0, 0));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->kind(), "Owner");
  EXPECT_TRUE(atTop.hasChildren(atTop.index(0, 0)));
}

TEST_F(BrowserItemModelTest, ColumnsAndRolesShowTheNodesValues) {
  fetch();
  QModelIndex docs = rowNamed("docs");
  fetch(docs);
  QModelIndex keep = rowNamed("keep.txt", docs);
  auto node = model.nodeForIndex(keep);
  ASSERT_NE(node, nullptr);
  auto column = [&](int c, int role = Qt::DisplayRole) { return model.data(keep.siblingAtColumn(c), role); };
  EXPECT_EQ(column(BrowserItemModel::kSizeColumn).toString(), column(0, BrowserItemModel::SizeTextRole).toString());
  EXPECT_EQ(column(0, BrowserItemModel::SizeRole).toLongLong(), node->aggregateSize());
  EXPECT_EQ(column(BrowserItemModel::kKindColumn).toString().toStdString(), node->kind());
  EXPECT_TRUE(column(0, BrowserItemModel::ModifyDateRole).toDateTime().isValid());
  EXPECT_TRUE(column(0, BrowserItemModel::CaptureDateRole).toDateTime().isValid());
  EXPECT_FALSE(column(BrowserItemModel::kModColumn).toString().isEmpty());
  EXPECT_EQ(column(0, BrowserItemModel::BackgroundSelectorRole).toInt(), 0);
  EXPECT_FALSE(column(0, BrowserItemModel::PlaceholderRole).toBool());
  EXPECT_EQ(column(0, BrowserItemModel::NodeRole).value<std::shared_ptr<ItemBrowserNode>>(), node);
  EXPECT_NE(column(0, BrowserItemModel::IconNumberRole).toInt(), 0);
  EXPECT_FALSE(model.data(docs, Qt::ForegroundRole).isValid());
}

// Drawing reads the nodes on the main thread: what the rows show must be read from the
// archive by the loaders, not at the first drawing. The owner and volume rows at the top
// of the composite are the containers no folder listing reads for them.
TEST_F(BrowserItemModelTest, TopRowsAreReadByTheLoaderNotAtTheirFirstDrawing) {
  auto top = std::dynamic_pointer_cast<ItemBrowserContainer>(
      ItemBrowserNode::browserNodeForLayerNode(opened.model->compositeNode(), nullptr, opened.model));
  ASSERT_NE(top, nullptr);
  for (int level = 0; level < 2; ++level) {  // owners, then the first owner's volumes
    ASSERT_FALSE(testing::OpenedBrowserModel::children(top).empty()) << level;  // loads them
    model.setRootContainer(top);
    ASSERT_GT(model.rowCount(), 0) << level;
    for (int row = 0; row < model.rowCount(); ++row) {
      auto layer = std::dynamic_pointer_cast<LayerContainerNode>(model.nodeForIndex(model.index(row, 0))->layerNode());
      ASSERT_NE(layer, nullptr);
      auto details = layer->details();
      EXPECT_TRUE(!details || details->isResolved()) << level << ": " << (details ? details->className() : "");
    }
    top = std::dynamic_pointer_cast<ItemBrowserContainer>(model.nodeForIndex(model.index(0, 0)));
    ASSERT_NE(top, nullptr);
  }
}

TEST_F(BrowserItemModelTest, ASlowContainerShowsAnUnselectablePlaceholderRowUntilItsChildrenReplaceIt) {
  QSignalSpy progress(&model, &QAbstractItemModel::dataChanged);
  opened.model->lockComposite();  // the loader waits for it: the model's wait runs out
  CheckerWarnings warnings;
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  if (model.canFetchMore({})) model.fetchMore({});
  ASSERT_EQ(model.rowCount(), 1);
  QModelIndex placeholder = model.index(0, 0);
  EXPECT_TRUE(model.data(placeholder, BrowserItemModel::PlaceholderRole).toBool());
  EXPECT_EQ(model.data(placeholder).toString(), QString::fromUtf8("Collating\u2026"));
  EXPECT_FALSE(model.flags(placeholder) & Qt::ItemIsSelectable);
  EXPECT_FALSE(model.canFetchMore({}));
  double before = model.data(placeholder, BrowserItemModel::LoadProgressRole).toDouble();
  opened.model->unlockComposite();

  drainUntilLoaded(*root);
  EXPECT_EQ(rowNames(), (Names{"docs", "Thing.pkg", "turn"}));
  EXPECT_GE(progress.count(), 1);  // the placeholder row redraws as loading goes on
  EXPECT_GE(before, 0.0);
  EXPECT_EQ(warnings.messages, Names{});
}

TEST_F(BrowserItemModelTest, VisibilityChangesInsertAndRemoveRowsAtTheirSortedPlaces) {
  fetch();
  CheckerWarnings warnings;
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  QPersistentModelIndex turn = rowNamed("turn");
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

  criteria().setShowInvisibleItems(true);
  EXPECT_EQ(rowNames(), (Names{".dotfile", ".hidden", ".kavrell_exclude_patterns.txt", "docs", "Thing.pkg", "turn"}));
  EXPECT_GE(inserted.count(), 1);
  EXPECT_EQ(model.data(turn).toString(), "turn");  // the rows that stay keep their indexes
  EXPECT_EQ(turn.row(), 5);

  criteria().setShowInvisibleItems(false);
  EXPECT_EQ(rowNames(), (Names{"docs", "Thing.pkg", "turn"}));
  EXPECT_GE(removed.count(), 1);
  EXPECT_EQ(turn.row(), 2);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(warnings.messages, Names{});
}

TEST_F(BrowserItemModelTest, ANewSortOrderMovesRowsAndTheirPersistentIndexes) {
  fetch();
  QPersistentModelIndex docs = rowNamed("docs");
  fetch(docs);
  QPersistentModelIndex keep = rowNamed("keep.txt", docs);
  CheckerWarnings warnings;
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);

  criteria().setSortOrder(kSortByName, false);
  EXPECT_EQ(rowNames(), (Names{"turn", "Thing.pkg", "docs"}));
  EXPECT_EQ(rowNames(docs), (Names{"keep.txt", "file 10.txt", "file 2.txt", "café.txt"}));
  EXPECT_EQ(layout.count(), 1);
  EXPECT_EQ(keep.row(), 0);
  EXPECT_EQ(model.data(keep).toString(), "keep.txt");
  EXPECT_EQ(warnings.messages, Names{});
}

TEST_F(BrowserItemModelTest, ARangeChangeDropsTheRowsOfAFolderThatBecameAFileAndUpdatesKeptRows) {
  opened.model->setFirstLayer(0, 0);
  root = opened.model->itemBrowserRoot();
  model.setRootContainer(root);
  fetch();
  QModelIndex turnFolder = rowNamed("turn");
  ASSERT_TRUE(model.hasChildren(turnFolder));
  fetch(turnFolder);
  QPersistentModelIndex inner = rowNamed("inner.txt", turnFolder);
  ASSERT_TRUE(inner.isValid());
  QModelIndex docs = rowNamed("docs");
  fetch(docs);
  QPersistentModelIndex edit = rowNamed("edit.txt", docs);
  ASSERT_TRUE(edit.isValid());
  auto editNode = model.nodeForIndex(edit);
  (void)model.data(edit);  // drawn: its changes are followed from now on
  CheckerWarnings warnings;
  QAbstractItemModelTester checker(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  opened.model->setFirstLayer(0, 1);  // turn becomes a file, edit.txt grows
  ASSERT_EQ(opened.model->itemBrowserRoot(), root);
  EXPECT_FALSE(inner.isValid());
  QModelIndex turnFile = rowNamed("turn");
  ASSERT_TRUE(turnFile.isValid());
  EXPECT_FALSE(model.hasChildren(turnFile));
  EXPECT_EQ(model.rowCount(turnFile), 0);
  ASSERT_TRUE(edit.isValid());
  EXPECT_EQ(model.data(edit, BrowserItemModel::SizeRole).toLongLong(), 15);
  bool editChanged = false;
  for (const auto& signal : changed)
    editChanged = editChanged || model.nodeForIndex(signal[0].value<QModelIndex>()) == editNode;
  EXPECT_TRUE(editChanged);

  opened.model->setFirstLayer(0, 2);  // edit.txt deleted
  EXPECT_FALSE(edit.isValid());
  EXPECT_EQ(rowNames(docs), (Names{"café.txt", "file 2.txt", "file 10.txt", "keep.txt"}));
  EXPECT_EQ(warnings.messages, Names{});
}

}  // namespace
}  // namespace kavrell
