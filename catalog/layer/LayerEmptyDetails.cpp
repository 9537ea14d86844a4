/*
 * Keeps the name it is given and hands out copies; no name stays nullopt rather than becoming an
 * empty string.
 */
#include "catalog/layer/LayerEmptyDetails.h"

namespace kavrell {

LayerEmptyDetails::LayerEmptyDetails(std::optional<std::string> name) : name_(std::move(name)) {}

std::shared_ptr<LayerEmptyDetails> LayerEmptyDetails::make(std::optional<std::string> name) {
  return std::make_shared<LayerEmptyDetails>(std::move(name));
}

std::optional<std::string> LayerEmptyDetails::name() { return name_; }

}  // namespace kavrell
