// RepositorySequence: the archive package's "sequence.index", which keeps the sequence
// number each component file had when the archive was last brought to a consistent
// state, and checks at opening that every component still carries it.
//
// File format (plain bytes, big-endian): u32 version 1, then to the end of the file
// entries of u16 sequence number, u16 name length (1-254) and the name's UTF-8 bytes.
// An unreadable or too recent file is logged and treated as absent: the components are
// then compared with one another.
//
// Ownership and threads: held by shared_ptr by the package; observes its controllers
// through a callback holding a weak reference. Used by the package's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/WBPath.h"
#include "repository/package/RepositoryPackage.h"
#include "repository/package/ScribbleFileController.h"

namespace kavrell {

class RepositoryFileController;

class RepositorySequence : public std::enable_shared_from_this<RepositorySequence> {
 public:
  using Sequences = std::map<std::string, uint16_t>;

  static constexpr const char* kFileName = "sequence.index";
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kMaxNameLength = 254;

  // initWithRepositoryPackage: the file in the package's folder (read at once).
  static std::shared_ptr<RepositorySequence> make(const std::shared_ptr<RepositoryPackage>& package) {
    return makeInDirectory(package->packageDirectoryPath());
  }
  // The file in a folder (tools and tests).
  static std::shared_ptr<RepositorySequence> makeInDirectory(WBPathRef directory);

  explicit RepositorySequence(WBPathRef directory);

  // Reads the file once; nothing when already read or when the file is missing.
  void readSequences();
  const std::optional<Sequences>& recordedSequences() const { return fileSequences_; }
  // Made on first use from the recorded numbers.
  Sequences& sequences();
  void registerFileControllers(const std::vector<std::shared_ptr<RepositoryFileController>>& controllers);
  void verifySequenceOfFileControllers(const std::vector<std::shared_ptr<RepositoryFileController>>& controllers);
  // Writes the file when the numbers differ from those last read or written.
  void commit();
  void promote();
  void record();
  void forget();
  void writeSequences();

  const ScribbleFileControllerRef& scribbleController() const { return scribbleController_; }

  // The wire form of a set of numbers, and its reader (raises on damage).
  static std::vector<uint8_t> encode(const Sequences& sequences);
  static Sequences decode(const std::vector<uint8_t>& bytes, const std::string& path);

 private:
  void noteSequence(const std::string& key, uint16_t sequence);

  ScribbleFileControllerRef scribbleController_;
  std::optional<Sequences> sequences_;
  std::optional<Sequences> fileSequences_;
  // Why the file was not read when something other than a regular file stands in its
  // place: damage the check of the components names.
  std::optional<KLException> notRegular_;
  bool read_ = false;
};

}  // namespace kavrell
