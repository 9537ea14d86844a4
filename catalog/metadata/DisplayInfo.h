// DisplayInfo, DisplaySpecialInfo, DisplayVerySpecialInfo: how an item was shown when
// it was captured (plain file, package, application, container, alias, link, hidden,
// volume, hidden name extension) and, when the shown name is not the file name, that
// name. The metadata record stores it as one of its optional values.
//
// The three classes form one small family and live together: the plain form has no
// record (writes nothing, cannot be read back), the special form is a flags word, the
// very special form adds a shown name and an extension.
//
//   u32 flags: item flags AND 0x10107F, | 0x80000000 when a name follows,
//                                       | 0x40000000 when an extension follows
//   string name (when bit 31), string extension (when bit 30)
//
// Linux shows neither per-file icons nor hidden extensions: capture on Linux answers
// the plain form, and these classes only carry what records hold.
//
// Objects are immutable once made and may be shared by any number of threads; the
// two shared instances live for the whole process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repository/io/ReadableContent.h"

namespace kavrell {

class DisplayInfo : public ReadableContent, public WritableContent {
 public:
  // Item-information flag bits that are kept.
  static constexpr uint32_t kPlainFile = 0x000001;
  static constexpr uint32_t kPackage = 0x000002;
  static constexpr uint32_t kApplication = 0x000004;
  static constexpr uint32_t kContainer = 0x000008;
  static constexpr uint32_t kAliasFile = 0x000010;
  static constexpr uint32_t kSymlink = 0x000020;
  static constexpr uint32_t kInvisible = 0x000040;
  static constexpr uint32_t kVolume = 0x001000;
  static constexpr uint32_t kExtensionIsHidden = 0x100000;
  static constexpr uint32_t kKeptFlagsMask = 0x10107F;
  // Record bits of the flags word.
  static constexpr uint32_t kHasDisplayName = 0x80000000;
  static constexpr uint32_t kHasExtension = 0x40000000;

  DisplayInfo() = default;
  ~DisplayInfo() override = default;

  // The shared plain instance.
  static const std::shared_ptr<DisplayInfo>& plainDisplayInfo();

  // The smallest form for an item with these flags, file name and shown name; nullptr
  // when nothing needs storing (a plain file shown by its own name).
  static std::shared_ptr<DisplayInfo> displayInfoWithFlags(uint32_t flags, const std::string& filename,
                                                           const std::string& displayName);

  // The item-information flags (masked); the plain form answers kPlainFile.
  virtual uint32_t lsFlags() const { return kPlainFile; }
  bool isPlainFile() const { return (lsFlags() & kPlainFile) != 0; }
  bool isPackage() const { return (lsFlags() & kPackage) != 0; }
  bool isApplication() const { return (lsFlags() & kApplication) != 0; }
  bool isContainer() const { return (lsFlags() & kContainer) != 0; }
  bool isAliasFile() const { return (lsFlags() & kAliasFile) != 0; }
  bool isSymlink() const { return (lsFlags() & kSymlink) != 0; }
  bool isInvisible() const { return (lsFlags() & kInvisible) != 0; }
  bool isVolume() const { return (lsFlags() & kVolume) != 0; }
  bool extensionIsHidden() const { return (lsFlags() & kExtensionIsHidden) != 0; }

  virtual std::string displayNameFromFilename(const std::string& filename) const;
  // The name's extension when it has a non-empty one, else nullopt.
  virtual std::optional<std::string> extensionFromFilename(const std::string& filename) const;

  uint64_t sizeEstimate() const override { return 0; }
  void assembleContents(ByteStreamWriter&) override {}

  // Equality is by exact class (a special form never equals a very special one).
  virtual bool isEqual(const DisplayInfo& other) const;
  virtual uint64_t hash() const { return 0x20000; }

  // Names of the set flags for dumps, or nullopt when none applies; see the .cpp.
  virtual std::optional<std::vector<std::string>> dumpPropertiesForFile(bool isFile) const;

  // Name helpers. A name's extension is the text after its last dot, when that dot is
  // neither the first nor the last character (".profile" and "notes." have none).
  static std::optional<std::string> pathExtension(const std::string& name);
  static std::string deletingPathExtension(const std::string& name);
};

class DisplaySpecialInfo : public DisplayInfo {
 public:
  explicit DisplaySpecialInfo(uint32_t flags) : flags_(flags & kKeptFlagsMask) {}

  // The shared instance with flags 0x100001 (plain file, extension hidden).
  static const std::shared_ptr<DisplaySpecialInfo>& sharedHiddenExtensionInfo();

  // Reads a flags word; a word with bit 31 or 30 set answers a DisplayVerySpecialInfo.
  static std::shared_ptr<DisplaySpecialInfo> makeWithReader(ByteStreamReader& reader);

  uint32_t lsFlags() const override { return flags_; }
  std::string displayNameFromFilename(const std::string& filename) const override;

  uint64_t sizeEstimate() const override { return 4; }
  void assembleContents(ByteStreamWriter& writer) override;

  bool isEqual(const DisplayInfo& other) const override;
  uint64_t hash() const override { return flags_; }
  std::optional<std::vector<std::string>> dumpPropertiesForFile(bool isFile) const override;

 private:
  uint32_t flags_;
};

class DisplayVerySpecialInfo : public DisplaySpecialInfo {
 public:
  // initWithFlags:display: (no extension).
  DisplayVerySpecialInfo(uint32_t flags, std::optional<std::string> displayName,
                         std::optional<std::string> extension = std::nullopt)
      : DisplaySpecialInfo(flags), displayName_(std::move(displayName)), extension_(std::move(extension)) {}
  // Reads the strings that the flags word (already read) announces.
  DisplayVerySpecialInfo(ByteStreamReader& reader, uint32_t flagsWord);

  const std::optional<std::string>& verySpecialDisplayName() const { return displayName_; }
  const std::optional<std::string>& verySpecialExtension() const { return extension_; }

  std::string displayNameFromFilename(const std::string& filename) const override;
  std::optional<std::string> extensionFromFilename(const std::string& filename) const override;

  uint64_t sizeEstimate() const override;
  void assembleContents(ByteStreamWriter& writer) override;

  bool isEqual(const DisplayInfo& other) const override;
  uint64_t hash() const override;

 private:
  std::optional<std::string> displayName_;
  std::optional<std::string> extension_;
};

// The name to show for a file name: the display information's displayNameFromFilename,
// or the name itself without display information.
std::string DisplayNameForFilename(const DisplayInfo* info, const std::string& filename);

}  // namespace kavrell
