#include "repository/package/RollingChecksum.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavrell {

// Fixed random values, all different. Every checksum stored in an archive's data hash
// was computed with this table; changing one value orphans every stored block.
const std::array<uint32_t, 256> kRollingChecksumTable = {
    0x51D65C0F, 0x083CD94B, 0x77F73DD8, 0xA0187D36, 0x29803D07, 0x99B3C1C9,
    0x5FA316D7, 0x6755E370, 0x441FC40F, 0xE0798C5E, 0x5C72F262, 0xBABFCD32,
    0xF61CCFE2, 0xDAABC601, 0x48488361, 0x90DD11F5, 0x3FE2A05B, 0x283E647D,
    0x266F3298, 0x39E5381E, 0x553B7C38, 0xEC0B1FB7, 0x77435C2D, 0x9375A314,
    0x77F68BE9, 0xD8A6E7FE, 0x43FF4E65, 0x4BEB2D9F, 0xFB7093E7, 0x6AE659CD,
    0x1ADA4954, 0x5C20DCC2, 0x983F936B, 0xCBB2358C, 0x9EDCE3D4, 0x765EB88D,
    0x882956CE, 0x394C7D7A, 0xAB440DE5, 0x35C6CB8F, 0xFB217CB9, 0xC30A9B95,
    0xB9E1248C, 0xD68C665D, 0x89C99DC9, 0x74CB500B, 0x0898905A, 0xA038DE3E,
    0x59AEE8CD, 0x70BAE621, 0xE1C19BD4, 0xFDAD40BB, 0x4E1D399C, 0x1A98DD02,
    0x8A6B2620, 0x5A83B100, 0xEA4B141C, 0x5702CD15, 0xAC1A9748, 0x02D07CF9,
    0x6D485D96, 0x67B06E64, 0xB0BC577D, 0xB970592E, 0x9A402AAB, 0xC8DCD2C3,
    0x8351812B, 0x9C796601, 0x89583DBF, 0xF35B1B3F, 0x2858A816, 0xCA372466,
    0x3437125C, 0x8CC3E995, 0x4A504CFB, 0x60E1BBA2, 0x0B68F3A9, 0x60550B17,
    0xB7D4441D, 0xCE827096, 0x7105E0F8, 0xFD0FD161, 0x998D20C0, 0x5BC03678,
    0x4FDB422A, 0xCFD150AB, 0xD9822CAD, 0x94189CC5, 0x493F822E, 0xE6AF0041,
    0xF00CACE2, 0xA0B7869B, 0x452A3FBA, 0xC34C380F, 0x86C355CB, 0x8157B514,
    0x514F4D3C, 0xBD0F0971, 0xA9309103, 0x62203EA8, 0xC8BA4556, 0xF0C4519D,
    0x7D9A582F, 0x3DC70F0C, 0xA2D43F7C, 0xF8CB8791, 0x7FD5E281, 0xAB609845,
    0x5F737118, 0x46FA52F4, 0x56CC907F, 0x3C0E8EEB, 0xD4E2DD40, 0xDBAC860E,
    0x16AB6A21, 0xD9F33310, 0x7083BE72, 0x82E2783F, 0xFF94F12F, 0x61EFF0AA,
    0xC5EA7FEC, 0x528BD798, 0x03D52160, 0x66C4FB64, 0x2898AE26, 0x3D4EAB8D,
    0x6B14A8EE, 0x86BFB421, 0xA46EAF89, 0x0D7E66A6, 0x26AC723B, 0xDDC2C156,
    0x1742D6F9, 0x4AC510A9, 0xA700F25E, 0x3F96F13C, 0x6D231DB1, 0x642FB11F,
    0x6DC0A16B, 0xBB24B904, 0x07EA8160, 0xE18A908A, 0xC8DB4494, 0xE599FD81,
    0x1680F981, 0xFDC61597, 0x891F6D63, 0x7B458CF0, 0x9D2BCC59, 0x05F1A683,
    0xB6C70A5A, 0xC9263714, 0x2185BC15, 0x934319E9, 0xEA912FA4, 0x6645FC97,
    0x6FEECF32, 0xB7B7AD82, 0xC395FE55, 0xA64BC613, 0x48C56510, 0x78AD39FF,
    0xEB22C80A, 0x9D22AB05, 0x7491E804, 0x03792657, 0xA2BF2405, 0xBEB364DA,
    0xED915B94, 0xF1F64313, 0xDE448DD7, 0x98D46EA9, 0x8158BDAA, 0x30AA0B5A,
    0xA1770872, 0x6A47832D, 0xFCEF7D58, 0xF3727442, 0xC6681540, 0x3361AFB9,
    0x4FAF8DC8, 0x9F55106A, 0xAFE7561A, 0xB06FD46A, 0xB1C4695E, 0x65FCDA47,
    0x397D6E06, 0xFC516814, 0x05EBEE7E, 0x853DCB9E, 0x51F854C2, 0xFC07CFCF,
    0xE333057C, 0xD967A2B0, 0x49E6AD30, 0xD63C8C0B, 0xAF747B22, 0x047ACB2D,
    0x329E7B7F, 0xD06773C5, 0xFFC27F4D, 0x7595ED72, 0x7D76AB3B, 0x156C2CE6,
    0x4B744FC3, 0xEB6DE112, 0x752D4E3F, 0xF647484B, 0x1B7CE721, 0x4B7CEE64,
    0x5C624111, 0xC4E6D94D, 0x978848D5, 0x903C770A, 0xC8C66B71, 0xCF08DA62,
    0x668C7CD9, 0x30F91F00, 0x0E06C312, 0x51BD873D, 0x0073C0EB, 0xF43ECC94,
    0x7D200965, 0xE6DCEC3F, 0x46E1D7C5, 0x446A83AB, 0x8F4F35C4, 0x16D2225A,
    0xA3359427, 0xE612B574, 0x54D6A0EB, 0x693D3DDC, 0x80B8ED3C, 0xCB787073,
    0x8B7E7754, 0xCC617D8F, 0x3EDDE270, 0xCBFF597A, 0x027250DA, 0x4D5C2FC3,
    0xD44F9C24, 0xB147EB7E, 0xA9853D6F, 0x1D4C2B7E, 0x55A4A0B3, 0xD5973C37,
    0x0E2CE63E, 0xE925F144, 0x72F5A12F, 0xCEFCAAA7, 0x99814238, 0x920F47B0,
    0x58DE480F, 0x38FF3FC6, 0xFE3B0503, 0x0F3BD317,
};

