/*
 * Builds the list of damage cases for an archive folder and carries out one of them on a fresh
 * copy. casesFor pairs file names with kinds, and applyToCopy later finds the file by that name
 * inside the copy, so the source archive is only read. Flips and zeros are written through patch,
 * while truncation resizes the file.
 */
#include "desktop/browser/model/testing/ArchiveDamage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kavrell::testing {

namespace {

constexpr size_t kPageSize = 4096;

void patch(const std::string& path, size_t at, const std::string& bytes) {
  // Opening for reading as well as writing keeps the existing content; std::ios::out alone would
  // empty the file first.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(std::streamoff(at));
  file.write(bytes.data(), std::streamsize(bytes.size()));
  if (!file) throw std::runtime_error("cannot damage " + path);
}

char byteAt(const std::string& path, size_t at) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(std::streamoff(at));
  char byte = 0;
  file.get(byte);
  return byte;
}

}  // namespace

std::string ArchiveDamage::describe() const {
  // Indexed by Kind, so these names must stand in the order of the enumerators.
  static const char* const kNames[] = {"flipped bytes", "flipped inside", "zeroed page", "truncated to half", "truncated to nothing"};
  return file + ": " + kNames[kind];
}

std::vector<ArchiveDamage> ArchiveDamage::casesFor(const std::string& archive) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(archive)) {
    // Empty files are left out because offsets such as size - 1 would wrap around for them.
    if (entry.is_regular_file() && entry.file_size() > 0) files.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order; sorting keeps the cases in the same order on each run.
  std::sort(files.begin(), files.end());
  std::vector<ArchiveDamage> cases;
  for (const auto& file : files) {
    for (Kind kind : {kFlippedBytes, kFlippedInside, kZeroedPage, kTruncatedToHalf, kTruncatedToNothing}) cases.push_back({file, kind});
  }
  return cases;
}

void ArchiveDamage::applyToCopy(const std::string& archive, const std::string& copy) const {
  std::filesystem::copy(archive, copy, std::filesystem::copy_options::recursive);
  const std::string path = copy + "/" + file;
  const size_t size = size_t(std::filesystem::file_size(path));
  switch (kind) {
    case kFlippedBytes:
      // Early (headers), middle and late (trailers and checksums) places.
      for (size_t at : {size_t(0), size / 7, size / 3, size / 2, size - size / 5, size - 1}) {
        patch(path, at, std::string(1, char(~byteAt(path, at))));
      }
      break;
    case kFlippedInside:
      for (size_t at : {size / 3, size / 2, size * 2 / 3}) patch(path, at, std::string(1, char(~byteAt(path, at))));
      break;
    case kZeroedPage: {
      const size_t length = std::min(size, kPageSize);
      // Rounds the middle down to a page boundary: for 10000 bytes, 5000 / 4096 * 4096 is 4096, so
      // bytes 4096 to 8191 become zero.
      const size_t at = size > kPageSize ? (size / 2) / kPageSize * kPageSize : 0;
      patch(path, at, std::string(std::min(length, size - at), '\0'));
      break;
    }
    case kTruncatedToHalf: std::filesystem::resize_file(path, size / 2); break;
    case kTruncatedToNothing: std::filesystem::resize_file(path, 0); break;
  }
}

}  // namespace kavrell::testing
