// Outlined generic icons on fixed pixel tables: where the outline runs at each size,
// what the tracing follows, and the faded icon with its dashed line.
#include "desktop/shell/model/SystemOutlinedIconBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>

#include "catalog/metadata/IconFormat.h"
#include "desktop/shell/model/OutlinedIconTrace.h"

namespace kavrell {
namespace {

// A square table of transparent pixels in which cells (x from the left, y from the
// bottom) are painted opaque.
class Table {
 public:
  explicit Table(unsigned pixels) : n_(pixels), data_(size_t(pixels) * pixels * 4, 0) {}
  // Cells x0..x1, y0..y1 inclusive.
  Table& opaque(int x0, int y0, int x1, int y1, uint8_t alpha = 255) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        uint8_t* p = pixel(x, y);
        p[0] = uint8_t(200 * alpha / 255);
        p[1] = uint8_t(100 * alpha / 255);
        p[2] = uint8_t(50 * alpha / 255);
        p[3] = alpha;
      }
    return *this;
  }
  const std::vector<uint8_t>& data() const { return data_; }
  uint8_t* pixel(int x, int y) { return &data_[(size_t(n_ - 1 - unsigned(y)) * n_ + unsigned(x)) * 4]; }

 private:
  unsigned n_;
  std::vector<uint8_t> data_;
};

const uint8_t* pixelOf(const std::vector<uint8_t>& data, unsigned n, int x, int y) {
  return &data[(size_t(n - 1 - unsigned(y)) * n + unsigned(x)) * 4];
}

using Cell = std::pair<int, int>;

std::set<Cell> cellsOf(const std::vector<CellPoint>& path) {
  std::set<Cell> cells;
  for (const auto& p : path) cells.emplace(int(std::floor(p.x)), int(std::floor(p.y)));
  return cells;
}

// The border cells of the rectangle x0..x1, y0..y1.
std::set<Cell> borderOf(int x0, int y0, int x1, int y1) {
  std::set<Cell> cells;
  for (int x = x0; x <= x1; ++x) cells.insert({x, y0}), cells.insert({x, y1});
  for (int y = y0; y <= y1; ++y) cells.insert({x0, y}), cells.insert({x1, y});
  return cells;
}

std::vector<uint8_t> faded(std::vector<uint8_t> data) {
  for (auto& byte : data) byte = uint8_t(std::lround(byte * kOutlinedIconOpacity));
  return data;
}

TEST(SystemOutlinedIconBufferTest, OutlineOfARectangleAtEachSize) {
  // The rectangle x 0..9, y 5..14 touches the image's left edge: at slot 0 the line
  // runs through its outermost pixels; above, the edge counts as transparent too, so
  // the line lies the indent inside the shape on every side.
  for (unsigned index = 0; index < kIconSizeCount; ++index) {
    SCOPED_TRACE(index);
    const int e = int(SystemOutlinedIconBuffer::edgeIndentForSize(index));
    Table table(kIconPixels[index]);
    table.opaque(0, 5, 9, 14);
    const auto path = SystemOutlinedIconBuffer::outlineFromData(table.data(), index);
    EXPECT_EQ(cellsOf(path), borderOf(e, 5 + e, 9 - e, 14 - e));
    // It starts at the lowest cell of the leftmost column and goes up that column first.
    ASSERT_GE(path.size(), 2u);
    EXPECT_EQ(path[0], (CellPoint{e + 0.5, 5 + e + 0.5}));
    EXPECT_EQ(path[1], (CellPoint{e + 0.5, 5 + e + 1.5}));
    // Each step goes to a neighbouring cell, and the last joins the first.
    for (size_t i = 0; i < path.size(); ++i) {
      const auto& a = path[i];
      const auto& b = path[(i + 1) % path.size()];
      EXPECT_LE(std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y)), 1.0);
      EXPECT_FALSE(a == b);
    }
  }
}

