/*
 * Checks name marking at three stages: the formats made from search criteria, their positions
 * after a middle cut, and the pixels that are finally painted. The first test is a table of
 * searches with expected spans, compared through the underlined helper. The second builds its
 * marks by hand, so it depends on no search. The third runs criteria, formats and drawing together
 * on an off-screen image and counts red pixels.
 */
#include "desktop/browser/views/ItemNameMarking.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <string>
#include <utility>
#include <vector>

#include "desktop/browser/model/RepositoryViewCriteria.h"

namespace kavrell {
namespace {

using Spans = std::vector<std::pair<int, int>>;  // (start, length)

// Reduces formats to the spans that carry an underline, in list order, so grey or struck-through
// ranges do not show up in the comparison.
Spans underlined(const TextFormats& formats) {
  Spans spans;
  for (const auto& range : formats)
    if (range.format.fontUnderline()) spans.emplace_back(range.start, range.length);
  return spans;
}

struct MatchCase {
  const char* search;
  int mode;
  const char* name;
  Spans expected;  // empty: the name does not match and is greyed whole
};

// Spans are compared in order, and they follow the order of the search words: "final report"
// expects "Final" at 15 before "Report" at 9. In the emoji case "foo" starts at UTF-16 unit 9
// (five letters, a space, two units, a space), while its UTF-8 byte offset is 12.
TEST(ItemNameMarking, MatchRangesBecomeRedUnderlinesAtUtf16Positions) {
  const std::vector<MatchCase> cases = {
      {"report", kSearchWholeString, "QuarterlyReportFinal.pdf", {{9, 6}}},
      {"final report", kSearchAllWords, "QuarterlyReportFinal.pdf", {{15, 5}, {9, 6}}},
      {"final memo", kSearchAllWords, "QuarterlyReportFinal.pdf", {}},
      {"memo final", kSearchAnyWord, "QuarterlyReportFinal.pdf", {{15, 5}}},
      // Two bytes for "Ä" and four for the emoji, which count one and two UTF-16 units.
      {"foo", kSearchWholeString, "\xC3\x84rger \xF0\x9F\x98\x80 foo.txt", {{9, 3}}},
      {"zzz", kSearchWholeString, "plain.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " / " + c.name);
    RepositoryViewCriteria criteria;
    criteria.setSearchMode(c.mode);
    criteria.setSearchString(c.search);
    const TextFormats formats = searchMatchFormats(criteria, c.name, QColor(Qt::gray));
    const int length = int(QString::fromUtf8(c.name).size());
    if (c.expected.empty()) {
      // Fatal on a wrong count, because the checks below index formats[0].
      ASSERT_EQ(formats.size(), 1);
      EXPECT_EQ(formats[0].start, 0);
      EXPECT_EQ(formats[0].length, length);
      EXPECT_EQ(formats[0].format.foreground().color(), QColor(Qt::gray));
      EXPECT_FALSE(formats[0].format.fontUnderline());
      continue;
    }
    EXPECT_EQ(underlined(formats), c.expected);
    for (const auto& range : formats) {
      EXPECT_EQ(range.format.underlineColor(), QColor(Qt::red));
      EXPECT_EQ(range.format.underlineStyle(), QTextCharFormat::SingleUnderline);
      // No mark may reach past the decoded text, whose length is in UTF-16 units and not in bytes.
      EXPECT_LE(range.start + range.length, length);
    }
  }
}

TEST(ItemNameMarking, MiddleElisionMovesTailMarksBehindTheEllipsisAndDropsTheCut) {
  // The name holds an ellipsis of its own, which must not be taken for the cut.
  const QString name = QString::fromUtf8("Quarter\xE2\x80\xA6lyReportFinalVersionTwo.pdf");
  QTextCharFormat mark;
  mark.setFontUnderline(true);
  const int quarter = 0, final = int(name.indexOf("Final")), pdf = int(name.indexOf(".pdf"));
  const int report = int(name.indexOf("Report"));
  MarkedText marked{name, {}};
  // The marks sit at the front, in the middle and at the end of the name, so the cut has to keep,
  // shorten or drop, and shift them respectively.
  for (auto [start, length] : Spans{{quarter, 7}, {report, 6}, {pdf, 4}}) {
    QTextLayout::FormatRange range;
    range.start = start;
    range.length = length;
    range.format = mark;
    marked.formats.append(range);
  }
  ASSERT_GT(final, 0);
  QFont font;
  font.setPixelSize(12);
  const QFontMetricsF metrics(font);
  // 60 % of the full advance forces a cut whatever font the platform supplies, and the next
  // assertion makes sure that one took place.
  const MarkedText cut = elideMarkedTextMiddle(marked, metrics, metrics.horizontalAdvance(name) * 0.6);
  ASSERT_LT(cut.text.size(), name.size());
  // Every mark still covers the characters it covered before the cut.
  for (const auto& range : cut.formats) {
    // A mark that straddles the cut keeps just a piece of its word, hence a substring check
    // instead of equality.
    const QString covered = cut.text.mid(range.start, range.length);
    EXPECT_TRUE(QString("Quarter").contains(covered) || QString("Report").contains(covered) ||
                QString(".pdf").contains(covered))
        << covered.toStdString();
  }
  // Head and tail survive the cut of a 60 % width: "Quarter" at the front, ".pdf" at the end.
  const Spans spans = underlined(cut.formats);
  EXPECT_NE(std::find(spans.begin(), spans.end(), std::make_pair(0, 7)), spans.end());
  // The tail mark is located from the end, since its index depends on how many characters the font
  // let through. It sat at 31 in the 35-character name and must now start 4 before the new end.
  EXPECT_NE(std::find(spans.begin(), spans.end(), std::make_pair(int(cut.text.size()) - 4, 4)), spans.end());

  // A text that fits comes back whole, marks and all.
  const MarkedText whole = elideMarkedTextMiddle(marked, metrics, metrics.horizontalAdvance(name) + 10);
  EXPECT_EQ(whole.text, name);
  EXPECT_EQ(whole.formats.size(), marked.formats.size());
}

TEST(ItemNameMarking, DrawnUnderlineIsRedAndOnlyUnderTheMatch) {
  RepositoryViewCriteria criteria;
  criteria.setSearchString("bbbbbb");
  // The match covers characters 7 to 12; the six letters and the space before it carry no format.
  MarkedText marked{"aaaaaa bbbbbb", searchMatchFormats(criteria, "aaaaaa bbbbbb")};
  QImage image(200, 30, QImage::Format_ARGB32);
  image.fill(Qt::white);
  {
    // The inner scope destroys the painter, which ends painting on the image before its pixels are
    // read.
    QPainter painter(&image);
    // With a black pen on white, strong red can come from the underline format but not from the
    // default text colour.
    painter.setPen(Qt::black);
    QFont font;
    font.setPixelSize(16);
    drawMarkedText(painter, QRectF(0, 0, 200, 30), marked, font);
  }
  const int split = int(QFontMetricsF(QFont()).horizontalAdvance("aaaaaa"));
  int redLeft = 0, redRight = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Thresholds instead of an exact colour let slightly blended red pixels count as well.
      if (c.red() > 200 && c.green() < 80 && c.blue() < 80) (x < split ? redLeft : redRight)++;
    }
  EXPECT_EQ(redLeft, 0);
  // A loose lower bound, because the underline's thickness and length vary with the font.
  EXPECT_GT(redRight, 5);
}

}  // namespace
}  // namespace kavrell
