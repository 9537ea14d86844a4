/*
 * Records a layer picker as one line: a numbered picker gives its start and end layers, while a
 * null picker or one of another type gives "other".
 */
#include "desktop/app/model/testing/RecordingCommandSettings.h"

#include "catalog/layer/NumberedLayerPicker.h"

namespace kavrell::testing {

void RecordingCommandSettings::setLayerPicker(std::shared_ptr<LayerPicker> picker) {
  auto numbered = std::dynamic_pointer_cast<NumberedLayerPicker>(picker);
  calls.push_back("setLayerPicker " + (numbered ? std::to_string(numbered->startLayer()) + "-" +
                                                      std::to_string(numbered->endLayer())
                                                : std::string("other")));
}

}  // namespace kavrell::testing