namespace {

const uint32_t* keyTable() { return kRollingChecksumTable.data(); }

// Folds a run of `length` bytes into the sums: `sum` is the sum of the run's key values,
// `weighted` the sum of (length - i) x value i.
inline void fold(uint32_t& lo, uint32_t& hi, uint64_t length, uint32_t sum, uint32_t weighted) {
  hi += static_cast<uint32_t>(length) * lo + weighted;
  lo += sum;
}

// One byte at a time: the definition itself, used for the ends of runs.
inline void extendBytewise(uint32_t& lo, uint32_t& hi, const uint8_t* bytes, uint64_t length) {
  const uint32_t* table = keyTable();
  for (; length > 0; --length) {
    lo += table[*bytes++];
    hi += lo;
  }
}

void extendPortable(uint32_t& lo, uint32_t& hi, const uint8_t* bytes, uint64_t length) {
  const uint32_t* table = keyTable();
  // Sixteen bytes a turn: hi gains 16 * lo plus the weighted sum of the new values.
  while (length >= 16) {
    uint32_t weighted = 0;
    uint32_t sum = 0;
    for (int i = 0; i < 16; ++i) {
      const uint32_t value = table[bytes[i]];
      sum += value;
      weighted += static_cast<uint32_t>(16 - i) * value;
    }
    fold(lo, hi, 16, sum, weighted);
    bytes += 16;
    length -= 16;
  }
  extendBytewise(lo, hi, bytes, length);
}

// The roll step by step, the state kept in registers rather than in an object.
void rollPortable(uint32_t& lo, uint32_t& hi, uint64_t windowLength, const uint8_t* window, uint64_t count,
                  uint64_t* checksums) {
  const uint32_t* table = keyTable();
  const uint32_t length = static_cast<uint32_t>(windowLength);
  uint32_t l = lo, h = hi;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t out = table[window[i]];
    l += table[window[i + windowLength]] - out;
    h += l - length * out;
    checksums[i] = (static_cast<uint64_t>(h) << 32) | l;
  }
  lo = l;
  hi = h;
}

