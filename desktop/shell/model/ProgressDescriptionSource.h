// ProgressDescriptionSource: what a progress description line shows of a running
// command's progress manager: its primary description, and while it shows the
// alternative, a verb, the item's icon and the item's name. It announces changes of
// "primaryDescription", "showingAlternateDescription", "altDescriptionVerb",
// "altDescriptionIcon" and "altDescriptionName".
// Threads: read and announced on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KeyValueObserving.h"

namespace kavrell {

// A square icon: size × size RGBA pixels, rows top to bottom, alpha premultiplied.
struct ProgressIcon {
  int size = 0;
  std::vector<uint8_t> rgba;
};

class ProgressDescriptionSource : public KeyValueObservable {
 public:
  virtual std::optional<std::string> primaryDescription() const = 0;
  virtual bool showingAlternateDescription() const = 0;
  virtual std::optional<std::string> altDescriptionVerb() const = 0;
  virtual std::optional<ProgressIcon> altDescriptionIcon() const = 0;
  virtual std::optional<std::string> altDescriptionName() const = 0;
};

}  // namespace kavrell
