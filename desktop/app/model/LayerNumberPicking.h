// LayerNumberPicking: the layer choice the archive window's layer commands give the
// engine, made where the window's own layer-range type is not in sight (the layer
// catalog names another type alike).
#pragma once

#include <cstdint>
#include <memory>

namespace kavrell {

class LayerPicker;

// The layers numbered first through last (1-based, inclusive).
std::shared_ptr<LayerPicker> LayerPickerForNumbers(int64_t first, int64_t last);

}  // namespace kavrell
