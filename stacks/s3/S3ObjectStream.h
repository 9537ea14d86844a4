// StackAWSStream: the stream on one object of an S3 bucket container.
//
// Reading: one download per stream, on a thread of its own, started at creation. The
// process lets at most 8 downloads run at once (a creation waits for a permit). The
// download stops taking bytes from its socket while 32 MiB wait unread. A failed
// download restarts up to six times from the first byte not yet handed over, with
// If-Match on the object's first ETag, so a changed object fails rather than two
// versions being spliced; bytes already handed over are never handed over again. A
// body shorter or longer than the listed size is a failure, never a wait.
//
// Writing: the written chunks are kept (not copied) until the file ends; then one
// PutObject sends them with their MD5, and only its success gives the file its size.
// A failed upload is kept as the stream's exception, which the part-stream sink raises
// when the part closes.
//
// Ownership and threads: held by the one operation that opened it; the download holds
// its own share of the state and the client, so it may finish after the stream goes
// (it then stops at its next chunk).
#pragma once

#include <cstdint>
#include <memory>

#include "stacks/StackContainerFile.h"
#include "stacks/StackFileStream.h"

namespace kavrell {

class S3Client;

class StackAWSStream : public StackFileStream {
 public:
  static constexpr int kDownloadRestarts = 6;
  static constexpr int kDownloadsAtOnce = 8;
  static constexpr size_t kUnreadLimit = 33554432;  // 32 MiB
  static constexpr size_t kMeagerWriteSize = 20480;

  static std::shared_ptr<StackAWSStream> forReading(std::shared_ptr<S3Client> client,
                                                    std::shared_ptr<StackContainerFile> file);
  static std::shared_ptr<StackAWSStream> forWriting(std::shared_ptr<S3Client> client,
                                                    std::shared_ptr<StackContainerFile> file);
  StackAWSStream(std::shared_ptr<S3Client> client, std::shared_ptr<StackContainerFile> file, bool reading);
  ~StackAWSStream() override;

  // Bytes received (reading, read or not) or written so far.
  int64_t progress() const;
  StackFileChunk read() override;
  void write(StackFileChunk data) override;
  size_t meagerWriteSize() const override { return kMeagerWriteSize; }

 private:
  struct Download;
  void upload();

  std::shared_ptr<S3Client> client_;
  std::string key_;
  bool reading_;
  std::shared_ptr<Download> download_;
  std::vector<StackFileChunk> written_;
  int64_t pushed_ = 0;
};

}  // namespace kavrell
