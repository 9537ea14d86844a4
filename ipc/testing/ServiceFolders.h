// A runtime folder and a local root of a test's own, for services on real sockets:
// KAVRELL_LOCAL_ROOT and XDG_RUNTIME_DIR point into a temporary folder while it lives.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

class ServiceFolders {
 protected:
  ServiceFolders()
      : root_(folder_.at("root")),
        runtime_(folder_.at("runtime")),
        localRoot_("KAVRELL_LOCAL_ROOT", root_),
        runtimeDir_("XDG_RUNTIME_DIR", runtime_) {
    ::mkdir(root_.c_str(), 0755);
    ::mkdir(runtime_.c_str(), 0700);
  }

  TemporaryFolder folder_;
  std::string root_;
  std::string runtime_;
  ScopedEnvironment localRoot_;
  ScopedEnvironment runtimeDir_;
};

}  // namespace kavrell::testing
