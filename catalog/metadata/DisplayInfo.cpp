/*
 * Picks, reads, writes and compares the forms in which an item's flags and shown name are stored.
 * displayInfoWithFlags goes from flags and names to the smallest form that still gives the same
 * shown name, and makeWithReader goes from a record back to a form. The flags word leads each
 * record and its top two bits say which strings follow, so reading and writing must handle name
 * and extension in the same order. A form that lacks a value falls back on its base class, down to
 * the file name itself.
 */
#include "catalog/metadata/DisplayInfo.h"

#include <functional>
#include <typeinfo>

#include "repository/io/ByteStreamFormat.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell {

namespace {

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // An absent text and an empty one differ. Comparing presence first means b is set whenever *b is
  // read.
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

uint64_t hashOfOptionalText(const std::optional<std::string>& text) {
  return text ? std::hash<std::string>()(*text) : 0;
}

}  // namespace

// Names.

std::optional<std::string> DisplayInfo::pathExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A dot at either end gives no extension: ".profile" has its dot at 0, and "notes." has it at 5
  // in a name of 6 characters.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

std::string DisplayInfo::deletingPathExtension(const std::string& name) {
  const auto extension = pathExtension(name);
  // The extra 1 removes the dot: "Report.pdf" has 10 characters, less 3 and 1 leaves "Report".
  return extension ? name.substr(0, name.size() - extension->size() - 1) : name;
}

std::string DisplayNameForFilename(const DisplayInfo* info, const std::string& filename) {
  return info ? info->displayNameFromFilename(filename) : filename;
}

// The plain form.

const std::shared_ptr<DisplayInfo>& DisplayInfo::plainDisplayInfo() {
  static const std::shared_ptr<DisplayInfo> plain = std::make_shared<DisplayInfo>();
  return plain;
}

std::shared_ptr<DisplayInfo> DisplayInfo::displayInfoWithFlags(uint32_t flags, const std::string& filename,
                                                              const std::string& displayName) {
  const std::string shownByDefault = (flags & kExtensionIsHidden) ? deletingPathExtension(filename) : filename;
  // A name is stored only when the flags and file name cannot reproduce it. With 0x100001,
  // "Report.pdf" shown as "Report" needs none, but shown as "Report.pdf" it does, because the
  // hidden-extension bit would shorten it.
  if (shownByDefault != displayName) return std::make_shared<DisplayVerySpecialInfo>(flags, displayName);
  // Masking comes before the comparisons so that dropped bits cannot force a record: 0x381 becomes
  // 0x1 and answers nullptr.
  const uint32_t kept = flags & kKeptFlagsMask;
  if (kept == kPlainFile) return nullptr;
  if (kept == (kPlainFile | kExtensionIsHidden)) return DisplaySpecialInfo::sharedHiddenExtensionInfo();
  return std::make_shared<DisplaySpecialInfo>(flags);
}

std::string DisplayInfo::displayNameFromFilename(const std::string& filename) const { return filename; }

std::optional<std::string> DisplayInfo::extensionFromFilename(const std::string& filename) const {
  return pathExtension(filename);
}

bool DisplayInfo::isEqual(const DisplayInfo& other) const {
  // typeid looks at the object's dynamic class, so a derived form is unequal even when it carries
  // the plain flag alone.
  return this == &other || typeid(other) == typeid(DisplayInfo);
}

std::optional<std::vector<std::string>> DisplayInfo::dumpPropertiesForFile(bool) const { return std::nullopt; }

// The special form.

const std::shared_ptr<DisplaySpecialInfo>& DisplaySpecialInfo::sharedHiddenExtensionInfo() {
  static const std::shared_ptr<DisplaySpecialInfo> shared =
      std::make_shared<DisplaySpecialInfo>(kPlainFile | kExtensionIsHidden);
  return shared;
}

