/*
 * Turns sizes, numbers, dates and durations into display text with ICU, and measures texts for the
 * byte-stream coding. The public functions at the end pick styles and wording, then call the
 * helpers in the anonymous namespace. Number and ordinal formatters are made once, with the
 * default locale of the first call, while date formatters and day bounds are rebuilt when
 * calendarSettingsGeneration() changes. Shared formatters are used under a lock; where ICU yields
 * no number or ordinal formatter, plain formatting takes over. Calls that show a date try the
 * relative day words first, unless kNoRelativeDateStyle is set.
 */
#include "foundation/HumanReadableString.h"

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/rbnf.h>
#include <unicode/calendar.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/CalendarDate.h"
#include "platform/Utf8.h"

namespace kavrell {

namespace {

using Clock = std::chrono::system_clock;

std::string toUTF8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

double toUDate(PlistDate date) {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// A formatter used by one thread at a time: ICU formatters keep scratch state.
template <typename Formatter>
struct Locked {
  // The formatter may be null when ICU could not make it, so users test it first. The pointer
  // stays the same after construction, which is why that test needs no lock; calls on the
  // formatter do.
  explicit Locked(std::unique_ptr<Formatter> made) : formatter(std::move(made)) {}
  std::mutex lock;
  std::unique_ptr<Formatter> formatter;
};

// Whole numbers with the locale's grouping and zero as "0" (the "#,###;0;-#,###" form).
Locked<icu::DecimalFormat>& readableNumberFormatter() {
  static Locked<icu::DecimalFormat> shared([] {
    UErrorCode status = U_ZERO_ERROR;
    auto symbols = std::make_unique<icu::DecimalFormatSymbols>(icu::Locale::getDefault(), status);
    std::unique_ptr<icu::DecimalFormat> made;
    // DecimalFormat adopts the symbols, so release() gives up ownership here; deleting them as
    // well would free them twice.
    if (U_SUCCESS(status)) made = std::make_unique<icu::DecimalFormat>("#,##0", symbols.release(), status);
    if (U_FAILURE(status)) made.reset();
    return made;
  }());
  return shared;
}

Locked<icu::RuleBasedNumberFormat>& ordinalFormatter() {
  static Locked<icu::RuleBasedNumberFormat> shared([] {
    UErrorCode status = U_ZERO_ERROR;
    auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_ORDINAL, icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) made.reset();
    return made;
  }());
  return shared;
}

std::string readableNumber(int64_t value) {
  auto& shared = readableNumberFormatter();
  if (shared.formatter) {
    icu::UnicodeString text;
    std::lock_guard guard(shared.lock);
    shared.formatter->format(value, text);
    return toUTF8(text);
  }
  return std::to_string(value);
}

// Decimal text with at most `decimals` fraction digits in the locale's form.
std::string decimalText(double value, int decimals) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !format) {
    char buffer[64];
    // This form keeps trailing zeros that the ICU path drops: 2.0 with two decimals gives "2.00"
    // here and "2" there.
    snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
  }
  format->setMaximumFractionDigits(decimals);
  format->setMinimumFractionDigits(0);
  format->setGroupingUsed(true);
  icu::UnicodeString text;
  format->format(value, text);
  return toUTF8(text);
}

// Decimal (1000-based) units as a file-size display gives them.
std::string shortSize(uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static const std::array<const char*, 6> units = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static const std::array<int, 6> decimals = {0, 1, 2, 2, 2, 2};
  double value = double(bytes) / 1000.0;
  size_t unit = 0;
  // The limit is 999.5 rather than 1000 because KB are shown whole: 999,600 bytes would round to
  // "1000 KB", but move on as 0.9996 and print as "1 MB". For 1,234,567 bytes the value goes from
  // 1234.567 to 1.234567, giving "1.2 MB". EB is the last unit, however large the value.
  while (value >= 999.5 && unit + 1 < units.size()) {
    value /= 1000.0;
    ++unit;
  }
  return decimalText(value, decimals[unit]) + " " + units[unit];
}

// The locale data puts no-break and thin spaces into dates ("8:26\u202fPM"): a plain
// blank in their place keeps dates ASCII in the C locale, readable in logs (which escape
// what is not ASCII) and matchable by scripts.
icu::UnicodeString withPlainSpaces(icu::UnicodeString text) {
  for (char16_t space : {char16_t(0x202F), char16_t(0x00A0), char16_t(0x2009), char16_t(0x2007)}) {
    text.findAndReplace(icu::UnicodeString(space), icu::UnicodeString(" "));
  }
  return text;
}

