// WayBackShadeHost: what the rewind spiral asks of a shade controller (the calendar's
// or the layer list's) while it dials: move one shade to a date, read the older-layers
// shade's date, put both shades back at the data model's range, scroll to them.
#pragma once

#include <optional>

#include "platform/PlistValue.h"

namespace kavrell {

class WayBackShadeHost {
 public:
  virtual ~WayBackShadeHost() = default;
  // top: the shade that hides older layers; bottom: newer ones. No date: the shade is off.
  virtual void setShadeDate(bool top, const std::optional<PlistDate>& date, bool animated) = 0;
  virtual std::optional<PlistDate> shadeDate(bool top) const = 0;
  virtual void positionShadesWithAnimation(bool animated) = 0;
  virtual void scrollToShadesPreferringTop(bool preferTop) = 0;
};

}  // namespace kavrell
