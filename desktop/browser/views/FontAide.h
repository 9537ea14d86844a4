// FontAide: a shared, named holder of the font, colour and text measures the item views
// draw names with, for one font size and highlight state; it draws a line of text
// truncated in the middle and aligned, and measures the widths a ResizableDateFormatter
// needs for its font. IconViewExtraFontAide is the icon view's extra-line variant (a
// blue text while the window is active).
//
// Aides are looked up by name in one process-wide registry (every caller asking for a
// name shares one aide) and live for the whole process. A user prepares an aide with
// lockWithFontSize() and calls unlock() when done; the font and colour are rebuilt only
// when the size, highlight or focus changes.
//
// Threads: the registry may be used from any thread; an aide itself only on the main
// thread (it takes no lock; the next lockWithFontSize() may change what the last one
// prepared).
#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QRectF>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "desktop/browser/model/ResizableDateFormatter.h"
#include "desktop/browser/views/IconViewGeometry.h"

class QPainter;

namespace kavrell {

class FontAide {
 public:
  enum Justify { kLeft = 0, kRight = 1, kCentre = 2 };

  static constexpr const char* kClassName = "FontAide";

  FontAide();
  virtual ~FontAide();
  FontAide(const FontAide&) = delete;
  FontAide& operator=(const FontAide&) = delete;

  // The aide registered under the name, made as a T when the name has none yet.
  template <class T = FontAide>
  static std::shared_ptr<FontAide> fontAideWithName(const std::string& name) {
    return registered(name, [] { return std::shared_ptr<FontAide>(new T); });
  }
  // The aide registered under the class's own name.
  static std::shared_ptr<FontAide> fontAide() { return fontAideWithName<FontAide>(kClassName); }

  // Prepares the aide for one use; nothing changes when all three equal the last ones.
  void lockWithFontSize(double size, bool highlighted, bool focused);
  void unlock() {}
  // Forgets the font and colour, so the next use builds them again.
  void clear();

  double size() const { return size_; }
  bool highlighted() const { return highlighted_; }
  bool focused() const { return focused_; }
  const QFont& font() const { return font_; }
  const QFontMetricsF& metrics() const { return *metrics_; }
  double ascent() const { return metrics_->ascent(); }
  // The negative of the font's descent (the baseline offset of the line's bottom).
  double descent() const { return -metrics_->descent(); }
  double leading() const { return metrics_->leading(); }
  double lineHeight() const { return metrics_->ascent() + metrics_->descent(); }
  FontLineMetrics lineMetrics() const { return {metrics_->ascent(), metrics_->descent(), metrics_->leading()}; }
  QColor color();

  // The text rectangle of a cell: inset vertically by d = half the spare height
  // (rounded, halves away from zero) and horizontally by min(d, 3).
  QRectF textRectForCellRect(const QRectF& cellRect) const;
  // One line of text as drawText places it: the text shown (truncated in the middle
  // with "…" when asked and too wide for the text rectangle), where it starts and its
  // baseline.
  struct PlacedText {
    QString text;
    QPointF position;
    double width = 0;
  };
  PlacedText placeText(const QString& text, const QRectF& cellRect, bool truncateMiddle, Justify justify) const;
  // Draws one line of text in the cell's text rectangle, as placeText places it. An
  // empty text draws nothing.
  void drawText(QPainter& painter, const QString& text, const QRectF& cellRect, bool truncateMiddle,
                Justify justify);
  // The least widths of the date styles in this aide's font.
  ResizableDateWidths resizableDateWidths() const;

 protected:
  virtual QFont newFont() const;
  virtual QColor newColor() const;

 private:
  using Maker = std::shared_ptr<FontAide> (*)();
  static std::shared_ptr<FontAide> registered(const std::string& name, Maker make);

  double size_ = -1;
  bool highlighted_ = false;
  bool focused_ = false;
  QFont font_;
  std::unique_ptr<QFontMetricsF> metrics_;
  std::optional<QColor> color_;
};

class IconViewExtraFontAide : public FontAide {
 public:
  static constexpr const char* kClassName = "IconViewExtraFontAide";
  static std::shared_ptr<FontAide> fontAide() { return fontAideWithName<IconViewExtraFontAide>(kClassName); }

 protected:
  QColor newColor() const override;
};

}  // namespace kavrell