// The date formatters of the current locale, by (date style, time style).
class DateFormatterCache {
 public:
  // Both styles index a 5 by 5 table, so they must be 0 to 4; callers pass them through
  // clampStyle. The lock is held through the formatting itself, since threads share the formatter
  // in a slot.
  std::string format(PlistDate date, unsigned dateStyle, unsigned timeStyle) {
    std::lock_guard guard(lock_);
    if (generation_ != calendarSettingsGeneration()) {  // made for another time zone or locale
      generation_ = calendarSettingsGeneration();
      for (auto& row : formatters_)
        for (auto& slot : row) slot.reset();
    }
    auto& slot = formatters_[dateStyle][timeStyle];
    if (!slot) slot.reset(icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle)));
    if (!slot) return {};
    icu::UnicodeString text;
    slot->format(toUDate(date), text);
    return toUTF8(withPlainSpaces(text));
  }

 private:
  // ICU's own style values run the other way (kFull is 0, kShort is 3), so the numbers are mapped,
  // not cast. Style 0 becomes kNone, which leaves that half of the date-time out.
  static icu::DateFormat::EStyle icuStyle(unsigned style) {
    switch (style) {
      case 1: return icu::DateFormat::kShort;
      case 2: return icu::DateFormat::kMedium;
      case 3: return icu::DateFormat::kLong;
      case 4: return icu::DateFormat::kFull;
      default: return icu::DateFormat::kNone;
    }
  }

  std::mutex lock_;
  uint64_t generation_ = 0;
  std::array<std::array<std::unique_ptr<icu::DateFormat>, 5>, 5> formatters_;
};

DateFormatterCache& dateFormatters() {
  // Never destroyed: threads still at work while the process exits use it.
  static DateFormatterCache& shared = *new DateFormatterCache;
  return shared;
}

unsigned clampStyle(unsigned style) { return style > 4 ? 4 : style; }

// Starts of yesterday, today, tomorrow and the day after, recomputed when tomorrow has come.
class RelativeDayBounds {
 public:
  // Each day runs from its start up to, but not including, the start of the next: a date equal to
  // tomorrow_ is "Tomorrow", one equal to dayAfterTomorrow_ gets no word. The tests go from the
  // latest day back, so each needs only a lower bound.
  std::optional<std::string> wordFor(PlistDate date) {
    std::lock_guard guard(lock_);
    if (!valid_ || Clock::now() >= tomorrow_ || generation_ != calendarSettingsGeneration()) refresh();
    if (date < yesterday_ || date >= dayAfterTomorrow_) return std::nullopt;
    if (date >= tomorrow_) return "Tomorrow";
    if (date >= today_) return "Today";
    return "Yesterday";
  }

 private:
  void refresh() {
    // Read before the bounds are computed: if the settings change meanwhile, the stored number is
    // old and the next call refreshes again.
    generation_ = calendarSettingsGeneration();
    today_ = startOfToday();
    yesterday_ = dateOffsetBy(today_, 1, true, kScaleDay);
    tomorrow_ = dateOffsetBy(today_, 1, kScaleDay);
    dayAfterTomorrow_ = dateOffsetBy(today_, 2, kScaleDay);
    valid_ = true;
  }

  std::mutex lock_;
  bool valid_ = false;
  uint64_t generation_ = 0;
  PlistDate yesterday_, today_, tomorrow_, dayAfterTomorrow_;
};

// Stand-alone wide names of the current locale, without ICU's empty leading entry for weekdays.
std::vector<std::string> standaloneNames(bool weekdays) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return {};
  int32_t count = 0;
  const icu::UnicodeString* names =
      weekdays ? symbols.getWeekdays(count, icu::DateFormatSymbols::STANDALONE, icu::DateFormatSymbols::WIDE)
               : symbols.getMonths(count, icu::DateFormatSymbols::STANDALONE, icu::DateFormatSymbols::WIDE);
  std::vector<std::string> result;
  // ICU numbers weekdays from 1, so the first weekday in the result is Sunday; months start at 0.
  // A null table gives an empty list.
  for (int32_t i = weekdays ? 1 : 0; names && i < count; ++i) result.push_back(toUTF8(names[i]));
  return result;
}

const char* unitName(unsigned scale, bool plural) {
  static const std::array<std::array<const char*, 2>, 6> names = {{{"minute", "minutes"},
                                                                   {"hour", "hours"},
                                                                   {"day", "days"},
                                                                   {"week", "weeks"},
                                                                   {"month", "months"},
                                                                   {"year", "years"}}};
  return names[scale > 5 ? 5 : scale][plural ? 1 : 0];
}

