// Display information: choice of the smallest form, exact record bytes, reading back,
// equality by exact class, names and dump properties.
#include "catalog/metadata/DisplayInfo.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "foundation/KLException.h"
#include "catalog/metadata/testing/MetadataRecordTestSupport.h"
#include "repository/io/ByteStreamReader.h"

namespace kavrell {
namespace {

using testing::Bytes;
using testing::RecordBuilder;

// Parses one record and also checks that no bytes are left over, so a reader that stops early
// fails the test even when the returned object looks right.
std::shared_ptr<DisplaySpecialInfo> readInfo(const Bytes& bytes) {
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  auto info = DisplaySpecialInfo::makeWithReader(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return info;
}

TEST(DisplayInfo, SmallestFormIsChosenAndWrittenExactly) {
  // The shared hidden-extension form, a very special form, and a plain file.
  auto hidden = DisplayInfo::displayInfoWithFlags(0x100001, "Report.pdf", "Report");
  ASSERT_TRUE(hidden);
  // This compares pointers, not contents: the common hidden-extension case must reuse the one
  // shared object.
  EXPECT_EQ(hidden, DisplaySpecialInfo::sharedHiddenExtensionInfo());
  // The flags word is big-endian, so 0x00100001 puts the hidden-extension bit in the second byte
  // and the plain-file bit in the last.
  EXPECT_EQ(testing::assembled(*hidden), (Bytes{0x00, 0x10, 0x00, 0x01}));

  auto renamed = DisplayInfo::displayInfoWithFlags(0x000001, "a.txt", "Letter");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(typeid(*renamed), typeid(DisplayVerySpecialInfo));
  // Bit 31 joins the plain-file flag because a name follows. Bit 30 stays clear, as
  // displayInfoWithFlags passes no extension.
  EXPECT_EQ(testing::assembled(*renamed), RecordBuilder().u32(0x80000001).str("Letter").get());

  EXPECT_EQ(DisplayInfo::displayInfoWithFlags(0x000001, "notes.txt", "notes.txt"), nullptr);
  // Bits outside the kept mask are dropped, so this too is a plain file.
  EXPECT_EQ(DisplayInfo::displayInfoWithFlags(0x000381, "notes.txt", "notes.txt"), nullptr);
  // The constructor masks too, so a form built directly, without displayInfoWithFlags, also keeps
  // and writes only the known bits.
  EXPECT_EQ(DisplaySpecialInfo(0x00000381).lsFlags(), 0x1u);
  EXPECT_EQ(testing::assembled(*std::make_shared<DisplaySpecialInfo>(0x00000381)), (Bytes{0, 0, 0, 1}));

  // The shown name matches the file name, yet the result is not nullptr: 0x8 lacks the plain-file
  // bit, and that must be recorded.
  auto folder = DisplayInfo::displayInfoWithFlags(0x000008, "Music", "Music");
  ASSERT_TRUE(folder);
  EXPECT_EQ(typeid(*folder), typeid(DisplaySpecialInfo));
  EXPECT_TRUE(folder->isContainer());
}

TEST(DisplayInfo, RecordsReadBackAsTheFormTheyWereWrittenFrom) {
  // The cases cover flags alone (0x1048 is volume, invisible and container), a name alone, an
  // extension alone, both, and bytes that are not valid UTF-8, which must survive unchanged.
  const std::vector<std::shared_ptr<DisplaySpecialInfo>> forms = {
      std::make_shared<DisplaySpecialInfo>(0x001048),
      std::make_shared<DisplayVerySpecialInfo>(0x100001, "Letter"),
      std::make_shared<DisplayVerySpecialInfo>(0x000008, std::nullopt, "app"),
      std::make_shared<DisplayVerySpecialInfo>(0x000001, "Caf\xC3\xA9", "t\xFFxt"),  // invalid UTF-8 extension
      std::make_shared<DisplayVerySpecialInfo>(0x000001, std::string("z\x80\xFE", 3)),
  };
  for (const auto& form : forms) {
    const Bytes bytes = testing::assembled(*form);
    // The estimate has to equal the written length here, not merely bound it.
    EXPECT_EQ(bytes.size(), form->sizeEstimate());
    auto back = readInfo(bytes);
    ASSERT_TRUE(back);
    // The class is not stored as such. It is recovered from bits 31 and 30, so a form with either
    // string must come back as the very special class.
    EXPECT_EQ(typeid(*back), typeid(*form));
    EXPECT_TRUE(back->isEqual(*form));
    EXPECT_EQ(back->hash(), form->hash());
    EXPECT_EQ(testing::assembled(*back), bytes);
  }
}

TEST(DisplayInfo, ExtensionOnlyRecordReadsAsContainerWithItsExtension) {
  // 0x40000008 is bit 30 plus the container flag: one string follows, and it is the extension, not
  // the name.
  auto info = readInfo(RecordBuilder().u32(0x40000008).str("bundle").get());
  ASSERT_EQ(typeid(*info), typeid(DisplayVerySpecialInfo));
  const auto& very = static_cast<const DisplayVerySpecialInfo&>(*info);
  EXPECT_TRUE(info->isContainer());
  EXPECT_FALSE(info->isPlainFile());
  EXPECT_FALSE(very.verySpecialDisplayName());
  // The stored extension wins over the "app" in the file name, while the missing name below falls
  // back to the file name, left whole because the hidden-extension bit is clear.
  EXPECT_EQ(info->extensionFromFilename("Thing.app"), "bundle");
  EXPECT_EQ(info->displayNameFromFilename("Thing.app"), "Thing.app");
}

TEST(DisplayInfo, DamagedRecordsAreRefused) {
  const std::vector<Bytes> damaged = {
      {0x00, 0x10},                                          // short flags word
      RecordBuilder().u32(0x80000001).u16(6).raw("Let", 3).get(),  // name cut short
      RecordBuilder().u32(0xC0000001).str("Letter").get(),   // extension missing
      RecordBuilder().u32(0x80000001).u16(0x2001).get(),     // name over the string limit
  };
  for (const auto& bytes : damaged) {
    ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
    try {
      // The strings are read while the object is being constructed, so damage in them must surface
      // from this call and not from a later accessor.
      DisplaySpecialInfo::makeWithReader(reader);
      // ADD_FAILURE does not stop the test, so the remaining damaged records are still tried.
      ADD_FAILURE() << "accepted " << bytes.size() << " damaged bytes";
    } catch (const KLException& e) {
      EXPECT_EQ(e.name(), "Data");
      EXPECT_TRUE(e.hasFlag(".DataBad"));
    }
  }
}

TEST(DisplayInfo, EqualityIsByExactClass) {
  const auto plain = DisplayInfo::plainDisplayInfo();
  const auto special = std::make_shared<DisplaySpecialInfo>(0x1);
  // With neither string set, this object has the same flags as the special one and differs from it
  // by class alone.
  const auto very = std::make_shared<DisplayVerySpecialInfo>(0x1, std::nullopt);
  const auto named = std::make_shared<DisplayVerySpecialInfo>(0x1, "A");
  struct Case {
    std::shared_ptr<DisplayInfo> a, b;
    bool equal;
  } cases[] = {
      {plain, std::make_shared<DisplayInfo>(), true},
      {plain, special, false},
      {special, std::make_shared<DisplaySpecialInfo>(0x1), true},
      {special, std::make_shared<DisplaySpecialInfo>(0x8), false},
      {special, very, false},
      {very, special, false},
      {named, std::make_shared<DisplayVerySpecialInfo>(0x1, "A"), true},
      {named, std::make_shared<DisplayVerySpecialInfo>(0x1, "B"), false},
      {named, very, false},
      {named, std::make_shared<DisplayVerySpecialInfo>(0x1, "A", "x"), false},
  };
  // The special and very special pair appears in both orders because each class has its own
  // isEqual, and the answers must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->isEqual(*c.b), c.equal) << typeid(*c.a).name() << " vs " << typeid(*c.b).name();
    // Hashes are compared for equal pairs only, since unequal objects may share one: the special
    // form 0x1 and the very special form without strings both hash to 1.
    if (c.equal) {
      EXPECT_EQ(c.a->hash(), c.b->hash());
    }
  }
  EXPECT_TRUE(plain->isPlainFile());
  EXPECT_FALSE(plain->isContainer());
  EXPECT_EQ(plain->sizeEstimate(), 0u);
}

TEST(DisplayInfo, ShownNamesAndExtensions) {
  const auto hidden = DisplaySpecialInfo::sharedHiddenExtensionInfo();
  struct Case {
    const char* filename;
    const char* hiddenName;               // shown with the extension hidden
    std::optional<std::string> extension;  // of the plain form
  } cases[] = {
      {"Report.pdf", "Report", "pdf"},
      {"archive.tar.gz", "archive.tar", "gz"},
      {".profile", ".profile", std::nullopt},
      {"notes.", "notes.", std::nullopt},
      {"README", "README", std::nullopt},
      {"a.b\xFF", "a", "b\xFF"},
  };
  // Each name goes through both helpers. Only the last dot counts, so "archive.tar.gz" loses just
  // "gz", and a name without an extension is shown unchanged even when hiding is on.
  for (const auto& c : cases) {
    EXPECT_EQ(hidden->displayNameFromFilename(c.filename), c.hiddenName) << c.filename;
    EXPECT_EQ(DisplayInfo::plainDisplayInfo()->extensionFromFilename(c.filename), c.extension) << c.filename;
    EXPECT_EQ(DisplayNameForFilename(nullptr, c.filename), c.filename);
  }
  // The hidden-extension bit is set here, but a stored name takes precedence over it; otherwise
  // "a.txt" would be shown as "a".
  const DisplayVerySpecialInfo renamed(0x100001, "Letter", "doc");
  EXPECT_EQ(renamed.displayNameFromFilename("a.txt"), "Letter");
  EXPECT_EQ(renamed.extensionFromFilename("a.txt"), "doc");
  // Without a stored name the very special form acts on the flag like its base class, also when
  // called through DisplayNameForFilename.
  const DisplayVerySpecialInfo unnamed(0x100001, std::nullopt);
  EXPECT_EQ(DisplayNameForFilename(&unnamed, "a.txt"), "a");
}

TEST(DisplayInfo, DumpProperties) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    uint32_t flags;
    bool isFile;
    Names names;
  } cases[] = {
      {0x000008, true, Names({"container", "irregular"})},
      {0x000008, false, Names({"container"})},
      {0x000001, true, std::nullopt},
      {0x000001, false, std::nullopt},
      {0x10107F, true, Names({"invisible", "hideExtension", "volume", "container", "package", "application", "alias",
                              "symlink"})},
      {0x100001, true, Names({"hideExtension"})},
  };
  // The isFile argument decides what bit 0 means: 0x8 adds "irregular" for a file but not for a
  // folder. With all kept bits set, a file shows eight names, because its plain-file bit is
  // flipped to 0.
  for (const auto& c : cases) {
    EXPECT_EQ(DisplaySpecialInfo(c.flags).dumpPropertiesForFile(c.isFile), c.names) << std::hex << c.flags;
  }
  // The plain form has its own override, which answers nullopt without testing flags.
  EXPECT_EQ(DisplayInfo::plainDisplayInfo()->dumpPropertiesForFile(true), std::nullopt);
}

}  // namespace
}  // namespace kavrell
