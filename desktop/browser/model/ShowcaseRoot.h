// ShowcaseRoot: the private folder "KLShowcase.<8 hex digits>" in the temporary folder
// that holds this process's preview copies. It is made with mode 0700 (another random
// name while the name is taken) and stays locked (flock on a descriptor of the folder,
// closed on exec) for as long as the process may use it, so that a later client can
// tell the roots of a client that died from live ones: a root nobody holds locked is
// left over and may go.
//
// Removal happens in two places only: removeRootsOfThisProcess when the client quits,
// and removeLeftoverRoots when the first cache of a process starts. Both remove by
// descriptor beneath the temporary folder and never follow a symbolic link
// (platform/ItemRemoval).
//
// Threads: any; the registry of this process's roots is guarded.
#pragma once

#include <memory>
#include <string>

namespace kavrell {

class ShowcaseRoot {
 public:
  static constexpr const char* kPrefix = "KLShowcase";

  // Makes and locks a new root inside temporaryFolder (an absolute folder with its links
  // resolved). Raises "IO" with the path and errno when no folder can be made there.
  static std::shared_ptr<ShowcaseRoot> make(const std::string& temporaryFolder);
  ~ShowcaseRoot();
  ShowcaseRoot(const ShowcaseRoot&) = delete;
  ShowcaseRoot& operator=(const ShowcaseRoot&) = delete;

  const std::string& path() const { return path_; }
  const std::string& temporaryFolder() const { return temporaryFolder_; }

  // Whether `name` has the form of a root's name ("KLShowcase." and 8 hex digits).
  static bool isRootName(const std::string& name);

  // Removes every root this process made (all of them, whoever still holds one) and
  // answers how many went. The client's quit path calls it after its will-terminate step.
  static size_t removeRootsOfThisProcess();

  // Removes the roots in temporaryFolder that belong to this user and that no living
  // process holds locked; answers how many went. Entries that are no folder (a planted
  // link among them), belong to someone else or are held are left alone.
  static size_t removeLeftoverRoots(const std::string& temporaryFolder);
  // removeLeftoverRoots for a folder once per process (the first cache's start).
  static void removeLeftoverRootsOnce(const std::string& temporaryFolder);

  struct Private {};
  ShowcaseRoot(Private, std::string temporaryFolder, std::string path, int lockFd);

 private:
  // Removes the folder now (a second call does nothing); answers whether it went.
  bool remove();

  std::string temporaryFolder_;
  std::string path_;
  int lockFd_;
  bool removed_ = false;
};

}  // namespace kavrell
