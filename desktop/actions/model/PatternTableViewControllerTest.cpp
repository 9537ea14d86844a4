// The pattern editor's rows without a window: what drops, drags, additions and removals
// do to the list, the undo steps they leave, and the checks of edited fields.
#include "desktop/actions/model/PatternTableViewController.h"

#include <gtest/gtest.h>

#include "desktop/actions/model/PlaceholderPatternFilterDef.h"
#include "desktop/shell/model/UndoManager.h"
#include "platform/Dispatch.h"

namespace kavrell {
namespace {

using Patterns = PatternTableViewController::Patterns;

std::shared_ptr<PatternFilterDef> parsed(const std::string& text, bool rooted = false) {
  auto pattern = PatternFilterDef::filterDefFromString(
      text, rooted ? PatternFilterDef::repositoryEnvironment() : PatternFilterDef::itemEnvironment());
  EXPECT_TRUE(pattern) << text;
  return pattern;
}

std::vector<std::string> texts(const Patterns& patterns) {
  std::vector<std::string> all;
  for (const auto& pattern : patterns) all.push_back(pattern->copyDefinition()->canonicalPattern());
  return all;
}

class PatternTableViewControllerTest : public ::testing::Test {
 protected:
  void TearDown() override { drainMainQueue(); }
  // Ends the current event's undo group, as the end of a turn of the main queue does.
  void endEvent() { drainMainQueue(); }

  std::shared_ptr<UndoManager> undo = std::make_shared<UndoManager>();
  std::shared_ptr<PatternTableViewController> table = PatternTableViewController::make(undo);
};

TEST_F(PatternTableViewControllerTest, DroppedTextInsertsOnlyNewValidPatternsAsOneStep) {
  table->setFilterDefs(Patterns{parsed("Library//Caches"), parsed("//*.o"), parsed("//*.tmp")});
  endEvent();
  undo->removeAllActions();
  int reloads = 0;
  table->rowsChanged = [&] { ++reloads; };
  // One line is invalid, one equals a row, an empty line makes nothing.
  ASSERT_TRUE(table->acceptDrop(std::string("//*.bak\na//b/\n//*.o\n\n"), 1));
  EXPECT_EQ(texts(table->filterDefs()),
            (std::vector<std::string>{"Library//Caches", "//*.bak", "//*.o", "//*.tmp"}));
  EXPECT_EQ(reloads, 1);
  endEvent();
  EXPECT_EQ(undo->undoActionName(), PatternTableViewController::kAddPatternsAction);
  undo->undo();
  EXPECT_EQ(texts(table->filterDefs()), (std::vector<std::string>{"Library//Caches", "//*.o", "//*.tmp"}));
  EXPECT_FALSE(undo->canUndo());
  undo->redo();
  EXPECT_EQ(table->filterDefs().size(), 4u);

  // Nothing new: no step. No text at all: the drop is refused.
  endEvent();
  undo->removeAllActions();
  EXPECT_TRUE(table->acceptDrop(std::string("//*.o\nnot//valid/[/"), 0));
  EXPECT_FALSE(table->acceptDrop(std::nullopt, 0));
  EXPECT_FALSE(undo->canUndo());
  EXPECT_EQ(table->filterDefs().size(), 4u);
}

TEST_F(PatternTableViewControllerTest, AbsolutePathsDropOnlyIntoArchiveWidePatterns) {
  for (bool archiveWide : {true, false}) {
    auto editor = PatternTableViewController::make(nullptr);
    editor->setRepositoryPatterns(archiveWide);
    editor->acceptDrop(std::string("/var//*.log\n//*.o"), 0);
    SCOPED_TRACE(archiveWide);
    ASSERT_EQ(editor->filterDefs().size(), archiveWide ? 2u : 1u);
    EXPECT_EQ(editor->filterDefs()[0]->rooted(), archiveWide);
    // Texts added as strings follow the same environment.
    editor->addPatternStrings({"/usr//*.a", "a//", "//*.c"});
    EXPECT_EQ(editor->filterDefs().size(), archiveWide ? 4u : 2u);
  }
}

TEST_F(PatternTableViewControllerTest, AddingRemovingAndSettingAgainLeaveTheRightSteps) {
  table->setRepositoryPatterns(true);
  const auto given = parsed("//*.o", true);
  table->setFilterDefs(Patterns{given});
  // A pattern handed in is copied; from then on the row keeps its object.
  const auto kept = table->filterDefs()[0];
  EXPECT_NE(kept, given);
  endEvent();
  undo->removeAllActions();

  // An equal pattern already listed is found, not added.
  EXPECT_EQ(table->addAndEditPattern(parsed("//*.o", true)), 0u);
  EXPECT_FALSE(undo->canUndo());
  // New patterns from the add menu: an empty glob, an empty regular expression, the
  // expert text; each one step, each set up for the archive.
  EXPECT_EQ(table->addGlobPattern(), 1u);
  endEvent();
  EXPECT_EQ(table->addRegExPattern(), 2u);
  endEvent();
  EXPECT_EQ(table->addExpertPattern(), 3u);
  endEvent();
  EXPECT_EQ(PatternTableViewController::readableType(*table->filterDefs()[1]), "glob");
  EXPECT_EQ(PatternTableViewController::readableType(*table->filterDefs()[2]), "regex");
  EXPECT_EQ(table->filterDefs()[3]->completePattern(), PatternTableViewController::kExpertPatternText);
  for (const auto& pattern : table->filterDefs()) EXPECT_TRUE(pattern->rooted());
  EXPECT_EQ(table->filterDefs()[0], kept);

  table->removePatterns({1, 3});
  endEvent();
  EXPECT_EQ(table->filterDefs().size(), 2u);
  EXPECT_EQ(undo->undoActionName(), PatternTableViewController::kRemovePatternsAction);
  undo->undo();
  EXPECT_EQ(table->filterDefs().size(), 4u);
  undo->redo();
  EXPECT_EQ(table->filterDefs().size(), 2u);

  // Removing nothing, or setting an equal list again, records nothing.
  endEvent();
  undo->removeAllActions();
  table->removePatterns({});
  Patterns same;
  for (const auto& pattern : table->filterDefs()) same.push_back(pattern->copyDefinition());
  table->setFilterDefs(same);
  EXPECT_FALSE(undo->canUndo());
}

TEST_F(PatternTableViewControllerTest, CellsTipsAndDraggedText) {
  auto complete = parsed("//a//b");
  auto invalid = PatternFilterDef::withType(PatternFilterDef::kGlob);
  invalid->setAnchorPath("a/");
  invalid->setSinglePattern("x");
  table->setFilterDefs(Patterns{parsed("Library//Caches"), complete, invalid,
                                PlaceholderPatternFilterDef::filterDefPlaceholder()});
  using Kind = PatternTableViewController::CellKind;
  EXPECT_EQ(table->cellKind(0), Kind::Simple);
  EXPECT_EQ(table->cellKind(1), Kind::Complete);
  EXPECT_EQ(table->cellKind(3), Kind::Multiple);
  EXPECT_STREQ(PatternTableViewController::cellIdentifier(Kind::Multiple), "multiple");
  EXPECT_EQ(table->toolTip(0), std::nullopt);
  EXPECT_EQ(table->toolTip(1), "//a//b");

  EXPECT_EQ(table->dragText({0, 1, 2, 3}), "Library//Caches\n//a//b");
  // Only invalid patterns and placeholders: nothing to drag.
  EXPECT_EQ(table->dragText({2, 3}), std::nullopt);
  // A placeholder copies as itself and equals only placeholders.
  auto placeholder = table->filterDefs()[3];
  EXPECT_EQ(placeholder->copy(), placeholder);
  EXPECT_TRUE(placeholder->isEqual(*PlaceholderPatternFilterDef::filterDefPlaceholder()));
  EXPECT_FALSE(placeholder->isEqual(*table->filterDefs()[0]));
}

TEST_F(PatternTableViewControllerTest, FieldChecksReportTheFirstFailingField) {
  const auto pattern = PatternFilterDef::withType(PatternFilterDef::kGlob);
  using Problem = PatternTableViewController::FieldProblem;
  struct Case {
    const char* anchor;
    const char* single;
    std::optional<Problem> problem;
  } cases[] = {
      {"a/", "", Problem{kPatternAnchorPath, "Trailing / is not allowed here"}},
      {"a", "", Problem{kPatternSinglePattern, "Incomplete pattern"}},
      {"a", "x/y", Problem{kPatternSinglePattern, "Pattern cannot contain /"}},
      {"a", "*.o", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.anchor) + " | " + c.single);
    EXPECT_EQ(PatternTableViewController::validateSimpleFields(*pattern, c.anchor, c.single), c.problem);
  }
  const auto expert = parsed("//a//b");
  EXPECT_EQ(PatternTableViewController::validateCompleteField(*expert, "//a//b"), std::nullopt);
  auto problem = PatternTableViewController::validateCompleteField(*expert, "a//");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->field, kPatternCompletePattern);
  EXPECT_FALSE(problem->description.empty());
}

