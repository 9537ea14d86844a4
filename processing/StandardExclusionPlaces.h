// StandardExclusionPlaces: the Linux places behind the standard exclusion choices, in
// one fixed built-in list (the capture's special items use the same list):
//   "cache"      /var/cache and each regular user's ~/.cache (contents)
//   "spotlight"  each regular user's desktop search indexes, ~/.local/share/baloo and
//                ~/.cache/tracker3 (contents)
//   "trash"      each regular user's ~/.local/share/Trash and the .Trash-<uid> folders
//                at volume roots (contents)
// and the system exclusion list of the "timemachine" choice: read from
// <root>/etc/kavrell/StdExclusions.plist when that file gives entries, else the built-in
// copy. Absolute places lie below the system root: "/" unless KAVRELL_LOCAL_ROOT names
// an absolute folder that stands in for it (tests).
//
// Threads: stateless; every function may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace kavrell {

struct StandardExclusionPlace {
  enum class Scope {
    System,      // an absolute path below the system root
    User,        // a path relative to each regular user's home
    VolumeRoot,  // a name directly at the top of each walked volume; "%u" is the user id
  };
  enum class Kind {
    Item,          // the item itself
    Contents,      // everything inside the folder, not the folder
    FileContents,  // the files inside the folder at every depth, not its folders
  };
  const char* choice;
  Scope scope;
  Kind kind;
  const char* path;
};

// The system's backup exclusion list.
struct SystemExclusionList {
  std::vector<std::string> pathsExcluded;         // absolute items
  std::vector<std::string> contentsExcluded;      // absolute folders, contents only
  std::vector<std::string> fileContentsExcluded;  // absolute folders, files at every depth
  std::vector<std::string> userPathsExcluded;     // relative to each home

  bool empty() const;
  // The file when it exists and gives entries, else the built-in copy.
  static SystemExclusionList read();
  // The built-in list: the special items below, then the rest of the system's choices.
  static SystemExclusionList builtIn();
  // The items no capture ever takes, whatever the archive's choices: the contents of the
  // kernel's, run-time, temporary and mount folders, and the file system's lost+found.
  // The built-in list starts with these, so there is one list of them.
  static SystemExclusionList specialItems();
  // The list a property-list file holds (the four keys, each an array of path texts);
  // empty when the file is missing, unreadable or malformed.
  static SystemExclusionList fromFile(const std::string& path);
  static std::string filePath();
};

class StandardExclusionPlaces {
 public:
  // The places of the "cache", "spotlight" and "trash" choices.
  static const std::vector<StandardExclusionPlace>& places();
  // The folder that stands for "/".
  static std::string systemRoot();
  // An absolute system path below the system root.
  static std::string underSystemRoot(const std::string& absolutePath);
};

}  // namespace kavrell
