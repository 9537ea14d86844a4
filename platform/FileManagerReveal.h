// FileManagerReveal: shows files selected in the user's file manager. It asks the file
// manager of the session (org.freedesktop.FileManager1.ShowItems on the session bus);
// when none answers, the folder holding the first file opens with xdg-open, which at
// least brings the user to the file.
//
// Paths are made absolute before they leave; the bus gets file URIs with every byte
// outside the unreserved set percent-encoded, xdg-open a single path argument (never a
// shell). The opener runs detached with this process's environment and is reaped on a
// thread of its own. Immutable after construction: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrell {

class FileManagerReveal {
 public:
  static constexpr const char* kService = "org.freedesktop.FileManager1";
  static constexpr const char* kObjectPath = "/org/freedesktop/FileManager1";
  static constexpr const char* kInterface = "org.freedesktop.FileManager1";
  // The file manager may have to start first; longer than that is no answer.
  static constexpr uint64_t kCallTimeoutMicroseconds = 3'000'000;

  struct Options {
    // The bus to ask; empty: the user's session bus.
    std::string busAddress;
    // The program that opens the folder; empty: xdg-open from the fixed system folders.
    std::string opener;
  };

  FileManagerReveal() : FileManagerReveal(Options{}) {}
  explicit FileManagerReveal(Options options);

  // Shows the items; answers false when neither the file manager nor the opener could
  // be reached. Raises std::invalid_argument for an empty list or path.
  bool revealItems(const std::vector<std::string>& paths) const;

  // "file://" and the absolute path, percent-encoded.
  static std::string fileURI(const std::string& absolutePath);
  // The folder holding the path (made absolute): "/" for an item at the root.
  static std::string parentFolder(const std::string& path);

 private:
  bool showItemsOverBus(const std::vector<std::string>& uris) const;
  bool openFolder(const std::string& folder) const;

  Options options_;
};

}  // namespace kavrell