// Subtracting in unsigned arithmetic keeps the smallest value defined: negating LLONG_MIN as a
// signed number would overflow, while this gives 2^63.
uint64_t magnitude(long long value) { return value < 0 ? 0 - uint64_t(value) : uint64_t(value); }

// Whether the byte-stream coding keeps the encoded surrogate at `at` (ED A0-BF xx) as
// one UTF-16 unit. It cannot when the unit would read back as something else: a high
// surrogate followed by a unit it would pair with, or a low surrogate in DC80-DCFF
// (the units that stand for stray bytes); then its three bytes travel as three units.
bool surrogateKeepsItsForm(const std::string& text, size_t at) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // Rebuilds the unit from the two trailing bytes: ED A0 80 gives D000 | 800 | 0 = D800, and ED B2
  // 80 gives DC80, which falls in the range that is not kept. The caller has already checked that
  // all three bytes are there.
  const unsigned surrogate = 0xD000 | ((bytes[at + 1] & 0x3F) << 6) | (bytes[at + 2] & 0x3F);
  if (surrogate <= 0xDBFF) return at + 3 == text.size() || utf8CharacterLength(text, at + 3) > 0;
  return surrogate < 0xDC80 || surrogate > 0xDCFF;
}

// Decodes text as UTF-8 that may also hold encoded surrogates, counting the UTF-16
// units of its byte-stream form; every byte that starts no sequence counts as one
// replacement unit. Answers whether the text was strict UTF-8.
bool countUTF16Units(const std::string& text, size_t* units) {
  bool strict = true;
  size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Checks for the end of the text before reading each byte. It stands ahead of the tests on p[1]
  // in the conditions below, so those reads stay inside the text.
  auto continuation = [&](const unsigned char* q, int n) {
    for (int i = 0; i < n; ++i)
      if (q + i >= end || (q[i] & 0xC0) != 0x80) return false;
    return true;
  };
  // The lead-byte ranges leave out C0, C1 and F5 to FF, and the tests on p[1] turn away overlong
  // forms after E0 and F0 and values above 10FFFF after F4.
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++count, ++p;
    } else if (c >= 0xC2 && c <= 0xDF && continuation(p + 1, 1)) {
      ++count, p += 2;
    } else if (c >= 0xE0 && c <= 0xEF && continuation(p + 1, 2) && !(c == 0xE0 && p[1] < 0xA0)) {
      if (c == 0xED && p[1] >= 0xA0) {  // an encoded surrogate
        strict = false;
        count += surrogateKeepsItsForm(text, size_t(p - reinterpret_cast<const unsigned char*>(text.data()))) ? 1 : 3;
      } else {
        ++count;
      }
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4 && continuation(p + 1, 3) && !(c == 0xF0 && p[1] < 0x90) &&
               !(c == 0xF4 && p[1] >= 0x90)) {
      count += 2, p += 4;
    } else {
      // Only one byte is skipped, so the bytes after it are judged on their own: a cut-off E2 82
      // counts as two units.
      strict = false;
      ++count, ++p;
    }
  }
  *units = count;
  return strict;
}

}  // namespace

std::string stringWithReadableSize(uint64_t bytes) { return shortSize(bytes); }

// Below 1000 bytes the short form already states the exact count, so nothing is added. Larger
// counts are capped at INT64_MAX, since readableNumber takes a signed number and the top half of
// the unsigned range would turn negative.
std::string stringWithReadableSizeDetail(uint64_t bytes) {
  std::string text = shortSize(bytes);
  if (bytes < 1000) return text;
  return text + " (" + readableNumber(int64_t(bytes > uint64_t(INT64_MAX) ? INT64_MAX : bytes)) + " bytes)";
}

std::string stringWithReadableInt(int value) { return readableNumber(value); }
std::string stringWithReadableInteger(long value) { return readableNumber(value); }
std::string stringWithReadableLongLong(long long value) { return readableNumber(value); }

std::string ordinalFallback(long value) {
  uint64_t n = magnitude(value);
  const char* suffix = "th";
  if (n < 10 || n > 19) {
    switch (n % 10) {
      case 1: suffix = "st"; break;
      case 2: suffix = "nd"; break;
      case 3: suffix = "rd"; break;
      default: break;
    }
  }
  return readableNumber(value) + suffix;
}

// The fallback serves both a missing formatter and an empty text from ICU.
std::string stringWithOrdinalInteger(long value) {
  auto& shared = ordinalFormatter();
  if (shared.formatter) {
    icu::UnicodeString text;
    std::lock_guard guard(shared.lock);
    shared.formatter->format(int64_t(value), text);
    if (!text.isEmpty()) return toUTF8(text);
  }
  return ordinalFallback(value);
}

