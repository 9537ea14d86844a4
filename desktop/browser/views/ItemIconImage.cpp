/*
 * Picks the icon size index for the drawing size and screen scale, then wraps the node's own data,
 * or else its generic icon's data, in a QImage without copying pixels.
 */
#include "desktop/browser/views/ItemIconImage.h"

#include "desktop/browser/model/ItemBrowserNode.h"
#include "desktop/shell/model/GenericIconBuffers.h"
#include "desktop/shell/model/InterfaceUtilities.h"

namespace kavrell {

namespace {

// Run by QImage when its last copy goes; it deletes the heap-held IconData and so drops that
// reference.
void releaseIconData(void* info) { delete static_cast<IconData*>(info); }

}  // namespace

QImage IconDataImage(const IconData& data) {
  if (!data) return QImage();
  // The byte count alone identifies the icon size.
  auto index = IconSizeIndexForDataLength(data->size());
  if (!index) return QImage();
  const int pixels = int(kIconPixels[*index]);
  // The image keeps the data alive through its own reference.
  return QImage(data->data(), pixels, pixels, pixels * 4, QImage::Format_RGBA8888_Premultiplied, releaseIconData,
                new IconData(data));
}

QImage ItemIconImage(ItemBrowserNode& node, double dimension, std::optional<double> scale) {
  const unsigned index = IconSizeIndexForView(scale, dimension);
  if (QImage image = IconDataImage(node.iconImageForIconSize(index)); !image.isNull()) return image;
  auto buffer = GenericIconBufferForNumber(static_cast<uint32_t>(node.placeholderIconPackageNumber()));
  return buffer ? IconDataImage(buffer->dataForSize(index)) : QImage();
}

}  // namespace kavrell
