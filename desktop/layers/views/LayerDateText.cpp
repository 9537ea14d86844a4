/*
 * Converts the timestamp to whole milliseconds, dropping any finer part, and formats it as local
 * time in the application's default locale.
 */
#include "desktop/layers/views/LayerDateText.h"

#include <QDateTime>
#include <QLocale>
#include <chrono>

namespace kavrell {

QString layerDateText(const std::optional<PlistDate>& date) {
  if (!date) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat);
}

}  // namespace kavrell