std::optional<std::string> relativeDayWord(PlistDate date) {
  static RelativeDayBounds bounds;
  return bounds.wordFor(date);
}

// A date style of 0 means time only, and a time style of 0 date only. Otherwise a relative word
// replaces the date half and the time follows it after a blank; other dates go through one ICU
// date-time format, which also supplies the locale's text between the halves.
std::string stringWithReadableDateTime(const std::optional<PlistDate>& date, unsigned dateStyle, unsigned timeStyle) {
  if (!date) return "";
  unsigned plainDateStyle = dateStyle & ~kNoRelativeDateStyle;
  if (plainDateStyle == 0) return stringWithReadableTime(date, timeStyle);
  if (timeStyle == 0) return stringWithReadableDate(date, dateStyle);
  if (!(dateStyle & kNoRelativeDateStyle)) {
    if (auto word = relativeDayWord(*date)) return *word + " " + stringWithReadableTime(date, timeStyle);
  }
  return dateFormatters().format(*date, clampStyle(plainDateStyle), clampStyle(timeStyle));
}

std::string stringWithReadableDate(const std::optional<PlistDate>& date, unsigned dateStyle) {
  if (!date) return "";
  if (!(dateStyle & kNoRelativeDateStyle)) {
    if (auto word = relativeDayWord(*date)) return *word;
  }
  // The flag bit must go before clamping: 0x8002 clamped as it stands would become 4 (full)
  // instead of 2 (medium).
  return dateFormatters().format(*date, clampStyle(dateStyle & ~kNoRelativeDateStyle), 0);
}

std::string stringWithReadableTime(const std::optional<PlistDate>& date, unsigned timeStyle) {
  if (!date) return "";
  return dateFormatters().format(*date, 0, clampStyle(timeStyle));
}

std::string stringWithReadableFullDateTime(const std::optional<PlistDate>& date, bool allowRelative) {
  return stringWithReadableDateTime(date, allowRelative ? 4 : 4 | kNoRelativeDateStyle, 1);
}

std::string stringWithReadableFullDateTime(const std::optional<PlistDate>& date) {
  return stringWithReadableFullDateTime(date, true);
}

// Leaves the relative words out, so the text still names the right day when it is read later.
std::string stringWithReadableDurableDateTime(const std::optional<PlistDate>& date) {
  return stringWithReadableFullDateTime(date, false);
}

std::string stringWithReadableShortTime(const std::optional<PlistDate>& date) { return stringWithReadableTime(date, 1); }

std::vector<std::string> standaloneWeekdayNames() { return standaloneNames(true); }

std::vector<std::string> standaloneMonthNames() { return standaloneNames(false); }