// The run split into `lanes` interleaved streams (byte i goes to lane i mod lanes). Each
// lane keeps its running sum S and the sum P of its running sums after every step, so no
// lane waits on another. Over n steps, with L = n x lanes bytes,
//   sum = sum of S,   weighted = lanes x (sum of P) - sum over lanes of lane x S.
// All of it is modulo 2^32, like the checksum itself, so nothing can overflow.
constexpr uint64_t kStreamLanes = 4;

// Folds `steps` steps of the lanes into the sums, from each lane's S and P as above.
template <uint64_t Lanes>
inline void foldLanes(uint32_t& lo, uint32_t& hi, uint64_t steps, const uint32_t (&s)[Lanes],
                      const uint32_t (&p)[Lanes]) {
  uint32_t sum = 0, prefixes = 0, laneWeighted = 0;
  for (uint32_t lane = 0; lane < Lanes; ++lane) {
    sum += s[lane];
    prefixes += p[lane];
    laneWeighted += lane * s[lane];
  }
  fold(lo, hi, steps * Lanes, sum, uint32_t(Lanes) * prefixes - laneWeighted);
}

void extendStreams(uint32_t& lo, uint32_t& hi, const uint8_t* bytes, uint64_t length) {
  const uint32_t* table = keyTable();
  const uint64_t steps = length / kStreamLanes;
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  uint32_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
  for (uint64_t step = 0; step < steps; ++step, bytes += kStreamLanes) {
    s0 += table[bytes[0]];
    s1 += table[bytes[1]];
    s2 += table[bytes[2]];
    s3 += table[bytes[3]];
    p0 += s0;
    p1 += s1;
    p2 += s2;
    p3 += s3;
  }
  const uint32_t s[kStreamLanes] = {s0, s1, s2, s3};
  const uint32_t p[kStreamLanes] = {p0, p1, p2, p3};
  foldLanes(lo, hi, steps, s, p);
  extendBytewise(lo, hi, bytes, length % kStreamLanes);
}

#if defined(__x86_64__)

// The same streams in vector lanes, the key values fetched by gathers: sixteen lanes in
// two registers of eight.
__attribute__((target("avx2"))) void extendAVX2(uint32_t& lo, uint32_t& hi, const uint8_t* bytes,
                                                uint64_t length) {
  const int* table = reinterpret_cast<const int*>(keyTable());
  const uint64_t steps = length / 16;
  __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
  __m256i p0 = _mm256_setzero_si256(), p1 = _mm256_setzero_si256();
  for (uint64_t step = 0; step < steps; ++step, bytes += 16) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m256i v0 = _mm256_i32gather_epi32(table, _mm256_cvtepu8_epi32(raw), 4);
    const __m256i v1 = _mm256_i32gather_epi32(table, _mm256_cvtepu8_epi32(_mm_srli_si128(raw, 8)), 4);
    s0 = _mm256_add_epi32(s0, v0);
    s1 = _mm256_add_epi32(s1, v1);
    p0 = _mm256_add_epi32(p0, s0);
    p1 = _mm256_add_epi32(p1, s1);
  }
  alignas(32) uint32_t s[16];
  alignas(32) uint32_t p[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(s), s0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s + 8), s1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), p0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(p + 8), p1);
  foldLanes(lo, hi, steps, s, p);
  extendBytewise(lo, hi, bytes, length % 16);
}

// Thirty-two lanes in two registers of sixteen.
__attribute__((target("avx512f"))) void extendAVX512(uint32_t& lo, uint32_t& hi, const uint8_t* bytes,
                                                     uint64_t length) {
  const int* table = reinterpret_cast<const int*>(keyTable());
  const uint64_t steps = length / 32;
  const __m512i zero = _mm512_setzero_si512();
  const __mmask16 all = 0xFFFF;
  __m512i s0 = _mm512_setzero_si512(), s1 = _mm512_setzero_si512();
  __m512i p0 = _mm512_setzero_si512(), p1 = _mm512_setzero_si512();
  for (uint64_t step = 0; step < steps; ++step, bytes += 32) {
    const __m128i raw0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i raw1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
    // The masked forms with every lane set: the plain ones trip a false uninitialised-value
    // warning in g++ 12's headers.
    const __m512i v0 = _mm512_mask_i32gather_epi32(zero, all, _mm512_maskz_cvtepu8_epi32(all, raw0), table, 4);
    const __m512i v1 = _mm512_mask_i32gather_epi32(zero, all, _mm512_maskz_cvtepu8_epi32(all, raw1), table, 4);
    s0 = _mm512_add_epi32(s0, v0);
    s1 = _mm512_add_epi32(s1, v1);
    p0 = _mm512_add_epi32(p0, s0);
    p1 = _mm512_add_epi32(p1, s1);
  }
  alignas(64) uint32_t s[32];
  alignas(64) uint32_t p[32];
  _mm512_store_si512(s, s0);
  _mm512_store_si512(s + 16, s1);
  _mm512_store_si512(p, p0);
  _mm512_store_si512(p + 16, p1);
  foldLanes(lo, hi, steps, s, p);
  extendBytewise(lo, hi, bytes, length % 32);
}

