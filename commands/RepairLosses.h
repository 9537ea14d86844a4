// RepairLosses: the items a repair could not keep whole, gathered where each is met so
// that the repair's end names them: files dropped with the data or records they lost,
// files no layer reaches any more once their folder records are gone (an older version
// of such a file may show in their place). Each item is named once, by file record, in
// the log under "Items lost by the repair" and in the details of the repair's final
// exception (LeftOutItems), which the command line prints.
//
// Threads: the command's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kavrell {

class KLException;

class RepairLosses {
 public:
  static constexpr const char* kDataLost = "lost data";
  static constexpr const char* kRecordLost = "its record is lost";
  static constexpr const char* kFolderRecordLost =
      "its folder record is lost: what the layer held in it is gone (an older version may show in its place)";
  static constexpr const char* kFolderRecordLostFilesRecovered =
      "its folder record is lost: the files of it that remain are in the layer of recovered files";
  static constexpr const char* kDataLostKept = "kept without the data it lost, marked damaged";
  static constexpr const char* kFolderLost = "its folder record is lost; an older version may show in its place";

  // Notes the item of a file record (or a folder's); the first note of a record stands.
  void note(uint32_t fileRecord, const std::string& path, const std::string& reason);
  void noteFolder(uint32_t folderRecord, const std::string& path, const std::string& reason);
  bool contains(uint32_t fileRecord) const { return items_.count(fileRecord) != 0; }
  bool empty() const { return items_.empty(); }
  size_t count() const { return items_.size(); }
  // The "repaired with losses" end: complete, soft (status 4 on the command line), the
  // items in its details; each is logged.
  KLException repairedWithLosses() const;

  struct Item {
    std::string path;
    std::string reason;
  };
  // Record number -> item; folders' numbers are kept apart above 32 bits.
  const std::map<uint64_t, Item>& items() const { return items_; }

 private:
  static constexpr uint64_t kFolderKey = uint64_t(1) << 32;
  std::map<uint64_t, Item> items_;
};

}  // namespace kavrell
