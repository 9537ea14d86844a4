/*
 * Turns a first and last layer number into a picker by forwarding to NumberedLayerPicker.
 */
#include "desktop/app/model/LayerNumberPicking.h"

#include "catalog/layer/NumberedLayerPicker.h"

namespace kavrell {

std::shared_ptr<LayerPicker> LayerPickerForNumbers(int64_t first, int64_t last) {
  return NumberedLayerPicker::layerPickerWithLayerNumber(first, last);
}

}  // namespace kavrell
