/*
 * Answers date queries on sorted rows with one index search. nearest() picks a row and tells on
 * which side of the date it lies; shadedIndex() moves that answer by at most one row to the side a
 * shade needs; oppositionDate() asks shadedIndex() for the other shade's edge and steps past it.
 * Rows are read through the accessor alone, one date per call.
 */
#include "desktop/browser/model/LayerDateLookup.h"

#include <chrono>

namespace kavrell {
namespace {

using Order = LayerDateLookup::Order;

// A row without a date stands before every dated row.
Order compareDates(const std::optional<PlistDate>& row, const PlistDate& date) {
  if (!row) return Order::Ascending;
  if (*row < date) return Order::Ascending;
  if (*row > date) return Order::Descending;
  return Order::Same;
}

// Distance in the clock's ticks; an undated row is as far as can be.
PlistDate::duration distance(const std::optional<PlistDate>& row, const PlistDate& date) {
  if (!row) return PlistDate::duration::max();
  return *row < date ? date - *row : *row - date;
}

}  // namespace

LayerDateLookup::Found LayerDateLookup::nearest(const std::optional<PlistDate>& date, size_t count,
                                                const DateAt& dateAt) {
  if (!date || count == 0) return {};
  const PlistDate d = *date;
  size_t i = count / 2;
  std::optional<PlistDate> rowDate = dateAt(i);
  Order c = compareDates(rowDate, d);

  // Bisect while the step is large; each turn reads one date.
  if (count >= 10) {
    // The halves add up to less than count / 2, so i stays between 1 and count - 1 without a
    // bounds check. With 1000 rows i starts at 500 and moves by 250, 125, 62, 31, 15, 7 and 3.
    size_t step = count / 2;
    for (;;) {
      if (c == Order::Same) break;
      const size_t half = step / 2;
      i = c == Order::Ascending ? i + half : i - half;
      const bool more = step > 9;
      step = half;
      rowDate = dateAt(i);
      c = compareDates(rowDate, d);
      if (!more) break;
    }
  }

  // Walk towards the date until it lies between this row and the next one.
  while (c != Order::Same) {
    size_t j = 0;
    if (c == Order::Ascending) {
      if (i + 1 == count) break;
      j = i + 1;
    } else {
      if (i == 0) break;
      j = i - 1;
    }
    const std::optional<PlistDate> neighbourDate = dateAt(j);
    const Order cj = compareDates(neighbourDate, d);
    if (cj == c) {
      i = j;
      rowDate = neighbourDate;
      continue;
    }
    // The neighbour is on the date or beyond it. The strict comparison keeps the current row on a
    // tie: rows at 0, 10, 20 and a date at 5 answer row 1, Descending.
    if (distance(neighbourDate, d) < distance(rowDate, d)) {
      i = j;
      c = cj;
    }
    break;
  }
  return {i, c};
}

size_t LayerDateLookup::shadedIndex(const std::optional<PlistDate>& date, bool topShade, size_t count,
                                    const DateAt& dateAt) {
  const Found found = nearest(date, count, dateAt);
  if (found.index == kNotFound) return kNotFound;
  size_t index = found.index;
  // With rows at 30 and 40 and a date at 38 the nearest row is the later one: the top shade steps
  // back to 30, the bottom shade keeps 40.
  if (topShade) {
    if (found.order == Order::Descending) {
      if (index == 0) return kNotFound;
      --index;
    }
  } else if (found.order == Order::Ascending) {
    ++index;
  }
  // Stepping past the last row gives count, which means no row.
  return index >= count ? kNotFound : index;
}

std::optional<PlistDate> LayerDateLookup::limitDate(bool topShade, size_t count, const DateAt& dateAt) {
  if (count < 2) return std::nullopt;
  return dateAt(topShade ? count - 2 : 1);
}

std::optional<PlistDate> LayerDateLookup::oppositionDate(const std::optional<PlistDate>& date, bool topShade,
                                                         size_t count, const DateAt& dateAt,
                                                         std::optional<PlistDate>* unshadedDate) {
  // Signed so that rows before the first read as missing.
  const auto n = int64_t(count);
  // Also kNotFound without a date, so the end rows chosen below serve that case too.
  const size_t edge = shadedIndex(date, !topShade, count, dateAt);
  int64_t nearIndex = 0;
  int64_t farIndex = 0;
  if (edge != kNotFound) {
    const auto k = int64_t(edge);
    nearIndex = topShade ? k - 1 : k + 1;
    farIndex = topShade ? k - 2 : k + 2;
  } else {
    nearIndex = topShade ? n - 1 : 0;
    farIndex = topShade ? n - 2 : 1;
  }
  auto dateOfRow = [&](int64_t index) -> std::optional<PlistDate> {
    if (index < 0 || index >= n) return std::nullopt;
    return dateAt(size_t(index));
  };
  if (unshadedDate) *unshadedDate = dateOfRow(nearIndex);
  return dateOfRow(farIndex);
}

}  // namespace kavrell
