// LayerPicking: what a layer picker reads of a layer. The archive's layer sessions answer
// it; pickers are handed them oldest first and read only sessionDate().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

class LayerPicking {
 public:
  virtual ~LayerPicking() = default;
  virtual uint32_t sessionNumber() const = 0;
  // The capture date of the layer; nullopt for a layer that never got one (an incomplete capture).
  virtual std::optional<PlistDate> sessionDate() const = 0;
};

using LayerPickingRef = std::shared_ptr<LayerPicking>;

}  // namespace kavrell
