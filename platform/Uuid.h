// Uuid: a 16-byte universally unique identifier over libuuid: generated at random,
// parsed from and written as the 36-character text form (upper-case hex, as stored
// in security identifiers and settings). A small value class; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrell {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Uuid() = default;  // the null UUID (all zero)
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static Uuid generate();
  // The UUID of a text such as "1B4E28BA-2FA1-11D2-883F-0016D3CCA427" (either case); none when malformed.
  static std::optional<Uuid> parse(std::string_view text);

  std::string text() const;
  const Bytes& bytes() const { return bytes_; }
  bool isNull() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace kavrell
