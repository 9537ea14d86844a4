/*
 * Keeps an ordered list of patterns and funnels each change of it, whether from adding, removing,
 * dropping or undoing, through setFilterDefs. That method copies patterns new to the list,
 * compares the old and new lists, registers the undo step and then calls rowsChanged. Field edits
 * take a separate path: setPatternProperty changes the shared pattern object in place and reports
 * through cellValueChanged, without registering an undo itself. Undo steps need the controller to
 * be owned by a shared_ptr, as make() arranges.
 */
#include "desktop/actions/model/PatternTableViewController.h"

#include <algorithm>

#include "desktop/actions/model/PlaceholderPatternFilterDef.h"
#include "desktop/shell/model/UndoManager.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

// Order and length both count. The same object matches at once, two distinct objects are compared
// by isEqual, and a null matches only another null.
bool samePatterns(const PatternTableViewController::Patterns& a, const PatternTableViewController::Patterns& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x == y || (x && y && x->isEqual(*y)); });
}

std::string problemText(const std::optional<ErrorValue>& error) {
  if (error) {
    if (auto description = error->localizedDescription()) return *description;
  }
  return "The pattern is not valid.";
}

}  // namespace

std::shared_ptr<PatternTableViewController> PatternTableViewController::make(std::shared_ptr<UndoManager> undoManager) {
  return std::make_shared<PatternTableViewController>(std::move(undoManager));
}

PatternTableViewController::PatternTableViewController(std::shared_ptr<UndoManager> undoManager)
    : undoManager_(std::move(undoManager)) {}

const char* PatternTableViewController::cellIdentifier(CellKind kind) {
  switch (kind) {
    case CellKind::Simple:
      return "simple";
    case CellKind::Complete:
      return "complete";
    case CellKind::Multiple:
      return "multiple";
  }
  return "simple";
}

std::optional<PatternFilterDef::Environment> PatternTableViewController::patternEnvironment() const {
  return repositoryPatterns_ ? PatternFilterDef::repositoryEnvironment() : PatternFilterDef::itemEnvironment();
}

// ---- Rows ----

void PatternTableViewController::setFilterDefs(const std::optional<Patterns>& patterns) {
  Patterns next;
  for (const Pattern& pattern : patterns.value_or(Patterns{})) {
    if (!pattern) continue;
    // The search is by pointer, not by isEqual, so a kept row retains its object and its edits. It
    // must run before filterDefs_ is moved from below. A pattern brought back by undo is no longer
    // in the rows, so it returns as a copy.
    if (std::find(filterDefs_.begin(), filterDefs_.end(), pattern) != filterDefs_.end()) {
      next.push_back(pattern);
      continue;
    }
    auto copy = std::dynamic_pointer_cast<PatternFilterDef>(pattern->copy());
    // The placeholder for multiple patterns is kept as copied and gets no environment.
    if (!PlaceholderPatternFilterDef::multiplePatternsPlaceholder(*copy)) copy->configure(patternEnvironment());
    next.push_back(copy);
  }
  Patterns previous = std::move(filterDefs_);
  filterDefs_ = std::move(next);
  // The rows are already replaced here, so an equal list may still bring in new objects, but
  // without an undo step or a callback.
  if (samePatterns(previous, filterDefs_)) return;
  registerUndo(previous);
  if (rowsChanged) rowsChanged();
}

void PatternTableViewController::registerUndo(const Patterns& previous) {
  if (!undoManager_) return;
  // The step holds the controller weakly, so it does nothing once the controller is gone. It holds
  // the previous list by value, which keeps removed patterns alive for as long as the step exists.
  std::weak_ptr<PatternTableViewController> weak = weak_from_this();
  undoManager_->registerUndo(this, [weak, previous] {
    if (auto controller = weak.lock()) controller->undoItems(previous);
  });
  // Relies on filterDefs_ already being the new list: going from 2 rows to 3 is an add, while 3 to
  // 2, or 3 to a different 3, is named a removal.
  undoManager_->setActionName(filterDefs_.size() > previous.size() ? kAddPatternsAction : kRemovePatternsAction);
}

void PatternTableViewController::addPatterns(const Patterns& patterns, size_t aboveRow) {
  Patterns rows = filterDefs_;
  // A row past the end means append. With rows A, B and aboveRow 1, adding C, A, D puts C at 1,
  // skips A and puts D at 2, giving A, C, D, B.
  size_t insertion = std::min(aboveRow, rows.size());
  bool inserted = false;
  for (const Pattern& pattern : patterns) {
    if (!pattern) continue;
    // The check runs against the growing list, so duplicates within the input are dropped too.
    // Rows can be dereferenced freely because setFilterDefs never stores a null.
    const bool present =
        std::any_of(rows.begin(), rows.end(), [&](const Pattern& row) { return row->isEqual(*pattern); });
    if (present) continue;
    rows.insert(rows.begin() + long(insertion++), pattern);
    inserted = true;
  }
  if (inserted) setFilterDefs(rows);
}

void PatternTableViewController::addPatternStrings(const std::vector<std::string>& texts) {
  addPatterns(PatternFilterDef::filterDefsFromStrings(texts, patternEnvironment()));
}

void PatternTableViewController::removePatterns(const Rows& rows) {
  if (rows.empty()) return;
  Patterns kept;
  // Building the kept list leaves the row numbers valid throughout; numbers past the end are
  // ignored.
  for (size_t row = 0; row < filterDefs_.size(); ++row)
    if (rows.count(row) == 0) kept.push_back(filterDefs_[row]);
  setFilterDefs(kept);
}

