// CalendarFonts: the one table of the calendar's typefaces, the DejaVu family standing
// in for the design's faces (regular and bold, condensed bold, extra light).
#pragma once

#include <QFont>

namespace kavrell {

enum class CalendarFace { Medium, Bold, CondensedBold, Thin };

QFont calendarFont(CalendarFace face, double pointSize);

}  // namespace kavrell
