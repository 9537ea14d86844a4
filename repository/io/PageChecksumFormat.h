// The page-checksum file of a checksummed content: no header; for page i of the data
// file (its bytes from i × pageSize) the zlib Adler-32 of the whole page, started from 1,
// as a little-endian u32 at offset 4 × i. The part of the last page past the end of the
// data file counts as zeros. The file holds 4 × ceil(eof / pageSize) bytes.
//
// Named, in the data file's folder, "<data name without extension>_<pageSize/1024>k.checksum32".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavrell::PageChecksumFormat {

inline constexpr const char* kExtension = "checksum32";
inline constexpr uint64_t kEntrySize = 4;
// Stored checksums are read back this many at a time.
inline constexpr uint64_t kReadBatch = 256;

// Adler-32 of one page of data.
uint32_t pageChecksum(const void* data, size_t pageSize);
// Adler-32 of a page of zeros (a hole, or a page past the old end of the file).
uint32_t zeroPageChecksum(size_t pageSize);
// Length of the checksum file for a data file of that length.
inline uint64_t checksumFileLength(uint64_t eof, uint64_t pageSize) {
  return kEntrySize * ((eof + pageSize - 1) / pageSize);
}
// "repository_4k.checksum32" for "repository.data" and 4096.
std::string checksumFileName(const std::string& dataFileName, uint64_t pageSize);
// The data file's name without its last extension.
std::string baseName(const std::string& dataFileName);

}  // namespace kavrell::PageChecksumFormat
