// Generic icons as pixel data: the drawn icons at every size, the installed source
// preferred, and its bad answers replaced by the drawn icons.
#include "desktop/shell/model/IconSource.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "catalog/metadata/IconFormat.h"
#include "desktop/shell/model/DrawnIconSource.h"
#include "desktop/shell/model/DrawnSystemIconBuffer.h"
#include "desktop/shell/model/FilledIconSource.h"
#include "foundation/KLException.h"

namespace kavrell {
namespace {

// The types the drawings must cover; the tests use "abcd" as a type outside this set.
constexpr uint32_t kPlainTypes[] = {kGenericFolderIconType, kGenericDocumentIconType, kComputerIconType,
                                    kGenericHardDiskIconType, kUnknownFSObjectIconType};

// Answers a fixed fill, a wrong length, or a failure, for the folder type only.
class FixedSource : public IconSource {
 public:
  enum Mode { kFill, kWrongLength, kThrow };
  explicit FixedSource(Mode mode) : mode_(mode) {}
  std::optional<std::vector<uint8_t>> iconForType(uint32_t type, unsigned pixels) override {
    if (type != kGenericFolderIconType) return std::nullopt;
    if (mode_ == kThrow) throw std::runtime_error("theme lookup failed");
    // Seven bytes fit no allowed size, since even 16 pixels need 16 * 16 * 4 = 1024.
    if (mode_ == kWrongLength) return std::vector<uint8_t>(7, 1);
    return std::vector<uint8_t>(size_t(pixels) * pixels * 4, 9);
  }

 private:
  Mode mode_;
};

// Installs a source for one scope. The current source is shared by the whole process, so the
// destructor puts the previous one back even when a fatal assertion leaves the test early;
// otherwise later tests would draw from this one.
class InstalledSource {
 public:
  explicit InstalledSource(std::shared_ptr<IconSource> source) : previous_(IconSource::setCurrent(std::move(source))) {}
  ~InstalledSource() { IconSource::setCurrent(previous_); }

