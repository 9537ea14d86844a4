// FileSpace: allocation of file blocks without writing data: punching holes that give
// blocks back to the volume (the file's length stays), preallocating blocks ahead of
// writes, counting allocated bytes, and finding the device extent of a file position.
// Plain functions over a descriptor; allocation goes through FileCalls so tests can
// inject faults. Each answers 0 (or the value) on success and -1 with errno set.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kavrell {

// Frees the blocks of [position, position + length); reads of it answer zeros after.
int punchHole(int fd, uint64_t position, uint64_t length);

// Allocates blocks for [position, position + length); with keepSize the file's length
// is left as it is, otherwise it grows to cover the range.
int preallocate(int fd, uint64_t position, uint64_t length, bool keepSize);

// Bytes allocated to the file on its volume (st_blocks * 512); -1 on failure.
int64_t allocatedBytes(int fd);

// One extent of a file: where the file's bytes at a position lie on the device.
struct PhysicalExtent {
  int64_t deviceOffset = -1;     // byte offset on the device of the position; -1 in a hole
  uint64_t contiguousBytes = 0;  // bytes from the position that lie contiguous (or stay a hole)
};

// The extent at `position`, clipped to `length` bytes (FIEMAP). A hole (or the part past
// the end of the file) answers deviceOffset -1 and the length of the hole within the
// range. Fails with ENOTSUP/ENOTTY where the file system cannot answer, and with ENXIO
// for data not yet placed on the device or kept inline.
int physicalExtent(int fd, uint64_t position, uint64_t length, PhysicalExtent& extent);

}  // namespace kavrell
