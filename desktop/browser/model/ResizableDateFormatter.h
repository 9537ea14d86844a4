// ResizableDateFormatter: formats dates for a column whose width changes, choosing the
// date style from the width available (full, long, medium, short with the short time,
// or the short date alone below the narrowest width) in the current locale. Dates of
// yesterday, today and tomorrow show the day word and the time-only text.
//
// Widths are in the views' points. The four least widths come from the caller (the list
// view's fixed ones) or from widthsMeasuredBy, which measures sample dates with a text
// measure the views supply (the font of their cells); approximateTextWidth is a stand-in
// measure for code without fonts.
//
// Threads: main thread only (the views' formatters). The text comes from the shared,
// cached formatters of foundation/HumanReadableString, which follow locale changes.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/KeyValueObserving.h"
#include "platform/PlistValue.h"

namespace kavrell {

struct ResizableDateWidths {
  double fullWidth = 0;
  double longWidth = 0;
  double mediumWidth = 0;
  double shortWidth = 0;
  bool operator==(const ResizableDateWidths&) const = default;
};

class ResizableDateFormatter : public KeyValueObservable {
 public:
  static constexpr const char* kClassName = "ResizableDateFormatter";
  // Date and time styles: 0 none, 1 short, 2 medium, 3 long, 4 full.
  using RelativeDayWord = std::function<std::optional<std::string>(PlistDate)>;
  using TextWidth = std::function<double(const std::string&)>;

  // Nothing is built until the first setWidth. relativeDay answers "Yesterday", "Today",
  // "Tomorrow" or none for a date (by default the foundation's word for the clock's day).
  explicit ResizableDateFormatter(const ResizableDateWidths& widths, RelativeDayWord relativeDay = {});
  ~ResizableDateFormatter() override;

  // Same width, widths and styles.
  std::unique_ptr<ResizableDateFormatter> copy() const;

  double width() const { return width_; }
  // Announces "width" and picks the styles again when the value differs.
  void setWidth(double width);
  const ResizableDateWidths& widths() const { return widths_; }
  int64_t dateStyle() const { return dateStyle_; }
  int64_t timeStyle() const { return timeStyle_; }

  // A date's text ("" until a width was set); the description of any other value; none
  // for none.
  std::optional<std::string> stringForObjectValue(const PlistValue& value) const;
  std::string stringForDate(PlistDate date) const;
  // Parsing is not offered: false, with the description "unimplemented".
  bool getObjectValue(const std::string& text, PlistValue* value, std::string* errorDescription) const;

  // The least widths for the four styles, measured as the views do: sample dates of each
  // month of 2011 (the 23rd, 13:59, default time zone) in each style with the short time,
  // each text's width rounded up plus 6, the largest per style.
  static ResizableDateWidths widthsMeasuredBy(const TextWidth& textWidth);
  // 7 points per character (code point): a rough stand-in for a 12-point system font.
  static double approximateTextWidth(const std::string& text);

  static const KeyPathRegistry& formatterKeyPathRegistry();
  const KeyPathRegistry& keyPathRegistry() const override { return formatterKeyPathRegistry(); }

 private:
  void updateFormatter();

  double width_;
  ResizableDateWidths widths_;
  int64_t dateStyle_ = 0;
  int64_t timeStyle_ = 0;
  RelativeDayWord relativeDay_;
};

}  // namespace kavrell
