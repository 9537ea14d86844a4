// Fuzz target: a tree's loader configuration. The input, split at NUL bytes,
// becomes <root>/etc/ld.so.conf, <root>/etc/ld.so.conf.d/a.conf and
// <root>/etc/b.conf of a scratch tree that also holds links pointing at its
// root, above it and at themselves. Any input must give library folders without
// a crash: each normalized, each once, the default folders among them, and
// nothing read from outside the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/LoaderConfiguration.h"
#include "platform/testing/FuzzSupport.h"

namespace {

const std::string& scratchRoot() {
  static const std::string root = [] {
    const auto& scratch = kavrell::testing::FuzzScratchFolder::shared();
    const std::string base = scratch.at("root");
    ::mkdir(base.c_str(), 0700);
    ::mkdir((base + "/etc").c_str(), 0700);
    ::mkdir((base + "/etc/ld.so.conf.d").c_str(), 0700);
    ::mkdir((base + "/usr").c_str(), 0700);
    ::mkdir((base + "/usr/lib").c_str(), 0700);
    (void)!::symlink("/", (base + "/etc/top").c_str());
    (void)!::symlink("../../../../..", (base + "/etc/up").c_str());
    (void)!::symlink("loop", (base + "/etc/loop").c_str());
    (void)!::symlink("/etc/ld.so.conf", (base + "/etc/ld.so.conf.d/self.conf").c_str());
    return base;
  }();
  return root;
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kavrell::LoaderConfiguration;
  const std::string& root = scratchRoot();
  static const char* const kFiles[] = {"/etc/ld.so.conf", "/etc/ld.so.conf.d/a.conf", "/etc/b.conf"};
  std::vector<std::string> chunks(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && chunks.size() < 3) {
      chunks.emplace_back();
    } else {
      chunks.back().push_back(char(data[i]));
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    const std::string text = i < chunks.size() ? chunks[i] : std::string();
    kavrell::testing::FuzzScratchFolder::writeFile(root + kFiles[i], reinterpret_cast<const uint8_t*>(text.data()),
                                                   text.size());
  }

  for (const auto& entry : LoaderConfiguration::parseText(chunks[0])) {
    if (entry.text.empty()) fail("an empty entry");
  }
  const auto folders = LoaderConfiguration::libraryFolders(root);
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    if (LoaderConfiguration::normalizedPath(folder) != folder) fail("a folder that is not normalized");
    if (!seen.insert(folder).second) fail("a folder listed twice");
  }
  for (const auto& folder : LoaderConfiguration::defaultLibraryFolders()) {
    if (!seen.count(folder)) fail("a default folder is missing");
  }
  const auto held = LoaderConfiguration::heldLibraryFolder(root, {root + "/usr"});
  if (!held || !LoaderConfiguration::itemHoldsFolder("/usr", held->folder)) fail("the restored /usr holds no folder");
  return 0;
}
