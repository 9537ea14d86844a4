// Utf8: strict UTF-8 decoding shared by everything that must tell well-formed text
// from raw bytes (file names, log text, property lists, pipe output). Strict means
// no overlong forms, no surrogates and nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavrell {

// Length of the well-formed character at text[at] (1 for any ASCII byte, NUL
// included), with its code point when asked; 0 when the bytes there are malformed.
size_t utf8CharacterLength(std::string_view text, size_t at, uint32_t* codePoint = nullptr);

// Whether the whole text is well-formed UTF-8 (NUL bytes allowed).
bool isValidUTF8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUTF8(std::string& text, uint32_t codePoint);

}  // namespace kavrell
