/*
 * Builds the QFont for a calendar face: family, weight and, for the condensed face, stretch, then
 * one shared pixel size.
 */
#include "desktop/layers/views/CalendarFonts.h"

#include <algorithm>

namespace kavrell {

QFont calendarFont(CalendarFace face, double pointSize) {
  QFont font;
  switch (face) {
    case CalendarFace::Medium:
      font = QFont(QStringLiteral("DejaVu Sans"));
      font.setWeight(QFont::Medium);
      break;
    case CalendarFace::Bold:
      font = QFont(QStringLiteral("DejaVu Sans"));
      font.setWeight(QFont::Bold);
      break;
    case CalendarFace::CondensedBold:
      font = QFont(QStringLiteral("DejaVu Sans Condensed"));
      font.setStretch(QFont::Condensed);
      font.setWeight(QFont::Bold);
      break;
    case CalendarFace::Thin:
      font = QFont(QStringLiteral("DejaVu Sans"));
      font.setWeight(QFont::ExtraLight);
      break;
  }
  // The design's sizes are in points of a 72-dpi screen: pixels here.
  font.setPixelSize(std::max(1, int(pointSize + 0.5)));
  return font;
}

}  // namespace kavrell
