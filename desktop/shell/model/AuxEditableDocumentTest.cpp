/*
 * Checks how a document answers close requests, picks the window for its sheets and announces
 * edits, with and without a sidebar editor. A scripted presenter answers the alerts, so a test
 * names the button to press and reads back what was shown. The fixture stacks one header, and
 * editInSidebar opens an editor under it for the tests that need one.
 */
#include "desktop/shell/model/AuxEditableDocument.h"

#include <gtest/gtest.h>

#include "desktop/shell/model/testing/AuxEditFixtures.h"
#include "desktop/shell/model/testing/ScriptedAlertPresenter.h"

namespace kavrell {
namespace {

using testing::TestDocument;
using testing::TestEditor;
using testing::TestSidebar;

class AuxEditableDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setAlertPresenter(alerts);
    sidebar->items = {"a"};
    sidebar->restack();
    document->ownWindow = &ownWindow;
  }
  // The presenter is set for the whole program, so it is taken away again before another test can
  // meet it.
  void TearDown() override { setAlertPresenter(nullptr); }

  // Edits the document under the sidebar's header, in the archive window.
  std::shared_ptr<TestEditor> editInSidebar() {
    auto header = sidebar->header(0);
    auto editor = std::make_shared<TestEditor>(header, document);
    // windowForSheet falls back to the own window when the editor has none, so the editor needs
    // this one for the sheet tests.
    editor->window = &archiveWindow;
    header->setEditor(editor);
    header->viewDidAppear();
    return editor;
  }
  // Asks whether the own window may close; the answers the callback got.
  std::vector<bool> closeOwnWindow() {
    std::vector<bool> answers;
    // The list is returned right after this call, so only answers given before it returns are
    // counted.
    document->shouldCloseWindowController(&delegate, [&](AuxEditableDocument&, bool ok) { answers.push_back(ok); });
    return answers;
  }

  // Only the addresses of these two ints matter: windows are compared by identity.
  int ownWindow = 0;
  int archiveWindow = 0;
  // This delegate is no document, yet its requests still reach the save question, because the
  // document puts itself in its place.
  DocumentDelegate delegate;
  std::shared_ptr<testing::ScriptedAlertPresenter> alerts = std::make_shared<testing::ScriptedAlertPresenter>();
  std::shared_ptr<TestSidebar> sidebar = std::make_shared<TestSidebar>();
  std::shared_ptr<TestDocument> document = std::make_shared<TestDocument>();
};

TEST_F(AuxEditableDocumentTest, SheetsGoToTheArchiveWindowWhileOnlyTheSidebarShowsTheDocument) {
  EXPECT_EQ(document->windowForSheet(), &ownWindow);
  auto editor = editInSidebar();
  EXPECT_EQ(document->windowForSheet(), &archiveWindow);
  document->ownWindowVisible = true;
  EXPECT_EQ(document->windowForSheet(), &ownWindow);
}

TEST_F(AuxEditableDocumentTest, CloseWaitsForTheSidebarButCloseAllClosesEditorAndDocument) {
  auto editor = editInSidebar();
  document->updateChangeCount(DocumentChangeKind::Done);
  document->close();
  EXPECT_FALSE(document->isClosed());
  document->closeAll();
  EXPECT_FALSE(sidebar->header(0)->editing());
  EXPECT_EQ(document->auxiliaryViewController(), nullptr);
  EXPECT_TRUE(document->isClosed());
  // closeNow is reached twice, first from the header's closeEditor and then from closeAll, but the
  // windows close once.
  EXPECT_EQ(document->windowsClosed, 1);
  EXPECT_TRUE(alerts->shown().empty());  // edits are not asked about
}

TEST_F(AuxEditableDocumentTest, OwnWindowClosesFreelyWhileASidebarEditsTheDocument) {
  auto editor = editInSidebar();
  document->updateChangeCount(DocumentChangeKind::Done);
  EXPECT_EQ(closeOwnWindow(), std::vector<bool>{true});
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(AuxEditableDocumentTest, OwnWindowOfAnEditedDocumentAsksToSave) {
  EXPECT_EQ(closeOwnWindow(), std::vector<bool>{true});  // unedited: not asked
  document->updateChangeCount(DocumentChangeKind::Done);
  struct Case {
    const char* button;
    bool saveSucceeds;
    bool closes;
  };
  // One document goes through all the cases, so their order matters: the first three leave it
  // edited, and the save that succeeds comes last because it clears the edits.
  for (const Case& c : {Case{"Cancel", true, false}, Case{"Save", false, false}, Case{"Don\u2019t Save", true, true},
                        Case{"Save", true, true}}) {
    SCOPED_TRACE(c.button);
    document->saveSucceeds = c.saveSucceeds;
    alerts->answerWithButton(c.button);
    EXPECT_EQ(closeOwnWindow(), std::vector<bool>{c.closes});
  }
  // Save was pressed twice, failing once and succeeding once; the other buttons do not reach
  // saveDocument.
  EXPECT_EQ(document->saves, 2);
  EXPECT_FALSE(document->isDocumentEdited());
  EXPECT_TRUE(alerts->unmatchedTitles().empty());
  // The question is a sheet on the document's window.
  EXPECT_EQ(alerts->sheetWindows().front(), &ownWindow);
}

TEST_F(AuxEditableDocumentTest, CallbacksReachOnlyAGivenDelegate) {
  std::vector<std::pair<AuxEditableDocument*, bool>> calls;
  DocumentCallback callback = [&](AuxEditableDocument& doc, bool flag) { calls.push_back({&doc, flag}); };
  document->sendDidSave(true, &delegate, callback);
  document->sendShouldClose(false, &delegate, callback);
  // With no delegate the callback is dropped, so three sends give two calls.
  document->sendDidSave(true, nullptr, callback);
  EXPECT_EQ(calls, (std::vector<std::pair<AuxEditableDocument*, bool>>{{document.get(), true}, {document.get(), false}}));
}

TEST_F(AuxEditableDocumentTest, WindowsAreMadeOnlyForADocumentWithoutThem) {
  document->showWindows();
  // The second call finds window controllers and only shows them.
  document->showWindows();
  EXPECT_EQ(document->windowControllersMade, 1);
  EXPECT_EQ(document->windowsShown, 2);
}

TEST_F(AuxEditableDocumentTest, EditedFlagIsAnnouncedForTheHeadersSaveControls) {
  std::vector<bool> seen;
  auto token = document->observe("documentEdited", [&](const KeyValueChange&) {
    seen.push_back(document->isDocumentEdited());
  });
  // The count runs 1, 0, 1, 0, so the flag flips at each step, and the observer already reads the
  // new value.
  document->updateChangeCount(DocumentChangeKind::Done);
  document->updateChangeCount(DocumentChangeKind::Undone);
  document->updateChangeCount(DocumentChangeKind::Redone);
  document->updateChangeCount(DocumentChangeKind::Cleared);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace kavrell
