// ArchiveReencoder: turns an open archive into an encrypted or a plain one in one commit.
// Every record of the data file is read, re-encoded on worker threads and written again
// at the end of the file, its index entry re-pointed and its old extent freed; both name
// indexes are rewritten with the new coder; the security file changes with them
// (encrypting: a new key under a fresh identifier, then "all data encrypted";
// decrypting: the key removed, its file deleted only once the commit is promoted). The
// caller then finishes and closes the archive, and opens it once more to zero the freed
// extents (zeroFreeSpace) before it reports success.
//
// The archive is opened self-mending (kPreparationMode) and its data file changed in
// place: a kill before the promotion leaves the archive as it was, a kill after it the
// new encoding with free space still to be zeroed by the next writer.
//
// Ownership and threads: used by one command thread; the package must stay open while
// the object works. The workers of the transcode queue only transcode jobs the object
// holds, and every one has ended when a call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CryptoKey.h"
#include "repository/package/RepositoryPackage.h"

namespace kavrell {

class ByteStreamCoder;
class CommandStatus;
class ReencodePackageJob;

class ArchiveReencoder {
 public:
  enum class Direction { Encrypt, Decrypt };

  // Writing, self-mending; the data file updated in place; package index and both name
  // indexes read and rewritten through their copies; the free-space map read with its
  // range and size trees; data hash and layer index not opened.
  static constexpr uint64_t kPreparationMode = 0xE2403800C;
  // Re-encoded records are written this many at a time, in file order.
  static constexpr size_t kBatchSize = 1024;
  // The size of a new archive key, in bits.
  static constexpr uint64_t kKeyBits = 256;

  // checkpoint: called between records (may raise a cancel); status: the progress (may be null).
  ArchiveReencoder(RepositoryPackage::Ref package, Direction direction, std::function<void()> checkpoint,
                   std::shared_ptr<CommandStatus> status);
  ~ArchiveReencoder();
  ArchiveReencoder(const ArchiveReencoder&) = delete;
  ArchiveReencoder& operator=(const ArchiveReencoder&) = delete;

  // The whole change, up to the finish: keys, records, names and the security file.
  // Encrypting installs a new key protected by the password (none: the key file holds
  // it as it is); raises "Security" for an archive already encrypted, or, decrypting,
  // for one that is not.
  void reencode(const std::string* password);
  // After a failure: deletes the key file a failed encrypt made (the archive does not
  // name it).
  void discardNewKey();

  // In an open that follows the commit: every hole of the free-space map, the freed
  // extents among them, is zeroed in full when the archive is finished.
  static void zeroFreeSpace(RepositoryPackage& package);

 private:
  void prepareKeys(const std::string* password);
  void reencodeRecords();
  void writeBatch(std::vector<std::shared_ptr<ReencodePackageJob>>& batch);
  void moveRecord(ReencodePackageJob& job);
  void reencodeNames();
  void markSecurity();

  RepositoryPackage::Ref package_;
  Direction direction_;
  std::function<void()> checkpoint_;
  std::shared_ptr<CommandStatus> status_;
  CryptoKeyRef key_;
  std::shared_ptr<ByteStreamCoder> recordCoder_;
  std::shared_ptr<ByteStreamCoder> nameCoder_;
  std::optional<std::string> newKeyFile_;
};

}  // namespace kavrell
