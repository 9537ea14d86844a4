// SystemIconBuffer: the icon data of one system icon type at the four sizes, made once
// per size. There is no system icon service here, so the data is read from the type's
// icon data files "Icon-<type>-<pixels>.data" in the "Workspace" folder of the user's
// support folder (KLPath::userKLApplicationSupportPath), one size per file, which the
// client application writes; this side only reads them. A missing, empty or malformed
// file gives a transparent (zero-filled) icon and one "Curious" line per type, size and
// process.
//
// One process-wide array holds the buffers of the eight generic icon numbers, in number
// order, made once on first use.
//
// A program that can draw system icons (the client) subclasses it and makes the data
// itself (makeDataForSize); the data is still made once per size and kept.
//
// Ownership and threads: held by std::shared_ptr; any thread may call it (each buffer
// has its own lock, held while a size's data is made).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "catalog/metadata/IconPackage.h"

namespace kavrell {

class SystemIconBuffer {
 public:
  using Ref = std::shared_ptr<SystemIconBuffer>;
  static constexpr const char* kWorkspaceFolderName = "Workspace";

  explicit SystemIconBuffer(uint32_t type);
  virtual ~SystemIconBuffer() = default;
  uint32_t type() const { return type_; }

  // The data of a size (index 0-3), made on the first call: from the icon data file,
  // else transparent.
  IconData dataForSize(unsigned index);
  virtual void cacheAllSizes();

  // The buffers of the generic numbers, made once.
  static const std::array<Ref, kGenericIconCount>& genericBuffers();
  // The buffer of a generic number, or null for any other number.
  static Ref bufferForNumber(uint32_t number);
  // The generic buffer of a type, else a new buffer made for it.
  static Ref bufferForType(uint32_t type);
  // cacheAllSizes on every generic buffer (done once before a capture walks its items).
  static void cacheAllGenericSizes();

  // "Icon-%@-%lu.data": the type's readable form and the size's pixels.
  static std::string iconDataFileName(uint32_t type, unsigned index);
  // The file in the user's workspace folder; empty when there is no user library.
  static std::string iconDataFilePath(uint32_t type, unsigned index);
  // The data of one size held in the file: none when it is missing or empty; raises
  // "Data" "invalid icon data file" (".DataBad", "Path", the length, "Expected") when
  // it does not hold exactly one icon of that size, and "IO" when it cannot be read.
  static std::optional<std::vector<uint8_t>> readIconDataFile(const std::string& path, unsigned index);

 protected:
  // The data of a size, made once per size under the buffer's lock.
  virtual IconData makeDataForSize(unsigned index);

 private:

  const uint32_t type_;
  std::mutex lock_;
  std::array<IconData, kIconSizeCount> data_;
};

}  // namespace kavrell
