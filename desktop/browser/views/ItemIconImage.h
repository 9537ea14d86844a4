// ItemIconImage: the picture of a browser node's icon for drawing at a size: the
// node's loaded icon data, else the generic icon of its placeholder number (the icon
// loads in the background meanwhile, and the node announces it when it arrives). Icon
// data is RGBA with premultiplied alpha; the image shares it without copying.
//
// Threads: main thread (asking may start the node's background load, never reads the
// archive itself).
#pragma once

#include <QImage>
#include <optional>

#include "catalog/metadata/IconPackage.h"

namespace kavrell {

class ItemBrowserNode;

// The image of one size's icon data (square RGBA, premultiplied); null for no data or
// data of no icon size.
QImage IconDataImage(const IconData& data);

// The node's icon for drawing at dimension points on a screen of the scale (none: the
// points count as pixels).
QImage ItemIconImage(ItemBrowserNode& node, double dimension, std::optional<double> scale = std::nullopt);

}  // namespace kavrell