// The sum of the sixteen 32-bit lanes, modulo 2^32. Stored and added by hand: the
// reduce intrinsics of g++ 12's headers trip a false uninitialised-value warning.
__attribute__((target("avx512f"))) uint32_t laneTotal(__m512i lanes) {
  alignas(64) uint32_t words[16];
  _mm512_store_si512(words, lanes);
  uint32_t result = 0;
  for (uint32_t word : words) result += word;
  return result;
}

// The roll eight steps at a time. With d(i) the key value taken in minus the one dropped
// at step i, lo after step i is lo + d(0) + ... + d(i), and hi gains at each step the new
// lo minus windowLength x the dropped value: two prefix sums over the eight lanes, each
// started from the last lane of the turn before. The key values come by gathers.
__attribute__((target("avx2"))) __m256i prefixSum8(__m256i x) {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  // Each 128-bit half now holds its own prefix; the low half's total goes to the high half.
  const __m256i lowTotal = _mm256_shuffle_epi32(x, 0xFF);
  return _mm256_add_epi32(x, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
}

__attribute__((target("avx2"))) void rollAVX2(uint32_t& lo, uint32_t& hi, uint64_t windowLength,
                                              const uint8_t* window, uint64_t count, uint64_t* checksums) {
  const int* table = reinterpret_cast<const int*>(keyTable());
  const __m256i length = _mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(windowLength)));
  const __m256i lastLane = _mm256_set1_epi32(7);
  __m256i l = _mm256_set1_epi32(static_cast<int>(lo));
  __m256i h = _mm256_set1_epi32(static_cast<int>(hi));
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i dropped = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(window + i));
    const __m128i taken = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(window + i + windowLength));
    const __m256i out = _mm256_i32gather_epi32(table, _mm256_cvtepu8_epi32(dropped), 4);
    const __m256i in = _mm256_i32gather_epi32(table, _mm256_cvtepu8_epi32(taken), 4);
    const __m256i los = _mm256_add_epi32(l, prefixSum8(_mm256_sub_epi32(in, out)));
    const __m256i his = _mm256_add_epi32(h, prefixSum8(_mm256_sub_epi32(los, _mm256_mullo_epi32(length, out))));
    const __m256i first = _mm256_unpacklo_epi32(los, his);   // steps 0 1 | 4 5
    const __m256i second = _mm256_unpackhi_epi32(los, his);  // steps 2 3 | 6 7
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(checksums + i), _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(checksums + i + 4),
                        _mm256_permute2x128_si256(first, second, 0x31));
    l = _mm256_permutevar8x32_epi32(los, lastLane);
    h = _mm256_permutevar8x32_epi32(his, lastLane);
  }
  lo = static_cast<uint32_t>(_mm256_cvtsi256_si32(l));
  hi = static_cast<uint32_t>(_mm256_cvtsi256_si32(h));
  rollPortable(lo, hi, windowLength, window + i, count - i, checksums + i);
}

// The same sixteen steps at a time, in the masked forms with every lane set (as in
// extendAVX512) here and below.
__attribute__((target("avx512f"))) __m512i prefixSum16(__m512i x) {
  const __m512i zero = _mm512_setzero_si512();
  const __mmask16 all = 0xFFFF;
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(all, x, zero, 15));
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(all, x, zero, 14));
  x = _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(all, x, zero, 12));
  return _mm512_add_epi32(x, _mm512_maskz_alignr_epi32(all, x, zero, 8));
}

