// The shared table of files and folders: adding through the panel and by dropping,
// removing, the undo steps each change leaves, and drops it must refuse.
#include <gtest/gtest.h>

#include <QMimeData>
#include <QTableView>
#include <QUrl>
#include <fstream>

#include "desktop/browser/views/ItemTableViewController.h"
#include "desktop/shell/model/UndoManager.h"
#include "desktop/shell/model/testing/ScriptedPanelPresenter.h"
#include "foundation/testing/TestSupport.h"
#include "platform/Dispatch.h"
#include "platform/testing/TestSupport.h"

namespace kavrell {
namespace {

// Hands the controller whatever `list` and `undo` hold at the moment of the call. Both are public
// and replaceable, so a test can swap the list or take away the undo manager midway and see how
// the controller follows.
class ListDelegate : public ItemTableDelegate {
 public:
  std::shared_ptr<MinimalItemArray> itemSourceForTable(ItemTableViewController&) override { return list; }
  std::shared_ptr<UndoManager> undoManager() override { return undo; }
  std::shared_ptr<MinimalItemArray> list = std::make_shared<MinimalItemArray>();
  std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
};

// Builds a small tree on disk and a table over a list that starts empty, with a scripted presenter
// answering for the open panel. Folder a holds a/inner/file, which gives the tests a path that
// lies inside another item; b and c stand beside it.
class ItemTableWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"a", "a/inner", "b"}) std::filesystem::create_directories(folder_.at(folder));
    std::ofstream(folder_.at("a/inner/file")) << "x";
    std::ofstream(folder_.at("c")) << "x";
    table_.setDelegate(&delegate_);
    table_.awakeFromNib();
    setPanelPresenter(panels_);
  }
  // The presenter is installed outside the fixture, so it has to be taken out here. The main queue
  // is then emptied while the table and the delegate still exist for the work posted to it.
  void TearDown() override {
    setPanelPresenter(nullptr);
    drainMainQueue();
  }
  // Reads the display text in row order, so comparing the result checks the sorting as well as the
  // contents.
  std::vector<std::string> shown() {
    std::vector<std::string> rows;
    for (int row = 0; row < view_.model()->rowCount(); ++row)
      rows.push_back(view_.model()->index(row, 0).data().toString().toStdString());
    return rows;
  }
  std::string at(const char* name) const { return folder_.at(name); }
  // Ends the event, as the main queue's turn does, so the next change is a step of its own.
  void endEvent() { drainMainQueue(); }
  // The caller keeps ownership of the data; the model is handed a raw pointer.
  static std::unique_ptr<QMimeData> fileDrop(const std::vector<std::string>& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
    data->setUrls(urls);
    return data;
  }

  testing::TemporaryFolder folder_;
  QTableView view_;
  ItemTableViewController table_{&view_};
  ListDelegate delegate_;
  std::shared_ptr<testing::ScriptedPanelPresenter> panels_ = std::make_shared<testing::ScriptedPanelPresenter>();
};

// Three changes count as steps: adding a, adding b and c together, and removing b. The undo calls
// at the end walk back through them, and running out exactly at the empty list shows that the
// nested file and the cancelled panel left no step.
TEST_F(ItemTableWidgetTest, PanelAddsFoldersAndFilesAndEachChangeIsOneUndoStep) {
  panels_->answerWithPaths({at("a")});
  table_.doAddItems(nullptr);
  ASSERT_EQ(panels_->shown().size(), 1u);
  const PanelRequest panel = panels_->shown()[0];
  EXPECT_EQ(panel.title, "Choose Items");
  EXPECT_EQ(panel.prompt, "Add");
  EXPECT_TRUE(panel.canChooseFiles && panel.canChooseDirectories && panel.allowsMultipleSelection);
  EXPECT_EQ(shown(), std::vector<std::string>{at("a")});
  endEvent();
  // A file inside the listed folder changes nothing: no step for it.
  panels_->answerWithPaths({at("a/inner/file")});
  table_.doAddItems(nullptr);
  endEvent();
  panels_->answerCancel();
  table_.doAddItems(nullptr);
  endEvent();
  EXPECT_EQ(shown(), std::vector<std::string>{at("a")});
  // The name would read the same had the nested file been recorded; the undo calls at the end of
  // the test settle that.
  EXPECT_EQ(delegate_.undo->undoActionName(), ItemTableViewController::kAddItemsAction);

  // Chosen as c then b, but expected as b then c, since the list sorts itself.
  panels_->answerWithPaths({at("c"), at("b")});
  table_.doAddItems(nullptr);
  endEvent();
  EXPECT_EQ(shown(), (std::vector<std::string>{at("a"), at("b"), at("c")}));

  // Row 1 of a, b, c is b.
  view_.selectRow(1);
  table_.doRemoveSelectedItems(nullptr);
  endEvent();
  EXPECT_EQ(shown(), (std::vector<std::string>{at("a"), at("c")}));
  EXPECT_EQ(delegate_.undo->undoActionName(), ItemTableViewController::kRemoveItemsAction);
  delegate_.undo->undo();
  EXPECT_EQ(shown(), (std::vector<std::string>{at("a"), at("b"), at("c")}));
  delegate_.undo->redo();
  EXPECT_EQ(shown(), (std::vector<std::string>{at("a"), at("c")}));
  // The first call puts b back; the second takes out b and c together, as they came from one panel
  // answer.
  delegate_.undo->undo();
  delegate_.undo->undo();
  EXPECT_EQ(shown(), std::vector<std::string>{at("a")});
  delegate_.undo->undo();
  EXPECT_TRUE(shown().empty());
  EXPECT_FALSE(delegate_.undo->canUndo());
}

