// IconCache: the icon data files of the user's workspace folder, which programs that
// cannot draw icons (the engine, SystemIconBuffer) read. The client writes them at
// launch from its own generic icons: one file per plain generic icon ("fldr", "docu",
// "root", "hdsk", "unfs") and size, named as SystemIconBuffer::iconDataFileName says.
//
// A file is written only when its contents differ from the icon's data (or it is
// missing or unreadable), and then atomically (a temporary file in the same folder,
// synced and renamed over it), so a reader sees the old or the new icon, never part of
// one, and an unchanged cache is left alone.
//
// Threads: any (the launch sequence runs it on a background queue).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrell {

class IconCache {
 public:
  // The "Workspace" folder of the user's Kavrell support folder, made when missing.
  // Raises "IO" when there is no user library or the folder cannot be made.
  static std::string workspaceFolder();
  // Brings every file of the cache up to date; answers how many were written.
  static unsigned refresh();
  // Writes the data to the file unless it holds the same bytes; answers whether it
  // wrote. Raises "IO" when writing fails (the old file, if any, stays).
  static bool storeIconData(const std::string& path, const std::vector<uint8_t>& data, unsigned index);
};

}  // namespace kavrell
