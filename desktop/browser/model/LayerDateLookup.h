// LayerDateLookup: finds layer rows by date in a list sorted by ascending date, so the
// layer shades and the layer list can snap a date to a layer. The data model answers
// its date class methods through these.
//
// Every look-up reads the dates through an accessor (row index -> date), bisecting while
// the step is at least 10 and then walking, so a list of thousands of rows costs a few
// dozen date reads. A row without a date sorts before every dated row.
//
// Stateless; any thread, as long as the rows do not change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/PlistValue.h"

namespace kavrell {

class LayerDateLookup {
 public:
  // The index answered when no row fits (the largest 64-bit value).
  static constexpr size_t kNotFound = SIZE_MAX;

  // A row's date compared with the date looked for.
  enum class Order : int {
    Ascending = -1,  // the row is earlier
    Same = 0,
    Descending = 1,  // the row is later
  };

  using DateAt = std::function<std::optional<PlistDate>(size_t index)>;

  struct Found {
    size_t index = kNotFound;
    Order order = Order::Same;
  };

  // The row nearest to `date`, and how its date compares with it; kNotFound (order Same)
  // without a date or without rows. Between two rows the nearer one wins; a tie keeps
  // the row the walk came from.
  static Found nearest(const std::optional<PlistDate>& date, size_t count, const DateAt& dateAt);
  // The row a shade edge at `date` covers: for the top shade the nearest row when it is
  // not later than the date, else the one before it; for the bottom shade the nearest
  // row when it is not earlier, else the one after it. kNotFound when there is none.
  static size_t shadedIndex(const std::optional<PlistDate>& date, bool topShade, size_t count, const DateAt& dateAt);
  // The date up to which a shade may be dragged: row n-2's for the top shade, row 1's for
  // the bottom; none with fewer than two rows.
  static std::optional<PlistDate> limitDate(bool topShade, size_t count, const DateAt& dateAt);
  // Dates on the far side of the opposite shade's edge row k: for the top shade rows
  // k-1 (into `unshadedDate`) and k-2 (answered), for the bottom shade k+1 and k+2. When
  // the opposite shade covers no row: rows n-1, n-2 (top) or 0, 1 (bottom). A row that
  // does not exist gives no date.
  static std::optional<PlistDate> oppositionDate(const std::optional<PlistDate>& date, bool topShade, size_t count,
                                                 const DateAt& dateAt, std::optional<PlistDate>* unshadedDate);

  // ---- The same over a list of row objects that answer date() ----
  template <class Row>
  static DateAt datesOf(const std::vector<std::shared_ptr<Row>>& rows) {
    return [&rows](size_t index) -> std::optional<PlistDate> {
      const auto& row = rows[index];
      if (!row) return std::nullopt;
      return row->date();
    };
  }

  template <class Row>
  static std::shared_ptr<Row> layerForDate(const std::optional<PlistDate>& date,
                                           const std::vector<std::shared_ptr<Row>>& rows, size_t* index,
                                           Order* order) {
    const Found found = nearest(date, rows.size(), datesOf(rows));
    if (index) *index = found.index;
    if (order) *order = found.order;
    return found.index == kNotFound ? nullptr : rows[found.index];
  }

  template <class Row>
  static std::shared_ptr<Row> shadedLayerForDate(const std::optional<PlistDate>& date, bool topShade,
                                                 const std::vector<std::shared_ptr<Row>>& rows, size_t* index) {
    const size_t found = shadedIndex(date, topShade, rows.size(), datesOf(rows));
    if (index) *index = found;
    return found == kNotFound ? nullptr : rows[found];
  }

  template <class Row>
  static std::optional<PlistDate> limitDateForTopShade(bool topShade, const std::vector<std::shared_ptr<Row>>& rows) {
    return limitDate(topShade, rows.size(), datesOf(rows));
  }

  template <class Row>
  static std::optional<PlistDate> oppositionDate(const std::optional<PlistDate>& date, bool topShade,
                                                 const std::vector<std::shared_ptr<Row>>& rows,
                                                 std::optional<PlistDate>* unshadedDate) {
    return oppositionDate(date, topShade, rows.size(), datesOf(rows), unshadedDate);
  }
};

}  // namespace kavrell