// Sixteen steps from the key values dropped (`out`) and taken in (`in`): stores their
// checksums and carries lo and hi (broadcast in every lane) to the next turn.
struct RollLanes16 {
  __m512i length, lastLane, firstHalf, secondHalf;
  __attribute__((target("avx512f"))) explicit RollLanes16(uint64_t windowLength)
      : length(_mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(windowLength)))),
        lastLane(_mm512_set1_epi32(15)),
        firstHalf(_mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23)),
        secondHalf(_mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31)) {}

  __attribute__((target("avx512f"))) void turn(__m512i& l, __m512i& h, __m512i in, __m512i out,
                                               uint64_t* checksums) const {
    const __mmask16 all = 0xFFFF;
    const __m512i los = _mm512_add_epi32(l, prefixSum16(_mm512_sub_epi32(in, out)));
    const __m512i his = _mm512_add_epi32(h, prefixSum16(_mm512_sub_epi32(los, _mm512_mullo_epi32(length, out))));
    _mm512_storeu_si512(checksums, _mm512_maskz_permutex2var_epi32(all, los, firstHalf, his));
    _mm512_storeu_si512(checksums + 8, _mm512_maskz_permutex2var_epi32(all, los, secondHalf, his));
    l = _mm512_maskz_permutexvar_epi32(all, lastLane, los);
    h = _mm512_maskz_permutexvar_epi32(all, lastLane, his);
  }
};

// Lane 0 of a register of 32-bit lanes.
__attribute__((target("avx512f"))) uint32_t firstLane(__m512i lanes) {
  alignas(64) uint32_t words[16];
  _mm512_store_si512(words, lanes);
  return words[0];
}

__attribute__((target("avx512f"))) void rollAVX512(uint32_t& lo, uint32_t& hi, uint64_t windowLength,
                                                   const uint8_t* window, uint64_t count, uint64_t* checksums) {
  const int* table = reinterpret_cast<const int*>(keyTable());
  const __m512i zero = _mm512_setzero_si512();
  const __mmask16 all = 0xFFFF;
  const RollLanes16 lanes(windowLength);
  __m512i l = _mm512_set1_epi32(static_cast<int>(lo));
  __m512i h = _mm512_set1_epi32(static_cast<int>(hi));
  uint64_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i dropped = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + i));
    const __m128i taken = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + i + windowLength));
    const __m512i out = _mm512_mask_i32gather_epi32(zero, all, _mm512_maskz_cvtepu8_epi32(all, dropped), table, 4);
    const __m512i in = _mm512_mask_i32gather_epi32(zero, all, _mm512_maskz_cvtepu8_epi32(all, taken), table, 4);
    lanes.turn(l, h, in, out, checksums + i);
  }
  lo = firstLane(l);
  hi = firstLane(h);
  rollPortable(lo, hi, windowLength, window + i, count - i, checksums + i);
}

// The key table as four byte planes (byte p of every key value), each in four registers of
// 64 entries, looked up by byte permutes (planeBytes: the sums by planes, extendVBMI below,
// use it alone), and for the roll put back together into 32-bit key values sixteen at a
// time by two more permutes.
struct KeyPlanes {
  __m512i quarter[4][4];  // [plane][entries 0-63, 64-127, 128-191, 192-255]
  __m512i lowPair[4], highPair[4];  // byte permutes placing planes 0/1 and 2/3 in a value

  __attribute__((target("avx512f,avx512bw,avx512vbmi"))) KeyPlanes() {
    alignas(64) uint8_t bytes[256];
    for (int plane = 0; plane < 4; ++plane) {
      for (int v = 0; v < 256; ++v) bytes[v] = uint8_t(kRollingChecksumTable[v] >> (8 * plane));
      for (int q = 0; q < 4; ++q) quarter[plane][q] = _mm512_load_si512(bytes + 64 * q);
    }
    // Value j of group g takes byte 16g + j of the first plane of the pair into its low
    // byte of the pair and the same byte of the second plane (index + 64) into the next.
    for (int group = 0; group < 4; ++group) {
      alignas(64) uint8_t low[64], high[64];
      for (int j = 0; j < 16; ++j) {
        const uint8_t at = uint8_t(16 * group + j);
        low[4 * j] = at, low[4 * j + 1] = uint8_t(at + 64), low[4 * j + 2] = 0, low[4 * j + 3] = 0;
        high[4 * j] = 0, high[4 * j + 1] = 0, high[4 * j + 2] = at, high[4 * j + 3] = uint8_t(at + 64);
      }
      lowPair[group] = _mm512_load_si512(low);
      highPair[group] = _mm512_load_si512(high);
    }
  }

