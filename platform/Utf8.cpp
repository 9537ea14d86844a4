/*
 * Decodes one character at a time by its lead byte and rejects malformed forms; isValidUTF8
 * repeats that step over a whole text. appendUTF8 goes the other way and does not check its input,
 * so a surrogate passed to it yields bytes that the decoder refuses.
 */
#include "platform/Utf8.h"

namespace kavrell {

// at must be less than text.size(), as the lead byte is read before any length check.
size_t utf8CharacterLength(std::string_view text, size_t at, uint32_t* codePoint) {
  auto byte = [&](size_t k) { return uint8_t(text[k]); };
  uint8_t lead = byte(at);
  if (lead < 0x80) {
    if (codePoint) *codePoint = lead;
    return 1;
  }
  size_t length;
  uint32_t minimum;
  uint32_t value;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (length > text.size() - at) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the minimum 0x800 for three bytes, and is refused as overlong.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  if (codePoint) *codePoint = value;
  return length;
}

bool isValidUTF8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t length = utf8CharacterLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void appendUTF8(std::string& text, uint32_t c) {
  if (c < 0x80) {
    text += char(c);
  } else if (c < 0x800) {
    text += char(0xC0 | (c >> 6));
    text += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += char(0xE0 | (c >> 12));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  } else {
    text += char(0xF0 | (c >> 18));
    text += char(0x80 | ((c >> 12) & 0x3F));
    text += char(0x80 | ((c >> 6) & 0x3F));
    text += char(0x80 | (c & 0x3F));
  }
}

}  // namespace kavrell
