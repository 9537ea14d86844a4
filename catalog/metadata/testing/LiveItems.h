// Real items on disk for the tests of metadata capture and restore, and the helpers that
// turn a captured record into its bytes and back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/WBFileInfo.h"
#include "catalog/metadata/ExtendedAttribute.h"
#include "catalog/metadata/Metadata.h"
#include "catalog/metadata/MetadataCapture.h"
#include "catalog/metadata/MetadataPorter.h"
#include "platform/ExtendedAttributes.h"
#include "platform/testing/TestSupport.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"

namespace kavrell::testing {

// A content modification time with nanoseconds, set on every item.
inline constexpr timespec kItemTime{1700000000, 123456789};
// A user and group other than root, given to items when the tests run as root.
inline constexpr uint32_t kOtherOwner = 1;
inline constexpr uint32_t kOtherGroup = 1;
// A name that is not valid UTF-8.
inline const std::string kBadName = std::string("bad\xff\xfe") + "name";

inline bool isRoot() { return geteuid() == 0; }

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

inline void setTime(const std::string& path) {
  timespec times[2] = {{0, UTIME_OMIT}, kItemTime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline int setAccessList(const std::string& path, acl_type_t type, const char* text) {
  acl_t list = acl_from_text(text);
  if (!list) return errno;
  int err = acl_set_file(path.c_str(), type, list) == 0 ? 0 : errno;
  acl_free(list);
  return err;
}

// The items of one folder: files of 0 and 100,000 bytes, a 40 MiB sparse file, a link,
// two hard links, a file with user attributes of 10 and 1,500 bytes, a file with an
// access list, a file of mode 0640, a folder with a default access list, and a file
// whose name is not UTF-8.
class LiveItems {
 public:
  LiveItems() : folder_("metadata") {
    writeFile(at("empty"), "");
    std::string hundredK(100000, '\0');
    for (size_t i = 0; i < hundredK.size(); ++i) hundredK[i] = char(i * 131 + 7);
    writeFile(at("hundredk"), hundredK);
    int fd = open(at("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 40 << 20), 0);
    EXPECT_EQ(pwrite(fd, "x", 1, 20 << 20), 1);
    close(fd);
    EXPECT_EQ(symlink("hundredk", at("link").c_str()), 0);
    writeFile(at("hard1"), "linked");
    EXPECT_EQ(link(at("hard1").c_str(), at("hard2").c_str()), 0);
    writeFile(at("attrs"), "with attributes");
    attributesSupported_ = setExtendedAttribute(at("attrs"), "user.ten", std::vector<uint8_t>(10, 'a')) == 0;
    if (attributesSupported_) {
      std::vector<uint8_t> big(1500);
      for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
      EXPECT_EQ(setExtendedAttribute(at("attrs"), "user.big", big), 0);
    }
    writeFile(at("acl"), "with a list");
    chmod(at("acl").c_str(), 0640);
    aclSupported_ = setAccessList(at("acl"), ACL_TYPE_ACCESS, "u::rw-,u:54321:r--,g::r--,m::r--,o::---") == 0;
    writeFile(at("mode0640"), "mode");
    chmod(at("mode0640").c_str(), 0640);
    EXPECT_EQ(mkdir(at("dir").c_str(), 0750), 0);
    if (aclSupported_) {
      EXPECT_EQ(setAccessList(at("dir"), ACL_TYPE_DEFAULT, "u::rwx,u:54321:r-x,g::r-x,m::r-x,o::---"), 0);
    }
    writeFile(at(kBadName), "odd name");
    if (isRoot()) {
      for (const auto& name : names()) EXPECT_EQ(lchown(at(name).c_str(), kOtherOwner, kOtherGroup), 0) << name;
    }
    for (const auto& name : names()) setTime(at(name));
  }

  static std::vector<std::string> names() {
    return {"empty", "hundredk", "sparse", "link", "hard1", "hard2", "attrs", "acl", "mode0640", "dir", kBadName};
  }
  std::string at(const std::string& name) const { return folder_.at(name); }
  const TemporaryFolder& folder() const { return folder_; }
  bool attributesSupported() const { return attributesSupported_; }
  bool aclSupported() const { return aclSupported_; }

 private:
  TemporaryFolder folder_;
  bool attributesSupported_ = false;
  bool aclSupported_ = false;
};

// The record of an item as a capture makes it.
inline std::shared_ptr<Metadata> captureItem(const std::string& path) {
  auto item = WBFileInfo::infoForPath(path);
  auto metadata = metadataWithFSObject(*item);
  captureAttributesForObject(*metadata, *item);
  struct Answers {
    std::optional<std::string> shown, kind;
    uint32_t flags = 0;
  };
  auto answers = std::make_shared<Answers>();
  bool answered = MetadataPorter::performMetadataTasks(
      [answers, path](MetadataService& service) {
        service.queryDisplayNameForPath(path, [&](const std::optional<std::string>& name) { answers->shown = name; });
        service.queryLSFlagsForPath(path, [&](uint32_t answer) { answers->flags = answer; });
        service.queryKindForPath(path, [&](const std::optional<std::string>& answer) { answers->kind = answer; });
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(answered) << path;
  captureDisplayInfoForObject(*metadata, *item, answers->shown, answers->flags, answers->kind);
  return metadata;
}

inline std::vector<uint8_t> recordBytes(Metadata& metadata) {
  std::vector<uint8_t> buffer(metadata.sizeEstimate());
  ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
  metadata.assembleContents(writer);
  buffer.resize(writer.length());
  return buffer;
}

inline std::shared_ptr<Metadata> readRecord(const std::vector<uint8_t>& bytes) {
  ByteStreamReader reader(bytes.data(), bytes.size(), nullptr, nullptr);
  auto metadata = Metadata::makeWithReader(reader);
  EXPECT_EQ(reader.remaining(), 0u);
  return metadata;
}

// The item's attributes by name, as the file system has them (the access list apart).
inline std::map<std::string, std::vector<uint8_t>> attributesOnDisk(const std::string& path) {
  std::map<std::string, std::vector<uint8_t>> found;
  std::vector<std::string> names;
  if (listExtendedAttributes(path, names) != 0) return found;
  for (const auto& name : names) {
    if (name == ExtendedAttribute::kAccessACLName) continue;
    std::vector<uint8_t> value;
    if (getExtendedAttribute(path, name, value) == 0) found[name] = value;
  }
  return found;
}

inline std::map<std::string, std::vector<uint8_t>> attributesOf(const Metadata& metadata) {
  std::map<std::string, std::vector<uint8_t>> found;
  for (const auto& attribute : metadata.extendedAttributes()) {
    auto value = attribute->data();
    found[attribute->name()] = value ? *value : std::vector<uint8_t>();
  }
  return found;
}

// The access list's text, empty when the item has none beyond its permission bits.
inline std::string accessListText(const std::string& path) {
  int err = 0;
  auto list = AccessControlList::readExtended(path, err);
  return list ? list->text() : std::string();
}

}  // namespace kavrell::testing
