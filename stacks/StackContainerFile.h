// StackContainerFile: a file of a stack container's tree, with its size (negative:
// unknown) and hint bits. It is read and written through the container's streams;
// small property-list files and object files have helpers of their own here.
//
// Hints: 0 metadata part; 2 index file (also derived from a name ending "index" or
// "plist"); 3 keep after reading (derived from 0 or 2); 4 keep after upload (derived
// from 2); 5 download requested. Other bits are plain.
//
// Threads: one operation uses a file item at a time; size and hints are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/PlistValue.h"
#include "stacks/StackContainerItem.h"

namespace kavrell {

class StackFileStream;
class ReadableContent;
class WritableContent;

class StackContainerFile : public StackContainerItem {
 public:
  using Ref = std::shared_ptr<StackContainerFile>;

  enum Hint : unsigned { kMetadataPart = 0, kIndexFile = 2, kKeepAfterReading = 3, kKeepAfterUpload = 4,
                         kDownloadRequested = 5 };

  explicit StackContainerFile(std::string name) : StackContainerItem(std::move(name)) {}
  static Ref make(std::string name) { return std::make_shared<StackContainerFile>(std::move(name)); }

  StackContainerItem::Ref copy() const override { return make(name()); }
  bool isFile() const override { return true; }

  int64_t size() const { return size_.load(); }
  void setSize(int64_t size) { size_.store(size); }
  // True when the size is the expected one or unknown.
  bool verifySize(int64_t expected) const { return size() < 0 || size() == expected; }

  bool hint(unsigned number) const;
  void addHint(unsigned number);

  // The container's streams on this file (null when it gives none).
  std::shared_ptr<StackFileStream> startReading();
  std::shared_ptr<StackFileStream> startWriting();

  // The whole file as a property list: "IO" "unable to decode container info".
  PlistValue readProperties();
  // The whole file written as an XML property list; "Bug" "info encoding failed" when the
  // value cannot be one; a stream failure is raised.
  void writeProperties(const PlistValue& properties);

  // The object stream stored in the file from position 0.
  std::vector<std::shared_ptr<ReadableContent>> readSomeObjects();
  // The objects written as the file's object stream; stream failures are raised.
  void writeSomeObjects(const std::vector<std::shared_ptr<WritableContent>>& objects);

 private:
  bool bit(unsigned number) const { return number < 8 && (hints_.load() & (1u << number)) != 0; }

  std::atomic<int64_t> size_{0};
  std::atomic<uint8_t> hints_{0};
};

}  // namespace kavrell