// The sign is printed apart from the magnitude, so -5 gives "-00:05". From 3600 seconds on an hour
// field is added, and hours are not carried into days: 90061 gives "25:01:01".
std::string stringWithReadableDuration(long long seconds) {
  uint64_t a = magnitude(seconds);
  const char* sign = seconds < 0 ? "-" : "";
  char buffer[64];
  if (a <= 3599) {
    snprintf(buffer, sizeof buffer, "%s%02" PRIu64 ":%02" PRIu64, sign, a / 60, a % 60);
  } else {
    snprintf(buffer, sizeof buffer, "%s%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, sign, a / 3600, (a / 60) % 60, a % 60);
  }
  return buffer;
}

std::string stringWithReadableDuration(long long count, unsigned scale) {
  uint64_t a = magnitude(count);
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%" PRIu64 " %s%s", a, unitName(scale, a != 1), count < 0 ? " ago" : "");
  return buffer;
}

// Without `precise` only the largest non-zero part is kept, cut off rather than rounded: 7199
// seconds gives "1 hour". Below a minute, fixed phrases cover 1 to 9, 10 to 15 and 16 to 59
// seconds.
std::string stringWithReadableRemainingTime(uint64_t a, bool precise) {
  if (a == 0) return "";
  if (!precise && a <= 59) {
    if (a < 10) return "less than 10 seconds";
    if (a < 16) return "about 10 seconds";
    return "less than a minute";
  }
  struct Part {
    uint64_t value;
    const char* singular;
    const char* plural;
  };
  const Part parts[] = {{a / 86400, "day", "days"},
                        {(a / 3600) % 24, "hour", "hours"},
                        {(a / 60) % 60, "minute", "minutes"},
                        {a % 60, "second", "seconds"}};
  std::string text;
  for (const Part& part : parts) {
    if (part.value == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(part.value) + " " + (part.value == 1 ? part.singular : part.plural);
    if (!precise) break;
  }
  return text;
}

std::string stringWithReadableBuildVersion(uint32_t packed) {
  // Tested first because this value also lies above the 20-bit limit and would otherwise be shown
  // as invalid.
  if (packed == 0x199999) return "unknown";
  char buffer[48];
  if (packed >= 0x100000) {
    snprintf(buffer, sizeof buffer, "invalid(%X)", packed);
    return buffer;
  }
  // 0x30707 splits into 3, 0, 7 and a build of 7, giving "3.0.7(7)"; a build of 0 is left out. `n`
  // is the length already written, where the build is appended.
  unsigned build = packed & 0xff;
  int n = snprintf(buffer, sizeof buffer, "%u.%u.%u", (packed >> 16) & 0xf, (packed >> 12) & 0xf, (packed >> 8) & 0xf);
  if (build != 0) snprintf(buffer + n, sizeof buffer - n, "(%u)", build);
  return buffer;
}

// Counts from the earlier date to the later one, so the order of the dates affects only the
// ending: " after" when `date` is the later one, " ago" otherwise. A resolution of 0 shows all
// non-zero units; another value limits how many are shown.
std::string stringWithReadableTimeFrom(PlistDate date, PlistDate other, unsigned resolution, bool relative) {
  auto apart = date > other ? date - other : other - date;
  if (apart < std::chrono::seconds(1)) return "now";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status) || !calendar) return "";
  calendar->setTime(toUDate(std::min(date, other)), status);
  double later = toUDate(std::max(date, other));
  struct Unit {
    UCalendarDateFields field;
    icu::MeasureUnit (*unit)();
  };
  static const Unit units[] = {{UCAL_YEAR, [] { return icu::MeasureUnit::getYear(); }},
                               {UCAL_MONTH, [] { return icu::MeasureUnit::getMonth(); }},
                               {UCAL_DATE, [] { return icu::MeasureUnit::getDay(); }},
                               {UCAL_HOUR_OF_DAY, [] { return icu::MeasureUnit::getHour(); }},
                               {UCAL_MINUTE, [] { return icu::MeasureUnit::getMinute(); }},
                               {UCAL_SECOND, [] { return icu::MeasureUnit::getSecond(); }}};
  std::vector<icu::Measure> measures;
  for (const Unit& unit : units) {
    // fieldDifference also moves the calendar forward by the difference it answers, so each
    // smaller unit measures only the remainder. That is why the units must run from year down to
    // second. For 2 h 5 min 7 s the last three answers are 2, 5 and 7.
    int32_t difference = calendar->fieldDifference(later, unit.field, status);
    if (U_FAILURE(status)) return "";
    // Zero units use up none of the resolution: with 2, a gap of 2 hours and 7 seconds shows both.
    // Units past the limit are dropped without rounding.
    if (difference == 0 || (resolution != 0 && measures.size() >= resolution)) continue;
    measures.emplace_back(icu::Formattable(difference), new icu::MeasureUnit(unit.unit()), status);
  }
  icu::MeasureFormat format(icu::Locale::getDefault(), UMEASFMT_WIDTH_WIDE, status);
  icu::UnicodeString text;
  icu::FieldPosition position;
  format.formatMeasures(measures.data(), int32_t(measures.size()), text, position, status);
  if (U_FAILURE(status)) return "";
  std::string result = toUTF8(text);
  if (relative) result += date > other ? " after" : " ago";
  return result;
}

std::string stringWithReadableTimeFrom(PlistDate date, PlistDate other) {
  return stringWithReadableTimeFrom(date, other, 2, true);
}

std::string stringWithReadableTimeFromNow(PlistDate date) { return stringWithReadableTimeFrom(date, Clock::now()); }

// Valid UTF-8 is measured as it stands; otherwise each unit takes two bytes, plus 2. An "a"
// followed by ED A0 80 counts two units, so 2 * 2 + 2 = 6.
size_t UTF8Length(const std::string& text) {
  size_t units = 0;
  if (countUTF16Units(text, &units)) return text.size();
  return units * 2 + 2;
}

size_t StringValueSizeEstimate(const std::string& text) { return UTF8Length(text) + 2; }

// Counts the bytes up to the terminator without the UTF-8 check that UTF8Length makes; null
// measures the same as an empty text.
size_t CStringValueSizeEstimate(const char* text) { return text ? strlen(text) + 2 : 2; }

}  // namespace kavrell
