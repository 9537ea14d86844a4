/*
 * Turns keys, double clicks and commands into a new range of unshaded layers, or into merge and
 * delete requests to the window. Two kinds of number are in play: rows are positions in the list,
 * layers are the numbers behind them, and they differ when the list is filtered. The selection and
 * visibleUnshadedRange count in rows, while setFirstLayer takes layers, so methods convert with
 * layerOfRow in between. The range is read afresh from the source on each call; the only state
 * kept here is legacyMaxRow_.
 */
#include "desktop/layers/model/LayerListController.h"

#include <algorithm>

namespace kavrell {

std::vector<int64_t> LayerListController::selectedLayers() {
  std::vector<int64_t> layers;
  for (int64_t row : window_.selectedRows()) layers.push_back(source_.layerOfRow(row));
  std::sort(layers.begin(), layers.end());
  return layers;
}

// An empty list answers false, so callers may use front() and back() after a true answer. A single
// number passes; a repeated one, such as 2, 2, does not.
bool LayerListController::consecutive(const std::vector<int64_t>& numbers) {
  if (numbers.empty()) return false;
  for (size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] != numbers[i - 1] + 1) return false;
  return true;
}

bool LayerListController::deletableLayers(const std::vector<int64_t>& layers, int64_t maxLayer) {
  // The order matters: consecutive rejects an empty list before front() is read. With newest layer
  // 4, {3, 4} passes, {2, 3} fails at the end and {0, 1, 2, 3, 4} fails at the start.
  return consecutive(layers) && layers.front() > 0 && layers.back() == maxLayer;
}

bool LayerListController::keyDown(Key key, Modifiers modifiers) {
  if (!modifiers.control || key == Key::Other) return false;
  const bool up = key == Key::UpArrow;
  if (modifiers.option) nudgeTopShadeUp(up);
  else nudgeBottomShadeUp(up);
  // The key counts as taken even when the shade could not move.
  return true;
}

void LayerListController::nudgeTopShadeUp(bool up) {
  const int64_t n = source_.rowCount();
  const auto [location, length] = source_.visibleUnshadedRange();
  const int64_t row = up ? location - 1 : location + 1;
  if (row < 0 || row >= n) return;
  const int64_t first = source_.layerOfRow(row);
  // Moving down past the only unshaded row would leave the range empty, so both ends move
  // together: from 2..2 the row is 3 and the range becomes 3..3. Otherwise the last layer stays.
  const int64_t last = row > location + length - 1 ? first : source_.lastLayer();
  if (source_.setFirstLayer(first, last)) window_.scrollRowToVisible(row);
}

void LayerListController::nudgeBottomShadeUp(bool up) {
  const int64_t n = source_.rowCount();
  const auto [location, length] = source_.visibleUnshadedRange();
  // The row that becomes the last unshaded one. With a single unshaded row, going up gives the row
  // before the first, so this relies on the source to keep the last layer from falling below the
  // first.
  const int64_t row = up ? location + length - 2 : location + length;
  if (row < 0 || row >= n) return;
  if (source_.setFirstLayer(source_.firstLayer(), source_.layerOfRow(row))) window_.scrollRowToVisible(row);
}

void LayerListController::doubleClick(int64_t row, bool option) {
  if (row < 0 || row >= source_.rowCount()) return;
  const int64_t layer = source_.layerOfRow(row);
  const int64_t first = source_.firstLayer();
  const int64_t last = source_.lastLayer();
  if (option) {
    // A layer that already is the first changes nothing, while the last one is allowed and leaves
    // just itself. The other branch mirrors this.
    if (first < layer && layer <= last) source_.setFirstLayer(layer, last);
  } else if (first <= layer && layer < last) {
    source_.setFirstLayer(first, layer);
  }
}

void LayerListController::revealAllLayers() {
  // The -1 leaves the end open up to the newest layer. It has to come first, since lastLayer()
  // below must answer for the new range.
  source_.setFirstLayer(0, -1);
  const int64_t row = source_.rowOfLayer(source_.lastLayer());
  if (row >= 0) window_.scrollRowToVisible(row);
}

void LayerListController::rewindToSelectedLayer() {
  const auto rows = window_.selectedRows();
  if (rows.empty()) return;
  const auto layers = selectedLayers();
  if (source_.setFirstLayer(0, layers.back())) window_.scrollRowToVisible(rows.back());
}

