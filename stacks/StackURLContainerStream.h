// StackURLContainerStream: the stream on one file of a folder container. Reading moves
// up to 8 MiB a chunk (a file ending within 32 KiB after the next 8 MiB is read in one
// piece). Writing appends to the file, created empty, and syncs it and its folder
// when it ends; an index or property-list file is instead collected and put in place
// whole when it ends (temporary name, rename, folder sync), so a reader never meets
// half of one.
//
// Ownership and threads: as StackFileStream; one thread at a time.
#pragma once

#include <string>

#include "stacks/StackFileStream.h"

namespace kavrell {

class StackURLContainer;

class StackURLContainerStream : public StackFileStream {
 public:
  static constexpr uint64_t kChunkSize = 8388608;          // 8 MiB
  static constexpr uint64_t kWholeRemainderBelow = 8421377;  // 8 MiB + 32 KiB + 1
  static constexpr uint64_t kWritebackStep = 8388608;        // 8 MiB

  // Both raise "IO" when the file cannot be opened.
  static std::shared_ptr<StackURLContainerStream> forReading(const StackURLContainer& container,
                                                           const std::shared_ptr<StackContainerFile>& file);
  static std::shared_ptr<StackURLContainerStream> forWriting(const StackURLContainer& container,
                                                           const std::shared_ptr<StackContainerFile>& file);
  StackURLContainerStream(std::shared_ptr<StackContainerFile> file, std::string path)
      : StackFileStream(std::move(file)), path_(std::move(path)) {}
  ~StackURLContainerStream() override;

  StackFileChunk read() override;
  void write(StackFileChunk data) override;

 private:
  void closeFile();
  void append(const PlistData& data);
  void startWriteback();
  void endFile();
  KLException failure(const std::string& reason, int err, const std::string& call) const;

  std::string path_;
  int fd_ = -1;
  bool writing_ = false;
  bool collecting_ = false;  // an index file, put in place whole at its end
  PlistData collected_;
  uint64_t position_ = 0;
  uint64_t endOfFile_ = 0;
  uint64_t writebackFrom_ = 0;  // the first byte whose writeback was not started
};

using StackURLStream = StackURLContainerStream;

}  // namespace kavrell
