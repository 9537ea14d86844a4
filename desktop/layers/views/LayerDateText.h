// The short, locale-formatted date and time a layer row or an item's info shows; empty
// for an item without a date.
#pragma once

#include <QString>
#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

QString layerDateText(const std::optional<PlistDate>& date);

}  // namespace kavrell
