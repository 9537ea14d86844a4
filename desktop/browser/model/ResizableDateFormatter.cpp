#include "desktop/browser/model/ResizableDateFormatter.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cfloat>
#include <chrono>
#include <cmath>

#include "foundation/HumanReadableString.h"
#include "platform/Utf8.h"

namespace kavrell {
namespace {

icu::DateFormat::EStyle icuStyle(int64_t style) {
  switch (style) {
    case 1: return icu::DateFormat::kShort;
    case 2: return icu::DateFormat::kMedium;
    case 3: return icu::DateFormat::kLong;
    case 4: return icu::DateFormat::kFull;
    default: return icu::DateFormat::kNone;
  }
}

// A formatter of the current locale and default time zone; none when both styles are
// none (the time-only formatter below the narrowest width), which formats as "".
std::shared_ptr<icu::DateFormat> makeFormatter(int64_t dateStyle, int64_t timeStyle) {
  if (dateStyle == 0 && timeStyle == 0) return nullptr;
  return std::shared_ptr<icu::DateFormat>(
      icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), icu::Locale::getDefault()));
}

std::string format(const std::shared_ptr<icu::DateFormat>& formatter, PlistDate date) {
  if (!formatter) return {};
  auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  formatter->format(UDate(ms), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

ResizableDateFormatter::ResizableDateFormatter(const ResizableDateWidths& widths, RelativeDayWord relativeDay)
    : width_(DBL_MIN),  // any first width differs, 0 included, so it builds the formatters
      widths_(widths),
      relativeDay_(relativeDay ? std::move(relativeDay) : RelativeDayWord(&relativeDayWord)) {}

ResizableDateFormatter::~ResizableDateFormatter() = default;

std::unique_ptr<ResizableDateFormatter> ResizableDateFormatter::copy() const {
  auto other = std::make_unique<ResizableDateFormatter>(widths_, relativeDay_);
  other->width_ = width_;
  other->dateStyle_ = dateStyle_;
  other->timeStyle_ = timeStyle_;
  other->dateFormatter_ = dateFormatter_;
  other->timeOnlyFormatter_ = timeOnlyFormatter_;
  return other;
}

const KeyPathRegistry& ResizableDateFormatter::formatterKeyPathRegistry() {
  static const KeyPathRegistry registry = [] {
    KeyPathRegistry r(kClassName);
    r.value<ResizableDateFormatter>(
        "width", [](const ResizableDateFormatter& f) { return f.width(); },
        [](ResizableDateFormatter& f, const PlistValue& v) { f.setWidth(v.realValue()); });
    return r;
  }();
  return registry;
}

void ResizableDateFormatter::setWidth(double width) {
  if (width == width_) return;
  willChangeValueForKey("width");
  width_ = width;
  didChangeValueForKey("width");
  updateFormatter();
}

void ResizableDateFormatter::updateFormatter() {
  int64_t dateStyle = 1;
  int64_t timeStyle = 1;
  if (width_ >= widths_.fullWidth)
    dateStyle = 4;
  else if (width_ >= widths_.longWidth)
    dateStyle = 3;
  else if (width_ >= widths_.mediumWidth)
    dateStyle = 2;
  else if (width_ < widths_.shortWidth)
    timeStyle = 0;
  if (dateStyle == dateStyle_ && timeStyle == timeStyle_ && dateFormatter_) return;
  dateStyle_ = dateStyle;
  timeStyle_ = timeStyle;
  dateFormatter_ = makeFormatter(dateStyle, timeStyle);
  timeOnlyFormatter_ = makeFormatter(0, timeStyle);
}

std::string ResizableDateFormatter::stringForDate(PlistDate date) const {
  if (dateStyle_ == 0) return {};
  if (auto word = relativeDay_(date)) return *word + " " + format(timeOnlyFormatter_, date);
  return format(dateFormatter_, date);
}

std::optional<std::string> ResizableDateFormatter::stringForObjectValue(const PlistValue& value) const {
  if (value.isNone()) return std::nullopt;
  if (const PlistDate* date = value.date()) return stringForDate(*date);
  return value.description();
}

bool ResizableDateFormatter::getObjectValue(const std::string&, PlistValue*, std::string* errorDescription) const {
  if (errorDescription) *errorDescription = "unimplemented";
  return false;
}

ResizableDateWidths ResizableDateFormatter::widthsMeasuredBy(const TextWidth& textWidth) {
  // Widths 4, 3, 2 and 1 then select the full, long, medium and short styles.
  ResizableDateFormatter probe({3.5, 2.5, 1.5, 0.5}, [](PlistDate) { return std::optional<std::string>(); });
  std::array<double, 4> widest{};  // short, medium, long, full
  UErrorCode status = U_ZERO_ERROR;
  icu::GregorianCalendar calendar(icu::TimeZone::createDefault(), icu::Locale::getDefault(), status);
  for (int month = 1; month <= 12 && U_SUCCESS(status); ++month) {
    calendar.clear();
    calendar.set(2011, month - 1, 23, 13, 59, 0);
    UDate when = calendar.getTime(status);
    if (U_FAILURE(status)) break;
    PlistDate date{std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double, std::milli>(when))};
    for (int style = 1; style <= 4; ++style) {
      probe.setWidth(style);
      double measured = std::ceil(std::ceil(textWidth(probe.stringForDate(date))) + 6);
      widest[style - 1] = std::max(widest[style - 1], measured);
    }
  }
  return {widest[3], widest[2], widest[1], widest[0]};
}

double ResizableDateFormatter::approximateTextWidth(const std::string& text) {
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); ++characters) at += std::max<size_t>(1, utf8CharacterLength(text, at));
  return 7.0 * double(characters);
}

}  // namespace kavrell
