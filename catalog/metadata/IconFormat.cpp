/*
 * Unpacks a type high byte first, trims punctuation from both ends, then escapes what is left byte
 * by byte.
 */
#include "catalog/metadata/IconFormat.h"

#include <cctype>
#include <cstdio>

namespace kavrell {

std::string IconTypeName(uint32_t type) {
  unsigned char bytes[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
  size_t first = 0;
  // A type made up of punctuation leaves first equal to end and gives an empty name.
  size_t end = 4;
  while (first < end && std::ispunct(bytes[first])) ++first;
  while (end > first && std::ispunct(bytes[end - 1])) --end;
  std::string name;
  for (size_t i = first; i < end; ++i) {
    const unsigned char c = bytes[i];
    if (c < 0x20 || c > 0x7E || c == '/') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      name += escaped;
    } else {
      name += char(c);
    }
  }
  return name;
}

}  // namespace kavrell
