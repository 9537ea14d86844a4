// LayerListController: the layer list's keys, double clicks and layer commands (reveal
// all, rewind to the selected layer, hide unselected, merge, delete) and their validation
// by menu tag. It changes the range only through the source's setFirstLayer; what it asks
// of the window (the selection, scrolling, the merge question, the engine commands) goes
// through LayerListWindow. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/layers/model/LayerListSource.h"
#include "desktop/layers/model/LayerRange.h"

namespace kavrell {

class LayerListWindow {
 public:
  virtual ~LayerListWindow() = default;
  // The selected rows, ascending.
  virtual std::vector<int64_t> selectedRows() = 0;
  virtual void scrollRowToVisible(int64_t row) = 0;
  // "Merge hidden layers?"; answer(true) for "Merge".
  virtual void askMergeHiddenLayers(std::function<void(bool merge)> answer) = 0;
  virtual void mergeLayersInRange(LayerSpan layers) = 0;
  virtual void deleteLayersInRange(LayerSpan layers) = 0;
};

class LayerListController {
 public:
  static constexpr long kTagRevealAllLayers = 1301;
  static constexpr long kTagHideUnselectedLayers = 1302;
  static constexpr long kTagMergeSelectedLayers = 1303;
  static constexpr long kTagDeleteSelectedLayers = 1304;
  static constexpr long kTagRewindToLayer = 1307;

  enum class Key { UpArrow, DownArrow, Other };
  struct Modifiers {
    bool control = false;
    bool option = false;
  };

  LayerListController(LayerListSource& source, LayerListWindow& window) : source_(source), window_(window) {}

  // The layer numbers of the selected rows, ascending.
  std::vector<int64_t> selectedLayers();

  // Control-arrow moves a shade by one row (with Option the top one); answers whether the
  // key was taken.
  bool keyDown(Key key, Modifiers modifiers);
  void nudgeTopShadeUp(bool up);
  void nudgeBottomShadeUp(bool up);
  void doubleClick(int64_t row, bool option);

  void revealAllLayers();
  void rewindToSelectedLayer();
  void hideUnselectedLayers();
  void mergeSelectedLayers();
  void deleteSelectedLayers();
  // The commands by action name ("revealAllLayers:"...); false for another action.
  bool perform(const std::string& action);

  bool validate(long tag);
  // Whether the layers can be deleted: a consecutive run that ends at the newest layer
  // and does not hold layer 0 (never all of them).
  static bool deletableLayers(const std::vector<int64_t>& layers, int64_t maxLayer);
  static bool consecutive(const std::vector<int64_t>& numbers);

  // The selection with the rows outside the unshaded span taken off both ends.
  static std::vector<int64_t> trimmedSelection(const std::vector<int64_t>& rows, std::pair<int64_t, int64_t> unshaded);
  // Whether the list should scroll to its last row after an opening: the newest layer
  // number changed since the last one.
  bool didOpenRepository();

 private:
  LayerListSource& source_;
  LayerListWindow& window_;
  int64_t legacyMaxRow_ = 0;
};

}  // namespace kavrell
