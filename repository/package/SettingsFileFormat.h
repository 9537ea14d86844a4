// The archive's settings file "settings.plist": a property list of the archive's settings.
#pragma once

#include <cstdint>

namespace kavrell {

// A settings file holds a few dozen short values, a few kilobytes. One past this size is
// damage, refused before it is read: reading it whole would cost memory and time without
// bound, and the limit leaves room a thousandfold.
constexpr uint64_t kSettingsFileSizeLimit = uint64_t(4) << 20;

}  // namespace kavrell