  // Byte `plane` of the key values of 64 bytes; `upper` has the bytes' high bits.
  __attribute__((target("avx512f,avx512bw,avx512vbmi"))) __m512i planeBytes(int plane, __m512i input,
                                                                          __mmask64 upper) const {
    const __m512i lower = _mm512_permutex2var_epi8(quarter[plane][0], input, quarter[plane][1]);
    const __m512i upperValues = _mm512_permutex2var_epi8(quarter[plane][2], input, quarter[plane][3]);
    return _mm512_mask_blend_epi8(upper, lower, upperValues);
  }

  // The key values of 64 bytes, sixteen per register in the bytes' order.
  __attribute__((target("avx512f,avx512bw,avx512vbmi"))) void values(__m512i input, __m512i (&out)[4]) const {
    const __mmask64 upper = _mm512_movepi8_mask(input);
    __m512i planes[4];
    for (int plane = 0; plane < 4; ++plane) planes[plane] = planeBytes(plane, input, upper);
    for (int group = 0; group < 4; ++group) {
      const __m512i low = _mm512_maskz_permutex2var_epi8(0x3333333333333333ull, planes[0], lowPair[group], planes[1]);
      const __m512i high = _mm512_maskz_permutex2var_epi8(0xCCCCCCCCCCCCCCCCull, planes[2], highPair[group], planes[3]);
      out[group] = _mm512_or_si512(low, high);
    }
  }
};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void rollVBMI(uint32_t& lo, uint32_t& hi,
                                                                   uint64_t windowLength, const uint8_t* window,
                                                                   uint64_t count, uint64_t* checksums) {
  static const KeyPlanes planes;
  const RollLanes16 lanes(windowLength);
  __m512i l = _mm512_set1_epi32(static_cast<int>(lo));
  __m512i h = _mm512_set1_epi32(static_cast<int>(hi));
  uint64_t i = 0;
  for (; i + 64 <= count; i += 64) {
    __m512i out[4], in[4];
    planes.values(_mm512_loadu_si512(window + i), out);
    planes.values(_mm512_loadu_si512(window + i + windowLength), in);
    for (int group = 0; group < 4; ++group) lanes.turn(l, h, in[group], out[group], checksums + i + 16 * group);
  }
  lo = firstLane(l);
  hi = firstLane(h);
  rollPortable(lo, hi, windowLength, window + i, count - i, checksums + i);
}

// The end of a run of `chunks` chunks of `chunkLength` bytes summed by byte planes: each
// plane's sums put back in its byte place (shifted by 8p) and folded into lo and hi.
__attribute__((target("avx512f"))) void foldPlanes(uint32_t& lo, uint32_t& hi, uint64_t chunks, uint32_t chunkLength,
                                                  const __m512i (&running)[4], const __m512i (&prefixes)[4],
                                                  const __m512i (&placed)[4]) {
  const __m512i lowWords = _mm512_set1_epi64(0xFFFFFFFF);
  uint32_t sum = 0, prefixSum = 0, placeWeighted = 0;
  for (int plane = 0; plane < 4; ++plane) {
    const int shift = 8 * plane;
    sum += laneTotal(_mm512_and_si512(running[plane], lowWords)) << shift;
    prefixSum += laneTotal(_mm512_and_si512(prefixes[plane], lowWords)) << shift;
    placeWeighted += laneTotal(placed[plane]) << shift;
  }
  fold(lo, hi, chunks * chunkLength, sum, chunkLength * prefixSum - placeWeighted);
}

