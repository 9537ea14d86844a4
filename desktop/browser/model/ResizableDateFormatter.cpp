/*
 * Turns a column width into date and time styles and renders dates with them. setWidth announces a
 * new width, then updateFormatter compares it with four thresholds; the text methods read just the
 * stored styles. A date's text tries the day word first and falls back to the shared formatters.
 * Measuring drives a probe object through this same path, so the thresholds it finds match the
 * text that is later shown.
 */
#include "desktop/browser/model/ResizableDateFormatter.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cfloat>
#include <chrono>
#include <cmath>

#include "foundation/HumanReadableString.h"
#include "platform/Utf8.h"

namespace kavrell {

ResizableDateFormatter::ResizableDateFormatter(const ResizableDateWidths& widths, RelativeDayWord relativeDay)
    : width_(DBL_MIN),  // any first width differs, 0 included, so it picks the styles
      widths_(widths),
      relativeDay_(relativeDay ? std::move(relativeDay) : RelativeDayWord(&relativeDayWord)) {}

ResizableDateFormatter::~ResizableDateFormatter() = default;

// The styles are copied along with the width, because setWidth on the copy returns early for an
// equal width and would not work them out.
std::unique_ptr<ResizableDateFormatter> ResizableDateFormatter::copy() const {
  auto other = std::make_unique<ResizableDateFormatter>(widths_, relativeDay_);
  other->width_ = width_;
  other->dateStyle_ = dateStyle_;
  other->timeStyle_ = timeStyle_;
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
  dateStyle_ = dateStyle;
  timeStyle_ = timeStyle;
}

std::string ResizableDateFormatter::stringForDate(PlistDate date) const {
  // updateFormatter stores at least 1 here, so 0 means that no width was set yet.
  if (dateStyle_ == 0) return {};
  // The day word comes from relativeDay_ (tests fix it), so the shared formatters are
  // asked for none.
  if (auto word = relativeDay_(date)) {
    return *word + " " + (timeStyle_ == 0 ? std::string() : stringWithReadableTime(date, unsigned(timeStyle_)));
  }
  return stringWithReadableDateTime(date, unsigned(dateStyle_) | kNoRelativeDateStyle, unsigned(timeStyle_));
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
  // An ICU failure ends the loop; a style not measured by then keeps the width 0.
  for (int month = 1; month <= 12 && U_SUCCESS(status); ++month) {
    calendar.clear();
    // ICU counts months from 0. The clear() before this drops the current milliseconds, which
    // set() does not touch.
    calendar.set(2011, month - 1, 23, 13, 59, 0);
    UDate when = calendar.getTime(status);
    if (U_FAILURE(status)) break;
    PlistDate date{std::chrono::duration_cast<PlistDate::duration>(std::chrono::duration<double, std::milli>(when))};
    for (int style = 1; style <= 4; ++style) {
      probe.setWidth(style);
      // A text 41.2 wide becomes 42, then 48.
      double measured = std::ceil(std::ceil(textWidth(probe.stringForDate(date))) + 6);
      widest[style - 1] = std::max(widest[style - 1], measured);
    }
  }
  return {widest[3], widest[2], widest[1], widest[0]};
}

double ResizableDateFormatter::approximateTextWidth(const std::string& text) {
  size_t characters = 0;
  // Advancing at least one byte keeps a reported length of 0 from stalling the loop. "é1" in
  // precomposed form is three bytes but two characters, so it measures 14.
  for (size_t at = 0; at < text.size(); ++characters) at += std::max<size_t>(1, utf8CharacterLength(text, at));
  return 7.0 * double(characters);
}

}  // namespace kavrell