void LayerListController::hideUnselectedLayers() {
  const auto rows = window_.selectedRows();
  if (rows.empty()) return;
  const auto layers = selectedLayers();
  if (source_.setFirstLayer(layers.front(), layers.back())) {
    window_.scrollRowToVisible(rows.front());
    window_.scrollRowToVisible(rows.back());
  }
}

// The rows must be adjacent, but their layers need not be: rows 1 and 2 may hold layers 2 and 5 in
// a filtered list.
void LayerListController::mergeSelectedLayers() {
  const auto rows = window_.selectedRows();
  if (!consecutive(rows)) return;
  const auto layers = selectedLayers();
  const LayerSpan span{layers.front(), layers.back()};
  if (consecutive(layers)) {
    window_.mergeLayersInRange(span);
    return;
  }
  // Hidden layers lie between the selected rows: show them while the user decides.
  source_.setShowAllLayers(true);
  // Passes a layer number as a row, which relies on the two being equal while all layers are
  // shown.
  window_.scrollRowToVisible(span.last);
  // The span is captured by value because the answer may come after this method has returned; the
  // controller must still exist then. The filter is restored for either answer, and before the
  // merge.
  window_.askMergeHiddenLayers([this, span](bool merge) {
    source_.setShowAllLayers(false);
    if (merge) window_.mergeLayersInRange(span);
  });
}

// The menu item may have been validated against another selection or left enabled; the
// rule is checked here again so only the newest layers are ever deleted, never all.
void LayerListController::deleteSelectedLayers() {
  if (!source_.isOpen()) return;
  const auto layers = selectedLayers();
  if (!deletableLayers(layers, source_.maxLayer())) return;
  window_.deleteLayersInRange({layers.front(), layers.back()});
}

// True means the action name is known, not that the command changed anything.
bool LayerListController::perform(const std::string& action) {
  if (action == "revealAllLayers:") revealAllLayers();
  else if (action == "rewindToLayer:") rewindToSelectedLayer();
  else if (action == "hideUnselectedLayers:") hideUnselectedLayers();
  else if (action == "mergeSelectedLayers:") mergeSelectedLayers();
  else if (action == "deleteSelectedLayers:") deleteSelectedLayers();
  else return false;
  return true;
}

bool LayerListController::validate(long tag) {
  const auto rows = window_.selectedRows();
  // Decided before the isOpen check, so merge can be enabled while the source is closed.
  if (tag == kTagMergeSelectedLayers) return rows.size() > 1 && consecutive(rows);
  if (!source_.isOpen()) return false;
  const auto [location, length] = source_.visibleUnshadedRange();
  const int64_t lastUnshaded = location + length - 1;
  // Binary search needs ascending rows, which selectedRows promises.
  auto selects = [&rows](int64_t row) { return std::binary_search(rows.begin(), rows.end(), row); };
  switch (tag) {
    case kTagRevealAllLayers:
      return length < source_.rowCount();
    case kTagHideUnselectedLayers:
      // With both end rows selected, hiding would leave the range as it is.
      return !rows.empty() && !(selects(location) && selects(lastUnshaded));
    case kTagDeleteSelectedLayers:
      return deletableLayers(selectedLayers(), source_.maxLayer());
    case kTagRewindToLayer:
      return !rows.empty() && !selects(lastUnshaded);
    default:
      return false;
  }
}

// Only the ends are trimmed, and each scan stops at the first row inside the span. If no row is
// inside, begin meets end and the result is empty.
std::vector<int64_t> LayerListController::trimmedSelection(const std::vector<int64_t>& rows,
                                                           std::pair<int64_t, int64_t> unshaded) {
  const auto [location, length] = unshaded;
  size_t begin = 0, end = rows.size();
  while (begin < end && (rows[begin] < location || rows[begin] >= location + length)) ++begin;
  while (end > begin && (rows[end - 1] < location || rows[end - 1] >= location + length)) --end;
  return {rows.begin() + long(begin), rows.begin() + long(end)};
}

bool LayerListController::didOpenRepository() {
  const int64_t maxLayer = source_.maxLayer();
  // legacyMaxRow_ starts at 0, so a first opening with only layer 0 also answers false. A negative
  // number, meaning no layers, is not remembered.
  if (maxLayer < 0 || maxLayer == legacyMaxRow_) return false;
  legacyMaxRow_ = maxLayer;
  return source_.rowCount() > 0;
}

}  // namespace kavrell