TEST(SystemOutlinedIconBufferTest, EmptyAndSingleCellShapes) {
  struct Case {
    const char* name;
    unsigned index;
    int x0, y0, x1, y1;  // opaque cells; x0 < 0: none
    uint8_t alpha;
    size_t pathPoints;
  };
  const Case cases[] = {
      {"transparent", 0, -1, 0, 0, 0, 255, 0},
      {"alpha 12 counts as transparent", 0, 2, 2, 8, 8, 12, 0},
      {"alpha 13 counts as opaque", 0, 2, 2, 2, 2, 13, 1},
      {"one isolated pixel", 0, 7, 7, 7, 7, 255, 1},
      {"3x3 shrunk by one to one cell", 1, 4, 4, 6, 6, 255, 1},
      {"2x2 shrunk by one to nothing", 1, 4, 4, 5, 5, 255, 0},
      {"opaque edge pixel at slot 1", 1, 0, 0, 0, 0, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(kIconPixels[c.index]);
    if (c.x0 >= 0) table.opaque(c.x0, c.y0, c.x1, c.y1, c.alpha);
    const auto path = SystemOutlinedIconBuffer::outlineFromData(table.data(), c.index);
    EXPECT_EQ(path.size(), c.pathPoints);
    // No line is drawn: the outlined icon is the faded icon.
    EXPECT_EQ(SystemOutlinedIconBuffer::outlinedData(table.data(), c.index), faded(table.data()));
  }
}

TEST(SystemOutlinedIconBufferTest, OnlyTheAreaHoldingTheStartCellIsOutlined) {
  Table table(16);
  table.opaque(1, 4, 5, 9).opaque(9, 1, 14, 12);
  EXPECT_EQ(cellsOf(SystemOutlinedIconBuffer::outlineFromData(table.data(), 0)), borderOf(1, 4, 5, 9));
  // The leftmost column decides, not the lowest row.
  Table lower(16);
  lower.opaque(3, 5, 6, 8).opaque(8, 0, 12, 3);
  EXPECT_EQ(cellsOf(SystemOutlinedIconBuffer::outlineFromData(lower.data(), 0)), borderOf(3, 5, 6, 8));
}

TEST(SystemOutlinedIconBufferTest, TracingStaysOnTheShapeAndEnds) {
  // Random blobs: every traced cell belongs to the shape and touches its outside.
  std::mt19937 random(53);
  std::vector<uint8_t> mask;
  for (int round = 0; round < 200; ++round) {
    Table table(16);
    for (int blob = 0; blob < 4; ++blob) {
      int x = int(random() % 14), y = int(random() % 14);
      table.opaque(x, y, x + int(random() % 3), y + int(random() % 3));
    }
    const auto path = TraceIconOutline(table.data(), 16, 0, mask);
    for (const auto& [x, y] : cellsOf(path)) {
      ASSERT_GT(pixelOf(table.data(), 16, x, y)[3], 0) << round;
      bool touchesOutside = false;
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx > 15 || ny > 15 || pixelOf(table.data(), 16, nx, ny)[3] == 0)
            touchesOutside = true;
        }
      EXPECT_TRUE(touchesOutside) << round;
    }
    EXPECT_LE(path.size(), size_t(16 * 16 * 8));
  }
}

TEST(SystemOutlinedIconBufferTest, DashedLineAtTheLargestSize) {
  // A full 128-pixel square: the line runs three pixels in, up the column x = 3 from
  // its lowest cell, 4 wide, in dashes of 12 with gaps of 6.
  Table table(128);
  table.opaque(0, 0, 127, 127);
  const auto data = SystemOutlinedIconBuffer::outlinedData(table.data(), 3);
  const auto fadedPixel = faded(std::vector<uint8_t>{200, 100, 50, 255});
  auto isBlack = [&](int x, int y) {
    const uint8_t* p = pixelOf(data, 128, x, y);
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
  };
  auto isFaded = [&](int x, int y) {
    return std::vector<uint8_t>(pixelOf(data, 128, x, y), pixelOf(data, 128, x, y) + 4) == fadedPixel;
  };
  // Along the line: dash over y 3.5-15.5, gap to 21.5, dash to 33.5, gap to 39.5.
  for (int y = 4; y <= 14; ++y) EXPECT_TRUE(isBlack(3, y)) << y;
  for (int y = 17; y <= 19; ++y) EXPECT_TRUE(isFaded(3, y)) << y;
  for (int y = 22; y <= 32; ++y) EXPECT_TRUE(isBlack(3, y)) << y;
  for (int y = 35; y <= 37; ++y) EXPECT_TRUE(isFaded(3, y)) << y;
  // Across it: 4 wide around x = 3.5, the icon faded beyond.
  for (int x : {2, 3, 4}) EXPECT_TRUE(isBlack(x, 8)) << x;
  for (int x : {0, 6, 64}) EXPECT_TRUE(isFaded(x, 8)) << x;
  EXPECT_TRUE(isFaded(64, 64));
}

TEST(SystemOutlinedIconBufferTest, SolidLineThroughOuterPixelsAtTheSmallestSize) {
  // Slot 0: width 1, dashes of 3 with gaps of 1.5, through the outermost pixels.
  Table table(16);
  table.opaque(2, 2, 13, 13);
  const auto data = SystemOutlinedIconBuffer::outlinedData(table.data(), 0);
  for (int y = 3; y <= 4; ++y) EXPECT_EQ(pixelOf(data, 16, 2, y)[3], 255) << y;  // first dash, y 2.5-5.5
  EXPECT_EQ(pixelOf(data, 16, 3, 3)[3], 153);  // inside: faded only
  EXPECT_EQ(pixelOf(data, 16, 1, 3)[3], 0);    // outside stays transparent
}

// A plain buffer of fixed data, counting the sizes asked for.
class FixedBuffer : public SystemIconBuffer {
 public:
  FixedBuffer() : SystemIconBuffer(kGenericFolderIconType) {}
  int made = 0;

 protected:
  IconData makeDataForSize(unsigned index) override {
    ++made;
    Table table(kIconPixels[index]);
    table.opaque(4, 4, 11, 11);
    return std::make_shared<const std::vector<uint8_t>>(table.data());
  }
};

TEST(SystemOutlinedIconBufferTest, DataOfANewSlotShowsTheOutline) {
  auto plain = std::make_shared<FixedBuffer>();
  SystemOutlinedIconBuffer outlined(plain);
  EXPECT_EQ(outlined.type(), kGenericFolderIconType);
  outlined.cacheAllSizes();
  EXPECT_EQ(plain->made, 0);  // outlined images are made on demand only
  const auto data = outlined.dataForSize(1);
  EXPECT_EQ(*data, SystemOutlinedIconBuffer::outlinedData(*plain->dataForSize(1), 1));
  EXPECT_NE(*data, faded(*plain->dataForSize(1)));
  EXPECT_EQ(outlined.dataForSize(1), data);  // kept
  EXPECT_EQ(plain->made, 1);
}

}  // namespace
}  // namespace kavrell
