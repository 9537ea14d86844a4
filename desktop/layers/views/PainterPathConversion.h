#pragma once

#include <QPainterPath>

#include "desktop/layers/model/VectorPath.h"

namespace kavrell {

// The painter's form of a model path, coordinates unchanged. A path with a
// non-finite coordinate converts to an empty path, so nothing draws from a NaN.
QPainterPath toPainterPath(const VectorPath& path);

}  // namespace kavrell