 private:
  std::shared_ptr<IconSource> previous_;
};

TEST(IconSourceTest, DrawnIconsCoverEveryGenericTypeAndSize) {
  DrawnIconSource drawn;
  for (uint32_t type : kPlainTypes) {
    std::vector<uint8_t> previous;
    for (unsigned pixels : {16u, 24u, 32u, 64u, 100u, 128u}) {
      SCOPED_TRACE(IconTypeName(type) + " " + std::to_string(pixels));
      auto data = drawn.iconForType(type, pixels);
      // Fatal on purpose: the lines below dereference the optional.
      ASSERT_TRUE(data);
      ASSERT_EQ(data->size(), size_t(pixels) * pixels * 4);
      size_t opaque = 0;
      // Steps one RGBA pixel at a time, with alpha as the fourth byte.
      for (size_t i = 0; i < data->size(); i += 4) {
        // Premultiplied: no component above its alpha.
        for (int c = 0; c < 3; ++c) ASSERT_LE((*data)[i + c], (*data)[i + 3]);
        if ((*data)[i + 3] == 255) ++opaque;
      }
      // Guards against a nearly empty drawing: at 16 pixels more than 64 of the 256 must be fully
      // opaque.
      EXPECT_GT(opaque, size_t(pixels) * pixels / 4);
      // The top left corner is background.
      EXPECT_EQ((*data)[3], 0);
    }
  }
  // The five drawings differ.
  for (uint32_t a : kPlainTypes)
    for (uint32_t b : kPlainTypes)
      if (a != b) {
        // Compared at one size, so that a difference comes from the drawing and not from the
        // length.
        EXPECT_NE(*drawn.iconForType(a, 32), *drawn.iconForType(b, 32));
      }
  EXPECT_FALSE(drawn.iconForType(FourCharCode("abcd"), 32));
}

TEST(IconSourceTest, InstalledSourceIsPreferredAndItsBadAnswersReplaced) {
  // Reference icons taken straight from the drawings, so later comparisons do not depend on which
  // source is installed.
  const auto drawnFolder = *DrawnIconSource().iconForType(kGenericFolderIconType, 32);
  const auto drawnDocument = *DrawnIconSource().iconForType(kGenericDocumentIconType, 32);
  EXPECT_EQ(*IconSource::iconData(kGenericFolderIconType, 32), drawnFolder);
  {
    InstalledSource installed(std::make_shared<FixedSource>(FixedSource::kFill));
    // A fill of 9 with the right length, 4096 bytes, passes the length check and is returned
    // unchanged.
    EXPECT_EQ(*IconSource::iconData(kGenericFolderIconType, 32), std::vector<uint8_t>(32 * 32 * 4, 9));
    // A type the source does not have comes from the drawings.
    EXPECT_EQ(*IconSource::iconData(kGenericDocumentIconType, 32), drawnDocument);
    // Neither the installed source nor the drawings know this type, so the result is none rather
    // than a substitute.
    EXPECT_FALSE(IconSource::iconData(FourCharCode("abcd"), 32));
  }
  // Both modes must end in the same drawn folder: one is turned down by its length, the other by
  // the exception caught in iconData.
  for (auto mode : {FixedSource::kWrongLength, FixedSource::kThrow}) {
    InstalledSource installed(std::make_shared<FixedSource>(mode));
    EXPECT_EQ(*IconSource::iconData(kGenericFolderIconType, 32), drawnFolder);
  }
  // The guards have gone out of scope, so the source from before the test is back.
  EXPECT_EQ(*IconSource::iconData(kGenericFolderIconType, 32), drawnFolder);
}

TEST(IconSourceTest, SizesOutsideTheRangeAreRefused) {
  // 15 and 129 lie just outside the accepted range of 16 to 128, and 0 covers an empty size.
  for (unsigned pixels : {0u, 15u, 129u}) EXPECT_THROW(IconSource::iconData(kGenericFolderIconType, pixels), KLException);
}

TEST(IconSourceTest, FilledSourceAnswersTheSizesItWasGiven) {
  auto filled = std::make_shared<FilledIconSource>();
  filled->fill(kGenericHardDiskIconType, 32, std::vector<uint8_t>(32 * 32 * 4, 5));
  // 4096 bytes are the data of a 32 pixel icon; 16 pixels take 1024, so the fill is refused for
  // its length.
  EXPECT_THROW(filled->fill(kGenericHardDiskIconType, 16, std::vector<uint8_t>(32 * 32 * 4, 5)), KLException);
  // Here the length matches the size, 256 bytes, so only the size below 16 can be the reason for
  // the exception.
  EXPECT_THROW(filled->fill(kGenericHardDiskIconType, 8, std::vector<uint8_t>(8 * 8 * 4, 5)), KLException);
  InstalledSource installed(filled);
  EXPECT_EQ(*IconSource::iconData(kGenericHardDiskIconType, 32), std::vector<uint8_t>(32 * 32 * 4, 5));
  // Nothing usable was filled at 16 pixels, so that size comes from the drawings while 32 still
  // comes from the filled source.
  EXPECT_EQ(*IconSource::iconData(kGenericHardDiskIconType, 16), *DrawnIconSource().iconForType(kGenericHardDiskIconType, 16));
}

TEST(IconSourceTest, PlainBufferDrawsThroughTheSource) {
  InstalledSource installed(std::make_shared<FixedSource>(FixedSource::kFill));
  DrawnSystemIconBuffer folder(kGenericFolderIconType);
  // Index 0 is the 16 pixel slot, hence 1024 bytes of the installed source's fill.
  EXPECT_EQ(*folder.dataForSize(0), std::vector<uint8_t>(16 * 16 * 4, 9));
  // A type nobody draws is transparent at every size.
  DrawnSystemIconBuffer other(FourCharCode("abcd"));
  // Zero bytes mean zero alpha, so the buffer gives blank data of full length where iconData would
  // give none.
  for (unsigned index = 0; index < kIconSizeCount; ++index)
    EXPECT_EQ(*other.dataForSize(index), std::vector<uint8_t>(kIconDataLength[index], 0));
}

}  // namespace
}  // namespace kavrell
