// A stand-in local root holding an engine copy and its digest, as the install command
// leaves them, for tests of the privileged road (they run as root). The folder lies in
// /tmp (sticky, so safe) and is root's, 0755, so a member can reach the hoist's socket.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ipc/EngineCopyVerifier.h"
#include "ipc/PrivilegedPaths.h"
#include "platform/OwnedDescriptor.h"
#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

class PrivilegedRoot {
 public:
  PrivilegedRoot() : folder_("privileged-root"), localRoot_("KAVRELL_LOCAL_ROOT", folder_.path()) {
    ::chmod(folder_.path().c_str(), 0755);
    for (const char* sub : {"/opt/kavrell/libexec", "/var/lib/kavrell", "/run/kavrell"}) {
      std::filesystem::create_directories(folder_.path() + sub);
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path()))
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
  }

  const std::string& path() const { return folder_.path(); }

  // Copies program as the engine copy (root's, 0755) and keeps its digest.
  void installEngine(const std::string& program) {
    const std::string copy = engineCopyPath();
    std::filesystem::remove(copy);
    std::filesystem::copy_file(program, copy);
    ::chmod(copy.c_str(), 0755);
    keepDigestOf(copy);
  }

  static void keepDigestOf(const std::string& file) {
    OwnedDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    writeDigest(EngineCopyVerifier::digestOf(fd.get()).value_or(std::string()) + "\n");
  }

  static void writeDigest(const std::string& text) {
    std::ofstream(engineDigestPath(), std::ios::binary | std::ios::trunc) << text;
    ::chmod(engineDigestPath().c_str(), 0644);
  }

 private:
  TemporaryFolder folder_;
  ScopedEnvironment localRoot_;
};

}  // namespace kavrell::testing
