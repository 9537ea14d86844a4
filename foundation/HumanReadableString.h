// HumanReadableString: the one fixed form in which every program shows sizes,
// counts, dates, durations and build versions to people, plus the byte sizes
// that texts take in the byte-stream value coding.
// All functions are thread-safe: the shared formatters are made once per process
// on first use (the date formatters again after the calendar settings change); the
// number formatters are used under locks of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

// Date style bit that forbids the relative day words ("Yesterday", "Today", "Tomorrow").
constexpr unsigned kNoRelativeDateStyle = 0x8000;

// Sizes and numbers.
std::string stringWithReadableSize(uint64_t bytes);
std::string stringWithReadableSizeDetail(uint64_t bytes);
std::string stringWithReadableInt(int value);
std::string stringWithReadableInteger(long value);
std::string stringWithReadableLongLong(long long value);
std::string stringWithOrdinalInteger(long value);
// The fallback ordinal form ("11th", "22nd"), used when the locale gives none.
std::string ordinalFallback(long value);

// Dates. Styles: 0 none, 1 short, 2 medium, 3 long, 4 full; a date style may carry
// kNoRelativeDateStyle. A missing date gives "".
std::string stringWithReadableDateTime(const std::optional<PlistDate>& date, unsigned dateStyle,
                                       unsigned timeStyle);
std::string stringWithReadableDate(const std::optional<PlistDate>& date, unsigned dateStyle);
std::string stringWithReadableTime(const std::optional<PlistDate>& date, unsigned timeStyle);
std::string stringWithReadableFullDateTime(const std::optional<PlistDate>& date, bool allowRelative);
std::string stringWithReadableFullDateTime(const std::optional<PlistDate>& date);
std::string stringWithReadableDurableDateTime(const std::optional<PlistDate>& date);
std::string stringWithReadableShortTime(const std::optional<PlistDate>& date);
// "Yesterday", "Today", "Tomorrow" or nothing.
std::optional<std::string> relativeDayWord(PlistDate date);

// The stand-alone full weekday names (from Sunday) and month names of the current locale;
// empty when the locale has none.
std::vector<std::string> standaloneWeekdayNames();
std::vector<std::string> standaloneMonthNames();

// Durations.
std::string stringWithReadableDuration(long long seconds);
std::string stringWithReadableDuration(long long count, unsigned scale);
std::string stringWithReadableRemainingTime(uint64_t seconds, bool precise);

// Packed build version: bits 16-19 major, 12-15 minor, 8-11 patch, 0-7 build.
std::string stringWithReadableBuildVersion(uint32_t packed);

// Time between two dates ("now", "2 hours, 5 minutes ago").
std::string stringWithReadableTimeFrom(PlistDate date, PlistDate other, unsigned resolution, bool relative);
std::string stringWithReadableTimeFrom(PlistDate date, PlistDate other);
std::string stringWithReadableTimeFromNow(PlistDate date);

// Byte-stream sizes. A std::string holds UTF-8 (or raw bytes): UTF8Length of valid
// UTF-8 is its byte count; bytes that are not valid UTF-8 are measured as the UTF-16
// big-endian form the byte-stream coding writes for them (every unit it writes, the
// three units of an encoded surrogate that cannot keep its form included) plus 2.
size_t UTF8Length(const std::string& text);
size_t StringValueSizeEstimate(const std::string& text);
size_t CStringValueSizeEstimate(const char* text);

}  // namespace kavrell
