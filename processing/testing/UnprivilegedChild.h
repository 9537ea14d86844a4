// Runs a test of this program as an unprivileged user. The process's identity is read
// once per process, so a walk as another user runs in a fresh process: this test program
// again, running one disabled test that reads its tree (KAVRELL_CHILD_TREE) and its case
// (KAVRELL_CHILD_CASE) from the environment.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testing/TestSupport.h"

namespace kavrell::testing {

// Gives the tree and everything in it to user and group 65534 (the super-user only).
// Answers 0, 90 when an item inside could not change hands, 91 when the tree itself could not.
inline int giveToUnprivilegedUser(const std::string& tree) {
  for (auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
    if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return 90;
  }
  return ::chown(tree.c_str(), 65534, 65534) == 0 ? 0 : 91;
}

// Runs the disabled test `test` of this program in a fresh process; under the super-user
// the child first becomes user and group 65534, under any other user it stays that user.
// The child keeps its preferences and logs in the tree (the shared test home belongs to
// the super-user). Answers the child's exit status (0: all held; 92: the child could not
// change its identity; 93: the program could not start again).
inline int runTestInFreshProcess(const std::string& test, const std::string& tree, const std::string& caseName = {}) {
  return ChildProcess([&] {
           if (geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
             return 92;
           ::setenv("KAVRELL_CHILD_TREE", tree.c_str(), 1);
           ::setenv("KAVRELL_CHILD_CASE", caseName.c_str(), 1);
           ::setenv("XDG_DATA_HOME", (tree + "/.home").c_str(), 1);
           ::setenv("KAVRELL_LOCAL_ROOT", (tree + "/.local").c_str(), 1);
           const std::string filter = "--gtest_filter=" + test;
           ::execl("/proc/self/exe", "processing_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
                   static_cast<char*>(nullptr));
           return 93;
         })
      .wait();
}

// The two together: the tree handed over, then the test run in a fresh process.
inline int runTestAsUnprivileged(const std::string& test, const std::string& tree, const std::string& caseName = {}) {
  if (int failed = giveToUnprivilegedUser(tree)) return failed;
  return runTestInFreshProcess(test, tree, caseName);
}

}  // namespace kavrell::testing
