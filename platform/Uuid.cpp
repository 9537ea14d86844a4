/*
 * Passes generation, parsing and printing to libuuid, adding a length check and the conversion
 * between string views and C strings.
 */
#include "platform/Uuid.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace kavrell {

Uuid Uuid::generate() {
  Bytes bytes;
  uuid_generate_random(bytes.data());
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Keeps the copy within buffer, which holds 36 characters and the NUL that uuid_parse needs.
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  std::copy(text.begin(), text.end(), buffer);
  buffer[36] = '\0';
  Bytes bytes;
  if (uuid_parse(buffer, bytes.data()) != 0) return std::nullopt;
  return Uuid(bytes);
}

std::string Uuid::text() const {
  char buffer[37];
  uuid_unparse_upper(bytes_.data(), buffer);
  return buffer;
}

bool Uuid::isNull() const { return uuid_is_null(bytes_.data()) != 0; }

}  // namespace kavrell