std::shared_ptr<DisplaySpecialInfo> DisplaySpecialInfo::makeWithReader(ByteStreamReader& reader) {
  const uint32_t word = reader.readUInt32();
  // The whole word is passed on because the constructor needs bits 31 and 30 to know which strings
  // to read.
  if (word & (kHasDisplayName | kHasExtension)) return std::make_shared<DisplayVerySpecialInfo>(reader, word);
  return std::make_shared<DisplaySpecialInfo>(word);
}

std::string DisplaySpecialInfo::displayNameFromFilename(const std::string& filename) const {
  return extensionIsHidden() ? deletingPathExtension(filename) : filename;
}

void DisplaySpecialInfo::assembleContents(ByteStreamWriter& writer) { writer.writeUInt32(flags_); }

bool DisplaySpecialInfo::isEqual(const DisplayInfo& other) const {
  return typeid(other) == typeid(DisplaySpecialInfo) && other.lsFlags() == flags_;
}

std::optional<std::vector<std::string>> DisplaySpecialInfo::dumpPropertiesForFile(bool isFile) const {
  // A file that is not a plain file shows "irregular"; for folders bit 0 means nothing.
  const uint32_t tested = isFile ? (flags_ ^ kPlainFile) : (flags_ & ~kPlainFile);
  static const std::pair<uint32_t, const char*> kNames[] = {
      {kInvisible, "invisible"}, {kExtensionIsHidden, "hideExtension"}, {kVolume, "volume"},
      {kContainer, "container"}, {kPackage, "package"},                 {kApplication, "application"},
      {kAliasFile, "alias"},     {kSymlink, "symlink"},                 {kPlainFile, "irregular"},
  };
  std::vector<std::string> names;
  // Names come out in table order. On a file, 0x8 is tested as 0x9 and gives "container",
  // "irregular"; 0x1 is tested as 0 and gives nullopt.
  for (const auto& [bit, name] : kNames) {
    if (tested & bit) names.emplace_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// The very special form.

DisplayVerySpecialInfo::DisplayVerySpecialInfo(ByteStreamReader& reader, uint32_t flagsWord)
    : DisplaySpecialInfo(flagsWord) {
  // These tests use the raw word, since the base class has already masked both record bits out of
  // its flags.
  if (flagsWord & kHasDisplayName) displayName_ = reader.readString();
  if (flagsWord & kHasExtension) extension_ = reader.readString();
}

std::string DisplayVerySpecialInfo::displayNameFromFilename(const std::string& filename) const {
  return displayName_ ? *displayName_ : DisplaySpecialInfo::displayNameFromFilename(filename);
}

std::optional<std::string> DisplayVerySpecialInfo::extensionFromFilename(const std::string& filename) const {
  return extension_ ? extension_ : DisplayInfo::extensionFromFilename(filename);
}

uint64_t DisplayVerySpecialInfo::sizeEstimate() const {
  uint64_t size = 4;
  if (displayName_) size += StringValueSizeEstimate(displayName_);
  if (extension_) size += StringValueSizeEstimate(extension_);
  return size;
}

void DisplayVerySpecialInfo::assembleContents(ByteStreamWriter& writer) {
  // The stored flags never hold bits 31 and 30, so the word announces exactly the strings present
  // now.
  uint32_t word = lsFlags();
  if (displayName_) word |= kHasDisplayName;
  if (extension_) word |= kHasExtension;
  writer.writeUInt32(word);
  if (displayName_) writer.writeString(displayName_);
  if (extension_) writer.writeString(extension_);
}

bool DisplayVerySpecialInfo::isEqual(const DisplayInfo& other) const {
  // The class check must come first: the cast below is valid only for this exact class.
  if (typeid(other) != typeid(DisplayVerySpecialInfo) || other.lsFlags() != lsFlags()) return false;
  const auto& very = static_cast<const DisplayVerySpecialInfo&>(other);
  return sameOptionalText(displayName_, very.displayName_) && sameOptionalText(extension_, very.extension_);
}

uint64_t DisplayVerySpecialInfo::hash() const {
  // An absent text adds 0, so objects that isEqual accepts hash alike.
  return lsFlags() ^ hashOfOptionalText(displayName_) ^ hashOfOptionalText(extension_);
}

}  // namespace kavrell
