// Reading and writing fixed-width integers at a byte pointer.
// Archive files store multi-byte fields big-endian (a few, such as page
// checksums, little-endian); every reader and writer goes through these
// helpers instead of casting structs, so alignment and host order never matter.
#pragma once

#include <cstdint>
#include <cstring>

namespace kavrell {

inline uint16_t loadBigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t loadBigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t loadBigEndian48(const uint8_t* p) {
    return (uint64_t(loadBigEndian16(p)) << 32) | loadBigEndian32(p + 2);
}
inline uint64_t loadBigEndian64(const uint8_t* p) {
    return (uint64_t(loadBigEndian32(p)) << 32) | loadBigEndian32(p + 4);
}

inline void storeBigEndian16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void storeBigEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// The low 48 bits of v; the top 16 bits are dropped.
inline void storeBigEndian48(uint8_t* p, uint64_t v) {
    storeBigEndian16(p, uint16_t(v >> 32));
    storeBigEndian32(p + 2, uint32_t(v));
}
inline void storeBigEndian64(uint8_t* p, uint64_t v) {
    storeBigEndian32(p, uint32_t(v >> 32));
    storeBigEndian32(p + 4, uint32_t(v));
}

inline uint32_t loadLittleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t loadLittleEndian64(const uint8_t* p) {
    return uint64_t(loadLittleEndian32(p)) | (uint64_t(loadLittleEndian32(p + 4)) << 32);
}
inline void storeLittleEndian32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void storeLittleEndian64(uint8_t* p, uint64_t v) {
    storeLittleEndian32(p, uint32_t(v));
    storeLittleEndian32(p + 4, uint32_t(v >> 32));
}

}  // namespace kavrell
