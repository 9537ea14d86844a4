// Keeps a window's top-left corner and width in the user defaults under three keys:
// key.x (left edge), key.y (top edge) and key.width, whole numbers. Frames are in the
// design's coordinates (ViewStateRect: y grows upwards). Main thread only.
#pragma once

#include <string>

#include "desktop/shell/model/ViewStateRect.h"

namespace kavrell {

class WBUserPreferences;

void setFrameOriginAndWidthTo(WBUserPreferences& defaults, const std::string& domain, const std::string& key,
                              const ViewStateRect& frame);
// Moves frame so that its top-left corner is the stored one (when x and y are both
// stored) and gives it the stored width (when stored); false, frame unchanged, when
// neither was stored.
bool restoreFrameOriginAndWidthFrom(WBUserPreferences& defaults, const std::string& domain, const std::string& key,
                                    ViewStateRect& frame);

}  // namespace kavrell
