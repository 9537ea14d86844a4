// SaladFile: a small file that holds one value salad, such as the archive's access files
// ".share" and ".lock". The file is read whole and written in place from its start; it is
// never shortened, so bytes of a longer earlier salad may follow the current one, which
// readers ignore because a salad carries its own length and terminator.
//
// Only regular files are read or written: a symbolic link or other entry found in the
// file's place reads as absent and is replaced (not followed) when the file is written.
//
// Ownership and threads: holds its WBFileContent; opens and closes it inside each call,
// so the file is never left open. One thread at a time per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/KLException.h"
#include "foundation/Logr.h"
#include "foundation/WBFileContent.h"
#include "repository/io/ByteStreamReader.h"
#include "repository/io/ByteStreamWriter.h"
#include "repository/io/ValueSalad.h"

namespace kavrell {

// The file side of a salad file: whole-file reads and in-place writes of raw bytes.
class SaladFileBytes {
 public:
  // A salad is at most a u16 length long; nothing beyond is ever read.
  static constexpr size_t kMaximumSaladBytes = 0xFFFF;

  explicit SaladFileBytes(WBFileContentRef file) : file_(std::move(file)) {}
  const WBFileContentRef& file() const { return file_; }
  std::string path() const { return file_->path(); }

  // The file's bytes (at most kMaximumSaladBytes), or none when the file is missing, is
  // not a regular file or is empty. Raises "IO" when it cannot be read.
  std::optional<std::vector<uint8_t>> readBytes();
  // Writes the bytes over the start of the file, creating it (0664) when missing.
  void writeBytes(const std::vector<uint8_t>& bytes);

 private:
  WBFileContentRef file_;
};

template <class Record>
class SaladFile : public SaladFileBytes {
 public:
  SaladFile(WBFileContentRef file, const SaladRecipe<Record>& recipe)
      : SaladFileBytes(std::move(file)), recipe_(recipe) {}

  const SaladRecipe<Record>& recipe() const { return recipe_; }

  // Decodes the file into the record; false when the file is missing or empty. A file
  // that cannot be read or decoded is logged at the debug class and answers false.
  // Members of ingredients the file lacks keep their values.
  bool readValues(Record& record) {
    try {
      return readValuesReporting(record);
    } catch (const std::exception& e) {
      auto line = Logr::debugFormat("%s unexpected failure reading %s", "readValues", path().c_str());
      Logr::log(kLogDebug, line, e);
      return false;
    }
  }

  // As readValues, but a file that cannot be read raises "IO" and one whose salad is
  // damaged raises "Data" with ".DataBad", both naming the file.
  bool readValuesReporting(Record& record) {
    auto bytes = readBytes();
    if (!bytes) return false;
    try {
      ByteStreamReader reader(bytes->data(), bytes->size(), nullptr, nullptr);
      reader.readValueSalad(record, recipe_);
    } catch (KLException& e) {
      e.setStrPath(path()).setFlag(".DataBad");
      throw;
    }
    return true;
  }

  // Encodes the record and writes it over the start of the file.
  void writeValues(const Record& record) {
    std::vector<uint8_t> buffer(size_t(ByteStreamWriter::estimateValueSalad(record, recipe_)));
    ByteStreamWriter writer(buffer.data(), buffer.size(), nullptr);
    writer.writeValueSalad(record, recipe_);
    buffer.resize(writer.length());
    writer.close();
    writeBytes(buffer);
  }

 private:
  const SaladRecipe<Record>& recipe_;
};

}  // namespace kavrell
