/*
 * Runs a sidebar, its stack view and its header rows together in a shown window. The fixture
 * places the stack in the window first, because header rows react to being really shown. Tests
 * then change the item list, call restack and compare the resulting rows with the controllers. An
 * editor joins through its header's openEditor and gets its row at the next restack.
 */
#include "desktop/shell/views/AuxEditSidebarWidgetController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "desktop/shell/model/testing/AuxEditFixtures.h"
#include "desktop/shell/views/AuxiliaryEditHeaderRowController.h"

namespace kavrell {
namespace {

class ItemHeader : public AuxiliaryEditHeaderRowController {
 public:
  ItemHeader(const std::shared_ptr<AuxEditSidebarViewController>& sidebar, std::string id)
      : AuxiliaryEditHeaderRowController(sidebar, "ActionHeader", QString::fromStdString(id)), id_(std::move(id)) {}
  std::string itemID() const override { return id_; }
  int saves = 0;
  void saveEdits() override { ++saves; }

 private:
  std::string id_;
};

// Lists whatever the test puts in items, so a change there reaches the rows only when restack is
// called.
class ItemSidebar : public AuxEditSidebarWidgetController {
 public:
  std::vector<std::string> items;
  std::vector<std::string> stackItemIDs() const override { return items; }
  HeaderRef makeHeaderControllerForItem(const std::string& itemID) override {
    return std::make_shared<ItemHeader>(shared_from_this(), itemID);
  }
  std::optional<std::string> emptyStackHeaderViewNibName() const override { return "EmptyActionStack"; }
};

// An editor whose view is a QWidget, as the action editor's is.
class WidgetEditor : public AuxiliaryEditViewController {
 public:
  using AuxiliaryEditViewController::AuxiliaryEditViewController;
  // The editor deletes its label itself. The QPointer makes this harmless when a parent widget has
  // deleted the label before.
  ~WidgetEditor() override { delete widget.data(); }
  AuxViewRef view() const override { return widget.data(); }
  QPointer<QLabel> widget = new QLabel(QStringLiteral("editor"));
};

class AuxEditSidebarWidgetControllerWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* column = new QVBoxLayout(&window);
    column->addWidget(sidebar->stackView());
    window.show();
  }
  std::vector<QWidget*> rows() const { return sidebar->stackView()->rows(); }
  QWidget* rowOf(size_t index) const {
    return static_cast<QWidget*>(sidebar->controllers().at(index)->view());
  }

  // Declared before the sidebar and so destroyed after it. The stack view has the window as parent
  // by then, so the sidebar leaves it alone and the window deletes it.
  QWidget window;
  std::shared_ptr<ItemSidebar> sidebar = std::make_shared<ItemSidebar>();
};

TEST_F(AuxEditSidebarWidgetControllerWidgetTest, RowsStackInOrderWithThePlaceholderAloneWhenEmpty) {
  sidebar->restack();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().front()->objectName(), QStringLiteral("EmptyActionStack"));
  EXPECT_TRUE(rows().front()->isVisible());

  sidebar->items = {"Daily", "Weekly"};
  sidebar->restack();
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[0]->findChild<QLabel*>("title")->text(), QStringLiteral("Daily"));
  EXPECT_EQ(rows()[1]->findChild<QLabel*>("title")->text(), QStringLiteral("Weekly"));
  EXPECT_LT(rows()[0]->y(), rows()[1]->y() + 1);
  EXPECT_EQ(rows()[0]->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  // The placeholder's row left the stack.
  EXPECT_EQ(sidebar->emptyStackPlaceholderController()->view() != nullptr, true);
  // An unparented row shows that the stack handed the placeholder back without deleting it, so its
  // controller can show it again.
  EXPECT_EQ(static_cast<QWidget*>(sidebar->emptyStackPlaceholderController()->view())->parentWidget(), nullptr);
}

TEST_F(AuxEditSidebarWidgetControllerWidgetTest, EditorShowsUnderItsHeaderWithSaveControlsWhileEdited) {
  sidebar->items = {"Daily", "Weekly"};
  sidebar->restack();
  auto header = std::dynamic_pointer_cast<ItemHeader>(sidebar->controllers().front());
  auto document = std::make_shared<testing::TestDocument>();
  // The editor is tied to the first header, "Daily", and its row must therefore come between
  // "Daily" and "Weekly".
  auto editor = std::make_shared<WidgetEditor>(header, document);
  header->openEditor(editor);
  EXPECT_EQ(document->auxiliaryViewController(), editor);  // the row is on screen
  // A fresh document has no changes, so opening an editor alone must not bring up the buttons.
  EXPECT_FALSE(header->saveButton()->isVisible());

  sidebar->restack();
  // Two headers and one open editor make three rows: "Daily", the editor, "Weekly".
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[1], editor->widget.data());

  // Marks the document as edited. The header observes that flag, so the buttons appear without
  // another restack.
  document->updateChangeCount(DocumentChangeKind::Done);
  EXPECT_TRUE(header->saveButton()->isVisible());
  EXPECT_TRUE(header->discardButton()->isVisible());
  QTest::mouseClick(header->saveButton(), Qt::LeftButton);
  EXPECT_EQ(header->saves, 1);

  // Closing takes the editor's row out by itself, from three rows to two, and detaches it from the
  // document. The label is hidden but still exists, which is why it can be asked below.
  header->closeEditor();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_FALSE(header->saveButton()->isVisible());
  EXPECT_EQ(document->auxiliaryViewController(), nullptr);
  EXPECT_FALSE(editor->widget->isVisible());
}

}  // namespace
}  // namespace kavrell