// Byte planes instead of gathers: each key value is four bytes, and byte p of every
// key value forms a 256-byte plane that two byte permutes look up for 64 input bytes
// at once (the high bit of the input byte picks the half). Over a chunk of 64 bytes a
// plane's values are summed by sad and weighted by their place j with a multiply-add;
// the four planes are put back together, shifted by 8p, only at the end. For chunks
// c = 0..C-1 of a run of 64C bytes, byte 64c + j weighs 64(C - c) - j, so
//   weighted = 64 x (sum over chunks of the running chunk sums) - sum of j x value.
// Everything is taken modulo 2^32 in the end; the 64-bit lanes only wrap modulo 2^64.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void extendVBMI(uint32_t& lo, uint32_t& hi,
                                                                     const uint8_t* bytes, uint64_t length) {
  static const KeyPlanes planes;
  alignas(64) uint8_t placeBytes[64];
  for (int j = 0; j < 64; ++j) placeBytes[j] = uint8_t(j);
  const __m512i places = _mm512_load_si512(placeBytes);
  const __m512i ones16 = _mm512_set1_epi16(1);
  const __m512i zero = _mm512_setzero_si512();
  __m512i running[4], prefixes[4], placed[4];
  for (int plane = 0; plane < 4; ++plane) running[plane] = prefixes[plane] = placed[plane] = zero;
  const uint64_t chunks = length / 64;
  for (uint64_t chunk = 0; chunk < chunks; ++chunk, bytes += 64) {
    const __m512i input = _mm512_loadu_si512(bytes);
    const __mmask64 upper = _mm512_movepi8_mask(input);
    for (int plane = 0; plane < 4; ++plane) {
      const __m512i values = planes.planeBytes(plane, input, upper);
      running[plane] = _mm512_add_epi64(running[plane], _mm512_sad_epu8(values, zero));
      prefixes[plane] = _mm512_add_epi64(prefixes[plane], running[plane]);
      const __m512i pairs = _mm512_maddubs_epi16(values, places);
      placed[plane] = _mm512_add_epi32(placed[plane], _mm512_madd_epi16(pairs, ones16));
    }
  }
  foldPlanes(lo, hi, chunks, 64, running, prefixes, placed);
  extendStreams(lo, hi, bytes, length % 64);
}

// The byte planes again, over spans of 128 bytes, with the place weights of a span
// (0..127) applied by one dot-product instruction per 64 bytes instead of a multiply-add
// pair and an addition; the running sums advance once per span.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni"))) void extendVNNI(uint32_t& lo, uint32_t& hi,
                                                                                const uint8_t* bytes,
                                                                                uint64_t length) {
  static const KeyPlanes planes;
  alignas(64) uint8_t placeBytes[128];
  for (int j = 0; j < 128; ++j) placeBytes[j] = uint8_t(j);
  const __m512i firstPlaces = _mm512_load_si512(placeBytes);
  const __m512i secondPlaces = _mm512_load_si512(placeBytes + 64);
  const __m512i zero = _mm512_setzero_si512();
  __m512i running[4], prefixes[4], placed[4];
  for (int plane = 0; plane < 4; ++plane) running[plane] = prefixes[plane] = placed[plane] = zero;
  const uint64_t spans = length / 128;
  for (uint64_t span = 0; span < spans; ++span, bytes += 128) {
    const __m512i first = _mm512_loadu_si512(bytes);
    const __m512i second = _mm512_loadu_si512(bytes + 64);
    const __mmask64 firstUpper = _mm512_movepi8_mask(first);
    const __mmask64 secondUpper = _mm512_movepi8_mask(second);
    for (int plane = 0; plane < 4; ++plane) {
      const __m512i a = planes.planeBytes(plane, first, firstUpper);
      const __m512i b = planes.planeBytes(plane, second, secondUpper);
      running[plane] = _mm512_add_epi64(running[plane], _mm512_add_epi64(_mm512_sad_epu8(a, zero), _mm512_sad_epu8(b, zero)));
      prefixes[plane] = _mm512_add_epi64(prefixes[plane], running[plane]);
      placed[plane] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(placed[plane], a, firstPlaces), b, secondPlaces);
    }
  }
  foldPlanes(lo, hi, spans, 128, running, prefixes, placed);
  extendVBMI(lo, hi, bytes, length % 128);
}

#endif

std::vector<RollingChecksumForm> availableForms() {
  std::vector<RollingChecksumForm> forms = {{"portable", extendPortable}, {"streams", extendStreams}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) forms.push_back({"avx2", extendAVX2});
  if (__builtin_cpu_supports("avx512f")) forms.push_back({"avx512", extendAVX512});
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    forms.push_back({"avx512vbmi", extendVBMI});
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vnni"))
    forms.push_back({"avx512vnni", extendVNNI});
#endif
  return forms;
}

std::vector<RollingChecksumRollForm> availableRollForms() {
  std::vector<RollingChecksumRollForm> forms = {{"portable", rollPortable}};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) forms.push_back({"avx2", rollAVX2});
  if (__builtin_cpu_supports("avx512f")) forms.push_back({"avx512", rollAVX512});
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
    forms.push_back({"avx512vbmi", rollVBMI});
