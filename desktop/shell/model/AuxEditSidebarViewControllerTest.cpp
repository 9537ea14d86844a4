/*
 * Runs a test sidebar through restacks and closes, and checks which header rows, editor views and
 * documents are left. The tests list items, call restack to get their headers, then open editors
 * on those headers; an opened editor's view enters the centre area only at the next restack. A
 * close runs from the sidebar through a header to its document, and that answer decides whether
 * the editor goes and whether the next header gets its turn.
 */
#include "desktop/shell/model/AuxEditSidebarViewController.h"

#include <gtest/gtest.h>

#include "desktop/shell/model/testing/AuxEditFixtures.h"

namespace kavrell {
namespace {

using testing::TestDocument;
using testing::TestEditor;
using testing::TestHeader;
using testing::TestSidebar;

// GoogleTest builds a new fixture for each test, so items, counters and open editors do not carry
// over.
class AuxEditSidebarViewControllerTest : public ::testing::Test {
 protected:
  // Opens an editor of a new document under the header, as a subclass does.
  std::shared_ptr<TestDocument> openEditor(const std::shared_ptr<AuxiliaryEditHeaderController>& header) {
    auto document = std::make_shared<TestDocument>();
    auto editor = std::make_shared<TestEditor>(header, document);
    editor->editorView = sidebar->views.make();
    header->setEditor(editor);
    // setEditor only stores the editor; this call attaches it to the document. Without it the
    // document would have no sidebar editor, and close() would not wait for one.
    header->viewDidAppear();
    return document;
  }

  std::shared_ptr<TestSidebar> sidebar = std::make_shared<TestSidebar>();
};

TEST_F(AuxEditSidebarViewControllerTest, PlaceholderRowStandsAloneOnlyWhenALayoutIsNamed) {
  sidebar->restack();
  EXPECT_TRUE(sidebar->controllers().empty());
  EXPECT_TRUE(sidebar->centre.empty());
  EXPECT_EQ(sidebar->emptyStackPlaceholderController(), nullptr);

  auto named = std::make_shared<TestSidebar>();
  named->placeholderNib = "EmptyActionStack";
  named->restack();
  auto placeholder = named->emptyStackPlaceholderController();
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->nibName(), "EmptyActionStack");
  EXPECT_EQ(named->emptyStackPlaceholderController(), placeholder);  // made once
  EXPECT_EQ(named->controllers(), std::vector<AuxEditSidebarViewController::HeaderRef>{placeholder});
  EXPECT_EQ(named->centre, std::vector<AuxViewRef>{placeholder->view()});

