// IconSource: where the client's generic icons come from, as icon data (square RGBA,
// rows top to bottom, alpha premultiplied; see catalog/metadata/IconFormat.h). The
// views install a source that renders the desktop's icon theme; without one, and for
// anything the installed source cannot give, the built-in drawn icons serve
// (DrawnIconSource), so every generic icon has data at every size.
//
// Generic types: "fldr", "docu", "root", "hdsk", "unfs"; sizes 16 to 128 pixels.
//
// Ownership and threads: sources are shared; setCurrent and iconData may be called
// from any thread, and a source's iconForType must allow calls from any thread. It is
// called while icon buffers hold their locks (the launch sequence draws on a background
// queue), so it must never wait for the main thread: the views render the theme's
// icons on the GUI thread into a FilledIconSource and install that.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kavrell {

inline constexpr unsigned kSmallestIconSourcePixels = 16;
inline constexpr unsigned kLargestIconSourcePixels = 128;

class IconSource {
 public:
  virtual ~IconSource() = default;

  // The icon of the four-character type at pixels x pixels, or none when this source
  // has no such icon.
  virtual std::optional<std::vector<uint8_t>> iconForType(uint32_t type, unsigned pixels) = 0;

  // Installs the process's source (null: the drawn icons only); answers the previous one.
  static std::shared_ptr<IconSource> setCurrent(std::shared_ptr<IconSource> source);
  static std::shared_ptr<IconSource> current();

  // The icon from the current source; data of the wrong length or a failure is logged
  // once and replaced by the drawn icon; a type nobody draws gives none. Pixels
  // outside 16-128 raise a "Bug" exception.
  static std::optional<std::vector<uint8_t>> iconData(uint32_t type, unsigned pixels);
};

}  // namespace kavrell
