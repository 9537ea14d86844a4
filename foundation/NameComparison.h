// Name comparison and path strings: the orders of file names the file-system classes
// and the archive share, and a few small string helpers. Names are raw bytes; text
// that is not valid UTF-8 compares by its bytes after the Unicode order, so distinct
// names never compare equal merely because they cannot be decoded.
//
// Threads: every function may be called from any thread (collators are per thread).
#pragma once

#include "platform/Utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrell {

// The file system's catalog order: canonical decomposition, case folding, default
// ignorable characters dropped, then UTF-16 code-unit order. Throws "Bug" "HFS Unicode
// string too long (%ld)" for a string of 300 or more UTF-16 units.
int hfsExtendedCompare(std::string_view a, std::string_view b);
// The file browser's order of file names: ICU collation ignoring case, width and
// composition, punctuation significant, digit runs compared as numbers. Same length
// limit as hfsExtendedCompare.
int filenameCompare(std::string_view a, std::string_view b);
// A cheaper order with the same traits (case- and width-insensitive, numeric), without
// a length limit. Answers -1, 0 or 1.
int finderLikeCompare(std::string_view a, std::string_view b);
// The collation key of a name in finderLikeCompare's order: sorting many names compares
// keys byte by byte instead of collating the names again at every comparison. A key
// holds no zero byte, so a shorter key padded with zeros still sorts first.
std::string finderLikeSortKey(std::string_view name);
// finderLikeCompare of two names through their keys (made by finderLikeSortKey): the
// same answer, the names themselves consulted only when their keys are equal.
int finderLikeCompareKeyed(std::string_view a, std::string_view keyOfA, std::string_view b, std::string_view keyOfB);

// Every "/" replaced by ":".
std::string decarbonizedPath(const std::string& path);
// The string with a final "/" (unchanged when it already ends with one).
std::string pathWithTrailingSlash(const std::string& path);
// The upper-case text of a new random UUID.
std::string generateUUID();
std::string stringOfUnsignedInteger(unsigned long value);
// YES for an empty or missing argument, else a byte prefix (suffix) test.
bool beginsWithString(std::string_view text, const std::optional<std::string_view>& prefix);
bool endsWithString(std::string_view text, const std::optional<std::string_view>& suffix);

}  // namespace kavrell