TEST_F(PatternTableViewControllerTest, FieldEditsAreAnnouncedWithTheirOldValueAndUndoRestoresIt) {
  auto pattern = PatternFilterDef::withType(PatternFilterDef::kGlob);
  pattern->setSinglePattern("*.o");
  table->setFilterDefs(Patterns{pattern});
  std::vector<PatternTableViewController::CellChange> changes;
  table->cellValueChanged = [&](const auto& change) { changes.push_back(change); };

  table->setPatternProperty(0, kPatternSinglePattern, std::string("*.a"));
  table->setPatternProperty(0, kPatternAnchorPath, std::string("Library"));
  table->setPatternProperty(0, kPatternPropagateIndefinitely, true);
  table->setPatternProperty(0, kPatternPropagateIndefinitely, true);  // no change: not announced
  ASSERT_EQ(changes.size(), 3u);
  const auto& row = table->filterDefs()[0];
  EXPECT_EQ(changes[0].filterDef, row);
  EXPECT_EQ(changes[0].old, PatternPropertyValue(std::string("*.o")));
  EXPECT_EQ(changes[1].old, PatternPropertyValue());
  EXPECT_EQ(changes[2].old, PatternPropertyValue(false));

  // Undone last first, each puts back what was there; a field that had no value has
  // none again.
  for (auto change = changes.rbegin(); change != changes.rend(); ++change)
    UndoPatternProperty(*change->filterDef, "objectValue." + change->path, change->old);
  EXPECT_EQ(row->singlePattern(), "*.o");
  EXPECT_EQ(row->anchorPath(), std::nullopt);
  EXPECT_FALSE(row->propagateIndefinitely());
}

}  // namespace
}  // namespace kavrell