  // The placeholder counts as a controller while it stands alone, so the list must go from one
  // placeholder to one header, not grow to two.
  named->items = {"a"};
  named->restack();
  ASSERT_EQ(named->controllers().size(), 1u);
  EXPECT_EQ(named->header(0)->itemID(), "a");
  EXPECT_EQ(named->centre, std::vector<AuxViewRef>{named->header(0)->view()});
}

TEST_F(AuxEditSidebarViewControllerTest, RestackReusesHeadersAndTouchesTheStackOnlyWhenRowsChange) {
  sidebar->items = {"a", "b"};
  sidebar->restack();
  auto a = sidebar->header(0);
  auto b = sidebar->header(1);
  EXPECT_EQ(sidebar->centreSets, 1);
  EXPECT_EQ(sidebar->lastFullWidth, (std::vector<AuxViewRef>{a->view(), b->view()}));

  // With the same items no header is made again, and the count of centre replacements stays at 1.
  sidebar->restack();
  EXPECT_EQ(sidebar->madeFor, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sidebar->centreSets, 1);

  // Of the three rows only "c" is new: madeFor grows by that one entry, while the headers of "b"
  // and "a" move to places 0 and 2 as the same objects.
  sidebar->items = {"b", "c", "a"};
  sidebar->restack();
  EXPECT_EQ(sidebar->madeFor, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sidebar->header(0), b);
  EXPECT_EQ(sidebar->header(2), a);
  // Only the new row gets the full-width constraint.
  EXPECT_EQ(sidebar->lastFullWidth, std::vector<AuxViewRef>{sidebar->header(1)->view()});
  EXPECT_EQ(sidebar->centre, (std::vector<AuxViewRef>{b->view(), sidebar->header(1)->view(), a->view()}));

  // A header lives until a restack no longer lists its item.
  std::weak_ptr<TestHeader> goneB = b;
  // The test's own reference has to go first, as it would keep the header alive whatever the
  // sidebar does.
  b.reset();
  sidebar->items = {"a"};
  sidebar->restack();
  EXPECT_TRUE(goneB.expired());
  EXPECT_EQ(sidebar->controllers().size(), 1u);
}

TEST_F(AuxEditSidebarViewControllerTest, SidebarOutsideAWindowIsNotRestacked) {
  sidebar->inWindow = false;
  sidebar->items = {"a"};
  sidebar->restack();
  EXPECT_TRUE(sidebar->controllers().empty());
  // Not even the header factory was asked, so nothing is made that would later have to be thrown
  // away.
  EXPECT_TRUE(sidebar->madeFor.empty());
}

TEST_F(AuxEditSidebarViewControllerTest, OpenEditorLiesUnderItsHeaderUntilItCloses) {
  sidebar->items = {"a", "b"};
  sidebar->restack();
  auto a = sidebar->header(0);
  auto b = sidebar->header(1);
  auto document = openEditor(a);
  AuxViewRef editView = a->editView();
  ASSERT_NE(editView, nullptr);
  EXPECT_EQ(document->auxiliaryViewController(), a->editor());
  // Opening an editor does not restack by itself; this call puts its view between the two header
  // rows.
  sidebar->restack();
  EXPECT_EQ(sidebar->centre, (std::vector<AuxViewRef>{a->view(), editView, b->view()}));

  a->closeEditor();  // restacks
  EXPECT_FALSE(a->editing());
  EXPECT_EQ(a->editView(), nullptr);
  EXPECT_EQ(sidebar->centre, (std::vector<AuxViewRef>{a->view(), b->view()}));
  EXPECT_EQ(a->saveControlsHidden, true);
  EXPECT_EQ(document->auxiliaryViewController(), nullptr);
  EXPECT_TRUE(document->isClosed());  // no window of its own was showing it
}

TEST_F(AuxEditSidebarViewControllerTest, EditorsCloseTopToBottomAndTheFirstRefusalStopsTheChain) {
  sidebar->items = {"a", "b", "c"};
  sidebar->restack();
  auto a = sidebar->header(0);
  auto b = sidebar->header(1);
  auto c = sidebar->header(2);
  auto documentA = openEditor(a);
  auto documentB = openEditor(b);
  auto documentC = openEditor(c);
  // The refusal sits in the middle, so the first run has one editor before it to close and one
  // after it to leave alone.
  documentB->refusesToClose = true;

  std::vector<bool> answers;
  sidebar->closeAuxiliaryEditorsWithCompletionHandler([&](bool allClosed) { answers.push_back(allClosed); });
  // The handler runs once for the whole chain, not once for each editor.
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_FALSE(a->editing());
  EXPECT_TRUE(documentA->isClosed());
  EXPECT_TRUE(b->editing());
  EXPECT_TRUE(c->editing());
  EXPECT_EQ(documentC->closeQuestions, 0);  // never asked

  // The header "a" has lost its editor by now, so this run has only "b" and "c" left to close.
  documentB->refusesToClose = false;
  answers.clear();
  sidebar->closeAuxiliaryEditorsWithCompletionHandler([&](bool allClosed) { answers.push_back(allClosed); });
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(b->editing());
  EXPECT_FALSE(c->editing());
  EXPECT_TRUE(documentC->isClosed());
}

TEST_F(AuxEditSidebarViewControllerTest, EditorShownInItsOwnWindowTooClosesWithoutClosingTheDocument) {
  sidebar->items = {"a"};
  sidebar->restack();
  auto a = sidebar->header(0);
  auto document = openEditor(a);
  document->ownWindowVisible = true;
  document->refusesToClose = true;  // not even asked: the own window keeps it open
  document->updateChangeCount(DocumentChangeKind::Done);
  EXPECT_TRUE(sidebar->unsavedChanges());

  bool closed = false;
  sidebar->closeAuxiliaryEditorsWithCompletionHandler([&](bool allClosed) { closed = allClosed; });
  EXPECT_TRUE(closed);
  EXPECT_EQ(document->closeQuestions, 0);
  // closeEditor skips close() while the own window is visible, and the document keeps its change
  // count of 1.
  EXPECT_FALSE(document->isClosed());
  EXPECT_FALSE(sidebar->unsavedChanges());  // no header edits it any more
}

}  // namespace
}  // namespace kavrell