#endif
  return forms;
}

std::vector<uint8_t> timingSample() {
  std::vector<uint8_t> sample(16384);
  uint32_t state = 0x9E3779B9u;
  for (auto& byte : sample) {
    state = state * 1664525u + 1013904223u;
    byte = uint8_t(state >> 24);
  }
  return sample;
}

// Vector gathers are fast on some CPUs and slower than plain loads on others, so the
// forms are timed here rather than ranked by feature: each runs `pass` over a 16 KiB
// sample a few times and the quickest best time wins. About a millisecond, once per
// process; any choice gives the same checksums. `pass` returns a value that depends on
// the work, so the timed calls are not dropped.
template <typename Form, typename Pass>
Form quickestForm(const std::vector<Form>& forms, Pass pass) {
  const std::vector<uint8_t> sample = timingSample();
  Form best = forms.front();
  auto bestTime = std::chrono::steady_clock::duration::max();
  for (const Form& form : forms) {
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      volatile uint64_t sink = pass(form, sample);
      (void)sink;
      fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
    }
    if (fastest < bestTime) {
      bestTime = fastest;
      best = form;
    }
  }
  return best;
}

const RollingChecksumForm& activeForm() {
  static const RollingChecksumForm form =
      quickestForm(availableForms(), [](const RollingChecksumForm& form, const std::vector<uint8_t>& sample) {
        uint32_t lo = 0, hi = 0;
        for (int pass = 0; pass < 4; ++pass) form.extend(lo, hi, sample.data(), sample.size());
        return uint64_t(lo ^ hi);
      });
  return form;
}

const RollingChecksumRollForm& activeRollForm() {
  static const RollingChecksumRollForm form = quickestForm(
      availableRollForms(), [](const RollingChecksumRollForm& form, const std::vector<uint8_t>& sample) {
        constexpr uint64_t kWindow = 4096;
        std::vector<uint64_t> checksums(sample.size() - kWindow);
        uint32_t lo = 0, hi = 0;
        form.roll(lo, hi, kWindow, sample.data(), checksums.size(), checksums.data());
        return checksums.back();
      });
  return form;
}

}  // namespace

RollingChecksumForm RollingChecksumPortableForm() { return {"portable", extendPortable}; }
std::vector<RollingChecksumForm> RollingChecksumAvailableForms() { return availableForms(); }
RollingChecksumForm RollingChecksumActiveForm() { return activeForm(); }
RollingChecksumRollForm RollingChecksumPortableRollForm() { return {"portable", rollPortable}; }
std::vector<RollingChecksumRollForm> RollingChecksumAvailableRollForms() { return availableRollForms(); }
RollingChecksumRollForm RollingChecksumActiveRollForm() { return activeRollForm(); }

uint64_t RollingChecksum::calculate(const uint8_t* bytes, uint64_t length) {
  lo_ = 0;
  hi_ = 0;
  blockLength_ = 0;
  return extend(bytes, length);
}

uint64_t RollingChecksum::extend(const uint8_t* bytes, uint64_t length) {
  activeForm().extend(lo_, hi_, bytes, length);
  blockLength_ += length;
  return checksum();
}

uint64_t RollingChecksum::calculateZerosOfLength(uint64_t length) {
  // n(n+1)/2 modulo 2^32, exact for any 64-bit n: halve the even factor first; the
  // wrapped products keep the low 32 bits right.
  const uint64_t triangle = (length % 2 == 0) ? (length / 2) * (length + 1) : length * ((length + 1) / 2);
  const uint32_t zero = kRollingChecksumTable[0];
  lo_ = zero * static_cast<uint32_t>(length);
  hi_ = zero * static_cast<uint32_t>(triangle);
  blockLength_ = length;
  return checksum();
}

uint64_t RollingByteArrayChecksum::calculate(const uint8_t* bytes, uint64_t length) {
  dataPtr_ = bytes;
  return RollingChecksum::calculate(bytes, length);
}

uint64_t RollingByteArrayChecksum::rollMany(uint64_t count, uint64_t* checksums) {
  if (count == 0) return checksum();
  activeRollForm().roll(lo_, hi_, blockLength_, dataPtr_, count, checksums);
  dataPtr_ += count;
  return checksum();
}

}  // namespace kavrell
