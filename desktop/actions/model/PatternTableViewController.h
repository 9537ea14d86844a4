// PatternTableViewController: the pattern editor's rows and rules without a window: a
// list of exclusion patterns (PatternFilterDef) that the editor adds to, removes from,
// takes dropped text into and gives dragged rows out of as text. Every change of the
// list is one undo step ("Add Patterns" when it grew, else "Remove Patterns"); every
// edit of a row's field is announced to the owner (cellValueChanged) with the field's
// old value, so the owner can record its own undo step or mark itself changed.
//
// An archive-wide editor (repositoryPatterns) works in the archive environment, where
// patterns are rooted and absolute paths allowed. The undo manager, when given, must
// outlive the controller's undo steps (they hold the controller weakly). Main thread
// only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/actions/model/PatternFilterDefProperties.h"
#include "processing/PatternFilterDef.h"

namespace kavrell {

class UndoManager;

class PatternTableViewController : public std::enable_shared_from_this<PatternTableViewController> {
 public:
  using Pattern = std::shared_ptr<PatternFilterDef>;
  using Patterns = std::vector<Pattern>;
  using Rows = std::set<size_t>;

  static constexpr const char* kAddPatternsAction = "Add Patterns";
  static constexpr const char* kRemovePatternsAction = "Remove Patterns";
  static constexpr const char* kExpertPatternText = "path//pattern.*";

  // How a row is shown: its cell layout's identifier.
  enum class CellKind { Simple, Complete, Multiple };
  static const char* cellIdentifier(CellKind kind);

  // One field edit, as announced: the row's pattern, the field and its previous value.
  struct CellChange {
    Pattern filterDef;
    std::string path;
    PatternPropertyValue old;
  };

  // A field whose text does not validate, and why.
  struct FieldProblem {
    std::string field;  // kPatternAnchorPath, kPatternSinglePattern or kPatternCompletePattern
    std::string description;
    bool operator==(const FieldProblem&) const = default;
  };

  static std::shared_ptr<PatternTableViewController> make(std::shared_ptr<UndoManager> undoManager);

  bool repositoryPatterns() const { return repositoryPatterns_; }
  void setRepositoryPatterns(bool value) { repositoryPatterns_ = value; }
  std::optional<PatternFilterDef::Environment> patternEnvironment() const;
  const std::shared_ptr<UndoManager>& undoManager() const { return undoManager_; }

  // ---- Rows ----
  const Patterns& filterDefs() const { return filterDefs_; }
  // Replaces the rows (none: empty). A pattern already in the rows (the same object)
  // stays as it is; any other is copied and set up for the environment. A list that
  // differs from the old one is one undo step.
  void setFilterDefs(const std::optional<Patterns>& patterns);
  // The target of the undo steps.
  void undoItems(const Patterns& patterns) { setFilterDefs(patterns); }

  void addPattern(const Pattern& pattern) { addPatterns({pattern}); }
  void addPatterns(const Patterns& patterns) { addPatterns(patterns, filterDefs_.size()); }
  // Inserts, in order, each pattern not equal to a row already there; one undo step
  // when any was inserted, else nothing.
  void addPatterns(const Patterns& patterns, size_t aboveRow);
  // Parses the texts in the environment; invalid texts are dropped.
  void addPatternStrings(const std::vector<std::string>& texts);
  void removePatterns(const Rows& rows);

  // The add menu: a new empty glob or regular-expression pattern, or an expert one, is
  // added; the answer is the row to select and edit (an equal row already present is
  // the one answered).
  size_t addGlobPattern();
  size_t addRegExPattern();
  size_t addExpertPattern();
  size_t addAndEditPattern(const Pattern& pattern);

  // ---- Cells ----
  CellKind cellKind(size_t row) const;
  // The complete text of a complete row; none for the others.
  std::optional<std::string> toolTip(size_t row) const;
  // "regex" for a regular expression, "glob" otherwise.
  static std::string readableType(const PatternFilterDef& pattern);
  // Changes a field of a row's pattern; a real change is announced.
  void setPatternProperty(size_t row, const std::string& key, const PatternPropertyValue& value);
  std::function<void(const CellChange&)> cellValueChanged;
  // Called after every change of the rows (the view reloads and resizes).
  std::function<void()> rowsChanged;

  // The checks made when editing a field ends: the anchor path first, then the name
  // pattern; none when the texts pass.
  static std::optional<FieldProblem> validateSimpleFields(const PatternFilterDef& pattern, const std::string& anchor,
                                                          const std::string& singlePattern);
  static std::optional<FieldProblem> validateCompleteField(const PatternFilterDef& pattern, const std::string& text);

  // ---- Dragging ----
  // The rows' valid patterns as text, one a line; none when no valid pattern remains.
  std::optional<std::string> dragText(const Rows& rows) const;
  // A drop of plain text above a row: each line that makes a valid pattern is inserted
  // (one undo step); false when the drop carries no text.
  bool acceptDrop(const std::optional<std::string>& text, size_t row);

  explicit PatternTableViewController(std::shared_ptr<UndoManager> undoManager);

 private:
  void registerUndo(const Patterns& previous);
  size_t rowOfEqualPattern(const PatternFilterDef& pattern) const;

  std::shared_ptr<UndoManager> undoManager_;
  bool repositoryPatterns_ = false;
  Patterns filterDefs_;
};

}  // namespace kavrell