TEST_F(ItemTableWidgetTest, DropsAddLocalFilesAndRefuseWhatNamesNone) {
  QAbstractItemModel& model = *view_.model();
  // Dropped onto the middle of the table: the list's own order decides the place.
  delegate_.list->addPath(WBPath::pathWithPath(at("a")));
  delegate_.list->addPath(WBPath::pathWithPath(at("c")));
  auto files = fileDrop({at("b")});
  EXPECT_TRUE(model.dropMimeData(files.get(), Qt::CopyAction, 1, 0, {}));
  EXPECT_EQ(shown(), (std::vector<std::string>{at("a"), at("b"), at("c")}));
  endEvent();
  EXPECT_EQ(delegate_.undo->undoActionName(), ItemTableViewController::kAddItemsAction);
  // Clears the step of the accepted drop, so that canUndo below speaks for the refused drops
  // alone.
  delegate_.undo->removeAllActions();

  // A drag that announces file names with an empty list, or only remote ones, is refused
  // with a log line; text without file names is not even offered.
  testing::SharedCaptureLogr log;
  QMimeData empty;
  empty.setData(QStringLiteral("text/uri-list"), QByteArray());
  QMimeData remote;
  remote.setUrls({QUrl(QStringLiteral("https://example.org/file"))});
  QMimeData text;
  text.setText(QStringLiteral("/etc"));
  // Both carry the URL list format, which is enough for the offer to be accepted. The drop itself
  // has to read the URLs, and it fails because none is a local file.
  for (QMimeData* data : {&empty, &remote}) {
    EXPECT_TRUE(model.canDropMimeData(data, Qt::CopyAction, -1, -1, {}));
    EXPECT_FALSE(model.dropMimeData(data, Qt::CopyAction, -1, -1, {}));
  }
  EXPECT_FALSE(model.canDropMimeData(&text, Qt::CopyAction, -1, -1, {}));
  EXPECT_FALSE(model.dropMimeData(&text, Qt::CopyAction, -1, -1, {}));
  // These files were accepted above as a copy; here the move action is what gets them refused.
  EXPECT_FALSE(model.canDropMimeData(files.get(), Qt::MoveAction, -1, -1, {}));
  EXPECT_EQ(shown().size(), 3u);
  EXPECT_FALSE(delegate_.undo->canUndo());
  // Flushed first, so that lines still buffered in the logger are in the text that is searched.
  log.logger()->flush();
  const std::string written = log.logger()->text();
  size_t refusals = 0;
  // `at` is a position in the log here and hides the fixture's at(). Two hits mean one line for
  // each drag of the loop, and none for the plain text.
  for (size_t at = written.find("holds no local file"); at != std::string::npos;
       at = written.find("holds no local file", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 2u);
}

TEST_F(ItemTableWidgetTest, FollowsTheListTheDelegateHandsOutAndRecordsNothingWithoutAnUndoManager) {
  delegate_.list->addPath(WBPath::pathWithPath(at("a")));
  EXPECT_EQ(table_.activeItemArray(), delegate_.list);
  auto other = std::make_shared<MinimalItemArray>();
  other->addPath(WBPath::pathWithPath(at("b")));
  delegate_.list = other;
  // Swapping the delegate's member tells the controller nothing; it is this request that makes it
  // take up the new list.
  EXPECT_EQ(table_.activeItemArray(), other);
  EXPECT_EQ(shown(), std::vector<std::string>{at("b")});
  // The table now observes the new list only.
  other->addPath(WBPath::pathWithPath(at("c")));
  EXPECT_EQ(view_.model()->rowCount(), 2);

  // Without an undo manager the drop must still go through: b and c plus the dropped a make three
  // rows.
  delegate_.undo = nullptr;
  auto files = fileDrop({at("a")});
  EXPECT_TRUE(view_.model()->dropMimeData(files.get(), Qt::CopyAction, -1, 0, {}));
  EXPECT_EQ(shown().size(), 3u);
}

}  // namespace
}  // namespace kavrell
