// Drawing and text aids: an image redrawn at another size, styled text and images
// appended to a text document (an image goes in as a named TIFF resource), and the room
// a widget's enclosing scroll area takes for its scroll bars.
// Threads: GUI thread.
#pragma once

#include <QImage>
#include <QSize>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QWidget>

namespace kavrell {

// A new image of the size with the whole source drawn into all of it (copied, opaque).
QImage renderedImageWithSize(const QImage& source, QSize size);

void appendString(QTextCursor& cursor, const QString& text, const QTextCharFormat& attributes);
// The image is named "<name>.tiff", or "image.tiff" without a name.
void appendImage(QTextCursor& cursor, const QImage& image, const QString& name = {});

// The frame size of the widget's enclosing scroll area minus its visible size (zero
// without one). The last widget asked and its answer are kept while it is asked again.
QSize scrollbarSizesForView(const QWidget* view);

}  // namespace kavrell