size_t PatternTableViewController::addGlobPattern() { return addAndEditPattern(PatternFilterDef::withType(PatternFilterDef::kGlob)); }

size_t PatternTableViewController::addRegExPattern() {
  return addAndEditPattern(PatternFilterDef::withType(PatternFilterDef::kRegEx));
}

size_t PatternTableViewController::addExpertPattern() {
  return addAndEditPattern(std::make_shared<PatternFilterDef>(std::string(kExpertPatternText)));
}

size_t PatternTableViewController::addAndEditPattern(const Pattern& pattern) {
  addPattern(pattern);
  // The row holds a copy of the pattern, so it is looked up by equality rather than by pointer. If
  // no row is equal, the result is the row count, one past the last row.
  return rowOfEqualPattern(*pattern);
}

size_t PatternTableViewController::rowOfEqualPattern(const PatternFilterDef& pattern) const {
  for (size_t row = 0; row < filterDefs_.size(); ++row)
    if (filterDefs_[row]->isEqual(pattern)) return row;
  return filterDefs_.size();
}

// ---- Cells ----

PatternTableViewController::CellKind PatternTableViewController::cellKind(size_t row) const {
  // at() throws std::out_of_range for a bad row, which is why toolTip checks the range before
  // calling this.
  const PatternFilterDef& pattern = *filterDefs_.at(row);
  if (PlaceholderPatternFilterDef::multiplePatternsPlaceholder(pattern)) return CellKind::Multiple;
  return pattern.simple() ? CellKind::Simple : CellKind::Complete;
}

std::optional<std::string> PatternTableViewController::toolTip(size_t row) const {
  if (row >= filterDefs_.size() || cellKind(row) != CellKind::Complete) return std::nullopt;
  return filterDefs_[row]->completePattern();
}

std::string PatternTableViewController::readableType(const PatternFilterDef& pattern) {
  return pattern.type() == PatternFilterDef::kRegEx ? "regex" : "glob";
}

void PatternTableViewController::setPatternProperty(size_t row, const std::string& key,
                                                    const PatternPropertyValue& value) {
  if (row >= filterDefs_.size()) return;
  const Pattern& pattern = filterDefs_[row];
  const PatternPropertyValue old = PatternProperty(*pattern, key);
  SetPatternProperty(*pattern, key, value);
  // Compares the value read back, not the one passed in, so a rejected value or a repeated one is
  // not announced. Setting no value on a flag that is already off, for example, stays silent.
  if (PatternProperty(*pattern, key) == old) return;
  if (cellValueChanged) cellValueChanged(CellChange{pattern, key, old});
}

std::optional<PatternTableViewController::FieldProblem> PatternTableViewController::validateSimpleFields(
    const PatternFilterDef& pattern, const std::string& anchor, const std::string& singlePattern) {
  std::optional<ErrorValue> error;
  // Only the first problem is reported: a bad anchor path hides a bad name pattern.
  if (!pattern.validateAnchorPath(anchor, &error)) return FieldProblem{kPatternAnchorPath, problemText(error)};
  if (!pattern.validateSinglePattern(singlePattern, &error))
    return FieldProblem{kPatternSinglePattern, problemText(error)};
  return std::nullopt;
}

std::optional<PatternTableViewController::FieldProblem> PatternTableViewController::validateCompleteField(
    const PatternFilterDef& pattern, const std::string& text) {
  std::optional<ErrorValue> error;
  if (!pattern.validateCompletePattern(text, &error)) return FieldProblem{kPatternCompletePattern, problemText(error)};
  return std::nullopt;
}

// ---- Dragging ----

std::optional<std::string> PatternTableViewController::dragText(const Rows& rows) const {
  std::string text;
  bool any = false;
  // A set iterates in ascending order, so the lines follow the row order whatever order the rows
  // were selected in.
  for (size_t row : rows) {
    if (row >= filterDefs_.size()) continue;
    // A copy is checked: compiling changes the pattern, and the rows stay as edited.
    auto pattern = filterDefs_[row]->copyDefinition();
    if (PlaceholderPatternFilterDef::multiplePatternsPlaceholder(*filterDefs_[row]) || !pattern->valid()) continue;
    // The separator goes before each line but the first, so skipped rows leave no blank lines and
    // the text has no trailing newline.
    if (any) text += "\n";
    text += pattern->simple() ? pattern->canonicalPattern() : pattern->completePattern().value_or("");
    any = true;
  }
  if (!any) return std::nullopt;
  return text;
}

bool PatternTableViewController::acceptDrop(const std::optional<std::string>& text, size_t row) {
  if (!text) return false;
  Patterns dropped;
  size_t start = 0;
  // "a\nb" has size 3: the first pass takes "a" and sets start to 2, the second takes "b" and sets
  // start to 4, which ends the loop. With <=, empty text or a trailing newline still yields one
  // empty line, which valid() then judges.
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    auto pattern = std::make_shared<PatternFilterDef>(text->substr(start, end - start));
    // Rooting is set first, so simplify() and valid() both work on the pattern as it will be
    // rooted.
    pattern->setRooted(repositoryPatterns_);
    pattern->simplify();
    if (pattern->valid()) dropped.push_back(pattern);
    start = end + 1;
  }
  addPatterns(dropped, row);
  // True means that text was received, even if no line was valid or all were already present.
  return true;
}

}  // namespace kavrell
